/*
 * Runs a Firebird server process out of a temporary folder. Start checks the prerequisites, fills
 * the folder and its two configuration files, picks a port and hands over to Launch, which forks,
 * executes the server and polls the port through Listening. Restart goes through Kill and the same
 * Launch, so folder, port and databases outlive the single server process. pid_ ties the methods
 * together: it is positive while there is a child to signal or reap, and Kill, Stop and Continue
 * do nothing without one.
 */
#include "robustness/private_firebird_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kServerProgram = PEDIDOS_FIREBIRD_SERVER_PROGRAM;        // empty when not found
const std::string kPackageRoot = PEDIDOS_FIREBIRD_PACKAGE_ROOT;            // empty when not found
const std::string kSecurityDatabase = PEDIDOS_FIREBIRD_SECURITY_DATABASE;  // empty when not found

// An unset variable reads as an empty string, so Start treats unset and empty alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A file that cannot be opened gives an empty string; a message or log built from it merely lacks
// that part.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<PrivateFirebirdServer> PrivateFirebirdServer::Start(std::string& why) {
  if (kServerProgram.empty() || kPackageRoot.empty()) {
    why = "the Firebird server package is not installed (scripts/install-deps)";
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique. An early return from here on
  // destroys the object, and its destructor removes the folder once folder_ is set.
  std::unique_ptr<PrivateFirebirdServer> server(new PrivateFirebirdServer());
  server->password_ = Env("PEDIDOS_TEST_SERVER_PASSWORD");
  server->user_name_ = Env("PEDIDOS_TEST_SERVER_USER");
  if (server->user_name_.empty()) server->user_name_ = "SYSDBA";
  if (server->password_.empty()) {
    why = "no SYSDBA password in PEDIDOS_TEST_SERVER_PASSWORD; scripts/test sets it";
    return nullptr;
  }
  std::error_code error;
  if (kSecurityDatabase.empty() || !fs::exists(kSecurityDatabase, error)) {
    why = "no security database of the Firebird server found";
    return nullptr;
  }

  // The process id keeps test processes running at the same time apart, the clock count keeps
  // instances within one process apart.
  server->folder_ =
      fs::temp_directory_path() / ("pedidos-private-firebird-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(Clock::now().time_since_epoch().count()));
  const fs::path& folder = server->folder_;
  fs::remove_all(folder);
  for (const char* sub : {"root", "lock", "tmp", "data"}) fs::create_directories(folder / sub);
  fs::copy_file(kSecurityDatabase, folder / "security3.fdb", error);
  if (error) {
    why = "cannot copy the security database " + kSecurityDatabase + ": " + error.message();
    fs::remove_all(folder);
    server->folder_.clear();
    return nullptr;
  }
  // An entry the package lacks is skipped, so no dangling link is left in the root folder.
  for (const char* entry : {"plugins", "UDF", "firebird.msg", "plugins.conf"}) {
    const fs::path target = fs::path(kPackageRoot) / entry;
    if (fs::exists(target, error)) fs::create_symlink(target, folder / "root" / entry);
  }
  // The character sets are copied: behind a linked folder the server loads
  // the module under its real path and then fails to find it by the
  // configured one ("CHARACTER SET WIN1252 is not installed").
  fs::create_directories(folder / "root" / "intl");
  for (const auto& entry : fs::directory_iterator(fs::path(kPackageRoot) / "intl", error)) {
    fs::copy_file(entry.path(), folder / "root" / "intl" / entry.path().filename(), error);
  }
  // The port is chosen once, before the configuration is written, and Restart reuses it. It also
  // makes the IPC name distinct: port 40001 gives "pedidos_private_40001".
  server->port_ = FreeLoopbackPort();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Launch starts the server that reads it.
  std::ofstream(folder / "root" / "firebird.conf")
      << "RemoteServicePort = " << server->port_ << "\n"
      << "RemoteBindAddress = 127.0.0.1\n"
      << "ServerMode = Super\n"
      << "SecurityDatabase = " << (folder / "security3.fdb").string() << "\n"
      << "UdfAccess = None\n"
      << "IpcName = pedidos_private_" << server->port_ << "\n";
  std::ofstream(folder / "root" / "databases.conf")
      << "security.db = " << (folder / "security3.fdb").string() << "\n";
  if (!server->Launch(why)) return nullptr;
  return server;
}

PrivateFirebirdServer::~PrivateFirebirdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    Kill();
  }
  if (!folder_.empty()) {
    // The error_code overload reports a failed removal without throwing, as an exception must not
    // leave a destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

ConnectionSettings PrivateFirebirdServer::DatabaseSettings(const std::string& file_name) const {
  ConnectionSettings settings;
  settings.database =
      "127.0.0.1/" + std::to_string(port_) + ":" + (folder_ / "data" / file_name).string();
  settings.user_name = user_name_;
  settings.password = password_;
  return settings;
}

bool PrivateFirebirdServer::Listening() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool PrivateFirebirdServer::Launch(std::string& why) {
  // These strings are built before the fork because the child's environment points into them until
  // execve.
  const std::string output = (folder_ / "server.out").string();
  const std::string root = "FIREBIRD=" + (folder_ / "root").string();
  const std::string lock = "FIREBIRD_LOCK=" + (folder_ / "lock").string();
  const std::string tmp = "FIREBIRD_TMP=" + (folder_ / "tmp").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Appending keeps the output of earlier runs, so Log still shows it after a Restart.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // A process group of its own: a terminal's signals meant for the test
    // do not reach it. It dies with the test, however the test ends.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal works only from the prctl call on. A test that ended between fork and prctl
    // would go unnoticed, and having process 1 as parent is taken as the sign of that.
    if (::getppid() == 1) _exit(126);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Inherited Firebird settings are dropped, so that the three variables added below are the
      // only ones with these prefixes.
      if (entry.rfind("FIREBIRD", 0) == 0 || entry.rfind("ISC_", 0) == 0) continue;
      env.push_back(*e);
    }
    env.push_back(const_cast<char*>(root.c_str()));
    env.push_back(const_cast<char*>(lock.c_str()));
    env.push_back(const_cast<char*>(tmp.c_str()));
    env.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("firebird"), nullptr};
    ::execve(kServerProgram.c_str(), argv, env.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test; the parent then sees a child that ended at start.
    _exit(127);
  }
  pid_ = pid;
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (Listening()) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child and the system may reuse its number, so it must not be
      // signalled again.
      pid_ = -1;
      why = "the private Firebird server ended at start: " + ReadFile(output);
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  // pid_ stays set after a timeout: the destructor or the next Kill still has to end this process.
  why = "the private Firebird server did not listen on port " + std::to_string(port_) +
        " within 20 s: " + ReadFile(output);
  return false;
}

void PrivateFirebirdServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PrivateFirebirdServer::Stop() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateFirebirdServer::Continue() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

PrivateFirebirdServer::Clock::time_point PrivateFirebirdServer::Restart() {
  Kill();
  std::string why;
  if (!Launch(why)) {
    // This records a failure without leaving the test, so the caller still gets a time and goes
    // on.
    ADD_FAILURE() << why;
    return Clock::now();
  }
  return Clock::now();
}

std::string PrivateFirebirdServer::Log() const {
  return ReadFile(folder_ / "root" / "firebird.log") + ReadFile(folder_ / "server.out");
}

}  // namespace pedidos::testing
