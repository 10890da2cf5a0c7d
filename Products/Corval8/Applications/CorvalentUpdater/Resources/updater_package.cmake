# The updater package of the network update: the real one named by
# ORRERY_UPDATER_PACKAGE, or a small valid one generated at build time.
include(${PROJECT_SOURCE_DIR}/cmake/UpdaterPackage.cmake)
orrery_updater_package(updater_package_file VERSION ${PROJECT_VERSION})
list(APPEND ORRERY_UPDATER_RESOURCES corvalent_1_0_6_zip ${updater_package_file})
