# ccache only caches a translation unit compiled with a precompiled header
# when it may ignore the header's macro state and time macros; without these
# it compiles every such unit anew. The setting is added in front of whatever
# launcher list the build was configured with (ccache alone, or a wrapper
# around it), for this build only.
if(NORVALIS_PCH)
  find_program(NORVALIS_ENV env)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(NORVALIS_ENV AND launcher MATCHES "(^|;|/)ccache(;|$)")
      set(CMAKE_${lang}_COMPILER_LAUNCHER "${NORVALIS_ENV}"
          "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
          ${launcher})
    endif()
  endforeach()
endif()
