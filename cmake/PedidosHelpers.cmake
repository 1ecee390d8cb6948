include(PedidosLayers)

# Include roots. Code includes "layer/file.h" ("data/sql_query.h",
# "contract/ole_variant.h"), but src/ is on no include path: a target sees
# only the headers of its own layer and of the layers it links, so a header
# of a layer it does not depend on is not found. Each layer has two roots in
# the build tree:
#   include/<layer>/<layer>/*.h          its public headers: links to the
#                                        headers at the top of src/<layer>;
#   include-internal/<layer>/<layer>/internal
#                                        its private headers: a link to
#                                        src/<layer>/internal.
# The targets of a layer carry the public root as PUBLIC (their dependents
# get it through the link) and the internal one as PRIVATE (target
# pedidos_<layer>_internal, which white-box tests may link as well).
function(pedidos_layer_roots layer)
  if(TARGET pedidos_${layer}_headers)
    return()
  endif()
  set(public_root ${PROJECT_BINARY_DIR}/include/${layer})
  file(REMOVE_RECURSE ${public_root})
  file(MAKE_DIRECTORY ${public_root}/${layer})
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.h)
  foreach(header IN LISTS headers)
    get_filename_component(header_name ${header} NAME)
    file(CREATE_LINK ${header} ${public_root}/${layer}/${header_name} SYMBOLIC)
  endforeach()
  add_library(pedidos_${layer}_headers INTERFACE)
  target_include_directories(pedidos_${layer}_headers INTERFACE ${public_root})

  set(internal_root ${PROJECT_BINARY_DIR}/include-internal/${layer})
  file(REMOVE_RECURSE ${internal_root})
  add_library(pedidos_${layer}_internal INTERFACE)
  set_target_properties(pedidos_${layer}_internal PROPERTIES PEDIDOS_INTERNAL_OF ${layer})
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${layer}/internal)
    file(MAKE_DIRECTORY ${internal_root}/${layer})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer}/internal ${internal_root}/${layer}/internal SYMBOLIC)
    target_include_directories(pedidos_${layer}_internal INTERFACE ${internal_root})
  endif()
endfunction()

