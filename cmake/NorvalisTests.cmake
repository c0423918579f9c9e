# Registers the GoogleTest cases of `exe` with CTest (discovered when CTest
# runs) and gives each the properties named:
#   norvalis_discover_tests(<exe> LABELS <labels...> [FIXTURES_REQUIRED <f...>]
#                           [ENVIRONMENT <NAME=value...>])
# gtest_discover_tests would flatten a property of several values into
# separate arguments, so the properties are set by an include file of our
# own that CTest reads after the discovered tests.
function(norvalis_discover_tests exe)
  cmake_parse_arguments(P "" "" "LABELS;FIXTURES_REQUIRED;ENVIRONMENT" ${ARGN})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(properties "")
  foreach(property LABELS FIXTURES_REQUIRED ENVIRONMENT)
    if(P_${property})
      string(APPEND properties " ${property} [==[${P_${property}}]==]")
    endif()
  endforeach()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake")
  file(WRITE "${file}"
    "foreach(test IN LISTS [==[${exe}_TESTS]==])\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES${properties})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Makes the discovered tests of `exe` run one at a time with every other test
# holding the CTest resource lock `lock` (tests sharing the default devices
# of a peer, or one screen). Call it after the tests are discovered.
function(norvalis_lock_tests exe lock)
  set(lock_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_lock.cmake")
  file(WRITE "${lock_file}"
    "foreach(test IN LISTS [==[${exe}_TESTS]==])\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK ${lock})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lock_file}")
endfunction()
