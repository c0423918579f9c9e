# Links with mold or lld when one is installed (scripts/install-deps.sh
# installs mold); the sanitizer test executables link several times faster
# than with the default BFD linker. NORVALIS_LINKER picks one explicitly
# ("default" keeps the compiler's own choice). GCC 12 and Clang both take
# -fuse-ld=mold and -fuse-ld=lld, so finding the linker program is enough
# (a trial link would cost every configure several seconds).
set(NORVALIS_LINKER "auto" CACHE STRING "Linker: auto, mold, lld or default")
set_property(CACHE NORVALIS_LINKER PROPERTY STRINGS auto mold lld default)

if(NORVALIS_LINKER STREQUAL "auto")
  set(_norvalis_linkers mold lld)
elseif(NORVALIS_LINKER STREQUAL "default")
  set(_norvalis_linkers)
else()
  set(_norvalis_linkers ${NORVALIS_LINKER})
endif()

set(_norvalis_fuse_ld_ok FALSE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR
   (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1))
  set(_norvalis_fuse_ld_ok TRUE)
endif()

set(_norvalis_fast_linker FALSE)
set(NORVALIS_LINKER_USED default)
foreach(linker IN LISTS _norvalis_linkers)
  find_program(NORVALIS_LD_${linker} ld.${linker})
  if(_norvalis_fuse_ld_ok AND NORVALIS_LD_${linker})
    add_link_options("-fuse-ld=${linker}")
    message(STATUS "Linking with ${linker}")
    set(_norvalis_fast_linker TRUE)
    set(NORVALIS_LINKER_USED ${linker})
    break()
  elseif(NOT NORVALIS_LINKER STREQUAL "auto")
    message(FATAL_ERROR "NORVALIS_LINKER=${NORVALIS_LINKER}, but ld.${linker} is missing or the compiler cannot use it")
  endif()
endforeach()

# The application's libraries call the C interface through its header only;
# the functions come with the executable's own link of core-ffi, which
# CMake may place before a library that calls them. mold and lld resolve
# symbols across all archives whatever their order; the BFD linker only looks
# back within a group.
if(NOT _norvalis_fast_linker)
  foreach(lang C CXX)
    set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group")
  endforeach()
endif()
