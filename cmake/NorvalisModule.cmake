# One library per core module: sources in src/, public headers in include/,
# GoogleTest cases in tests/ (one executable, every test labelled with the
# module's directory name so that `ctest -L <module>` runs one module).
#
# TEST_ENVIRONMENT NAME=value... is set for every test of the module
# (registered by norvalis_discover_tests, cmake/NorvalisTests.cmake).
function(norvalis_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_ENVIRONMENT" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(BUILD_TESTING AND tests)
    add_executable(${name}-tests ${tests})
    target_include_directories(${name}-tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                                     "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name}-tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}-tests PRIVATE
      NORVALIS_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    if(M_TEST_ENVIRONMENT)
      norvalis_discover_tests(${name}-tests LABELS ${name} ENVIRONMENT ${M_TEST_ENVIRONMENT})
    else()
      norvalis_discover_tests(${name}-tests LABELS ${name})
    endif()
  endif()
endfunction()

# A Google Benchmark target, built only with NORVALIS_BENCHMARKS (Release).
function(norvalis_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NORVALIS_BENCHMARKS)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  endif()
endfunction()
