# Reads every #include of the C++ files under a source folder against the
# layer table (PedidosLayers.cmake) and fails when one crosses the layers the
# wrong way. Prints the include graph between the folders as well.
#
#   cmake -DPEDIDOS_LAYER_ROOT=<folder of the layer folders> -P CheckLayerIncludes.cmake
#
# A file belongs to the layer of its folder (the first folder below the root).
# It may include:
#   "L/file.h"           when L is its own layer or one its layer USES;
#   "L/internal/file.h"  only from layer L itself, and not from a public header
#                        (a header outside internal/), which other layers read;
#   <header>             unless another layer OWNS that third-party header.
# Every quoted include names its layer ("data/sql_query.h", never "sql_query.h").
#
# A header at the top of a layer that other layers use is part of what they
# use: another layer includes it, or a public header of its own layer does.
# Any other header of such a layer is its own and belongs in L/internal/,
# where the rules above keep other layers out. (In a layer no other layer
# uses, the table itself keeps every header to the layer.)
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PedidosLayers.cmake)

if(NOT PEDIDOS_LAYER_ROOT OR NOT IS_DIRECTORY "${PEDIDOS_LAYER_ROOT}")
  message(FATAL_ERROR "PEDIDOS_LAYER_ROOT must name the folder of the layer folders")
endif()
get_filename_component(root "${PEDIDOS_LAYER_ROOT}" ABSOLUTE)
get_filename_component(root_name "${root}" NAME)

file(GLOB_RECURSE files RELATIVE "${root}" LIST_DIRECTORIES false
  "${root}/*.h" "${root}/*.hpp" "${root}/*.cpp" "${root}/*.cc")
list(SORT files)

# Private headers that still sit at the top of their layer, waiting for their
# move into internal/ in work under way. Take an entry off once its header
# has moved; the check says when one has.
set(awaiting_internal soap/request_document.h soap/value_encoding.h)

set(faults "")
set(edges "")
set(used_headers "")
foreach(file IN LISTS files)
  set(where "${root_name}/${file}")
  string(FIND "${file}" "/" slash)
  if(slash LESS 0)
    list(APPEND faults "${where}: a file outside every layer folder")
    continue()
  endif()
  string(SUBSTRING "${file}" 0 ${slash} layer)
  if(NOT layer IN_LIST PEDIDOS_LAYERS)
    list(APPEND faults "${where}: folder ${layer} is not a layer of cmake/PedidosLayers.cmake")
    continue()
  endif()
  set(allowed ${layer} ${PEDIDOS_LAYER_${layer}_USES})
  set(public_header FALSE)
  if(file MATCHES "\\.(h|hpp)$" AND NOT file MATCHES "^[^/]+/internal/")
    set(public_header TRUE)
  endif()
  file(STRINGS "${root}/${file}" all_lines)
  set(number 0)
  foreach(line IN LISTS all_lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"]")
      continue()
    endif()
    set(kind "${CMAKE_MATCH_1}")
    set(header "${CMAKE_MATCH_2}")
    set(at "${where}:${number}")
    if(kind STREQUAL "<")
      foreach(owner IN LISTS PEDIDOS_LAYERS)
        if(owner STREQUAL layer)
          continue()
        endif()
        foreach(owned IN LISTS PEDIDOS_LAYER_${owner}_OWNS)
          string(FIND "${header}" "${owned}" found)
          if((owned MATCHES "/$" AND found EQUAL 0) OR header STREQUAL owned)
            list(APPEND faults "${at}: ${layer} may not include <${header}> (only ${owner} talks to that library)")
          endif()
        endforeach()
      endforeach()
      continue()
    endif()
    string(FIND "${header}" "/" header_slash)
    if(header_slash LESS 0)
      list(APPEND faults "${at}: \"${header}\" names no layer (write \"layer/file.h\")")
      continue()
    endif()
    string(SUBSTRING "${header}" 0 ${header_slash} used)
    if(NOT used IN_LIST PEDIDOS_LAYERS)
      list(APPEND faults "${at}: \"${header}\" names no layer of cmake/PedidosLayers.cmake")
      continue()
    endif()
    list(APPEND edges "${layer}>${used}")
    if(NOT used STREQUAL layer OR public_header)
      list(APPEND used_headers "${header}")
    endif()
    if(NOT used IN_LIST allowed)
      string(REPLACE ";" " " uses "${PEDIDOS_LAYER_${layer}_USES}")
      if(uses STREQUAL "")
        set(uses "nothing")
      endif()
      list(APPEND faults "${at}: ${layer} may not include ${header} (${layer} uses ${uses})")
    elseif(header MATCHES "^[^/]+/internal/")
      if(NOT used STREQUAL layer)
        list(APPEND faults "${at}: ${header} is internal to ${used}")
      elseif(public_header)
        list(APPEND faults "${at}: a public header may not include ${header}, which is internal")
      endif()
    endif()
  endforeach()
endforeach()

# The headers at the top of the layers that other layers use, which nothing
# outside their own layer's sources includes.
set(used_layers "")
foreach(layer IN LISTS PEDIDOS_LAYERS)
  list(APPEND used_layers ${PEDIDOS_LAYER_${layer}_USES})
endforeach()
foreach(file IN LISTS files)
  if(NOT file MATCHES "^([^/]+)/[^/]+\\.(h|hpp)$")
    continue()
  endif()
  set(layer "${CMAKE_MATCH_1}")
  if(NOT layer IN_LIST PEDIDOS_LAYERS OR NOT layer IN_LIST used_layers OR file IN_LIST used_headers)
    continue()
  endif()
  if(file IN_LIST awaiting_internal)
    continue()
  endif()
  list(APPEND faults "${root_name}/${file}: only the sources of ${layer} include ${file}, so it belongs in ${layer}/internal/")
endforeach()
foreach(header IN LISTS awaiting_internal)
  get_filename_component(folder "${root}/${header}" DIRECTORY)
  if(IS_DIRECTORY "${folder}" AND NOT EXISTS "${root}/${header}")
    message("Note: ${header} has moved; take it off awaiting_internal in cmake/CheckLayerIncludes.cmake.")
  endif()
endforeach()

# The include graph: for each folder, the folders it includes and how many
# include lines do so.
set(graph "")
foreach(layer IN LISTS PEDIDOS_LAYERS)
  set(row "")
  foreach(used IN LISTS PEDIDOS_LAYERS)
    set(count 0)
    foreach(edge IN LISTS edges)
      if(edge STREQUAL "${layer}>${used}")
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(count GREATER 0)
      string(APPEND row " ${used}(${count})")
    endif()
  endforeach()
  if(NOT row STREQUAL "")
    string(APPEND graph "  ${layer} ->${row}\n")
  endif()
endforeach()
message("Include graph between the folders (include lines):\n${graph}")

list(LENGTH faults fault_count)
if(fault_count GREATER 0)
  string(REPLACE ";" "\n" text "${faults}")
  message("${text}")
  message(FATAL_ERROR "${fault_count} fault(s) against the layer table in cmake/PedidosLayers.cmake")
endif()
message("Every include keeps to the layers.")
