set(NORVALIS_TEST_TIERS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/NorvalisTestTiers.cmake")

# Registers the GoogleTest cases of `exe` with CTest (discovered when CTest
# runs) and gives each the properties named:
#   norvalis_discover_tests(<exe> LABELS <labels...> [FIXTURES_REQUIRED <f...>]
#                           [ENVIRONMENT <NAME=value...>]
#                           [INTEGRATION | INTEGRATION_TESTS <files...>])
# Each test also carries its tier (NorvalisTestTiers.cmake): `integration`
# for every test of an executable marked INTEGRATION or with an env:<peer>
# label, and for the suites defined in the INTEGRATION_TESTS files (paths
# relative to the calling directory); `unit` for the rest.
# gtest_discover_tests would flatten a property of several values into
# separate arguments, so the properties are set by an include file of our
# own that CTest reads after the discovered tests.
function(norvalis_discover_tests exe)
  cmake_parse_arguments(P "INTEGRATION" "" "LABELS;FIXTURES_REQUIRED;ENVIRONMENT;INTEGRATION_TESTS" ${ARGN})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(P_LABELS MATCHES "(^|;)env:")
    set(P_INTEGRATION ON)
  endif()
  set(properties "")
  foreach(property FIXTURES_REQUIRED ENVIRONMENT)
    if(P_${property})
      string(APPEND properties " ${property} [==[${P_${property}}]==]")
    endif()
  endforeach()
  _norvalis_integration_files(files ${P_INTEGRATION_TESTS})
  if(P_INTEGRATION)
    set(tier "set(tier integration)")
  elseif(files)
    set(tier "norvalis_tier_of(tier \"\${test}\" \"\${suites}\")")
  else()
    set(tier "set(tier unit)")
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake")
  file(WRITE "${file}"
    "include([==[${NORVALIS_TEST_TIERS_SCRIPT}]==])\n"
    "norvalis_suites_in(suites ${files})\n"
    "foreach(test IN LISTS [==[${exe}_TESTS]==])\n"
    "  ${tier}\n"
    "  set(labels [==[${P_LABELS}]==] \${tier})\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\"${properties})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# The INTEGRATION_TESTS files (relative to the calling directory) as the
# arguments of norvalis_suites_in in a generated CTest include file; a
# missing file is reported.
function(_norvalis_integration_files out)
  set(files)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
      message(AUTHOR_WARNING "INTEGRATION_TESTS names a missing file: ${file}")
    endif()
    list(APPEND files "[==[${CMAKE_CURRENT_SOURCE_DIR}/${file}]==]")
  endforeach()
  list(JOIN files " " files)
  set(${out} "${files}" PARENT_SCOPE)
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
