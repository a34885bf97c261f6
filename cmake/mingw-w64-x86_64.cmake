# Cross build for 64-bit Windows with MinGW-w64 (POSIX thread model, so std::thread and
# std::mutex work); the programs run under wine, which ctest and the build's test discovery
# use as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZORVIK_MINGW_HOST x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
