# Links with mold or lld when one is installed (scripts/install-deps.sh
# installs mold); the sanitizer test executables link several times faster
# than with the default BFD linker. NORVALIS_LINKER picks one explicitly
# ("default" keeps the compiler's own choice).
include(CheckLinkerFlag)

set(NORVALIS_LINKER "auto" CACHE STRING "Linker: auto, mold, lld, gold or default")
set_property(CACHE NORVALIS_LINKER PROPERTY STRINGS auto mold lld gold default)

if(NORVALIS_LINKER STREQUAL "auto")
  set(_norvalis_linkers mold lld)
elseif(NORVALIS_LINKER STREQUAL "default")
  set(_norvalis_linkers)
else()
  set(_norvalis_linkers ${NORVALIS_LINKER})
endif()

foreach(linker IN LISTS _norvalis_linkers)
  string(MAKE_C_IDENTIFIER "NORVALIS_HAVE_LD_${linker}" have)
  check_linker_flag(CXX "-fuse-ld=${linker}" ${have})
  if(${have})
    add_link_options("-fuse-ld=${linker}")
    message(STATUS "Linking with ${linker}")
    break()
  elseif(NOT NORVALIS_LINKER STREQUAL "auto")
    message(FATAL_ERROR "NORVALIS_LINKER=${NORVALIS_LINKER}, but the compiler cannot link with it")
  endif()
endforeach()
