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
# The discovery of CMake 3.25 writes a property's list as separate
# arguments of set_tests_properties, which then reads "LABELS server kept
# ENVIRONMENT A B" as other properties: every value after the first is lost
# (and with it the ENVIRONMENT after a second label). So the cases of each
# discovery get their labels and environment again from a script of our own
# that CTest runs after the discovery's: it reads the names the discovery
# wrote and sets both lists whole.
function(pedidos_set_discovered_properties program labels environment)
  get_property(counter TARGET ${program} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${program}[${counter}]_tests.cmake")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${program}[${counter}]_properties.cmake")
  file(WRITE "${script}"
    "if(EXISTS [==[${tests_file}]==])\n"
    "  file(STRINGS [==[${tests_file}]==] lines REGEX [==[^add_test\\(\\[=\\[]==])\n"
    "  foreach(line IN LISTS lines)\n"
    "    if(line MATCHES [==[^add_test\\(\\[=\\[(.*)\\]=\\] ]==])\n"
    "      set_tests_properties(\"\${CMAKE_MATCH_1}\" PROPERTIES LABELS [==[${labels}]==] ENVIRONMENT [==[${environment}]==])\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

function(pedidos_test_cases program)
  cmake_parse_arguments(ARG "" "FILTER;PREFIX;TIMEOUT;KEPT_ATTACHMENTS" "LABELS;ENVIRONMENT" ${ARGN})
  set(selection)
  if(ARG_FILTER)
    list(APPEND selection TEST_FILTER "${ARG_FILTER}")
  endif()
  set(labels ${ARG_LABELS})
  set(extra)
  if(ARG_TIMEOUT)
    list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  set(environment ${ARG_ENVIRONMENT})
  gtest_discover_tests(${program} ${selection} TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES ${extra} DISCOVERY_TIMEOUT 60)
  pedidos_set_discovered_properties(${program} "${labels}" "${environment}")
  if(ARG_KEPT_ATTACHMENTS)
    list(APPEND labels kept)
    list(APPEND environment
         "PEDIDOS_TEST_KEPTATTACHMENTS=${ARG_KEPT_ATTACHMENTS}" "PEDIDOS_KEPTATTACHMENTS=${ARG_KEPT_ATTACHMENTS}")
    gtest_discover_tests(${program} ${selection} TEST_PREFIX "kept.${ARG_PREFIX}"
      PROPERTIES ${extra} DISCOVERY_TIMEOUT 60)
    pedidos_set_discovered_properties(${program} "${labels}" "${environment}")
  endif()
endfunction()
