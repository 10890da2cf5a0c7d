# Sourced by scripts/test and scripts/run, which build in the same folder
# ($BUILD_DIR): both configure it alike, so that neither finds the folder
# made with another generator (without -G, CMake takes CMAKE_GENERATOR from
# the environment, and a folder refuses a second generator). Unix Makefiles
# because the reconfigure pass reads the build's steps with make -n.
#
#   configure BUILD_DIR [CMAKE_ARGUMENTS...]   (run from the repository root)
configure() {
  cmake -S . -B "$1" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}"
}
