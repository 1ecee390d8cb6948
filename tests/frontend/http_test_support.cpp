/*
 * Runs a program as a child process and talks to it over loopback TCP. Children start through
 * SpawnProcess, which sends their output to a temporary file; the parent rereads that file for the
 * text so far, and ServerProcess parses the bound port out of it. Functions that take a timeout
 * turn it into one steady-clock deadline, so their partial steps share a single budget. On the
 * client side Fill alone reads the socket, appending to a buffer that outlives the call: bytes
 * past one response wait there for the next Read on the same connection.
 */
#include "frontend/http_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pedidos::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string TempPath(const std::string& what) {
  // The pid keeps test processes that run side by side apart, the counter the paths within one: in
  // process 4321 the first two calls could give pedidos-httpd-test-4321-0.out and
  // pedidos-httpd-test-4321-1.log.
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("pedidos-httpd-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
           what))
      .string();
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text, the same as a child that has printed nothing
  // yet.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

pid_t SpawnProcess(const std::string& executable, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& output_path,
                   bool append) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const std::string& extra : env) environment.push_back(extra);
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once `environment` is complete; a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  // Descriptor 2 shares the open file of descriptor 1 and so its offset. Two separate opens would
  // each write from their own offset and overwrite one another. The actions run in the order
  // added, so this must follow the open of 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and takes the path as given,
  // without a search of PATH.
  const int error =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -error;
}

