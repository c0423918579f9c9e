# The compiler cache's settings for this build, put in front of whatever
# launcher list the build was configured with (ccache alone, or a wrapper
# around it) through `env`, so that they hold for this build only:
#
# - CCACHE_BASEDIR (the source root) and CCACHE_NOHASHDIR: ccache rewrites
#   the absolute paths below the source root on the compile line into paths
#   relative to the compiler's working folder and leaves that folder out of
#   the hash, so a build of the same commit in another checkout (CI's fresh
#   clone) hits what a build in this one stored. The build keeps the rest of
#   the compile line free of absolute paths for the same reason (see
#   norvalis_tree_relative), and -ffile-prefix-map below keeps them out of
#   the objects, so that such a hit is also correct.
# - CCACHE_SLOPPINESS: ccache only caches a translation unit compiled with a
#   precompiled header when it may ignore the header's macro state and time
#   macros; without these it compiles every such unit anew.
# - CCACHE_PCH_EXTSUM, with cmake/norvalis-compile.sh in front of ccache: a
#   precompiled header is keyed by what it is made from, not by its bytes,
#   which GCC never writes the same twice (see the script).

# Paths below the source root are written relative to it in debug
# information and in __FILE__, so an object does not name the folder it was
# compiled in (and one served from the cache is the same as a fresh one).
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")

find_program(NORVALIS_ENV env)
set(_norvalis_ccache_settings "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "CCACHE_NOHASHDIR=1")
set(_norvalis_ccache_front)
if(NORVALIS_PCH OR NORVALIS_TEST_PCH)
  list(APPEND _norvalis_ccache_settings
       "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
       "CCACHE_PCH_EXTSUM=1")
  set(_norvalis_ccache_front "${CMAKE_CURRENT_LIST_DIR}/norvalis-compile.sh")
endif()
foreach(lang C CXX)
  set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
  if(NORVALIS_ENV AND launcher MATCHES "(^|;|/)ccache(;|$)")
    set(CMAKE_${lang}_COMPILER_LAUNCHER "${NORVALIS_ENV}" ${_norvalis_ccache_settings} ${_norvalis_ccache_front}
        ${launcher})
  endif()
endforeach()
