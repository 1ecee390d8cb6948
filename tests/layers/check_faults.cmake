# Runs the include check on fixture/src, a tree with one wrong include of
# each kind (and a few right ones) and one private header at the top of a
# layer that others use, and fails unless the check fails with exactly these
# faults, in this order.
cmake_minimum_required(VERSION 3.25)
set(expected
  "src/common/text.h:7: common may not include data/query.h (common uses nothing)"
  "src/data/query.cpp:7: data may not include soap/value_encoding.h (data uses common contract packets)"
  "src/data/query.h:5: a public header may not include data/internal/client.h, which is internal"
  "src/frontend/main.cpp:2: frontend may not include host/extension_api.h (frontend uses common contract)"
  "src/frontend/main.cpp:3: frontend may not include service/isapi_application.h (frontend uses common contract)"
  "src/funcoes/rules.cpp:3: funcoes may not include <ibase.h> (only data talks to that library)"
  "src/funcoes/rules.cpp:4: funcoes may not include <firebird/Interface.h> (only data talks to that library)"
  "src/funcoes/rules.cpp:7: data/internal/client.h is internal to data"
  "src/funcoes/rules.cpp:9: \"gui/window.h\" names no layer of cmake/PedidosLayers.cmake"
  "src/funcoes/rules.cpp:10: \"rules_private.h\" names no layer (write \"layer/file.h\")"
  "src/tools/tool.cpp: folder tools is not a layer of cmake/PedidosLayers.cmake"
  "src/top.cpp: a file outside every layer folder"
  "src/funcoes/rules.h: only the sources of funcoes include funcoes/rules.h, so it belongs in funcoes/internal/")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DPEDIDOS_LAYER_ROOT=${CMAKE_CURRENT_LIST_DIR}/fixture/src
          -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/CheckLayerIncludes.cmake
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree of wrong includes:\n${output}")
endif()
string(REPLACE "\n" ";" lines "${output}")
set(faults "")
foreach(line IN LISTS lines)
  if(line MATCHES "^src/")
    list(APPEND faults "${line}")
  endif()
endforeach()
if(NOT faults STREQUAL expected)
  string(REPLACE ";" "\n" want "${expected}")
  string(REPLACE ";" "\n" got "${faults}")
  message(FATAL_ERROR "expected the faults\n${want}\ngot\n${got}\n(whole output:\n${output})")
endif()
string(FIND "${output}" "13 fault(s) against the layer table in cmake/PedidosLayers.cmake" summary)
if(summary LESS 0)
  message(FATAL_ERROR "no count of the faults in:\n${output}")
endif()
