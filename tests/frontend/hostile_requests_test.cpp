// Hostile requests against pedidos-httpd with the service library on an
// embedded demo database: envelopes that try entities, deep nesting, huge
// values and broken UTF-8, and HTTP framing that lies about lengths, never
// ends its header, stops half-way or trickles. Each must be refused (a SOAP
// fault, a 4xx status or a closed connection) without disclosing a file,
// without running the call, with the server's memory bounded and with normal
// calls answered after it and while the slow ones run. The server runs with a
// read timeout of 2 s so that the slow cases end quickly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "support/loopback_port.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
constexpr char16_t kKey[] = u"chave";
constexpr auto kReadTimeout = 2s;
constexpr const char* kReadTimeoutOption = "2";
// A server built with a sanitizer holds far more memory of its own (freed
// blocks in ASan's quarantine, TSan's shadow of every block), about 70 to
// 290 MB over these cases; its bounds only catch a runaway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSanitizerScale = 16;
#else
constexpr std::uint64_t kSanitizerScale = 1;
#endif
// Growth of the server's resident and peak memory that any one case may cause.
constexpr std::uint64_t kMemoryBound = kSanitizerScale * (64u << 20);
constexpr std::size_t kPreRead = 48u << 10;  // the front end's default pre-read part
constexpr const char* kFalseAnswer = R"(<return xsi:type="xsd:boolean">false</return>)";
constexpr const char* kStockOfProduct2 =
    "SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2";

std::string Enc(const std::string& plain) {
  return Encipher(std::u16string(plain.begin(), plain.end()), kKey);
}

std::string Envelope(const std::string& arguments,
                     const std::string& prolog = "<?xml version=\"1.0\"?>",
                     const std::string& inside_body = "") {
  return prolog +
         "<SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" +
         inside_body + "<NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" +
         arguments + "</NS1:AtualizarEstoqueProduto></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A stock update of product 2 by 5 with the operation given: "+" changes the
// database when it runs, "*" answers false without touching it.
std::string StockArguments(const std::string& operation) {
  return "<CodigoProduto>" + Enc("2") + "</CodigoProduto><Qntde>" + Enc("5") +
         "</Qntde><Operacao>" + operation + "</Operacao>";
}

std::string SoapHead(const std::string& framing) {
  return "POST /soap/Ifuncoes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
         "SOAPAction: \"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"\r\nConnection: "
         "close\r\n" +
         framing + "\r\n";
}

std::string SoapPost(const std::string& body) {
  return SoapHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string Chunked(std::string_view body, std::size_t piece) {
  std::ostringstream out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    out << std::hex << part.size() << "\r\n" << part << "\r\n";
  }
  return out.str();
}

struct Memory {
  std::uint64_t rss = 0;  // VmRSS, bytes
  std::uint64_t hwm = 0;  // VmHWM, bytes
};

Memory MemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  for (std::string line; std::getline(status, line);) {
    const auto kilobytes = [&] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
    if (line.rfind("VmRSS:", 0) == 0) memory.rss = kilobytes();
    if (line.rfind("VmHWM:", 0) == 0) memory.hwm = kilobytes();
  }
  return memory;
}

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A client that sends whatever it is given and keeps everything the server
// sends back, so that an answer given before the request was sent in full (a
// 413 or 431 in the middle of a huge request) is seen rather than lost.
class HostileClient {
 public:
  explicit HostileClient(int port) : fd_(ConnectTo(port)) {}
  ~HostileClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostileClient(const HostileClient&) = delete;
  HostileClient& operator=(const HostileClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  // Sends `bytes`; stops early when the server answers, closes or resets.
  // True when every byte was sent.
  bool Send(std::string_view bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && !closed_ && sent < bytes.size()) {
      pollfd ready{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&ready, 1, 20000) <= 0) return false;
      if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Receive();
        return false;
      }
      const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, 64u << 10);
      const ssize_t n = ::send(fd_, bytes.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Receive();
        return false;
      }
    }
    return sent == bytes.size();
  }

  // Reads until the server closes or `timeout` passes; true when it closed.
  bool WaitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fd_ >= 0 && !closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) > 0) Receive();
    }
    return closed_;
  }

  // True when there is something to read or the connection has ended.
  bool Readable() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  [[nodiscard]] const std::string& received() const { return received_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] int Status() const {
    return received_.rfind("HTTP/1.", 0) == 0 && received_.size() >= 12
               ? std::atoi(received_.c_str() + 9)
               : 0;
  }
  // The first line and, when there is one, the fault string: what a reader of
  // the test's output wants to know about the answer.
  [[nodiscard]] std::string Summary() const {
    std::string summary =
        received_.empty() ? "(no answer)" : received_.substr(0, received_.find('\r'));
    for (const std::string_view tag : {"<faultstring>", "<return xsi:type=\"xsd:boolean\">"}) {
      const auto at = received_.find(tag);
      if (at == std::string::npos) continue;
      const auto begin = at + tag.size();
      summary += " | " + received_.substr(begin, received_.find('<', begin) - begin);
    }
    return summary + (closed_ ? " | closed" : " | open");
  }

 private:
  void Receive() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      return;
    }
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// A loopback port that accepts connections and never answers: an external
// entity that names it would hang a parser that fetched it, and the fetch
// shows as a pending connection.
class WatchedPort {
 public:
  WatchedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~WatchedPort() { ::close(fd_); }
  WatchedPort(const WatchedPort&) = delete;
  WatchedPort& operator=(const WatchedPort&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Counts (and drops) the connections made to the port so far.
  int Connections() {
    for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(client);
      ++connections_;
    }
    return connections_;
  }

