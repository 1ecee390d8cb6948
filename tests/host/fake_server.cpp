/*
 * Plays the server side of one extension call. The constructor turns a FakeRequest into server
 * variables and a control block, and the static callbacks find their exchange again through the
 * connection handle. Reads advance one offset through the body, while writes and headers are
 * appended or stored for the test to inspect. The done notification releases WaitDone, after which
 * the recorded answer may be read.
 */
#include "host/fake_server.h"

#include <algorithm>
#include <cstring>

namespace pedidos::testing {

FakeExchange::FakeExchange(FakeRequest request) : request_(std::move(request)) {
  // The request's own variables go in first and emplace never overwrites, so a test can replace
  // any default below, such as SERVER_PORT.
  variables_ = request_.variables;
  if (!request_.protocol.empty()) variables_.emplace("SERVER_PROTOCOL", request_.protocol);
  if (!request_.content_type.empty()) variables_.emplace("CONTENT_TYPE", request_.content_type);
  if (!request_.body.empty()) {
    variables_.emplace("CONTENT_LENGTH", std::to_string(request_.body.size()));
  }
  variables_.emplace("SERVER_PORT", "8080");
  variables_.emplace("HTTP_HOST", "localhost:8080");
  variables_.emplace("SCRIPT_NAME", "");
  // With a 10-byte body and pre_read 4, the block announces 10 bytes in total and 4 available, and
  // ReadClient continues at offset 4.
  read_offset_ = std::min(request_.pre_read, request_.body.size());

  ecb_.cbSize = sizeof(ecb_);
  ecb_.dwVersion = PEDIDOS_EXTENSION_VERSION;
  ecb_.ConnID = this;
  // The pointers refer to the member request_, not the moved-from parameter, and stay valid as
  // long as the exchange.
  ecb_.lpszMethod = request_.method.c_str();
  ecb_.lpszQueryString = request_.query.c_str();
  ecb_.lpszPathInfo = request_.path_info.c_str();
  ecb_.lpszPathTranslated = "";
  ecb_.lpszContentType = request_.content_type.c_str();
  ecb_.cbTotalBytes = request_.body.size();
  ecb_.cbAvailable = static_cast<std::uint32_t>(read_offset_);
  ecb_.lpbData = reinterpret_cast<unsigned char*>(request_.body.data());
  ecb_.GetServerVariable = &GetServerVariable;
  ecb_.WriteClient = &WriteClient;
  ecb_.ReadClient = &ReadClient;
  ecb_.ServerSupportFunction = &ServerSupportFunction;
}

void FakeExchange::WaitDone() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a notification that came before the wait. Taking the mutex also makes
  // what the worker recorded before reporting done visible here.
  done_.wait(lock, [this] { return done_count > 0; });
}

// The name is matched with exact case. A last line without a line break is still examined.
std::string FakeExchange::Header(const std::string& name) const {
  const std::string prefix = name + ": ";
  std::size_t at = 0;
  while (at < header_block.size()) {
    const std::size_t end = header_block.find("\r\n", at);
    const std::string line = header_block.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return {};
}

int FakeExchange::GetServerVariable(void* conn, const char* name, void* buffer,
                                    std::uint32_t* size) {
  auto& self = *static_cast<FakeExchange*>(conn);
  const auto it = self.variables_.find(name);
  if (it == self.variables_.end()) return 0;
  // The terminating null counts: "8080" needs 5 bytes. With a smaller buffer the call fails but
  // reports the needed size; for an unknown name the size stays untouched.
  const std::uint32_t needed = static_cast<std::uint32_t>(it->second.size() + 1);
  if (*size < needed) {
    *size = needed;
    return 0;
  }
  std::memcpy(buffer, it->second.c_str(), needed);
  *size = needed;
  return 1;
}

int FakeExchange::WriteClient(void* conn, const void* buffer, std::uint32_t* bytes, std::uint32_t) {
  auto& self = *static_cast<FakeExchange*>(conn);
  self.written.append(static_cast<const char*>(buffer), *bytes);
  self.write_sizes.push_back(*bytes);
  return 1;
}

int FakeExchange::ReadClient(void* conn, void* buffer, std::uint32_t* size) {
  auto& self = *static_cast<FakeExchange*>(conn);
  ++self.read_calls;
  // Runs before the limit is tested, so the callback can lower reads_before_failure and fail this
  // very read. With a limit of 1, the second call fails.
  if (self.on_read) self.on_read();
  if (self.read_calls > self.reads_before_failure) return 0;
  // Once the body is used up this is 0, and the call succeeds with size 0.
  const std::size_t n = std::min<std::size_t>(*size, self.request_.body.size() - self.read_offset_);
  std::memcpy(buffer, self.request_.body.data() + self.read_offset_, n);
  self.read_offset_ += n;
  *size = static_cast<std::uint32_t>(n);
  return 1;
}

int FakeExchange::ServerSupportFunction(void* conn, std::uint32_t request, void* buffer,
                                        std::uint32_t*, void* data) {
  auto& self = *static_cast<FakeExchange*>(conn);
  if (request == PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER) {
    ++self.header_sends;
    self.status_text = static_cast<const char*>(buffer);
    self.header_block = data == nullptr ? "" : static_cast<const char*>(data);
    return 1;
  }
  if (request == PEDIDOS_HSE_REQ_DONE_WITH_SESSION) {
    // Notified under the lock: a waiter may destroy the exchange as soon as
    // it sees the count.
    const std::lock_guard<std::mutex> lock(self.mutex_);
    ++self.done_count;
    self.done_.notify_all();
    return 1;
  }
  // Other requests are reported as unsupported.
  return 0;
}

}  // namespace pedidos::testing
