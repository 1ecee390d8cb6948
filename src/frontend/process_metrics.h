// The metrics of the process itself, as every Prometheus client library
// names them (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds), and pedidos_build_info with the build's
// version and commit. Read from /proc at each scrape; a value the system does
// not give is left out.
#pragma once

#include <string>

namespace pedidos {

// Appends the process metrics and pedidos_build_info to `out`.
void AppendProcessMetrics(std::string& out);

}  // namespace pedidos
