# The layers of src/, one folder each, and the only dependencies between them.
# Dependencies point one way, downwards: a layer may include and link what its
# USES names (and itself), nothing else. The build takes its include roots and
# link checks from this table (PedidosHelpers.cmake) and the test
# layer_includes reads every #include under src/ against it
# (CheckLayerIncludes.cmake). docs/architecture.md explains the layers.
#
#   pedidos_layer(<layer> [USES <lower layer>...] [OWNS <third-party header>...])
#
# OWNS names third-party headers (a folder "x/" or a file "x.h") that only that
# layer may include: the layer is the one place that talks to that library.
function(pedidos_layer layer)
  cmake_parse_arguments(ARG "" "" "USES;OWNS" ${ARGN})
  foreach(lower IN LISTS ARG_USES)
    if(NOT lower IN_LIST PEDIDOS_LAYERS)
      message(FATAL_ERROR "layer ${layer} uses ${lower}, which is not declared before it")
    endif()
  endforeach()
  set(PEDIDOS_LAYERS ${PEDIDOS_LAYERS} ${layer} PARENT_SCOPE)
  set(PEDIDOS_LAYER_${layer}_USES "${ARG_USES}" PARENT_SCOPE)
  set(PEDIDOS_LAYER_${layer}_OWNS "${ARG_OWNS}" PARENT_SCOPE)
endfunction()

set(PEDIDOS_LAYERS "")
# Text, settings, logs: plain C++ and the standard library.
pedidos_layer(common)
# The variant type, the service interfaces and the extension's C entry points:
# the types every layer above may share, with no implementation behind them.
pedidos_layer(contract USES common)
# Reading XML that comes from outside: libxml2's SAX2 parser held to limits,
# in time and memory linear in the document, the encodings turned to UTF-8.
pedidos_layer(xml USES common)
# Data packets: the packet, its binary and XML forms, the values and field
# types they carry, the record-by-record builder. No database.
pedidos_layer(packets USES common xml)
# The database (the only layer that talks to the Firebird client), the data
# module and the providers.
pedidos_layer(data USES common contract packets OWNS firebird/ ibase.h)
# The business operations.
pedidos_layer(funcoes USES common contract data)
# The SOAP runtime: registry of invokable interfaces, envelopes, value encoding.
pedidos_layer(soap USES common contract xml)
# The web-application runtime: request and response objects, worker and module
# pools, web modules, the SOAP dispatcher and the service description.
pedidos_layer(host USES common contract soap)
# The application: its registrations, web module, application object and pedidos.so.
pedidos_layer(service USES common contract data funcoes soap host)
# The HTTP front end pedidos-httpd; it loads pedidos.so through its C entry points.
pedidos_layer(frontend USES common contract)
# The administration tool pedidos-admin.
pedidos_layer(admin USES common contract data funcoes)
