#include "frontend/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/build_info.h"
#include "common/metrics_text.h"

namespace pedidos {
namespace {

void AppendReal(std::string& out, std::string_view name, double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(name);
  out.push_back(' ');
  out.append(text, result.ptr);
  out.push_back('\n');
}

// The fields of /proc/self/stat after the command (which may hold blanks
// and parentheses): fields[0] is the state, the third field of the file.
bool ReadStatFields(std::vector<std::string>& fields) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end_of_command = text.rfind(')');
  if (end_of_command == std::string::npos) return false;
  std::istringstream rest(text.substr(end_of_command + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields.size() >= 22;
}

// The system's boot time in seconds since the epoch (btime of /proc/stat).
bool BootTime(double& seconds) {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      seconds = std::stod(line.substr(6));
      return true;
    }
  }
  return false;
}

}  // namespace

void AppendProcessMetrics(std::string& out) {
  AppendMetricHeader(out, "pedidos_build_info", "gauge",
                     "The version and commit of this build; always 1.");
  out.append("pedidos_build_info{version=\"");
  out.append(BuildVersion());
  out.append("\",commit=\"");
  out.append(BuildCommit());
  out.append("\"} 1\n");

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::vector<std::string> stat;
  try {
    if (ticks > 0 && ReadStatFields(stat)) {
      // Fields of stat(5), counted from 1: utime 14, stime 15, starttime 22,
      // vsize 23, rss 24; here from the state (3) on.
      const double cpu = (std::stod(stat[14 - 3]) + std::stod(stat[15 - 3])) / ticks;
      AppendMetricHeader(out, "process_cpu_seconds_total", "counter",
                         "Total user and system CPU time spent in seconds.");
      AppendReal(out, "process_cpu_seconds_total", cpu);
      AppendMetricHeader(out, "process_virtual_memory_bytes", "gauge",
                         "Virtual memory size in bytes.");
      AppendReal(out, "process_virtual_memory_bytes", std::stod(stat[23 - 3]));
      AppendMetricHeader(out, "process_resident_memory_bytes", "gauge",
                         "Resident memory size in bytes.");
      AppendReal(out, "process_resident_memory_bytes", std::stod(stat[24 - 3]) * page_size);
      double boot = 0;
      if (BootTime(boot)) {
        AppendMetricHeader(out, "process_start_time_seconds", "gauge",
                           "Start time of the process since unix epoch in seconds.");
        AppendReal(out, "process_start_time_seconds", boot + std::stod(stat[22 - 3]) / ticks);
      }
    }
  } catch (const std::exception&) {
    // A field that is no number: the values of stat are left out.
  }
  std::error_code ec;
  std::size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++open;
  }
  if (!ec) {
    // The directory's own descriptor, open while it was read, is not counted.
    AppendMetricHeader(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    AppendSample(out, "process_open_fds", "", open > 0 ? open - 1 : 0);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    AppendMetricHeader(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    AppendSample(out, "process_max_fds", "", static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

}  // namespace pedidos
