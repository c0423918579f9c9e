# One library per core module: sources in src/, public headers in include/,
# GoogleTest cases in tests/ (one executable, every test labelled with the
# module's directory name so that `ctest -L <module>` runs one module).
#
#   norvalis_module(<name>
#     [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#     [PCH <header>...]               # heavy headers of this module's own (Boost.Asio, Qt, ...)
#     [NO_PCH]                        # compile without any precompiled header
#     [UNITY_LIBRARY]                 # compile the library's sources as a unity build too
#     [UNITY_EXCLUDE <tests/x.cpp | src/x.cpp>...] # files compiled on their own
#     [TEST_HELPERS <tests/helpers/x_y.cpp>...] # programs the tests start
#     [TEST_ENVIRONMENT NAME=value...]  # set for every test of the module
#     [INTEGRATION_TESTS <tests/x.cpp>...]) # files whose tests start children, daemons or the
#                                           # hosted-service double: tier `integration`
#
# A test helper is a program of its own, `<name>-x-y`, built beside the test
# executable with the same include directories and libraries (GoogleTest
# without its main). A test that needs a child process spawns it instead of
# forking: a fork of a large sanitized test process costs seconds of copied
# pages, which a kill loop pays on every run.
#
# Build cost: with NORVALIS_TEST_PCH (off by default: loading it costs GCC
# more than it saves) every test executable gets a precompiled header of the
# standard library, nlohmann/json, GoogleTest and GoogleMock, which test
# executables whose flags agree share; one whose module adds compile options
# or definitions of its own, or names extra headers with PCH, gets one of its
# own automatically (a precompiled header is only valid with the flags it
# was made with). Libraries get one only for the headers named with PCH:
# loading a large precompiled header costs a small translation unit more
# than parsing the few standard headers it includes. Test executables are
# compiled as unity builds in evenly filled batches of at most
# NORVALIS_UNITY_BATCH files; a test file whose names clash with another's
# (same helper in an anonymous namespace, a file-scope using directive that
# makes a name ambiguous, ...) is listed in UNITY_EXCLUDE. A module whose
# library is large opts in with UNITY_LIBRARY: its sources then share
# translation units in batches too, so that the standard library,
# nlohmann/json and the module's own headers are parsed, and their inline
# functions and templates compiled, once per batch instead of once per file.
# With NORVALIS_UNITY_LIBRARIES (the default) every module library is built
# so; a library source whose file-local names clash with another's is listed
# in UNITY_EXCLUDE as a test file is.

# Every batch parses the standard library, nlohmann/json, GoogleTest and
# (most of them) Asio again and compiles their inline functions and
# templates again: a batch that includes nothing of its own costs about
# 10 CPU s in the sanitizer build. The network module's 19 test files took
# 238 CPU s in two batches and 165 s in one, so a batch holds 32 test files.
set(NORVALIS_UNITY_BATCH 32 CACHE STRING "Most test files per unity translation unit")
# Library sources share more: a library file is smaller than a test file and
# spends most of its compile on the headers it shares with its neighbours.
set(NORVALIS_UNITY_LIBRARY_BATCH 64 CACHE STRING "Most library sources per unity translation unit")
option(NORVALIS_UNITY_LIBRARIES "Compile every module library as a unity build (else only those marked UNITY_LIBRARY)" ON)
set(NORVALIS_TEST_SHARDS 4 CACHE STRING "Most CTest tests per tier of a test executable (0: one per GoogleTest case)")
set(NORVALIS_TEST_SHARD_CASES 40 CACHE STRING "GoogleTest cases per shard of a test executable's tier")
set(NORVALIS_TEST_TIMEOUT 3000 CACHE STRING "Seconds a test shard may run")

# Headers precompiled for every test executable.
set(NORVALIS_TEST_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <filesystem>
  <functional> <map> <memory> <optional> <span> <sstream> <string>
  <string_view> <tuple> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)

# The executable that owns the shared precompiled header of the test
# executables (an executable, since GCC refuses a header made for
# position-independent code in a position-independent executable).
if(NORVALIS_TEST_PCH AND BUILD_TESTING AND NOT TARGET norvalis-pch-tests)
  set(_norvalis_pch_dir "${CMAKE_BINARY_DIR}/norvalis-pch")
  file(WRITE "${_norvalis_pch_dir}/tests.cpp.in" "// Owns the shared precompiled header of the test executables.\nint main() { return 0; }\n")
  configure_file("${_norvalis_pch_dir}/tests.cpp.in" "${_norvalis_pch_dir}/tests.cpp" COPYONLY)
  add_executable(norvalis-pch-tests EXCLUDE_FROM_ALL "${_norvalis_pch_dir}/tests.cpp")
  target_link_libraries(norvalis-pch-tests PRIVATE nlohmann_json::nlohmann_json GTest::gmock)
  target_precompile_headers(norvalis-pch-tests PRIVATE ${NORVALIS_TEST_PCH_HEADERS})
  target_compile_options(norvalis-pch-tests PRIVATE -Winvalid-pch ${NORVALIS_TEST_COMPILE_OPTIONS})
  if(NORVALIS_UNITY)
    target_compile_options(norvalis-pch-tests PRIVATE -Wno-subobject-linkage)  # as the tests below
  endif()