 private:
  int fd_;
  int port_ = 0;
  int connections_ = 0;
};

// Normal calls on threads of their own, from construction to Stop(): the
// stock update with operation "*" and the WSDL of Ifuncoes, one after the
// other, each on a fresh connection.
class NormalCallsInBackground {
 public:
  explicit NormalCallsInBackground(int port) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, port, i] {
        while (!stop_) {
          const bool soap = (i + answered_ + failed_) % 2 == 0;
          const auto response = soap ? Exchange(port, SoapPost(Envelope(StockArguments("*"))), 15s)
                                     : Exchange(port, Request("GET", "/wsdl/Ifuncoes"), 15s);
          const bool ok = response && response->status == 200 &&
                          (soap ? response->body.find(kFalseAnswer)
                                : response->body.find("<definitions")) != std::string::npos;
          ++(ok ? answered_ : failed_);
          std::this_thread::sleep_for(20ms);
        }
      });
    }
  }
  ~NormalCallsInBackground() { Stop(); }
  NormalCallsInBackground(const NormalCallsInBackground&) = delete;
  NormalCallsInBackground& operator=(const NormalCallsInBackground&) = delete;

  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  [[nodiscard]] int answered() const { return answered_; }
  [[nodiscard]] int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::vector<std::thread> threads_;
};

// What a case must get: a SOAP fault whose string begins with `text`, a
// status (the connection may also end without one when `or_closed`), or a
// normal answer holding `text`.
struct Expected {
  enum class Kind { kFault, kStatus, kAnswer } kind;
  std::string text;
  int status = 0;
  bool or_closed = false;
};
Expected Fault(std::string text) { return {Expected::Kind::kFault, std::move(text)}; }
Expected Status(int status, bool or_closed = false) {
  return {Expected::Kind::kStatus, "", status, or_closed};
}
Expected Answer(std::string text) { return {Expected::Kind::kAnswer, std::move(text), 200}; }

class HostileRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kService.empty()) return;
    folder_ =
        std::filesystem::temp_directory_path() / ("pedidos-hostile-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    marker_path_ = (folder_ / "marker.txt").string();
    std::random_device random;
    marker_ = "HOSTILE-MARKER-" + std::to_string(random()) + "-" + std::to_string(random());
    std::ofstream(marker_path_) << marker_ << "\n";
    database_ = TestDatabase::Embedded(TestDatabase::Content::kDemo).release();
    server_ = new ServerProcess(
        kHttpd,
        {"--extension", kService, "--read-timeout", kReadTimeoutOption, "--idle-timeout", "5"},
        Environment());
    if (server_->port() == 0) return;
    // Warm up every path the cases take, so that what the server keeps for
    // good (worker threads, parser contexts, the description documents) is
    // in place before the first case is measured.
    for (int i = 0; i < 30; ++i) {
      Exchange(server_->port(), SoapPost(Envelope(StockArguments("*"))));
      Exchange(server_->port(), Request("GET", "/wsdl/Ifuncoes"));
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete database_;
    database_ = nullptr;
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  void SetUp() override {
    if (kService.empty())
      GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
    ASSERT_NE(server_->port(), 0) << server_->Output();
    stock_ = database_->Scalar(kStockOfProduct2);
  }
  void TearDown() override {
    if (server_ != nullptr && server_->port() != 0) {
      EXPECT_EQ(database_->Scalar(kStockOfProduct2), stock_) << "a refused call changed the stock";
    }
  }
  static int port() { return server_->port(); }
  static std::vector<std::string> Environment() { return Environment(database_->path()); }
  static std::vector<std::string> Environment(const std::string& database) {
    return {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database,
            "PEDIDOS_USER_NAME=SYSDBA", "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
  }

  // The checks every case ends with: the answer, nothing of the marker file,
  // bounded memory, and normal calls still answered.
  static void Check(const char* what, const HostileClient& client, const Expected& expected) {
    const Memory now = MemoryOf(server_->pid());
    std::cout << "[hostile] " << what << ": " << client.Summary() << " | VmRSS "
              << static_cast<std::int64_t>(now.rss - before_.rss) / 1024 << " KiB, VmHWM "
              << static_cast<std::int64_t>(now.hwm - before_.hwm) / 1024
              << " KiB above their values before" << std::endl;
    const std::string& got = client.received();
    switch (expected.kind) {
      case Expected::Kind::kFault:
        EXPECT_TRUE(client.Status() == 200 || client.Status() == 500) << client.Summary();
        EXPECT_NE(got.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
            << client.Summary();
        EXPECT_NE(got.find("<faultstring>" + expected.text), std::string::npos) << client.Summary();
        break;
      case Expected::Kind::kAnswer:
        EXPECT_EQ(client.Status(), 200) << client.Summary();
        EXPECT_NE(got.find(expected.text), std::string::npos) << client.Summary();
        break;
      case Expected::Kind::kStatus:
        if (!(expected.or_closed && got.empty() && client.closed())) {
          EXPECT_EQ(client.Status(), expected.status) << client.Summary();
        }
        break;
    }
    EXPECT_EQ(got.find(marker_), std::string::npos) << "the marker file's text was disclosed";
    ExpectBoundedMemory();
    ExpectNormalCallsAnswered();
  }

  // Called as a case begins: the memory its growth is measured against.
  static void BeginCase() { before_ = MemoryOf(server_->pid()); }

  static void ExpectBoundedMemory() {
    const Memory now = MemoryOf(server_->pid());
    EXPECT_LT(now.rss, before_.rss + kMemoryBound)
        << "VmRSS " << now.rss << " against " << before_.rss;
    EXPECT_LT(now.hwm, before_.hwm + kMemoryBound)
        << "VmHWM " << now.hwm << " against " << before_.hwm;
  }

  static void ExpectNormalCallsAnswered() {
    const auto call = Exchange(port(), SoapPost(Envelope(StockArguments("*"))));
    ASSERT_TRUE(call) << "no answer to a normal call";
    EXPECT_EQ(call->status, 200);
    EXPECT_NE(call->body.find(kFalseAnswer), std::string::npos) << call->body.substr(0, 400);
    const auto wsdl = Exchange(port(), Request("GET", "/wsdl/Ifuncoes"));
    ASSERT_TRUE(wsdl) << "no answer to GET /wsdl/Ifuncoes";
    EXPECT_EQ(wsdl->status, 200);
  }

  // Sends `request` on a fresh connection and waits for the server to answer
  // and close (every hostile request asks for Connection: close or is one the
  // server closes after).
  static void Run(const char* what, const std::string& request, const Expected& expected) {
    BeginCase();
    HostileClient client(port());
    ASSERT_TRUE(client.connected());
    client.Send(request);
    EXPECT_TRUE(client.WaitForClose(20s)) << what << ": the server neither answered nor closed";
    Check(what, client, expected);
  }

  static std::filesystem::path folder_;
  static std::string marker_path_;
  static std::string marker_;
  static TestDatabase* database_;
  static ServerProcess* server_;
  static Memory before_;
  std::string stock_;  // of product 2 when the case began
};
std::filesystem::path HostileRequestsTest::folder_;
std::string HostileRequestsTest::marker_path_;
std::string HostileRequestsTest::marker_;
TestDatabase* HostileRequestsTest::database_ = nullptr;
ServerProcess* HostileRequestsTest::server_ = nullptr;
Memory HostileRequestsTest::before_;

constexpr const char* kNoDocumentType =
    "Document type declarations are not allowed in SOAP messages";

TEST_F(HostileRequestsTest, EntitiesAreNeverDeclaredNorFetched) {
  WatchedPort watched;
  ASSERT_NE(watched.port(), 0);
  const std::string file = "file://" + marker_path_;
  const std::string watched_url = "http://127.0.0.1:" + std::to_string(watched.port()) + "/entity";
  const std::string closed_url =
      "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/entity";
  const std::string uses_x = StockArguments("&x;");
  std::string laughs = "<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int j = 0; j < 10; ++j) refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  }
  const struct {
    const char* what;
    std::string body;
    Expected expected;
  } cases[] = {
      {"external entity, file",
       Envelope(uses_x, "<!DOCTYPE e [<!ENTITY x SYSTEM \"" + file + "\">]>"),
       Fault(kNoDocumentType)},
      {"external entity, http to a port that never answers",
       Envelope(uses_x, "<!DOCTYPE e [<!ENTITY x SYSTEM \"" + watched_url + "\">]>"),
       Fault(kNoDocumentType)},
      {"external entity, http to a closed port",
       Envelope(uses_x, "<!DOCTYPE e [<!ENTITY x SYSTEM \"" + closed_url + "\">]>"),
       Fault(kNoDocumentType)},
      {"parameter entity, file",
       Envelope(StockArguments("*"), "<!DOCTYPE e [<!ENTITY % p SYSTEM \"" + file + "\"> %p;]>"),
       Fault(kNoDocumentType)},
      {"parameter entity, http",
       Envelope(StockArguments("*"),
                "<!DOCTYPE e [<!ENTITY % p SYSTEM \"" + watched_url + "\"> %p;]>"),
       Fault(kNoDocumentType)},
      {"external document type", Envelope(uses_x, "<!DOCTYPE e SYSTEM \"" + watched_url + "\">"),
       Fault(kNoDocumentType)},
      {"entity expansion bomb", Envelope(StockArguments("&l10;"), "<!DOCTYPE e [" + laughs + "]>"),
       Fault(kNoDocumentType)},
      {"entity reference without a declaration", Envelope(uses_x), Fault("Entity 'x' not defined")},
      {"character reference to a character XML forbids", Envelope(StockArguments("&#0;")),
       Fault("xmlParseCharRef: invalid xmlChar value 0")},
      // XInclude is not processed: the element is just an element, and the
      // operation sees no operation sign.
      {"XInclude of the file",
       Envelope(StockArguments("<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" +
                               file + "\" parse=\"text\"/>")),
       Answer(kFalseAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c.what, SoapPost(c.body), c.expected);
  }
  EXPECT_EQ(watched.Connections(), 0) << "the service fetched an external entity";
}

TEST_F(HostileRequestsTest, DeepNestingHugeValuesAndBrokenUtf8AreRefused) {
  std::string deep;
  deep.reserve(700000);
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  const std::string bad_utf8 = "Input is not proper UTF-8, indicate encoding !";
  const struct {
    const char* what;
    std::string body;
    Expected expected;
  } cases[] = {
      {"100 000 nested elements", Envelope(deep), Fault("XML document nesting exceeds 64 levels")},
      // Beyond the front end's body limit (16 MiB): refused before it is read.
      {"50 MB attribute value",
       Envelope("<Operacao v=\"" + std::string(50u << 20, 'v') + "\">*</Operacao>"),
       Status(413, true)},
      // Within the body limit, beyond the XML parser's limit for one value.
      {"10.5 MB attribute value",
       Envelope("<Operacao v=\"" + std::string(10'500'000, 'v') + "\">*</Operacao>"),
       Fault("AttValue length too long")},
      // Within both limits: an argument like any other, which the operation refuses.
      {"10.5 MB element text",
       Envelope("<Operacao>" + std::string(10'500'000, 't') + "</Operacao>"), Answer(kFalseAnswer)},
      {"overlong '/' in text", Envelope(StockArguments("\xC0\xAF")), Fault(bad_utf8)},
      {"overlong three-byte form in text", Envelope(StockArguments("\xE0\x80\xAF")),
       Fault(bad_utf8)},
      {"lone continuation bytes in text", Envelope(StockArguments("\x80\xBF")), Fault(bad_utf8)},
      {"high surrogate in text", Envelope(StockArguments("\xED\xA0\x80")),
       Fault("Char 0xD800 out of allowed range")},
      {"low surrogate in text", Envelope(StockArguments("\xED\xBF\xBF")),
       Fault("Char 0xDFFF out of allowed range")},
      {"beyond U+10FFFF in text", Envelope(StockArguments("\xF4\x90\x80\x80")),
       Fault("Char 0x110000 out of allowed range")},
      {"five-byte form in text", Envelope(StockArguments("\xF8\x88\x80\x80\x80")), Fault(bad_utf8)},
      {"NUL byte in text", Envelope(StockArguments(std::string("a\0b", 3))),
       Fault("Char 0x0 out of allowed range")},
      {"overlong form in an element name",
       Envelope("<Oper\xC0\xAF"
                "acao>*</Oper\xC0\xAF"
                "acao>"),
       Fault(bad_utf8)},
      {"lone continuation byte in an element name",
       Envelope("<Oper\x80"
                "acao>*</Oper\x80"
                "acao>"),
       Fault(bad_utf8)},
      {"surrogate in an element name",
       Envelope("<Oper\xED\xB0\x80"
                "acao>*</Oper\xED\xB0\x80"
                "acao>"),
       Fault("Char 0xDC00 out of allowed range")},
      {"surrogate in an attribute name", Envelope("<Operacao a\xED\xA0\x80=\"1\">*</Operacao>"),
       Fault("Char 0xD800 out of allowed range")},
      {"overlong form in a namespace prefix",
       Envelope("<p\xC0\xAF:Operacao xmlns:p\xC0\xAF=\"urn:x\">*</p\xC0\xAF:Operacao>"),
       Fault(bad_utf8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c.what, SoapPost(c.body), c.expected);
  }
}

TEST_F(HostileRequestsTest, LargeRequestsOneAfterAnotherLeaveNoCopiesBehind) {
  // Forty 4 MB arguments, spread over the 25 workers, on a server of its own.
  // Kept copies of each worker's last body would come to about 100 MiB;
  // freed blocks that the allocator kept in each worker's arena, instead of
  // handing them back to the system, about 120 MiB.
  constexpr std::uint64_t kRetainedBound = kSanitizerScale * (48u << 20);
  // A database of its own too: the suite's server serves the suite's, and
  // an embedded database is served by one process at a time.
  const auto database = TestDatabase::Embedded();
  ServerProcess server(kHttpd, {"--extension", kService}, Environment(database->path()));
  ASSERT_NE(server.port(), 0) << server.Output();
  const std::string request = SoapPost(Envelope("<CodigoProduto>" + std::string(4'000'000, '1') +
                                                "</CodigoProduto><Operacao>*</Operacao>"));
  for (int i = 0; i < 30; ++i) Exchange(server.port(), SoapPost(Envelope(StockArguments("*"))));
  const Memory start = MemoryOf(server.pid());
  for (int i = 0; i < 40; ++i) {
    HostileClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.Send(request);
    ASSERT_TRUE(client.WaitForClose(20s));
    ASSERT_EQ(client.Status(), 200) << client.Summary();
    ASSERT_NE(client.received().find(kFalseAnswer), std::string::npos) << client.Summary();
  }
  const Memory end = MemoryOf(server.pid());
  std::cout << "[hostile] forty 4 MB requests: VmRSS " << (end.rss - start.rss) / 1024
            << " KiB above the start" << std::endl;
  EXPECT_LT(end.rss, start.rss + kRetainedBound) << "VmRSS " << end.rss << " against " << start.rss;
}

TEST_F(HostileRequestsTest, LengthsThatCannotBeHonouredAreRefusedUnread) {
  const struct {
    const char* what;
    std::string framing;
    int status;
  } cases[] = {
      {"Content-Length 2147483648", "Content-Length: 2147483648\r\n", 413},
      {"Content-Length 4294967296", "Content-Length: 4294967296\r\n", 413},
      {"Content-Length 9223372036854775807", "Content-Length: 9223372036854775807\r\n", 413},
      {"Content-Length 18446744073709551616", "Content-Length: 18446744073709551616\r\n", 400},
      {"Content-Length of 30 digits", "Content-Length: 999999999999999999999999999999\r\n", 400},
      {"Content-Length -1", "Content-Length: -1\r\n", 400},
      {"Content-Length -2147483648", "Content-Length: -2147483648\r\n", 400},
      {"Content-Length abc", "Content-Length: abc\r\n", 400},
      {"Content-Length 12abc", "Content-Length: 12abc\r\n", 400},
      {"Content-Length 0x10", "Content-Length: 0x10\r\n", 400},
      {"Content-Length empty", "Content-Length: \r\n", 400},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 7\r\n", 400},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunk of 2^64-1 bytes", "Transfer-Encoding: chunked\r\n", 413},
      {"chunk of 2 GB", "Transfer-Encoding: chunked\r\n", 413},
      {"chunk size that is not hexadecimal", "Transfer-Encoding: chunked\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = SoapHead(c.framing);
    const std::string what = c.what;
    if (what == "chunk of 2^64-1 bytes") request += "ffffffffffffffff\r\nabc";
    if (what == "chunk of 2 GB") request += "80000000\r\nabc";
    if (what == "chunk size that is not hexadecimal") request += "zz\r\nabc";
    Run(c.what, request, Status(c.status));
  }
}

// A body the front end cannot delimit is refused with its head, and the
// connection ends there: a stock update hidden in that body after a chunked
// body's end never runs, whichever coding list or field order hides it.
TEST_F(HostileRequestsTest, AnUpdateHiddenInAnUndelimitedBodyNeverRuns) {
  // The update where the body should be; it asks to close the connection
  // after it.
  const std::string hidden = SoapPost(Envelope(StockArguments("+")));
  const auto head = [](const std::string& version, const std::string& framing) {
    return "POST /soap/Ifuncoes " + version +
           "\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
           "SOAPAction: \"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"\r\n" +
           framing + "\r\n";
  };
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"gzip", head("HTTP/1.1", "Transfer-Encoding: gzip\r\n") + hidden},
      {"identity", head("HTTP/1.1", "Transfer-Encoding: identity\r\n") + hidden},
      {"xchunked", head("HTTP/1.1", "Transfer-Encoding: xchunked\r\n") + hidden},
      {"chunked, identity", head("HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n") + hidden},
      {"two fields: chunked, identity",
       head("HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n") + hidden},
      {"gzip, then a length",
       head("HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n") + hidden},
      {"chunked in HTTP/1.0",
       head("HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n") + hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c.what, c.request, Status(400));
    EXPECT_EQ(database_->Scalar(kStockOfProduct2), stock_) << "the hidden update ran";
  }
}

// An HTTP/1.1 request must name its host: the service description would
// otherwise publish addresses without one.
TEST_F(HostileRequestsTest, AnHttp11RequestWithoutHostIsRefused) {
  Run("WSDL without Host", "GET /wsdl/Ifuncoes HTTP/1.1\r\nConnection: close\r\n\r\n", Status(400));
  Run("update without Host",
      "POST /soap/Ifuncoes HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
          std::to_string(Envelope(StockArguments("+")).size()) + "\r\nConnection: close\r\n\r\n" +
          Envelope(StockArguments("+")),
      Status(400));
}

TEST_F(HostileRequestsTest, HeadersWithoutEndAreRefused) {
  std::string many_fields = "POST /soap/Ifuncoes HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; many_fields.size() < (8u << 20); ++i)
    many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"endless request line", "GET /" + std::string(8u << 20, 'p')},
      {"endless header line",
       "GET /wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Endless: " + std::string(8u << 20, 'h')},
      {"endless number of header lines", many_fields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BeginCase();
    HostileClient client(port());
    ASSERT_TRUE(client.connected());
    EXPECT_FALSE(client.Send(c.request)) << "the server took 8 MiB of header without answering";
    EXPECT_TRUE(client.WaitForClose(20s));
    Check(c.what, client, Status(431, true));
  }
}

TEST_F(HostileRequestsTest, ABodyThatStopsShortIsNeverRun) {
  NormalCallsInBackground others(port());
  const std::string update = Envelope(StockArguments("+"));
  const std::string padded = update + std::string(60000, ' ');
  ASSERT_GT(padded.size(), kPreRead);
  const struct {
    const char* what;
    std::string request;
    Expected expected;
  } cases[] = {
      // The front end waits for the pre-read part, then answers itself.
      {"complete envelope, length beyond it, within the pre-read part",
       SoapHead("Content-Length: " + std::to_string(update.size() + 500) + "\r\n") + update,
       Status(408)},
      // Beyond the pre-read part too: the whole body must arrive before the
      // library is called.
      {"complete envelope and padding, length beyond them",
       SoapHead("Content-Length: " + std::to_string(padded.size() + 40000) + "\r\n") + padded,
       Status(408)},
      {"chunked: complete envelope and padding, no last chunk",
       SoapHead("Transfer-Encoding: chunked\r\n") + Chunked(padded, 10000), Status(408)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BeginCase();
    HostileClient client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_TRUE(client.WaitForClose(4 * kReadTimeout + 10s))
        << "the server kept a stalled request open";
    Check(c.what, client, c.expected);
    EXPECT_EQ(database_->Scalar(kStockOfProduct2), stock_) << "the half-read call ran";
  }
  others.Stop();
  EXPECT_EQ(others.failed(), 0);
  EXPECT_GT(others.answered(), 0);
}

TEST_F(HostileRequestsTest, AChunkedBodyIsReadToItsEndBeforeTheCall) {
  // Beyond the pre-read part, the whole chunked body decides: a complete
  // envelope followed by garbage is not well-formed, and a complete envelope
  // whose operation lies beyond the pre-read part is found.
  const std::string update = Envelope(StockArguments("+")) + std::string(60000, ' ') + "<garbage";
  const std::string late =
      Envelope(StockArguments("*"), "<?xml version=\"1.0\"?>", std::string(60000, ' '));
  const struct {
    const char* what;
    std::string body;
    Expected expected;
  } cases[] = {
      {"chunked: envelope, padding, garbage", update,
       Fault("Extra content at the end of the document")},
      {"chunked: operation beyond the pre-read part", late, Answer(kFalseAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c.what, SoapHead("Transfer-Encoding: chunked\r\n") + Chunked(c.body, 10000) + "0\r\n\r\n",
        c.expected);
  }
}

TEST_F(HostileRequestsTest, ASlowHeaderIsClosedWithinTheReadTimeoutWhileOthersAreServed) {
  NormalCallsInBackground others(port());
  const std::string request =
      "GET /wsdl/Ifuncoes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 's');
  BeginCase();
  HostileClient client(port());
  ASSERT_TRUE(client.connected());
  // One byte a second; the server must close well before the header could end.
  std::size_t sent = 0;
  for (; sent < request.size() && !client.Readable(); ++sent) {
    if (!client.Send(request.substr(sent, 1))) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(client.WaitForClose(10s));
  EXPECT_LT(sent, 10 * std::chrono::seconds(kReadTimeout).count())
      << "the server let the header trickle on";
  Check("one header byte a second", client, Status(408, true));
  others.Stop();
  EXPECT_EQ(others.failed(), 0);
  EXPECT_GT(others.answered(), 0);
}

// A client that sends one body byte a second, after a first part beyond the
// pre-read part, is cut off by the least body rate: it cannot keep its
// connection, and the memory of its body, for as long as it likes.
TEST_F(HostileRequestsTest, SlowBodiesAreCutOffAndCannotHoldEveryWorker) {
  std::vector<std::unique_ptr<HostileClient>> slow;
  for (int i = 0; i < 26; ++i) {
    slow.push_back(std::make_unique<HostileClient>(port()));
    ASSERT_TRUE(
        slow.back()->Send(SoapHead("Content-Length: 100000\r\n") + std::string(60000, ' ')));
  }
  NormalCallsInBackground others(port());
  const auto start = Clock::now();
  bool all_closed = false;
  while (!all_closed && Clock::now() - start < 10 * kReadTimeout) {
    all_closed = true;
    for (auto& client : slow) {
      if (!client->Readable()) client->Send(" ");
      all_closed = all_closed && client->Readable();
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(all_closed) << "slow bodies kept their connections for " << 10 * kReadTimeout.count()
                          << " s";
  others.Stop();
  EXPECT_EQ(others.failed(), 0);
  EXPECT_GT(others.answered(), 0);
}

}  // namespace
}  // namespace pedidos::testing
