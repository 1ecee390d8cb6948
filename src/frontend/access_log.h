// The web server's access log: one line per request in the common log format,
// followed by the request's identifier,
//   host ident authuser [day/month/year:hh:mm:ss +0000] "request line" status bytes request=ID
// (the identifier also names the request in the error log's lines).
// written to standard output or appended to a file. Lines are buffered and
// written at least every second (and on Flush), so logging costs a request
// one formatted line and a short lock.
//
// Also the HTTP date of the Date response field, which shares the clock cache.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace pedidos {

struct AccessLogEntry {
  std::string_view remote_address;
  std::string_view request_line;  // "GET /path HTTP/1.1" as received
  int status_code = 0;
  std::uint64_t body_bytes = 0;  // response body bytes sent
  std::string_view request_id;   // letters, digits, '-', '_' and '.'; "-" when empty
};

class AccessLog {
 public:
  // `destination`: "-" for standard output, "off" for no log, else a file path
  // opened for appending. Fails with std::runtime_error when the file cannot be
  // opened.
  explicit AccessLog(const std::string& destination);
  ~AccessLog();  // flushes
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Adds one line. Thread-safe.
  void Write(const AccessLogEntry& entry);
  // Writes the buffered lines out. Thread-safe.
  void Flush();

 private:
  // Fixed after construction.
  std::FILE* file_ = nullptr;
  bool owns_file_ = false;

  Mutex mutex_;  // guards buffer_ and the writes to file_
  std::string buffer_ GUARDED_BY(mutex_);
};

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"),
// computed once per second per thread.
[[nodiscard]] std::string_view CurrentHttpDate();

}  // namespace pedidos
