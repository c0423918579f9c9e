set(NORVALIS_TEST_TIERS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/NorvalisTestTiers.cmake")

# Registers the GoogleTest cases of `exe` with CTest and gives them the
# properties named:
#   norvalis_discover_tests(<exe> LABELS <labels...> [FIXTURES_REQUIRED <f...>]
#                           [ENVIRONMENT <NAME=value...>]
#                           [INTEGRATION | INTEGRATION_TESTS <files...>])
# Each test also carries its tier (NorvalisTestTiers.cmake): `integration`
# for every test of an executable marked INTEGRATION or with an env:<peer>
# label, and for the suites defined in the INTEGRATION_TESTS files (paths
# relative to the calling directory); `unit` for the rest.
#
# The executable runs as GoogleTest shards per tier (norvalis_test_shards):
# `<exe without -tests>/<k>` the unit tests, `<...>/integration/<k>` the
# integration tests. With NORVALIS_TEST_SHARDS=0 every GoogleTest case is a
# CTest test of its own, discovered when CTest runs (ctest -R picks single
# cases). Either way the include files that CTest reads afterwards find the
# tests' names in the list `<exe>_TESTS` (norvalis_lock_tests uses it).
# An executable named in NORVALIS_PER_CASE_TESTS (set by its module's
# CMakeLists before the tests are registered) keeps one process per case:
# its cases share process-wide state that a case before it can leave busy.
function(norvalis_discover_tests exe)
  cmake_parse_arguments(P "INTEGRATION" "" "LABELS;FIXTURES_REQUIRED;ENVIRONMENT;INTEGRATION_TESTS" ${ARGN})
  if(P_LABELS MATCHES "(^|;)env:")
    set(P_INTEGRATION ON)
  endif()
  if(NOT NORVALIS_TEST_SHARDS EQUAL 0 AND NOT exe IN_LIST NORVALIS_PER_CASE_TESTS)
    get_target_property(sources ${exe} SOURCES)
    set(files)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\$<" AND source MATCHES "\\.(cpp|cc|cxx)$")
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list(APPEND files "${source}")
      endif()
    endforeach()
    string(REGEX REPLACE "-tests$" "" prefix "${exe}")
    if(P_INTEGRATION)
      set(integration INTEGRATION)
    else()
      list(TRANSFORM P_INTEGRATION_TESTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE integration)
      list(PREPEND integration INTEGRATION_TESTS)
    endif()
    norvalis_test_shards(${exe} ${prefix} SOURCES ${files} ${integration}
                         LABELS ${P_LABELS} FIXTURES_REQUIRED ${P_FIXTURES_REQUIRED}
                         ENVIRONMENT ${P_ENVIRONMENT})
    return()
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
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

# Registers the test executable `exe` as GoogleTest shards per tier:
#   norvalis_test_shards(<exe> <prefix> SOURCES <files...>
#                        [INTEGRATION | INTEGRATION_TESTS <files...>]
#                        LABELS <labels...> [FIXTURES_REQUIRED <f...>]
#                        [ENVIRONMENT <NAME=value...>])
# `<prefix>/<k>` run the unit tests, `<prefix>/integration/<k>` the
# integration tests: every test of an executable marked INTEGRATION, else
# the suites defined in the INTEGRATION_TESTS files (absolute paths, some of
# SOURCES). GoogleTest's own sharding splits a tier, a GoogleTest filter
# picks it. One sanitized process per case would spend most of its time
# starting, initialising and checking for leaks at exit; a shard pays that
# once for its cases.
#
# The shards are made by an include file that CTest reads when it lists the
# tests (a test's properties set there before CMake's own add_test would be
# lost): it reads the suites of the files, so that a test added to a file
# takes its tier without configuring again, and makes the shards of each
# tier that has a suite. How many shards a tier gets follows from the cases
# its files define when the build is configured: one per
# NORVALIS_TEST_SHARD_CASES cases, at most NORVALIS_TEST_SHARDS, so that a
# small executable runs in one process and a large one spreads over the
# cores. Its COST, by which a parallel run without timings of its own starts
# the longest tests first so that it does not end on one, is the shard's
# estimated time in tenths of a second.
function(norvalis_test_shards exe prefix)
  cmake_parse_arguments(P "INTEGRATION" "" "SOURCES;INTEGRATION_TESTS;LABELS;FIXTURES_REQUIRED;ENVIRONMENT" ${ARGN})
  set(unit_files ${P_SOURCES})
  if(P_INTEGRATION)
    set(P_INTEGRATION_TESTS ${P_SOURCES})
    set(unit_files)
  elseif(P_INTEGRATION_TESTS)
    list(REMOVE_ITEM unit_files ${P_INTEGRATION_TESTS})
  endif()
  foreach(file IN LISTS P_INTEGRATION_TESTS)
    if(NOT EXISTS "${file}")
      message(AUTHOR_WARNING "INTEGRATION_TESTS names a missing file: ${file}")
    endif()
  endforeach()
  set(properties "")
  if(P_FIXTURES_REQUIRED)
    string(APPEND properties "    FIXTURES_REQUIRED [==[${P_FIXTURES_REQUIRED}]==]\n")
  endif()
  if(P_INTEGRATION)
    # Every case, whatever macro defines its suite.
    string(CONCAT script
      "set(unit)\n"
      "set(integration ON)\n"
      "set(integration_filter \"*\")\n")
  else()
    set(all ${P_SOURCES})
    set(integration ${P_INTEGRATION_TESTS})
    list(TRANSFORM all REPLACE "(.+)" "[==[\\1]==]")
    list(TRANSFORM integration REPLACE "(.+)" "[==[\\1]==]")
    list(JOIN all " " all)
    list(JOIN integration " " integration)
    string(CONCAT script
      "include([==[${NORVALIS_TEST_TIERS_SCRIPT}]==])\n"
      "norvalis_suites_in(integration ${integration})\n"
      "norvalis_suites_in(unit ${all})\n"
      "if(integration)\n"
      "  list(REMOVE_ITEM unit \${integration})\n"
      "endif()\n"
      "norvalis_suites_filter(integration_filter \${integration})\n"
      "set(unit_filter \"-\${integration_filter}\")\n")
  endif()
  string(APPEND script "set([==[${exe}_TESTS]==])\n")
  foreach(tier unit integration)
    if(tier STREQUAL "unit")
      set(test_prefix ${prefix})
      _norvalis_cases_in(cases ${unit_files})
      set(tenths ${_NORVALIS_UNIT_CASE_TENTHS})
    else()
      set(test_prefix ${prefix}/integration)
      _norvalis_cases_in(cases ${P_INTEGRATION_TESTS})
      if(P_INTEGRATION)
        set(tenths ${_NORVALIS_PEER_CASE_TENTHS})
      else()
        set(tenths ${_NORVALIS_INTEGRATION_CASE_TENTHS})
      endif()
    endif()
    math(EXPR shards "(${cases} + ${NORVALIS_TEST_SHARD_CASES} - 1) / ${NORVALIS_TEST_SHARD_CASES}")
    if(shards LESS 1)
      set(shards 1)  # suites written since the build was configured run too
    elseif(shards GREATER NORVALIS_TEST_SHARDS)
      set(shards ${NORVALIS_TEST_SHARDS})
    endif()
    math(EXPR cost "(${cases} * ${tenths} + ${shards} - 1) / ${shards}")
    math(EXPR last "${shards} - 1")
    string(APPEND script "if(${tier})\n")
    foreach(shard RANGE ${last})
      set(name "${test_prefix}/${shard}")
      set(environment "GTEST_TOTAL_SHARDS=${shards}" "GTEST_SHARD_INDEX=${shard}" ${P_ENVIRONMENT})
      string(APPEND script
        "  add_test([==[${name}]==] [==[$<TARGET_FILE:${exe}>]==])\n"
        "  list(APPEND [==[${exe}_TESTS]==] [==[${name}]==])\n"
        "  set_tests_properties([==[${name}]==] PROPERTIES\n"
        "    LABELS [==[${P_LABELS};${tier}]==]\n"
        "    COST ${cost}\n"
        # A hung test fails its shard instead of holding the run until CI's limit.
        "    TIMEOUT ${NORVALIS_TEST_TIMEOUT}\n"
        "    WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
        "${properties}"
        "    ENVIRONMENT \"${environment};GTEST_FILTER=\${${tier}_filter}\")\n")
    endforeach()
    string(APPEND script "endif()\n")
  endforeach()
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${exe}_shards.cmake")
  file(GENERATE OUTPUT "${include}" CONTENT "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# What a case takes about in a shard of the Debug build with the
# sanitizers, in tenths of a second (measured over the whole suite): a unit
# case, an integration case, and a case of an executable that is integration
# as a whole, mostly one of a test peer, whose cases wait on the peer in real
# time and often hold its lock, so that its shards, one after another, start
# early. The shards' estimated time.
set(_NORVALIS_UNIT_CASE_TENTHS 2)
set(_NORVALIS_INTEGRATION_CASE_TENTHS 10)
set(_NORVALIS_PEER_CASE_TENTHS 30)

# The number of GoogleTest cases (TEST, TEST_F, TEST_P and the typed forms)
# written in `files`: a parameterised case counts once.
function(_norvalis_cases_in out)
  set(count 0)
  foreach(file IN LISTS ARGN)
    if(EXISTS "${file}")
      file(STRINGS "${file}" lines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?[ \t]*\\(")
      list(LENGTH lines lines_count)
      math(EXPR count "${count} + ${lines_count}")
    endif()
  endforeach()
  set(${out} ${count} PARENT_SCOPE)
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

# Makes the tests of `exe` (its shards, or its discovered cases) run one at a
# time with every other test holding the CTest resource lock `lock` (tests
# sharing the default devices of a peer, or one screen). Call it after
# norvalis_discover_tests.
function(norvalis_lock_tests exe lock)
  set(lock_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_lock.cmake")
  file(WRITE "${lock_file}"
    "foreach(test IN LISTS [==[${exe}_TESTS]==])\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK ${lock})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lock_file}")
endfunction()
