# Application modules: one static library per directory under app/, named
# "app-" and the directory's own name (app/adapters/linux-proc is the target
# and CTest label "app-linux-proc"). Sources in src/, public
# headers in include/, GoogleTest cases in tests/.
#
#   norvalis_app_module(
#     [QT]            built only with NORVALIS_WITH_QT
#     [TSAN]          its tests are also built and run by the tsan preset
#     TSAN_TESTS tests/x.cpp...  only these files of tests/ are: those whose
#                     tests run the module's code on several threads at once
#                     (the real runtime, threads of their own); the rest run
#                     on one thread (the manual executor) or test plain
#                     logic, where ThreadSanitizer has nothing to find, and
#                     run in the Debug suite only. In the tsan build the
#                     module's test executable is made of these files alone
#                     and links TSAN_TEST_DEPS in place of TEST_DEPS.
#     TSAN_TEST_DEPS ...  what the TSAN_TESTS files link
#     [UNITY_LIBRARY] its sources compile as a unity build in batches, as a
#                     core module's may (see NorvalisModule.cmake; every
#                     library does with NORVALIS_UNITY_LIBRARIES)
#     UNITY_EXCLUDE src/x.cpp|tests/x.cpp...  files compiled on their own
#     DEPS ...        public link dependencies
#     PRIVATE_DEPS ...
#     TEST_DEPS ...   what only the tests link (fakes, testing, core modules)
#     INTEGRATION_TESTS tests/x.cpp...  files of tests/ whose tests start
#                     children or daemons or serve the hosted-service double:
#                     their suites are tier `integration`, the rest of tests/
#                     `unit`; every test of tests/env-<peer> is integration
#                     (cmake/NorvalisTestTiers.cmake)
#   )
#
# A module without src/*.cpp is an INTERFACE library.
#
# Tests: tests/*.cpp make one executable `<name>-tests`, every test labelled
# `<name>`. Tests that need a test peer go in tests/env-<peer>/*.cpp: they make
# `<name>-env-<peer>-tests`, labelled `<name>` and `env:<peer>`, requiring the
# fixture `peer-<peer>` (which starts the peer) and receiving its address in
# their environment. Headers in tests/ are visible to both executables, which
# are built as the core's test executables are (norvalis_test_build_options:
# the shared precompiled header, unity batches, a position-dependent link).
#
# Which modules may link or include what is checked by scripts/check-layering.sh.

set(NORVALIS_APP_DIR "${CMAKE_SOURCE_DIR}/app")
set(NORVALIS_TEST_PEERS pulse dbus xvfb netns)
set_property(GLOBAL PROPERTY NORVALIS_TSAN_TEST_TARGETS "")

# Where a test peer keeps its state and socket. Unix socket paths are limited
# to 107 bytes, so a deep build tree moves the peers under /tmp. A peer of
# its own (norvalis_add_test_peer with an instance name) has a directory of
# its own beside the shared one.
function(norvalis_test_peer_dir peer out_var)
  set(root "${CMAKE_BINARY_DIR}/test-peers")
  string(LENGTH "${root}" root_length)
  if(root_length GREATER 72)
    string(MD5 tree_hash "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${tree_hash}" 0 12 tree_hash)
    set(root "/tmp/norvalis-peers-${tree_hash}")
  endif()
  if(ARGC GREATER 2)
    set(${out_var} "${root}/${peer}-${ARGV2}" PARENT_SCOPE)
  else()
    set(${out_var} "${root}/${peer}" PARENT_SCOPE)
  endif()
endfunction()

# The environment a test of the peer receives (of the named instance when a
# third argument names one).
function(norvalis_test_peer_environment peer out_var)
  norvalis_test_peer_dir(${peer} dir ${ARGN})
  if(peer STREQUAL "pulse")
    set(env "PULSE_SERVER=unix:${dir}/native" "PULSE_CLIENTCONFIG=${dir}/client.conf"
            "PULSE_COOKIE=${dir}/cookie")
  elseif(peer STREQUAL "dbus")
    set(env "DBUS_SYSTEM_BUS_ADDRESS=unix:path=${dir}/bus")
  elseif(peer STREQUAL "xvfb")
    # The server picks its display when it starts; the name is in this file.
    set(env "NORVALIS_XVFB_DISPLAY_FILE=${dir}/display")
  elseif(peer STREQUAL "netns")
    # The namespace's name, which the start script derives from the directory.
    set(env "NORVALIS_NETNS_NAME_FILE=${dir}/name")
  else()
    message(FATAL_ERROR "unknown test peer '${peer}'")
  endif()
  set(${out_var} "${env}" PARENT_SCOPE)