namespace {

pid_t Spawn(const std::string& executable, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& output_path) {
  const pid_t pid = SpawnProcess(executable, args, env, output_path, /*append=*/false);
  return pid > 0 ? pid : -1;
}

// Polls without blocking and reaps the child when it has ended, so after a value is returned the
// pid must not be used again. Exit code 3 gives 3, death by SIGKILL gives -9.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // The status is asked for before the clock, so a timeout of 0 still makes one try. A pid that
    // is no child of ours, or already reaped, gives nullopt just as a timeout does.
    if (done < 0 || Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

int Connect(int port, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    // The port stays 0, so the kernel picks a free source port and only the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close() may change errno, and ConnectionRefused reads the cause of the failure from it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Small requests leave at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string Lower(std::string text) {
  // tolower is undefined for a negative char, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& executable, std::vector<std::string> args,
                             std::vector<std::string> env)
    : output_path_(TempPath(".out")), log_path_(TempPath(".log")) {
  args.insert(args.end(), {"--port", "0", "--access-log", log_path_});
  pid_ = Spawn(executable, args, env, output_path_);
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << executable;
    return;
  }
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const std::string output = ReadFile(output_path_);
    const auto at = output.find(" on http://127.0.0.1:");
    // The newline must be there too: the file may be read in the middle of a write, and a line cut
    // at ":54" would give port 54 for 54321.
    if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
      port_ = std::atoi(output.c_str() + at + std::strlen(" on http://127.0.0.1:"));
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped now and its pid may be reused, so the destructor must find nothing to
      // kill.
      pid_ = -1;
      ADD_FAILURE() << executable << " ended at start: " << output;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The child may still be running here; pid_ stays set so that the destructor ends it.
  ADD_FAILURE() << executable << " printed no URL: " << ReadFile(output_path_);
}

bool ServerProcess::WaitForOutput(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Output() rereads the whole file, so text printed before the call counts as well.
    if (Output().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

ProbeEvents::ProbeEvents() : path_(TempPath(".events")) {
  // Opened for reading and writing: the FIFO then always has a writer, so a
  // wait sleeps until a line comes instead of seeing the end of a writer
  // that has gone; and the probe's non-blocking open finds a reader.
  if (::mkfifo(path_.c_str(), 0600) != 0 ||
      (fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
    ADD_FAILURE() << "cannot make the FIFO " << path_ << ": " << std::strerror(errno);
  }
}

ProbeEvents::~ProbeEvents() {
  if (fd_ >= 0) ::close(fd_);
  std::filesystem::remove(path_);
}

std::string ProbeEvents::Environment() const { return "PEDIDOS_PROBE_EVENTS=" + path_; }

bool ProbeEvents::WaitFor(const std::string& event, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Consumes lines up to and including the match; later lines and an unfinished one stay for the
    // next call. With "a\nb\nc" buffered, waiting for "b" drops "a" and leaves "c". Events must
    // therefore be awaited in the order they are reported.
    for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (line == event) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (fd_ < 0 || left <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is computed again
    // and ends the loop.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

ServerProcess::~ServerProcess() {
  // The wait of 0 ms reaps a child that ended by itself, so SIGKILL goes only to one still
  // running; the second wait then reaps that one.
  if (pid_ > 0 && !WaitFor(pid_, 0ms)) {
    ::kill(pid_, SIGKILL);
    WaitFor(pid_, 10s);
  }
  std::filesystem::remove(output_path_);
  std::filesystem::remove(log_path_);
}

void ServerProcess::Signal(int signal_number) const {
  // The guard matters: kill() with pid -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const std::optional<int> code = WaitFor(pid_, timeout);
  // Once reaped, the pid is forgotten: Signal then does nothing and another Wait gives nullopt.
  if (code) pid_ = -1;
  return code;
}

std::string ServerProcess::Output() const { return ReadFile(output_path_); }
std::string ServerProcess::AccessLog() const { return ReadFile(log_path_); }

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

RunResult RunToEnd(const std::string& executable, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::chrono::seconds timeout) {
  const std::string output_path = TempPath(".run");
  RunResult result;
  const pid_t pid = Spawn(executable, args, env, output_path);
  if (pid < 0) return result;
  if (const auto code = WaitFor(pid, timeout)) {
    // On a timeout exit_code keeps its default of -1, and the output up to the kill is still
    // returned.
    result.exit_code = *code;
  } else {
    ::kill(pid, SIGKILL);
    WaitFor(pid, 10s);
  }
  result.output = ReadFile(output_path);
  std::filesystem::remove(output_path);
  return result;
}

HttpConnection::HttpConnection(int port) : fd_(Connect(port)) {}

HttpConnection::HttpConnection(int port, const std::string& source_address)
    : fd_(Connect(port, source_address.c_str())) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // Each pass waits up to 20 s for room in the socket buffer, so a long request to a slow reader
    // may take several such waits.
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, 20000) <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process. MSG_DONTWAIT takes only what fits; the loop sends the rest.
    const ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// Makes at most one read. False means not connected, ended or out of time, and callers look at
// eof_ to tell an end from a timeout.
bool HttpConnection::Fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A reset or other receive error counts as the end of the stream, like an orderly close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::Read(std::chrono::milliseconds timeout,
                                                 bool head_request) {
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  // Looks in the buffer before the socket, since an earlier call may already have received this
  // response.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpResponse response;
  std::istringstream head(buffer_.substr(0, end));
  buffer_.erase(0, end + 4);
  std::getline(head, response.status_line);
  if (!response.status_line.empty() && response.status_line.back() == '\r')
    response.status_line.pop_back();
  // "HTTP/1.1 200" has 12 characters and its code starts at index 9; a shorter line leaves status
  // at 0.
  if (response.status_line.size() >= 12)
    response.status = std::atoi(response.status_line.c_str() + 9);
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    std::string& slot = response.headers[Lower(line.substr(0, colon))];
    slot = slot.empty() ? value : slot + ", " + value;
  }
  // The test for less than 200 covers the 1xx answers, and also a status line that could not be
  // read, whose status is 0.
  const bool no_body =
      head_request || response.status == 204 || response.status == 304 || response.status < 200;
  if (no_body) return response;
  if (Lower(response.Header("transfer-encoding")) == "chunked") {
    response.chunked = true;
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // strtoull stops at the first character that is no hex digit, so "1a\r\n" gives 26 and a
      // chunk extension after ";" is ignored.
      const std::size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
      buffer_.erase(0, line_end + 2);
      // The 2 extra bytes are the CRLF behind the chunk data; for the chunk of size 0 they are the
      // empty line that ends the body.
      while (buffer_.size() < size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      response.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return response;
    }
  }
  if (response.HasHeader("content-length")) {
    const std::size_t size = std::strtoull(response.Header("content-length").c_str(), nullptr, 10);
    while (buffer_.size() < size) {
      if (!Fill(deadline)) return std::nullopt;
    }
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return response;
  }
  // With neither chunks nor a length, the body runs until the peer closes, so it is complete only
  // when eof_ is set.
  while (Fill(deadline)) {
  }
  if (!eof_) return std::nullopt;
  response.body = std::move(buffer_);
  buffer_.clear();
  return response;
}

std::optional<std::string> HttpConnection::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  if (!eof_) return std::nullopt;
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

bool HttpConnection::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Data that arrives meanwhile is kept in buffer_, so a complete response can still be taken with
  // Read afterwards.
  while (Fill(deadline)) {
  }
  return eof_;
}

std::optional<HttpResponse> Exchange(int port, const std::string& request,
                                     std::chrono::milliseconds timeout) {
  HttpConnection connection(port);
  if (!connection.Send(request)) return std::nullopt;
  return connection.Read(timeout, request.rfind("HEAD ", 0) == 0);
}

std::string Request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& header_lines,
                    const std::optional<std::string>& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& line : header_lines) request += line + "\r\n";
  // An empty body still sends "Content-Length: 0"; only nullopt leaves the header out.
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  return request;
}

bool ConnectionRefused(int port) {
  const int fd = Connect(port);
  if (fd < 0) return errno == ECONNREFUSED;
  ::close(fd);
  return false;
}

}  // namespace pedidos::testing
