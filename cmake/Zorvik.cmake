# zorvik_library(name dir deps...): a static library of every .cpp in dir (and dir/platform
# for zklib), so new sources need no CMake edit.
function(zorvik_library name)
  cmake_parse_arguments(ZL "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS ZL_DIRS)
    file(GLOB s CONFIGURE_DEPENDS "${d}/*.cpp")
    list(APPEND srcs ${s})
  endforeach()
  # A program's entry point lives beside its library but is not part of it.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  # The platform layer has one implementation per system side by side.
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "Posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "Win32\\.cpp$")
  endif()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ZL_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ZL_DEPS})
endfunction()

# zorvik_tests(module lib...): one GoogleTest binary per tests/test_<name>.cpp of the module,
# named <module>_<name>; helpers shared by the tests live in tests/*_util.cpp.
function(zorvik_tests module)
  if(NOT ZORVIK_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp")
  file(GLOB utils CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_util.cpp")
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    string(REPLACE "test_" "" n ${n})
    set(target ${module}_${n})
    if(WIN32)
      # The independent RDS decoder is a Linux library: its checks run on Linux only (the
      # tests that include it or a helper header named after it).
      file(STRINGS ${t} v4l2rds REGEX "include [<\"][^>\"]*v4l2rds")
      if(v4l2rds)
        continue()
      endif()
    endif()
    add_executable(${target} ${t} ${utils})
    target_link_libraries(${target} PRIVATE ${ARGN} testsupport GTest::gtest GTest::gmock testsupport_main)
    if(WIN32)
      target_compile_options(${target} PRIVATE -include
                             ${PROJECT_SOURCE_DIR}/zklib/platform/PlatformTestEnvWin32.h)
    else()
      target_link_libraries(${target} PRIVATE PkgConfig::V4L2RDS)
    endif()
    target_compile_definitions(${target} PRIVATE
      ZORVIK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      ZORVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(CMAKE_CROSSCOMPILING)
      # Listed when ctest runs, under the emulator, rather than at every build.
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                           PROPERTIES TIMEOUT ${ZORVIK_TEST_TIMEOUT})
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
