# The updater package that the application embeds under the resource name
# "<product>_<version with _>_zip": an archive of "<version>/install.info" and
# the files it lists. ORRERY_UPDATER_PACKAGE names a real package; without it
# a small valid package is generated at build time (opaque filler contents
# with their real digests), so that a network update runs end to end.
set(ORRERY_UPDATER_PACKAGE "" CACHE FILEPATH
  "Updater package to embed (ZIP with install.info); empty: generate a small one at build time")

set(ORRERY_UPDATER_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GenerateUpdaterPackage.cmake)

# orrery_updater_package(<out_var> VERSION <version>): sets <out_var> to the
# package file and defines the target `updater_package` that makes it.
function(orrery_updater_package out_var)
  cmake_parse_arguments(ARG "" "VERSION" "" ${ARGN})
  if(NOT ARG_VERSION)
    message(FATAL_ERROR "orrery_updater_package: VERSION is required")
  endif()
  if(ORRERY_UPDATER_PACKAGE)
    get_filename_component(package ${ORRERY_UPDATER_PACKAGE} ABSOLUTE)
    if(NOT EXISTS ${package})
      message(FATAL_ERROR "ORRERY_UPDATER_PACKAGE: ${package} does not exist")
    endif()
    add_custom_target(updater_package)
  else()
    set(package ${CMAKE_CURRENT_BINARY_DIR}/updater-package/updater_${ARG_VERSION}.zip)
    add_custom_command(OUTPUT ${package}
      COMMAND ${CMAKE_COMMAND} -DOUTPUT=${package} -DVERSION=${ARG_VERSION}
        -P ${ORRERY_UPDATER_PACKAGE_SCRIPT}
      DEPENDS ${ORRERY_UPDATER_PACKAGE_SCRIPT}
      COMMENT "Generating the default updater package ${ARG_VERSION}"
      VERBATIM)
    add_custom_target(updater_package DEPENDS ${package})
  endif()
  set(${out_var} ${package} PARENT_SCOPE)
endfunction()
