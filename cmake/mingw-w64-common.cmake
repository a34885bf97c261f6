# Shared part of the MinGW-w64 toolchain files; ZORVIK_MINGW_HOST names the target triple.
set(CMAKE_C_COMPILER ${ZORVIK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORVIK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORVIK_MINGW_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZORVIK_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs carry their C and C++ runtimes and winpthreads, so they run from any folder and
# under wine without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# wine-run.sh starts a program again when wine failed to start it at all (see there).
find_program(ZORVIK_WINE NAMES wine wine64)
if(ZORVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${ZORVIK_WINE}")
endif()
