# JUCE from Debian's juce-modules-source, compiled once as one static library
# (`orrery_juce`) that the application, its tests and the tools link.
# Debian strips JUCE's bundled zlib, libpng and libjpeg, so the system ones
# are linked instead. The X11 libraries are opened at run time by JUCE; only
# their headers are needed here.
set(ORRERY_JUCE_MODULES_DIR /usr/share/juce/modules CACHE PATH "JUCE modules folder")
if(NOT EXISTS ${ORRERY_JUCE_MODULES_DIR}/juce_core/juce_core.h)
  message(FATAL_ERROR "JUCE modules not found in ${ORRERY_JUCE_MODULES_DIR} (install juce-modules-source)")
endif()

find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)

set(ORRERY_JUCE_MODULE_NAMES
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra)

set(ORRERY_JUCE_SOURCES)
foreach(module ${ORRERY_JUCE_MODULE_NAMES})
  list(APPEND ORRERY_JUCE_SOURCES ${ORRERY_JUCE_MODULES_DIR}/${module}/${module}.cpp)
endforeach()

add_library(orrery_juce STATIC ${ORRERY_JUCE_SOURCES})
target_include_directories(orrery_juce SYSTEM PUBLIC ${ORRERY_JUCE_MODULES_DIR})
set(ORRERY_JUCE_DEFINITIONS
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_USE_DARK_SPLASH_SCREEN=1
  JUCE_REPORT_APP_USAGE=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_INCLUDE_PNGLIB_CODE=0
  JUCE_INCLUDE_JPEGLIB_CODE=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1)
foreach(module ${ORRERY_JUCE_MODULE_NAMES})
  list(APPEND ORRERY_JUCE_DEFINITIONS JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()
target_compile_definitions(orrery_juce PUBLIC ${ORRERY_JUCE_DEFINITIONS}
  $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)
# JUCE's own code is not held to our warnings.
target_compile_options(orrery_juce PRIVATE -w)
target_link_libraries(orrery_juce PUBLIC
  PkgConfig::FREETYPE PkgConfig::FONTCONFIG PNG::PNG JPEG::JPEG ZLIB::ZLIB
  Threads::Threads ${CMAKE_DL_LIBS} rt)
