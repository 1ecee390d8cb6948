// An extension library for the front end's tests. It answers by path:
//   /fixed?N          N bytes of body with Content-Length
//   /chunks?N,K       K writes of N bytes each, without Content-Length
//   /echo             reads the whole body (cbAvailable, then ReadClient) and
//                     reports "available=A total=T read=R hash=H ok=1|0"
//   /var?NAME         the server variable NAME as body, after asking for its
//                     size with a one-byte buffer ("size=S value=V"); 404 when
//                     unknown
//   /status?CODE      status text "200 OK" with dwHttpStatusCode CODE
//   /headers          a header block with framing fields and a broken line
//   /sleep?MS         sleeps MS milliseconds, then answers "slept"; reports
//                     the event "sleep" as it starts
//   /error            returns HSE_STATUS_ERROR without answering
//   /calls            "calls=N": the requests the library was handed so far,
//                     these queries left out
// A path that starts with /async is answered the same way by one of four
// threads of the library's own: HttpExtensionProc returns PENDING and the
// thread ends the request with DONE_WITH_SESSION.
//
// Environment: PEDIDOS_PROBE_REFUSE=1 makes GetExtensionVersion fail;
// PEDIDOS_PROBE_TERMINATE_FILE names a file that TerminateExtension writes
// "terminated after N requests" to; PEDIDOS_PROBE_EVENTS names a FIFO that
// gets a line for each event, when a reader holds it open (ProbeEvents in
// http_test_support.h).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contract/extension_api.h"