# pedidos_layer_target(<target>)
#   Makes <target>, declared in src/<layer>/, a target of that layer: its
#   include roots, and a configure error when it links a target of a layer
#   that the layer table does not let it use, or the private headers
#   (pedidos_<other>_internal) of another layer.
function(pedidos_layer_target target)
  get_filename_component(layer ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT layer IN_LIST PEDIDOS_LAYERS)
    message(FATAL_ERROR "${target}: folder ${layer} is not a layer of cmake/PedidosLayers.cmake")
  endif()
  pedidos_layer_roots(${layer})
  set_target_properties(${target} PROPERTIES PEDIDOS_LAYER ${layer})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE pedidos_${layer}_headers)
  else()
    target_link_libraries(${target} PUBLIC pedidos_${layer}_headers PRIVATE pedidos_${layer}_internal)
  endif()
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(deps ${target} ${property})
    foreach(dep IN LISTS deps)
      if(TARGET ${dep})
        get_target_property(dep_layer ${dep} PEDIDOS_LAYER)
        get_target_property(dep_internal ${dep} PEDIDOS_INTERNAL_OF)
        if(dep_internal AND NOT dep_internal STREQUAL layer)
          message(FATAL_ERROR "${target} (layer ${layer}) may not link ${dep}: "
                              "the private headers of ${dep_internal} are for ${dep_internal} alone")
        endif()
        if(dep_layer AND NOT dep_layer STREQUAL layer AND NOT dep_layer IN_LIST PEDIDOS_LAYER_${layer}_USES)
          message(FATAL_ERROR "${target} (layer ${layer}) may not link ${dep} (layer ${dep_layer}): "
                              "${layer} uses ${PEDIDOS_LAYER_${layer}_USES}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# pedidos_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   Declares one subsystem library of the layer of its folder (see
#   pedidos_layer_target). PUBLIC_DEPS are the libraries its public headers
#   need; DEPS those only its sources need.
function(pedidos_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC pedidos_compiler_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  pedidos_layer_target(${name})
endfunction()

# pedidos_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <seconds>]
#              [KEPT_ATTACHMENTS <n>] [HTTPD] [SERVICE] [PROBE] [NO_CASES])
#   Declares one GoogleTest executable and registers each of its cases with
#   CTest (pedidos_test_cases). Every case gets the labels given (for example
#   "server" for cases that need the Firebird server) and, with TIMEOUT, that
#   time limit. It sees tests/ and the public headers of what it links
#   (pedidos_<layer>_internal adds a layer's private headers).
#   The programs its cases run, each built before it and its path compiled in:
#     HTTPD    pedidos-httpd, as PEDIDOS_HTTPD_PATH
#     SERVICE  the service library, as PEDIDOS_SERVICE_EXTENSION_PATH (empty
#              in a build without it: the cases then skip)
#     PROBE    the front end's probe extension, as PEDIDOS_PROBE_EXTENSION_PATH
#   NO_CASES declares the executable only; its cases are then registered with
#   pedidos_test_cases, for instance in parts with labels of their own.
function(pedidos_test name)
  cmake_parse_arguments(ARG "HTTPD;SERVICE;PROBE;NO_CASES" "KEPT_ATTACHMENTS;TIMEOUT" "SOURCES;DEPS;LABELS"
                        ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE pedidos_compiler_options ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  if(ARG_HTTPD)
    target_compile_definitions(${name} PRIVATE PEDIDOS_HTTPD_PATH="$<TARGET_FILE:pedidos-httpd>")
    add_dependencies(${name} pedidos-httpd)
  endif()
  if(ARG_SERVICE)
    if(TARGET pedidos_extension)
      target_compile_definitions(${name} PRIVATE
        PEDIDOS_SERVICE_EXTENSION_PATH="$<TARGET_FILE:pedidos_extension>")
      add_dependencies(${name} pedidos_extension)
    else()
      target_compile_definitions(${name} PRIVATE PEDIDOS_SERVICE_EXTENSION_PATH="")
    endif()
  endif()
  if(ARG_PROBE)
    target_compile_definitions(${name} PRIVATE
      PEDIDOS_PROBE_EXTENSION_PATH="$<TARGET_FILE:pedidos_probe_extension>")
    add_dependencies(${name} pedidos_probe_extension)
  endif()
  if(NOT ARG_NO_CASES)
    set(options LABELS ${ARG_LABELS})
    if(ARG_TIMEOUT)
      list(APPEND options TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(ARG_KEPT_ATTACHMENTS)
      list(APPEND options KEPT_ATTACHMENTS ${ARG_KEPT_ATTACHMENTS})
    endif()
    pedidos_test_cases(${name} ${options})
  endif()
endfunction()

# pedidos_test_cases(<program> [FILTER <gtest filter>] [PREFIX <prefix>]
#                    [LABELS ...] [TIMEOUT <seconds>] [ENVIRONMENT NAME=value ...]
#                    [KEPT_ATTACHMENTS <n>])
#   Registers the cases of a pedidos_test executable with CTest (those that
#   FILTER selects, their names after PREFIX), with the labels, time limit and
#   environment given.
#   KEPT_ATTACHMENTS registers every case a second time, named "kept." and
#   the case's name and labelled "kept" too, run with
#   PEDIDOS_TEST_KEPTATTACHMENTS=<n> (test databases then hand out
#   connection settings with a pool of n kept attachments, and the services
#   the cases start keep n) and PEDIDOS_KEPTATTACHMENTS=<n> (for the
#   service processes the cases start).
function(pedidos_test_cases program)
  cmake_parse_arguments(ARG "" "FILTER;PREFIX;TIMEOUT;KEPT_ATTACHMENTS" "LABELS;ENVIRONMENT" ${ARGN})
  set(selection)
  if(ARG_FILTER)
    list(APPEND selection TEST_FILTER "${ARG_FILTER}")
  endif()
  # The discovery writes each property value as one argument: a list
  # travels with its separators escaped.
  set(labels ${ARG_LABELS})
  string(REPLACE ";" "\\;" escaped_labels "${labels}")
  set(extra)
  if(ARG_TIMEOUT)
    list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  set(environment ${ARG_ENVIRONMENT})
  if(environment)
    string(REPLACE ";" "\\;" escaped_environment "${environment}")
    list(APPEND extra ENVIRONMENT "${escaped_environment}")
  endif()
  gtest_discover_tests(${program} ${selection} TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES LABELS "${escaped_labels}" ${extra} DISCOVERY_TIMEOUT 60)
  if(ARG_KEPT_ATTACHMENTS)
    list(APPEND labels kept)
    string(REPLACE ";" "\\;" kept_labels "${labels}")
    list(APPEND environment
         "PEDIDOS_TEST_KEPTATTACHMENTS=${ARG_KEPT_ATTACHMENTS}" "PEDIDOS_KEPTATTACHMENTS=${ARG_KEPT_ATTACHMENTS}")
    string(REPLACE ";" "\\;" kept_environment "${environment}")
    set(kept_extra)
    if(ARG_TIMEOUT)
      list(APPEND kept_extra TIMEOUT ${ARG_TIMEOUT})
    endif()
    gtest_discover_tests(${program} ${selection} TEST_PREFIX "kept.${ARG_PREFIX}"
      PROPERTIES LABELS "${kept_labels}" ENVIRONMENT "${kept_environment}" ${kept_extra}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
