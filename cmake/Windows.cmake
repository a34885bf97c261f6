# Libraries of the Windows cross build. Debian ships no MinGW builds of them, so they are built
# here from source: tinyxml2 from its Debian source package (ZORVIK_TINYXML2_DIR, prepared by
# scripts/windows-deps.sh) and GoogleTest from Debian's googletest sources.
set(ZORVIK_TINYXML2_DIR "" CACHE PATH "Folder holding tinyxml2.cpp and tinyxml2.h")
set(ZORVIK_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest's source tree")

if(NOT EXISTS "${ZORVIK_TINYXML2_DIR}/tinyxml2.cpp")
  message(FATAL_ERROR "ZORVIK_TINYXML2_DIR must name tinyxml2's sources (scripts/windows-deps.sh)")
endif()
add_library(zorvik_tinyxml2 STATIC "${ZORVIK_TINYXML2_DIR}/tinyxml2.cpp")
target_include_directories(zorvik_tinyxml2 SYSTEM PUBLIC "${ZORVIK_TINYXML2_DIR}")
target_compile_options(zorvik_tinyxml2 PRIVATE -Wno-error)
add_library(PkgConfig::TINYXML2 ALIAS zorvik_tinyxml2)

# Winsock, the service manager and security descriptors, SetupAPI, shell folders.
set(ZORVIK_WIN32_LIBS ws2_32 iphlpapi advapi32 setupapi shell32 ole32 uuid)

if(ZORVIK_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${ZORVIK_GOOGLETEST_DIR}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -Wno-error)
  endforeach()
endif()

# Windows 10 API level; the C library's own printf, so "%zu" and friends work as on Linux;
# gmtime_r and localtime_r from MinGW's time.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 __USE_MINGW_ANSI_STDIO=1
                        _POSIX_THREAD_SAFE_FUNCTIONS)

# Longest run of one test under wine, in seconds.
set(ZORVIK_TEST_TIMEOUT 120 CACHE STRING "Time limit of one test in the Windows build")