endif()

# In the sanitizer build a library puts each function and each datum in a
# section of its own, so that a program linked with --gc-sections (the
# application's, see app/program/main) leaves out what it never
# reaches, together with the sanitizers' data of it: UBSan's descriptor of
# every check takes more of a sanitized file than the code, and a library's
# unity batch brings its whole batch otherwise.
function(norvalis_library_sections target)
  if(NORVALIS_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  endif()
endfunction()

function(norvalis_module name)
  cmake_parse_arguments(M "NO_PCH;UNITY_LIBRARY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;PCH;UNITY_EXCLUDE;TEST_HELPERS;TEST_ENVIRONMENT;INTEGRATION_TESTS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  norvalis_library_sections(${name})
  if(NORVALIS_PCH AND M_PCH AND NOT M_NO_PCH)
    target_precompile_headers(${name} PRIVATE ${M_PCH})
    target_compile_options(${name} PRIVATE -Winvalid-pch)
  endif()
  if(NORVALIS_UNITY AND (M_UNITY_LIBRARY OR NORVALIS_UNITY_LIBRARIES))
    _norvalis_unity(${name} ${M_UNITY_EXCLUDE})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(BUILD_TESTING AND tests)
    add_executable(${name}-tests ${tests})
    target_include_directories(${name}-tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                                     "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name}-tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    norvalis_tree_relative(data_dir "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    target_compile_definitions(${name}-tests PRIVATE NORVALIS_TEST_DATA_DIR="${data_dir}")
    norvalis_test_build_options(${name}-tests ${M_NO_PCH} "${M_PCH}" ${M_UNITY_EXCLUDE})
    foreach(file IN LISTS M_TEST_HELPERS)
      get_filename_component(stem "${file}" NAME_WE)
      string(REPLACE "_" "-" stem "${stem}")
      add_executable(${name}-${stem} "${file}")
      target_include_directories(${name}-${stem} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                                         "${CMAKE_CURRENT_SOURCE_DIR}/src")
      target_link_libraries(${name}-${stem} PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest core-support-testing)
      target_link_options(${name}-${stem} PRIVATE -no-pie)
      add_dependencies(${name}-tests ${name}-${stem})
    endforeach()
    _norvalis_add_tests(${name} "${tests}" "${M_INTEGRATION_TESTS}" ${M_TEST_ENVIRONMENT})
  endif()
endfunction()

# A path of the build or the source tree as a test receives it: relative to
# the build tree's root, which norvalis/support/testing/tree_path.hpp (target
# core-support-testing) finds again at run time. An absolute path on the
# compile line would differ between two checkouts of the same commit and keep
# the compiler cache from serving one's objects to the other. `path` may be a
# generator expression such as $<TARGET_FILE:x>.
function(norvalis_tree_relative out path)
  set(${out} "$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>" PARENT_SCOPE)
endfunction()

# What every test executable is built with (the module's and the
# application's alike): the precompiled header (the shared one, or one of its
# own with `extra` headers), a unity build in batches leaving out `exclude`d
# files, a position-dependent link, and the tree paths' resolver.
function(norvalis_test_build_options target no_pch extra)
  set(exclude ${ARGN})
  target_link_libraries(${target} PRIVATE core-support-testing)
  target_compile_options(${target} PRIVATE ${NORVALIS_TEST_COMPILE_OPTIONS})
  _norvalis_use_pch(${target} norvalis-pch-tests "${NORVALIS_TEST_PCH_HEADERS}" "${extra}" ${no_pch})
  if(NORVALIS_UNITY)
    _norvalis_unity(${target} ${exclude})
  endif()
  # Test executables link as position-dependent executables: a PIE build
  # of a sanitized test binary carries millions of relative relocations
  # that every test process applies again at start.
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# Compiles `target` as a unity build in batches (of at most NORVALIS_UNITY_BATCH
# test files or NORVALIS_UNITY_LIBRARY_BATCH library sources), leaving out the
# `exclude`d files (paths relative to the calling directory).
function(_norvalis_unity target)
  set(exclude ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(batch ${NORVALIS_UNITY_BATCH})
  else()
    set(batch ${NORVALIS_UNITY_LIBRARY_BATCH})
  endif()
  # GCC warns about a class whose base lives in an anonymous namespace
  # unless the class is in the main file, which a file included into a
  # unity file no longer is: every TEST_F on a file-local fixture would warn.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  foreach(file IN LISTS exclude)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
      message(AUTHOR_WARNING "${target}: UNITY_EXCLUDE names a missing file: ${file}")
      continue()
    endif()
    # A source property: the library and the test executable share the directory.
    set_source_files_properties("${file}" TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  # Once the directory is processed, so that sources and source properties
  # set after this call count.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _norvalis_unity_batches [[${target}]] [[${batch}]])")
endfunction()

# Replaces the C++ sources of `target` with batch files that include `batch`
# of them each: the files, order and exceptions of CMake's own unity build
# (a source excluded with SKIP_UNITY_BUILD_INCLUSION or with compile
# properties of its own compiles alone), but each included by its path
# relative to the batch file. CMake's own batches name every source by its
# absolute path, which the sanitizers' descriptors of globals carry into the
# object and which keeps ccache from a direct hit for a build of the same
# commit in another checkout; relative, a batch is the same in every checkout.
function(_norvalis_unity_batches target batch)
  get_target_property(sources ${target} SOURCES)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    set(take OFF)
    if(NOT source MATCHES "\\$<" AND source MATCHES "\\.(cpp|cc|cxx)$")
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      set(take ON)
      foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY GENERATED COMPILE_OPTIONS
                       COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value "${path}" ${property})
        if(value)
          set(take OFF)
        endif()
      endforeach()
    endif()
    if(take)
      list(APPEND batched "${path}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  # As many batches as `batch` files each need, sharing the files evenly:
  # 17 files make two batches of 9 and 8, not one of 16 and one of 1, so
  # that no batch of a target takes much longer than its siblings and the
  # build's last minutes are not one large batch compiling on one core.
  set(files)
  set(index 0)
  list(LENGTH batched left)
  if(left GREATER 0)
    math(EXPR count "(${left} + ${batch} - 1) / ${batch}")
    math(EXPR batch "(${left} + ${count} - 1) / ${count}")
  endif()
  while(left GREATER 0)
    if(left GREATER batch)
      list(SUBLIST batched 0 ${batch} chunk)
      list(SUBLIST batched ${batch} -1 batched)
    else()
      set(chunk ${batched})
      set(batched)
    endif()
    set(content "// A unity batch of ${target}, written by the build.\n")
    foreach(path IN LISTS chunk)
      file(RELATIVE_PATH relative "${dir}" "${path}")
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(file "${dir}/batch_${index}.cpp")
    # Written only when it changes, so that configuring again rebuilds nothing.
    file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
    list(APPEND files "${file}")
    math(EXPR index "${index} + 1")
    list(LENGTH batched left)
  endwhile()
  # The batches first, as in CMake's own unity build: a static library's
  # members keep this order, and a linker takes an inline function's or a
  # template's one definition from the first member that has it, which must
  # not pull in a member a program does not otherwise need.
  set_property(TARGET ${target} PROPERTY SOURCES ${files} ${kept})
endfunction()

# Registers the tests of `<name>-tests` with CTest, labelled `name` and with
# their tier (NorvalisTestTiers.cmake; the suites of the `integration` files
# are integration, the rest unit).
# With NORVALIS_TEST_SHARDS=0 every GoogleTest case is a CTest test of its
# own (ctest -R picks single cases). Otherwise the executable runs as
# GoogleTest shards per tier (norvalis_test_shards in NorvalisTests.cmake:
# `name/<k>` the unit tests, `name/integration/<k>` the integration tests):
# a sanitized process spends a good part of a second starting and checking
# for leaks at exit, which one process per case pays hundreds of times over.
# Single cases then run with the executable's --gtest_filter. The rest of the
# arguments (NAME=value) are set in every test's environment.
function(_norvalis_add_tests name tests integration)
  set(environment ${ARGN})
  if(NORVALIS_TEST_SHARDS EQUAL 0)
    norvalis_discover_tests(${name}-tests LABELS ${name} ENVIRONMENT ${environment}
                            INTEGRATION_TESTS ${integration})
    return()
  endif()
  list(TRANSFORM integration PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  norvalis_test_shards(${name}-tests ${name} SOURCES ${tests} INTEGRATION_TESTS ${integration}
                       LABELS ${name} ENVIRONMENT ${environment})
endfunction()

# Gives `target` a precompiled header: the shared one of `host` when its flags
# agree with the host's once the calling directory is processed (so that
# options a module's CMakeLists adds after norvalis_module() count), else
# `headers` plus `extra` of its own.
function(_norvalis_use_pch target host headers extra no_pch)
  if(NOT NORVALIS_TEST_PCH OR no_pch)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY _NORVALIS_PCH_HEADERS ${headers} ${extra})
  if(extra)
    set_property(TARGET ${target} PROPERTY _NORVALIS_PCH_OWN ON)
  else()
    set_property(TARGET ${target} PROPERTY _NORVALIS_PCH_OWN OFF)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _norvalis_settle_pch [[${target}]] [[${host}]])")
endfunction()

function(_norvalis_settle_pch target host)
  get_property(own TARGET ${target} PROPERTY _NORVALIS_PCH_OWN)
  get_property(headers TARGET ${target} PROPERTY _NORVALIS_PCH_HEADERS)
  _norvalis_compile_flags(mine ${target})
  _norvalis_compile_flags(theirs ${host})
  # Our own macros (test data, helper and program paths, the hosted origin) and
  # Boost.URL's linking switches are never read by the standard, JSON or
  # GoogleTest headers, and definitions switched off for this build
  # (nlohmann_json passes its options as $<$<BOOL:OFF>:...>) define nothing:
  # none changes what the shared header compiles to. A header of its own
  # costs about 150 MB of disk and a compile.
  foreach(list mine theirs)
    list(FILTER ${list} EXCLUDE REGEX "^(NORVALIS|VELMORA_NORVALIS|OSTREL|HOSTED_DOUBLE)_[A-Z_]+=")
    list(FILTER ${list} EXCLUDE REGEX "^BOOST_URL_(DYN_LINK|NO_LIB)$")
    list(FILTER ${list} EXCLUDE REGEX "^\\$<\\$<BOOL:(OFF|FALSE|0)?>:")
    list(FILTER ${list} EXCLUDE REGEX "^\\$<\\$<NOT:\\$<BOOL:(ON|TRUE|1)>>:")
  endforeach()
  if(NOT "${mine}" STREQUAL "${theirs}")
    set(own ON)
  endif()
  target_compile_options(${target} PRIVATE -Winvalid-pch)
  if(NOT own)
    target_precompile_headers(${target} REUSE_FROM ${host})
    return()
  endif()
  # Test executables that need a header of their own (a Qt module's tests,
  # compiled with Qt's definitions) share one when their flags and headers
  # agree with each other's.
  string(SHA1 key "${mine};${headers}")
  get_property(owner GLOBAL PROPERTY _NORVALIS_PCH_OWNER_${key})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY _NORVALIS_PCH_OWNER_${key} ${target})
  endif()
endfunction()

# The compile options and definitions of `target`: its own and those its
# link dependencies pass on (a pkg-config package's -pthread, say).
function(_norvalis_compile_flags out target)
  set(flags)
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS)
    get_property(value TARGET ${target} PROPERTY ${property})
    list(APPEND flags ${value})
  endforeach()
  get_property(pending TARGET ${target} PROPERTY LINK_LIBRARIES)
  set(seen)
  while(pending)
    list(POP_FRONT pending dep)
    if(NOT TARGET "${dep}" OR dep IN_LIST seen)
      continue()  # plain libraries and $<LINK_ONLY:...> pass on no compile flags
    endif()
    list(APPEND seen ${dep})
    foreach(property INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS)
      get_property(value TARGET ${dep} PROPERTY ${property})
      list(APPEND flags ${value})
    endforeach()
    get_property(value TARGET ${dep} PROPERTY INTERFACE_LINK_LIBRARIES)
    list(APPEND pending ${value})
  endwhile()
  list(FILTER flags EXCLUDE REGEX "^-Winvalid-pch$")
  list(REMOVE_DUPLICATES flags)
  list(SORT flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# A Google Benchmark target, built only with NORVALIS_BENCHMARKS (Release).
# ALLOCATION_COUNT links the process-wide allocation counter
# (bench/allocation_count.hpp).
function(norvalis_benchmark name)
  cmake_parse_arguments(B "ALLOCATION_COUNT" "" "SOURCES;DEPS" ${ARGN})
  if(NORVALIS_BENCHMARKS)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
    if(B_ALLOCATION_COUNT)
      target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench/allocation_count.cpp")
      target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench")
    endif()
  endif()
endfunction()
