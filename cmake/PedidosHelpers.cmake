# pedidos_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   Declares one subsystem library. Its folder is its public include root's child:
#   other code includes "data/connection.h", "soap/ole_variant.h" and so on.
function(pedidos_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC pedidos_compiler_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# pedidos_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   Declares one GoogleTest executable and registers each of its cases with CTest.
#   Every case gets the labels given (for example "server" for cases that need
#   the Firebird server).
function(pedidos_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE pedidos_compiler_options ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  set(labels ${ARG_LABELS})
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
endfunction()
