/*
 * Runs one server process at a time as a child and keeps its identity in pid_, which is positive
 * from a successful spawn until Wait reaps the child. Start spawns the process, then alternates
 * between probing it over HTTP through Serving and checking with Wait whether it has already died.
 * A restart is therefore Signal, then Wait until it returns a value, then Start; without that
 * Wait, Start refuses. Failure notes go into the same file as the child's output, so Output shows
 * both.
 */
#include "deploy/restartable_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string TempPath(const std::string& what) {
  // The process id separates test programs running at once, the counter separates the files within
  // one of them.
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() /
          ("pedidos-instance-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + what))
      .string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `prefix` in the first complete line of `text` that
// holds it; 0 when there is none yet.
int NumberAfter(const std::string& text, const std::string& prefix) {
  const std::size_t at = text.find(prefix);
  // The file is read while the child may still be writing it: without the newline check, "41" of a
  // half-written "41873" would pass for the port.
  if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + prefix.size());
}

}  // namespace

RestartableInstance::RestartableInstance(std::string executable, std::vector<std::string> args,
                                         std::vector<std::string> env, int port)
    : executable_(std::move(executable)),
      args_(std::move(args)),
      env_(std::move(env)),
      port_(port),
      output_path_(TempPath(".out")),
      log_path_(TempPath(".log")) {}

RestartableInstance::~RestartableInstance() {
  // Wait resets pid_ once it has reaped the child, so this cannot hit an unrelated process that
  // was given the same id.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  fs::remove(output_path_);
  fs::remove(log_path_);
}

bool RestartableInstance::Start(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return false;
  std::error_code unknown;
  // Measured before the spawn, so that MetricsPort skips the metrics lines of earlier runs, whose
  // ports are stale.
  run_output_begins_ =
      fs::exists(output_path_) ? static_cast<std::size_t>(fs::file_size(output_path_, unknown)) : 0;

  std::vector<std::string> arguments = args_;
  arguments.insert(arguments.end(), {"--port", std::to_string(port_), "--metrics-port", "0",
                                     "--access-log", log_path_});
  const pid_t pid = SpawnProcess(executable_, arguments, env_, output_path_, /*append=*/true);
  if (pid < 0) {
    std::ofstream(output_path_, std::ios::app)
        << "cannot start " << executable_ << ": " << std::strerror(-pid) << "\n";
    return false;
  }
  pid_ = pid;

  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (Serving()) return true;
    if (const auto ended = Wait(0ms)) {
      std::ofstream(output_path_, std::ios::app)
          << "(the run ended at its start with " << *ended << ")\n";
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The process is left running and pid_ stays set, so another Start returns false until Wait has
  // seen this run end.
  std::ofstream(output_path_, std::ios::app)
      << "(the run did not serve within " << timeout.count() << " ms)\n";
  return false;
}

bool RestartableInstance::Serving() const {
  if (pid_ <= 0) return false;
  if (const int metrics = MetricsPort(); metrics != 0) {
    const auto ready = Exchange(metrics, Request("GET", "/ready"), 2s);
    if (!ready) return false;
    // Another status, such as 503, means not serving; only 404 falls through to the WSDL request.
    if (ready->status != 404) return ready->status == 200;
  }
  const auto wsdl = Exchange(port_, Request("GET", "/wsdl/Ifuncoes"), 2s);
  return wsdl && wsdl->status == 200;
}

int RestartableInstance::MetricsPort() const {
  const std::string output = ReadFile(output_path_);
  if (output.size() <= run_output_begins_) return 0;
  return NumberAfter(output.substr(run_output_begins_),
                     "pedidos-httpd: metrics on http://127.0.0.1:");
}

void RestartableInstance::Signal(int signal_number) const {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

std::optional<int> RestartableInstance::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polled before the deadline is checked, so Wait(0ms) still looks once.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // Exit code 3 gives 3, death by SIGKILL (9) gives -9.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string RestartableInstance::Output() const { return ReadFile(output_path_); }
std::string RestartableInstance::AccessLog() const { return ReadFile(log_path_); }

}  // namespace pedidos::testing
