# Cross build for 32-bit Windows with MinGW-w64 (POSIX thread model). Built, not run: wine
# without its 32-bit half runs no 32-bit program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ZORVIK_MINGW_HOST i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