endfunction()

# Registers the GoogleTest cases of `exe` as tests that need the test peer
# `peer`: labelled with the labels given and "env:<peer>", requiring the
# fixture that starts the peer, with the peer's address in their environment.
# For test executables outside app/ too (the peers are set up by
# app/testing/testing).
function(norvalis_discover_peer_tests exe peer)
  norvalis_test_peer_environment(${peer} env)
  norvalis_discover_tests(${exe}
    LABELS ${ARGN} env:${peer}
    FIXTURES_REQUIRED peer-${peer}
    ENVIRONMENT ${env})
endfunction()

function(_norvalis_app_tests name exe sources)
  add_executable(${exe} ${sources})
  target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                            "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${exe} PRIVATE ${name} ${ARGN} GTest::gmock GTest::gtest_main)
  norvalis_tree_relative(data_dir "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  norvalis_tree_relative(source_dir "${CMAKE_SOURCE_DIR}")
  target_compile_definitions(${exe} PRIVATE
    NORVALIS_TEST_DATA_DIR="${data_dir}" NORVALIS_SOURCE_DIR="${source_dir}")
  norvalis_test_build_options(${exe} OFF "" ${M_UNITY_EXCLUDE})
endfunction()

function(norvalis_app_module)
  cmake_parse_arguments(M "QT;TSAN;UNITY_LIBRARY" ""
                        "DEPS;PRIVATE_DEPS;TEST_DEPS;UNITY_EXCLUDE;INTEGRATION_TESTS;TSAN_TESTS;TSAN_TEST_DEPS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "norvalis_app_module: unexpected arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  if(M_QT AND NOT NORVALIS_WITH_QT)
    return()
  endif()
  get_filename_component(leaf "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(name "app-${leaf}")

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    norvalis_library_sections(${name})
    if(NORVALIS_UNITY AND (M_UNITY_LIBRARY OR NORVALIS_UNITY_LIBRARIES))
      _norvalis_unity(${name} ${M_UNITY_EXCLUDE})
    endif()
  else()
    if(M_PRIVATE_DEPS)
      message(FATAL_ERROR "${name}: a module without sources has no private dependencies")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  if(NOT BUILD_TESTING)
    return()
  endif()
  if(M_TSAN AND M_TSAN_TESTS)
    message(FATAL_ERROR "${name}: TSAN takes every test, TSAN_TESTS some; not both")
  endif()
  set(labels ${name})
  if(M_TSAN)
    list(APPEND labels tsan)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  set(test_deps ${M_TEST_DEPS})
  set(test_labels ${labels})
  if(NORVALIS_TSAN AND M_TSAN_TESTS)
    list(TRANSFORM M_TSAN_TESTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE tests)
    set(test_deps ${M_TSAN_TEST_DEPS})
    list(APPEND test_labels tsan)
  endif()
  if(tests)
    _norvalis_app_tests(${name} ${name}-tests "${tests}" ${test_deps})
    norvalis_discover_tests(${name}-tests LABELS ${test_labels} INTEGRATION_TESTS ${M_INTEGRATION_TESTS})
    if(M_TSAN OR (NORVALIS_TSAN AND M_TSAN_TESTS))
      set_property(GLOBAL APPEND PROPERTY NORVALIS_TSAN_TEST_TARGETS ${name}-tests)
    endif()
  endif()

  foreach(peer IN LISTS NORVALIS_TEST_PEERS)
    file(GLOB peer_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/env-${peer}/*.cpp")
    if(NOT peer_tests)
      continue()
    endif()
    set(exe ${name}-env-${peer}-tests)
    _norvalis_app_tests(${name} ${exe} "${peer_tests}" ${M_TEST_DEPS})
    # libpulse runs threads of its own inside a library ThreadSanitizer does
    # not see into: what it reports there says nothing about our code, so
    # the PulseAudio peer's tests stay out of the tsan run.
    set(peer_labels ${labels})
    if(peer STREQUAL "pulse")
      list(REMOVE_ITEM peer_labels tsan)
    endif()
    norvalis_discover_peer_tests(${exe} ${peer} ${peer_labels})
    if(M_TSAN AND NOT peer STREQUAL "pulse")
      set_property(GLOBAL APPEND PROPERTY NORVALIS_TSAN_TEST_TARGETS ${exe})
    endif()
  endforeach()
endfunction()

# The fixtures that start and stop the test peers: a setup test runs the
# peer's script to start it (its pid goes into the peer's directory), a
# cleanup test stops it by that pid and fails when any process of the peer is
# left.
function(norvalis_add_test_peer_fixtures scripts_dir)
  if(NOT BUILD_TESTING)
    return()
  endif()
  foreach(peer IN LISTS NORVALIS_TEST_PEERS)
    _norvalis_test_peer_fixture(${peer} "${scripts_dir}/peer-${peer}.sh" peer-${peer})
  endforeach()
endfunction()

# A second instance of a test peer, the fixture `peer-<peer>-<instance>`, for
# tests that would otherwise hold the shared one's locks for a long time:
# its tests take norvalis_test_peer_environment(<peer> <var> <instance>).
function(norvalis_add_test_peer peer instance)
  _norvalis_test_peer_fixture(${peer} "${NORVALIS_APP_DIR}/testing/testing/peer-${peer}.sh"
                              peer-${peer}-${instance} ${instance})
endfunction()

function(_norvalis_test_peer_fixture peer script fixture)
  norvalis_test_peer_dir(${peer} dir ${ARGN})
  add_test(NAME ${fixture}-start COMMAND "${script}" start "${dir}")
  add_test(NAME ${fixture}-stop COMMAND "${script}" stop "${dir}")
  # The start waits for each of its daemons on its own ceiling (peer-common.sh);
  # this one only ends a start that hangs outside those waits.
  set_tests_properties(${fixture}-start PROPERTIES
    FIXTURES_SETUP ${fixture} LABELS "app-testing;env:${peer}" TIMEOUT 600)
  set_tests_properties(${fixture}-stop PROPERTIES
    FIXTURES_CLEANUP ${fixture} LABELS "app-testing;env:${peer}" TIMEOUT 60)
endfunction()

# The application's program, built twice from the same objects:
#
#   norvalis_application_executables(<name> SOURCES <files> LIBRARIES <targets>
#                                    [TEST_OBJECTS <object library>])
#
# - <name> is the application. Its hosted origin is the build's
#   NORVALIS_HOSTED_ORIGIN (core-ffi-origin); nothing at run time changes
#   it.
# - <name>-test-origin, made only with the tests or the benchmarks and never
#   installed, is the same program whose hosted origin is the environment's
#   NORVALIS_TEST_HOSTED_ORIGIN (core-ffi-test-origin), for the tests and
#   benchmarks that run it against the hosted-service double.
#
# Every use of the hosted origin in the process (the core's transport and
# fetches, the token claims key, the application's own hosted requests) asks
# norvalis::ffi::hosted_origin(), so this one object decides them all. It is
# linked as an object, not taken from an archive, so no link order can leave
# it out. The sources are compiled once, into <name>-objects (set its include
# directories there). Both programs go to bin/ of the build tree with the
# resource bundle beside them. The objects of TEST_OBJECTS (the program's test
# hooks) go into <name>-test-origin only, also as objects: a symbol they
# define is taken from them, never from an archive of LIBRARIES that defines
# it too (the application's own form of the hooks).
function(norvalis_application_executables name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_OBJECTS" "SOURCES;LIBRARIES")
  add_library(${name}-objects OBJECT ${arg_SOURCES})
  target_link_libraries(${name}-objects PUBLIC ${arg_LIBRARIES})
  set(programs ${name})
  set(origin_of_${name} core-ffi-origin)
  if(BUILD_TESTING OR NORVALIS_BENCHMARKS)
    list(APPEND programs ${name}-test-origin)
    set(origin_of_${name}-test-origin core-ffi-test-origin)
  endif()
  foreach(program IN LISTS programs)
    add_executable(${program} $<TARGET_OBJECTS:${name}-objects> $<TARGET_OBJECTS:${origin_of_${program}}>)
    if(program STREQUAL "${name}-test-origin" AND arg_TEST_OBJECTS)
      target_sources(${program} PRIVATE $<TARGET_OBJECTS:${arg_TEST_OBJECTS}>)
    endif()
    target_link_libraries(${program} PRIVATE ${arg_LIBRARIES})
    add_dependencies(${program} ${origin_of_${program}})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
    norvalis_place_resource_bundle(${program})
  endforeach()
endfunction()
