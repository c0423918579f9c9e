# The two test tiers, read by CTest when it lists the tests (the include
# files of norvalis_discover_tests and of the sharded module tests name this
# file), so that a test added to a file takes its tier without configuring
# again:
#
# - `unit`: tests that use only fakes and in-process peers; fast and
#   deterministic. CI runs them first and stops on their failure.
# - `integration`: tests that start children or daemons, the hosted-service
#   double, or use a test peer (PulseAudio, D-Bus, Xvfb, a network
#   namespace). Every executable of a peer is integration as a whole; in
#   another executable, the GoogleTest suites defined in the files a module
#   lists as INTEGRATION_TESTS are.

# The GoogleTest suite names defined in `files` (TEST, TEST_F, TEST_P and the
# typed forms).
function(norvalis_suites_in out)
  set(suites)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${file}")
      continue()  # a file since removed; the module's list is out of date
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?[ \t]*\\([ \t]*[A-Za-z0-9_]+[ \t]*,")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*(TYPED_)?TEST(_F|_P)?[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\3" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# The tier of the discovered test `test` ("Suite.Case", "Instance/Suite.Case/0"
# or "Suite/0.Case") when `suites` are the integration suites.
function(norvalis_tier_of out test suites)
  string(REGEX REPLACE "\\..*" "" head "${test}")
  string(REPLACE "/" ";" parts "${head}")
  set(tier unit)
  foreach(part IN LISTS parts)
    # list(FIND), not IN_LIST: CTest reads this file with the old policies.
    list(FIND suites "${part}" found)
    if(NOT found EQUAL -1)
      set(tier integration)
    endif()
  endforeach()
  set(${out} ${tier} PARENT_SCOPE)
endfunction()

# The GoogleTest filter that selects `suites` (whatever instance prefix or
# type index they carry).
function(norvalis_suites_filter out)
  set(patterns)
  foreach(suite IN LISTS ARGN)
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  string(JOIN ":" filter ${patterns})
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()
