# Code for one operating system sits in a folder named after it, side by side with the other's:
# src/posix/ and src/windows/ (tests/posix/, tests/windows/). The build takes this system's
# folder and leaves the other out.
if(WIN32)
  set(HL_SYSTEM_DIR windows)
  set(HL_OTHER_SYSTEM_DIR posix)
else()
  set(HL_SYSTEM_DIR posix)
  set(HL_OTHER_SYSTEM_DIR windows)
endif()

if(WIN32)
  # The C runtime's localtime_r and gmtime_r (over localtime_s, gmtime_s) for the portable code.
  add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)
endif()

# hl_system_sources(<var> <folder>): the .cpp files under <folder>, recursively, less those under
# a folder of the other system.
function(hl_system_sources var folder)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.cpp)
  list(FILTER found EXCLUDE REGEX "(^|/)${HL_OTHER_SYSTEM_DIR}/")
  list(TRANSFORM found PREPEND ${folder}/)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# hl_library(<name> [DEPS <targets...>] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_PROPERTIES <ctest properties...>])
#   One library per folder: src/*.cpp (recursively, this system's folder only), public headers
#   in include/. Tests in tests/*_test.cpp become one GoogleTest program <name>-tests.
function(hl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  hl_system_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/src)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(HL_BUILD_TESTS)
    set(HL_TEST_PROPERTIES ${ARG_TEST_PROPERTIES})
    hl_tests(${name} ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# hl_tests(<name> <libs...>): tests/*_test.cpp of the current folder into <name>-tests, linked
# with the shared fixtures of tests/support; each test gets the ctest properties in
# HL_TEST_PROPERTIES too.
function(hl_tests name)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/${HL_SYSTEM_DIR}/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name}-tests ${test_sources})
  target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name}-tests PRIVATE ${ARGN} hl-test-support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}-tests PRIVATE HL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # The program name as a label: a run can pick the programs it built (scripts/test-windows).
  # Listing the tests waits as long as a test may: under wine on a loaded machine it can take seconds.
  gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                       PROPERTIES TIMEOUT 300 LABELS ${name}-tests ${HL_TEST_PROPERTIES})
endfunction()
