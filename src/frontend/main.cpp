// pedidos-httpd: the HTTP front end that loads the service library. See
// http_server.h for what it guarantees and server_options.h for its options.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "common/error_log.h"
#include "frontend/access_log.h"
#include "frontend/extension_library.h"
#include "frontend/http_server.h"
#include "frontend/server_options.h"
#include "frontend/service_manager.h"

namespace {

using pedidos::LogPriority;

// One line of this program on standard output or standard error, with its
// priority when that stream is the journal's.
void Say(int descriptor, LogPriority priority, const std::string& text) {
  pedidos::WriteProgramLine(descriptor, "pedidos-httpd: " + text + "\n", priority);
}

std::string Seconds(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(duration).count());
  return text;
}

// pedidos.so in the folder of this executable, else in a build tree the
// service library beside it, else the installed library (PEDIDOS_INSTALLED_EXTENSION
// is its path relative to the installed executable's folder). When none
// exists, the installed path, so that the error names where it was expected.
std::string DefaultExtensionPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path folder = ec ? std::filesystem::current_path() : self.parent_path();
  const std::filesystem::path installed = (folder / PEDIDOS_INSTALLED_EXTENSION).lexically_normal();
  for (const auto& candidate :
       {folder / "pedidos.so", folder.parent_path() / "host" / "pedidos.so", installed}) {
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return installed.string();
}

// Descriptors kept beyond the client connections: the listening socket,
// logs, the extension's database attachments (sockets to a server, files of
// the embedded engine) and the libraries' own.
constexpr rlim_t kReservedDescriptors = 256;

// Raises the soft limit on open descriptors to the hard one, and lowers
// max_connections to what the limit leaves room for, with a warning: a
// process that runs out of descriptors can neither accept and refuse a
// connection (it stays unanswered) nor attach to its database (every call
// fails), so the connection limit must be met first.
void FitConnectionsToDescriptorLimit(pedidos::ServerOptions& options) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t room = limit.rlim_cur > 2 * kReservedDescriptors
                          ? limit.rlim_cur - kReservedDescriptors
                          : limit.rlim_cur / 2;
  if (options.max_connections <= room) return;
  Say(STDERR_FILENO, LogPriority::kWarning,
      "only " + std::to_string(limit.rlim_cur) + " descriptors may be open; serving at most " +
          std::to_string(room) + " connections at once instead of " +
          std::to_string(options.max_connections));
  options.max_connections = static_cast<std::size_t>(std::max<rlim_t>(room, 1));
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Blocks of 1 MiB and more (request bodies, data packets) are mapped for
  // each use and returned to the system when freed. Left to itself, glibc
  // raises this threshold after the first such block is freed and then keeps
  // the freed blocks in each worker thread's arena: a run of large requests
  // left the process holding about 1.5 GB that it never used again.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const pedidos::ParsedCommandLine parsed =
      pedidos::ParseServerCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.show_help) {
    std::cout << pedidos::ServerUsage();
    return pedidos::kHttpdExitOk;
  }
  if (parsed.show_version) {
    std::cout << "pedidos-httpd " << pedidos::BuildVersion() << " (commit "
              << pedidos::BuildCommit() << ")\n";
    return pedidos::kHttpdExitOk;
  }
  if (!parsed.options) {
    Say(STDERR_FILENO, LogPriority::kError,
        parsed.error + "\nTry 'pedidos-httpd --help' for the options.");
    return pedidos::kHttpdExitUsage;
  }
  pedidos::ServerOptions options = *parsed.options;
  if (options.extension_path.empty()) options.extension_path = DefaultExtensionPath();
  FitConnectionsToDescriptorLimit(options);

  // The signals are taken by the server's loop; block them everywhere else
  // (the threads the extension starts inherit this mask).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    std::optional<pedidos::ExtensionLibrary> loaded;
    try {
      loaded.emplace(options.extension_path);
      loaded->Start();
    } catch (const pedidos::EExtensionLoadError& e) {
      Say(STDERR_FILENO, LogPriority::kError, e.what());
      return pedidos::kHttpdExitExtension;
    }
    pedidos::ExtensionLibrary& extension = *loaded;
    pedidos::AccessLog log(options.access_log);
    bool finished;
    std::string stop_reason;
    std::chrono::steady_clock::duration stop_time{};
    {
      pedidos::HttpServer server(options, extension, log);
      // One line names everything the instance serves: the library, the
      // address and port, and what the library says it serves (for the
      // service library, its database; never a password).
      const std::string& info = extension.service_info();
      std::fflush(stdout);
      Say(STDOUT_FILENO, LogPriority::kInfo,
          "serving " + options.extension_path + " on " + server.url() +
              (info.empty() ? "" : " (" + info + ")"));
      if (!server.metrics_url().empty())
        Say(STDOUT_FILENO, LogPriority::kInfo, "metrics on " + server.metrics_url());
      Say(STDOUT_FILENO, LogPriority::kInfo,
          "started in " + Seconds(std::chrono::steady_clock::now() - started) + " (version " +
              std::string(pedidos::BuildVersion()) + ", commit " +
              std::string(pedidos::BuildCommit()) + ", pid " + std::to_string(getpid()) + ")");
      pedidos::NotifyReady("serving on " + server.url());
      finished = server.Run();
      if (!finished) {
        // Requests still hold connections. The extension is not ended: its
        // end waits for the requests it still runs, which would let them
        // hold the exit past the timeout. The process leaves without tearing
        // down what their threads may still touch; the database undoes
        // their unfinished transactions, as after any end of the process.
        Say(STDERR_FILENO, LogPriority::kWarning,
            "requests still running after the shutdown timeout");
        log.Flush();
        std::fflush(stdout);
        Say(STDOUT_FILENO, LogPriority::kInfo,
            "stopped on " + server.StopReason() + " in " + Seconds(server.StopTime()) + ", " +
                std::to_string(server.RequestsRunning()) + " requests cut off");
        _exit(pedidos::kHttpdExitFailure);
      }
      stop_reason = server.StopReason();
      stop_time = server.StopTime();
    }
    // The stop's time includes the extension's end (its workers, its
    // database attachments).
    const auto terminating = std::chrono::steady_clock::now();
    extension.Terminate();
    stop_time += std::chrono::steady_clock::now() - terminating;
    log.Flush();
    std::fflush(stdout);
    Say(STDOUT_FILENO, LogPriority::kInfo,
        "stopped on " + stop_reason + " in " + Seconds(stop_time));
    return pedidos::kHttpdExitOk;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    Say(STDERR_FILENO, LogPriority::kError, e.what());
    return pedidos::kHttpdExitFailure;
  }
}
