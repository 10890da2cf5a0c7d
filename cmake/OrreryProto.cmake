# Schema compilation.
#
# orrery_add_schemas(<target> ROOT <dir> FILES <names...> [LINK <targets...>])
#
# Each name is the schema file's path below ROOT, which is also the name protobuf
# registers it under ("API/Message/ClientMessages.proto" below core/). protoc sees
# every schema root, so imports between groups resolve by those names. A file
# that declares a service also gets its stub unit (<name>.vrpc.h/.cc) from our
# own plugin. Generated code lands in ${ORRERY_GEN_DIR} only.

set(ORRERY_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${ORRERY_GEN_DIR})
set(ORRERY_SCHEMA_ROOTS
  ${CMAKE_SOURCE_DIR}/library/vrpc/src
  ${CMAKE_SOURCE_DIR}/core
  ${CMAKE_SOURCE_DIR})

function(orrery_add_schemas target)
  cmake_parse_arguments(ARG "" "ROOT" "FILES;LINK" ${ARGN})
  set(import_args)
  foreach(root ${ORRERY_SCHEMA_ROOTS})
    list(APPEND import_args -I${root})
  endforeach()

  set(sources)
  set(all_schemas)
  foreach(root ${ORRERY_SCHEMA_ROOTS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/*.proto)
    list(APPEND all_schemas ${found})
  endforeach()
  list(REMOVE_DUPLICATES all_schemas)

  foreach(name ${ARG_FILES})
    set(src ${ARG_ROOT}/${name})
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "schema ${src} does not exist")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    string(REGEX REPLACE "\\.proto$" "" stem ${name})
    set(outputs ${ORRERY_GEN_DIR}/${stem}.pb.h ${ORRERY_GEN_DIR}/${stem}.pb.cc)
    set(plugin_args)
    set(plugin_deps)
    file(STRINGS ${src} service_lines REGEX "^[ \t]*service[ \t]+[A-Za-z_]")
    if(service_lines)
      if(NOT TARGET protoc-gen-vrpc)
        message(FATAL_ERROR "${name} declares a service but the stub generator is not built")
      endif()
      list(APPEND outputs ${ORRERY_GEN_DIR}/${stem}.vrpc.h ${ORRERY_GEN_DIR}/${stem}.vrpc.cc)
      set(plugin_args --plugin=protoc-gen-vrpc=$<TARGET_FILE:protoc-gen-vrpc> --vrpc_out=${ORRERY_GEN_DIR})
      set(plugin_deps protoc-gen-vrpc)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND protobuf::protoc ${import_args} --cpp_out=${ORRERY_GEN_DIR} ${plugin_args} ${name}
      WORKING_DIRECTORY ${ARG_ROOT}
      DEPENDS ${src} ${all_schemas} protobuf::protoc ${plugin_deps}
      COMMENT "Compiling schema ${name}"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ORRERY_GEN_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_LINK})
endfunction()