namespace {

std::mutex g_mutex;  // guards g_queue and g_stop
std::condition_variable g_ready;
std::deque<ExtensionControlBlock*> g_queue;
bool g_stop = false;
std::vector<std::thread> g_workers;
std::uint64_t g_completed = 0;  // guarded by g_mutex
std::atomic<std::uint64_t> g_calls{0};

// Tells the reader of PEDIDOS_PROBE_EVENTS, if there is one, that `event`
// happened.
void Report(std::string_view event) {
  const char* events = std::getenv("PEDIDOS_PROBE_EVENTS");
  if (events == nullptr) return;
  const int fd = ::open(events, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = std::string(event) + "\n";
  static_cast<void>(::write(fd, line.data(), line.size()));
  ::close(fd);
}

bool SendHeader(ExtensionControlBlock* ecb, const char* status, const std::string& block) {
  return ecb->ServerSupportFunction(ecb->ConnID, PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER,
                                    const_cast<char*>(status), nullptr,
                                    const_cast<char*>(block.c_str())) != 0;
}

bool Write(ExtensionControlBlock* ecb, std::string_view data) {
  auto size = static_cast<uint32_t>(data.size());
  return ecb->WriteClient(ecb->ConnID, const_cast<char*>(data.data()), &size, 0) != 0;
}

void Answer(ExtensionControlBlock* ecb, const char* status, std::string_view body) {
  SendHeader(
      ecb, status,
      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  Write(ecb, body);
}

std::string Pattern(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Returns the ISAPI status of a synchronous answer.
uint32_t Handle(ExtensionControlBlock* ecb) {
  std::string_view path = ecb->lpszPathInfo;
  if (path.substr(0, 6) == "/async") path.remove_prefix(6);
  const std::string query = ecb->lpszQueryString;
  if (path == "/fixed") {
    Answer(ecb, "200 OK", Pattern(std::strtoull(query.c_str(), nullptr, 10)));
  } else if (path == "/chunks") {
    const std::size_t size = std::strtoull(query.c_str(), nullptr, 10);
    const std::size_t count = std::strtoull(query.c_str() + query.find(',') + 1, nullptr, 10);
    SendHeader(ecb, "200 OK", "Content-Type: text/plain\r\n\r\n");
    const std::string piece = Pattern(size);
    for (std::size_t i = 0; i < count; ++i) Write(ecb, piece);
  } else if (path == "/echo") {
    std::uint64_t hash = 1469598103934665603ull;
    const auto add = [&hash](const unsigned char* data, std::size_t size) {
      for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    };
    add(ecb->lpbData, ecb->cbAvailable);
    std::uint64_t read = ecb->cbAvailable;
    bool ok = true;
    std::vector<unsigned char> buffer(10000);
    while (read < ecb->cbTotalBytes) {
      auto size = static_cast<uint32_t>(buffer.size());
      if (!ecb->ReadClient(ecb->ConnID, buffer.data(), &size)) {
        ok = false;
        break;
      }
      if (size == 0) break;
      add(buffer.data(), size);
      read += size;
    }
    Answer(ecb, "200 OK",
           "available=" + std::to_string(ecb->cbAvailable) +
               " total=" + std::to_string(ecb->cbTotalBytes) + " read=" + std::to_string(read) +
               " hash=" + std::to_string(hash) + " ok=" + (ok ? "1" : "0"));
  } else if (path == "/var") {
    char probe[1];
    uint32_t size = sizeof probe;
    if (ecb->GetServerVariable(ecb->ConnID, query.c_str(), probe, &size) == 0 && size == 0) {
      Answer(ecb, "404 Not Found", "unknown");
    } else {
      std::vector<char> value(size);
      uint32_t needed = size;
      const int ok = ecb->GetServerVariable(ecb->ConnID, query.c_str(), value.data(), &size);
      Answer(ecb, "200 OK",
             ok ? "size=" + std::to_string(needed) + " value=" + std::string(value.data(), size - 1)
                : std::string("refused with the size it asked for"));
    }
  } else if (path == "/status") {
    ecb->dwHttpStatusCode = static_cast<uint32_t>(std::strtoul(query.c_str(), nullptr, 10));
    SendHeader(ecb, "200 OK", "Content-Length: 2\r\n\r\n");
    Write(ecb, "ok");
  } else if (path == "/headers") {
    SendHeader(ecb, "201 Created",
               "Connection: close\r\nX-Good: 1\r\nBad Line\r\nTransfer-Encoding: chunked\r\n"
               "X-Injected: a\rb\r\nKeep-Alive: timeout=1\r\n\r\n");
    Write(ecb, "ok");
  } else if (path == "/sleep") {
    Report("sleep");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::strtoull(query.c_str(), nullptr, 10)));
    Answer(ecb, "200 OK", "slept");
  } else if (path == "/error") {
    return PEDIDOS_HSE_STATUS_ERROR;
  } else if (path == "/calls") {
    Answer(ecb, "200 OK", "calls=" + std::to_string(g_calls.load()));
  } else {
    Answer(ecb, "404 Not Found", "no such probe");
  }
  return PEDIDOS_HSE_STATUS_SUCCESS;
}

void WorkerLoop() {
  for (;;) {
    ExtensionControlBlock* ecb;
    {
      std::unique_lock lock(g_mutex);
      g_ready.wait(lock, [] { return g_stop || !g_queue.empty(); });
      if (g_queue.empty()) return;
      ecb = g_queue.front();
      g_queue.pop_front();
    }
    Handle(ecb);
    {
      std::lock_guard lock(g_mutex);
      ++g_completed;
    }
    ecb->ServerSupportFunction(ecb->ConnID, PEDIDOS_HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr,
                               nullptr);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(ExtensionVersion* version) {
  const char* refuse = std::getenv("PEDIDOS_PROBE_REFUSE");
  if (refuse != nullptr && std::string_view(refuse) == "1") return 0;
  version->dwExtensionVersion = PEDIDOS_EXTENSION_VERSION;
  std::strncpy(version->lpszExtensionDesc, "probe", PEDIDOS_EXTENSION_DESCRIPTION_SIZE - 1);
  for (int i = 0; i < 4; ++i) g_workers.emplace_back(WorkerLoop);
  return 1;
}

__attribute__((visibility("default"))) const char* GetExtensionStartupError() {
  const char* refuse = std::getenv("PEDIDOS_PROBE_REFUSE");
  return refuse != nullptr && std::string_view(refuse) == "1"
             ? "probe refused: PEDIDOS_PROBE_REFUSE is set"
             : nullptr;
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(ExtensionControlBlock* ecb) {
  if (std::string_view(ecb->lpszPathInfo) != "/calls") g_calls.fetch_add(1);
  if (std::string_view(ecb->lpszPathInfo).substr(0, 6) == "/async") {
    {
      std::lock_guard lock(g_mutex);
      g_queue.push_back(ecb);
    }
    g_ready.notify_one();
    return PEDIDOS_HSE_STATUS_PENDING;
  }
  const uint32_t status = Handle(ecb);
  std::lock_guard lock(g_mutex);
  ++g_completed;
  return status;
}

__attribute__((visibility("default"))) int TerminateExtension(uint32_t) {
  {
    std::lock_guard lock(g_mutex);
    g_stop = true;
  }
  g_ready.notify_all();
  for (std::thread& worker : g_workers) worker.join();
  g_workers.clear();
  if (const char* file = std::getenv("PEDIDOS_PROBE_TERMINATE_FILE")) {
    if (std::FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "terminated after %llu requests\n",
                   static_cast<unsigned long long>(g_completed));
      std::fclose(out);
    }
  }
  return 1;
}

}  // extern "C"
