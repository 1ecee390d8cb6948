// A web server played in memory: one FakeExchange per request builds an
// ExtensionControlBlock whose callbacks answer server variables from a table,
// serve the body beyond the pre-read part through ReadClient and record what
// the library sends (status text, header block, body, done-with-session).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "contract/extension_api.h"

namespace pedidos::testing {

struct FakeRequest {
  std::string method = "GET";
  std::string path_info = "/";
  std::string query;
  // SERVER_PROTOCOL; empty: the server reports none.
  std::string protocol = "HTTP/1.1";
  std::string content_type;
  std::string body;
  // Bytes of the body handed over in lpbData; the rest comes via ReadClient.
  std::size_t pre_read = std::numeric_limits<std::size_t>::max();
  // Further server variables by exact name ("HTTP_SOAPACTION", ...).
  std::map<std::string, std::string> variables;
};

class FakeExchange {
 public:
  explicit FakeExchange(FakeRequest request);
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  ExtensionControlBlock* Ecb() { return &ecb_; }

  // Called inside ReadClient before it answers (to block or fail a read).
  std::function<void()> on_read;
  // ReadClient reports failure after this many successful reads.
  int reads_before_failure = std::numeric_limits<int>::max();

  // Waits until done-with-session was reported.
  void WaitDone();

  // What the library sent. Read after the request completed.
  std::string status_text;
  std::string header_block;
  std::string written;
  std::vector<std::size_t> write_sizes;
  int header_sends = 0;
  int done_count = 0;
  int read_calls = 0;

  [[nodiscard]] std::uint32_t HttpStatus() const { return ecb_.dwHttpStatusCode; }
  // The value of header line `name` in the header block, empty when absent.
  [[nodiscard]] std::string Header(const std::string& name) const;

 private:
  static int GetServerVariable(void* conn, const char* name, void* buffer, std::uint32_t* size);
  static int WriteClient(void* conn, const void* buffer, std::uint32_t* bytes, std::uint32_t);
  static int ReadClient(void* conn, void* buffer, std::uint32_t* size);
  static int ServerSupportFunction(void* conn, std::uint32_t request, void* buffer,
                                   std::uint32_t* size, void* data);

  FakeRequest request_;
  std::map<std::string, std::string> variables_;
  std::size_t read_offset_ = 0;
  ExtensionControlBlock ecb_{};

  std::mutex mutex_;
  std::condition_variable done_;
};

}  // namespace pedidos::testing
