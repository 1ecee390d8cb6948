// pedidos-httpd: the HTTP front end that loads the service library. See
// http_server.h for what it guarantees and server_options.h for its options.
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "frontend/access_log.h"
#include "frontend/extension_library.h"
#include "frontend/http_server.h"
#include "frontend/server_options.h"

namespace {

// pedidos.so in the folder of this executable, else in a build tree the
// service library beside it, else the installed library (PEDIDOS_INSTALLED_EXTENSION
// is its path relative to the installed executable's folder). When none
// exists, the installed path, so that the error names where it was expected.
std::string DefaultExtensionPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path folder = ec ? std::filesystem::current_path() : self.parent_path();
  const std::filesystem::path installed = (folder / PEDIDOS_INSTALLED_EXTENSION).lexically_normal();
  for (const auto& candidate : {folder / "pedidos.so", folder.parent_path() / "host" / "pedidos.so", installed}) {
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return installed.string();
}

}  // namespace

int main(int argc, char** argv) {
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
  if (!parsed.options) {
    std::cerr << "pedidos-httpd: " << parsed.error << "\n\n" << pedidos::ServerUsage();
    return pedidos::kHttpdExitUsage;
  }
  pedidos::ServerOptions options = *parsed.options;
  if (options.extension_path.empty()) options.extension_path = DefaultExtensionPath();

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
      std::cerr << "pedidos-httpd: " << e.what() << '\n';
      return pedidos::kHttpdExitExtension;
    }
    pedidos::ExtensionLibrary& extension = *loaded;
    pedidos::AccessLog log(options.access_log);
    bool finished;
    {
      pedidos::HttpServer server(options, extension, log);
      std::printf("pedidos-httpd: serving %s on %s\n", options.extension_path.c_str(), server.url().c_str());
      std::fflush(stdout);
      finished = server.Run();
      if (!finished) {
        // Requests still hold connections: end the extension and leave
        // without tearing down what its threads may still touch.
        std::fprintf(stderr, "pedidos-httpd: requests still running after the shutdown timeout\n");
        extension.Terminate();
        log.Flush();
        std::fflush(stdout);
        _exit(pedidos::kHttpdExitFailure);
      }
    }
    extension.Terminate();
    return pedidos::kHttpdExitOk;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "pedidos-httpd: " << e.what() << '\n';
    return pedidos::kHttpdExitFailure;
  }
}
