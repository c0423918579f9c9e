# The resource bundle (localized texts and the overlay's sounds) beside every
# executable that needs it: each program and test finds it beside itself, so
# no run depends on the working directory.
#
# Several executables share one output folder (bin/, a module's test folder).
# Copying the bundle from each executable's own post-build step let two links
# that finish together remove and refill the same folder at once, and one copy
# then found no folder. So the bundle of each folder is built once, by one
# target that every executable in that folder depends on.

set(NORVALIS_RESOURCE_BUNDLE_SOURCE "${CMAKE_SOURCE_DIR}/app/base/support/resources/NorvalisPackage_NorvalisSupport.bundle")

function(norvalis_place_resource_bundle target)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  string(MD5 key "${dir}")
  string(SUBSTRING "${key}" 0 12 key)
  set(bundle_target "norvalis-resource-bundle-${key}")
  get_property(dirs GLOBAL PROPERTY NORVALIS_RESOURCE_BUNDLE_DIRS)
  if(NOT dir IN_LIST dirs)
    set_property(GLOBAL APPEND PROPERTY NORVALIS_RESOURCE_BUNDLE_DIRS "${dir}")
  endif()
  add_dependencies(${target} ${bundle_target})
endfunction()

# Called once every module is configured (the sound generator is one of them).
function(norvalis_define_resource_bundles)
  file(GLOB_RECURSE bundle_files CONFIGURE_DEPENDS "${NORVALIS_RESOURCE_BUNDLE_SOURCE}/*")
  get_property(sounds GLOBAL PROPERTY NORVALIS_OVERLAY_SOUND_FILES)
  get_property(dirs GLOBAL PROPERTY NORVALIS_RESOURCE_BUNDLE_DIRS)
  foreach(dir IN LISTS dirs)
    string(MD5 key "${dir}")
    string(SUBSTRING "${key}" 0 12 key)
    set(bundle "${dir}/NorvalisPackage_NorvalisSupport.bundle")
    set(stamp "${dir}/NorvalisPackage_NorvalisSupport.bundle.stamp")
    set(copy_sounds)
    if(sounds)
      set(copy_sounds COMMAND ${CMAKE_COMMAND} -E copy ${sounds} "${bundle}/")
    endif()
    add_custom_command(OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -E rm -rf "${bundle}"
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${NORVALIS_RESOURCE_BUNDLE_SOURCE}" "${bundle}"
      ${copy_sounds}
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      DEPENDS ${bundle_files} ${sounds}
      VERBATIM)
    add_custom_target(norvalis-resource-bundle-${key} DEPENDS "${stamp}")
    if(sounds)
      add_dependencies(norvalis-resource-bundle-${key} overlay-sounds)
    endif()
  endforeach()
endfunction()
