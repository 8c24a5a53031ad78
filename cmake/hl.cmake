# hl_library(<name> [DEPS <targets...>])
#   One library per folder: src/*.cpp (recursively), public headers in include/.
#   Tests in tests/*_test.cpp become one GoogleTest program <name>-tests.
function(hl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(HL_BUILD_TESTS)
    hl_tests(${name} ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# hl_tests(<name> <libs...>): tests/*_test.cpp of the current folder into <name>-tests, linked
# with the shared fixtures of tests/support.
function(hl_tests name)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name}-tests ${test_sources})
  target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name}-tests PRIVATE ${ARGN} hl-test-support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}-tests PRIVATE HL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # The program name as a label: a run can pick the programs it built (scripts/test-windows).
  gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS ${name}-tests)
endfunction()
