// TWMPedidos behind the application in direct mode: routes, the SOAP
// endpoint's reading of requests and its two fault paths, MIME requests, the
// module pool's refusal, and start-up refusals. No database is needed here:
// the calls used are answered without one.
#include "service/wm_pedidos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/memory_return.h"
#include "host/host_test_support.h"
#include "host/http_soap_dispatcher.h"

namespace pedidos {
namespace {

using testing::FakeExchange;
using testing::FakeRequest;
using testing::MakeApplication;
using testing::RefusedStockUpdate;
using testing::RefusedStockUpdateAnswer;
using testing::ServiceSettings;
using testing::SoapPost;

// The pages themselves are the description tests' concern; here it matters
// which of them answers.
bool IsServicePage(const std::string& body) {
  // Both marks must be present, so a page with just the title or just the heading does not count
  // as the service page.
  return body.find("<title>pedidos</title>") != std::string::npos &&
         body.find("pedidos - Service Info Page") != std::string::npos;
}
bool IsListingPage(const std::string& body) {
  return body.find("pedidos - WebService Listing") != std::string::npos;
}

// The answer is compared as a whole, so the two blanks between "interface" and "registered"
// matter. The path goes in as the request gave it: "/SOAP/anything" keeps its capitals.
std::string UrlFault(const std::string& path) {
  return BindingFaultDocument("No interface  registered for URL '" + path + "'");
}

// SOAP answers name their charset unless CharsetInContentType says otherwise.
constexpr const char* kSoapContentType = "text/xml; charset=\"utf-8\"";

// One application in direct mode serves every test of this fixture, so what a request leaves in
// it, such as idle module sets, is still there for the next test. A test that needs other
// settings, a module limit of its own or exact pool counts makes its own application, as the tests
// outside the fixture do.
class WebModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static member is a raw pointer, so ownership leaves the unique_ptr here and
    // TearDownTestSuite has to delete the application.
    application_ = MakeApplication(ServiceSettings(), /*pool_mode=*/false).release();
    ASSERT_EQ(application_->StartupError(), nullptr);
  }
  static void TearDownTestSuite() {
    delete application_;
    application_ = nullptr;
  }

  // Runs the request on this thread, as a server in direct mode does.
  static std::unique_ptr<FakeExchange> Run(
      FakeRequest request, std::uint32_t expected_status = PEDIDOS_HSE_STATUS_SUCCESS) {
    // The exchange takes over Run's own copy of the request, so a caller can run the same request
    // again. It lives on the heap because the test reads the recorded answer after this function
    // has returned.
    auto exchange = std::make_unique<FakeExchange>(std::move(request));
    EXPECT_EQ(application_->HttpExtensionProc(exchange->Ecb()), expected_status);
    EXPECT_EQ(exchange->done_count, 0);  // direct mode reports by its result
    return exchange;
  }

  static TISAPIApplication* application_;
};

TISAPIApplication* WebModuleTest::application_ = nullptr;

// Pins the document byte for byte, its mixed quotes and its blanks included. The other tests build
// their expected faults with BindingFaultDocument itself, so a change in its layout shows here and
// not in them.
TEST(BindingFaultDocument, OneLineWithEscapedUtf8Message) {
  EXPECT_EQ(BindingFaultDocument("a & b <c> \"d\""),
            "<?xml version=\"1.0\" encoding='UTF-8'?> <SOAP-ENV:Envelope "
            "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" ><SOAP-ENV:Body> "
            "<SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>a &amp; b "
            "&lt;c&gt; "
            "\"d\"</faultstring><detail/></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  // Cuts out the text between the two tags; 13 is the length of "<faultstring>".
  const auto faultstring = [](const std::string& document) {
    const std::size_t start = document.find("<faultstring>") + 13;
    return document.substr(start, document.find("</faultstring>") - start);
  };
  EXPECT_EQ(faultstring(BindingFaultDocument("caf\xC3\xA9")), "caf\xC3\xA9");  // UTF-8 kept
  EXPECT_EQ(faultstring(BindingFaultDocument("caf\xE9")), "caf\xC3\xA9");      // Latin-1 read
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the one character 0x1B. The control character comes out as a question mark, while the tab is
  // kept.
  EXPECT_EQ(faultstring(BindingFaultDocument("a\x01"
                                             "b\tc")),
            "a?b\tc");
}

// Which route answers each request.
enum class Answer { kServiceInfo, kInspection, kSoapEndpoint, kListing, kNotFound, kEmpty };

// Each row is one request without a SOAPAction set here, and the answer is recognised by its
// status, content type and a mark in its body. A request that no other route takes gets the
// service page with 200, so a wrong path is not an HTTP error.
TEST_F(WebModuleTest, RouteTable) {
  const struct {
    const char* method;
    const char* path;
    Answer answer;
  } cases[] = {
      {"GET", "/", Answer::kServiceInfo},
      {"POST", "/", Answer::kServiceInfo},
      {"GET", "", Answer::kServiceInfo},
      {"GET", "/nothing/here", Answer::kServiceInfo},
      {"GET", "/soap", Answer::kServiceInfo},  // the SOAP endpoint takes POST only
      {"GET", "/soap/Ifuncoes", Answer::kServiceInfo},
      {"PUT", "/soap/Ifuncoes", Answer::kServiceInfo},
      {"OPTIONS", "/soap/Ifuncoes", Answer::kServiceInfo},
      {"POST", "/soap", Answer::kSoapEndpoint},
      {"POST", "/soap/Nothing", Answer::kSoapEndpoint},
      {"POST", "/SOAP/anything", Answer::kSoapEndpoint},
      {"post", "/soap/Nothing", Answer::kSoapEndpoint},
      {"POST", "/soapbox", Answer::kSoapEndpoint},
      {"POST", "/x/soap", Answer::kServiceInfo},
      {"GET", "/wsdl", Answer::kListing},
      {"GET", "/WSDL/Ifuncoes", Answer::kEmpty},  // the publisher's tests compare with case
      {"POST", "/wsdl", Answer::kListing},        // not the SOAP endpoint
      {"HEAD", "/wsdl/x", Answer::kNotFound},
      {"GET", "/wsd", Answer::kServiceInfo},
      {"GET", "/inspection.wsil", Answer::kInspection},
  };
  for (const auto& c : cases) {
    FakeRequest request;
    request.method = c.method;
    request.path_info = c.path;
    const auto exchange = Run(request);
    const std::string where = std::string(c.method) + " " + c.path;
    switch (c.answer) {
      // These three differ only in the body: even the page for an interface that is not found goes
      // out as 200 with text/html.
      case Answer::kServiceInfo:
      case Answer::kListing:
      case Answer::kNotFound:
        EXPECT_EQ(exchange->status_text, "200 OK") << where;
        EXPECT_EQ(exchange->Header("Content-Type"), "text/html") << where;
        EXPECT_TRUE(c.answer == Answer::kServiceInfo ? IsServicePage(exchange->written)
                    : c.answer == Answer::kListing
                        ? IsListingPage(exchange->written)
                        : exchange->written.find("Interface x not found") != std::string::npos)
            << where;
        break;
      case Answer::kInspection:
        EXPECT_EQ(exchange->status_text, "200 OK") << where;
        EXPECT_EQ(exchange->Header("Content-Type"), "text/xml") << where;
        EXPECT_NE(exchange->written.find("<inspection "), std::string::npos) << where;
        break;
      case Answer::kEmpty:
        EXPECT_EQ(exchange->status_text, "200 OK") << where;
        // The empty answer has no content type to report, which tells it from a page whose body
        // got lost.
        EXPECT_EQ(exchange->Header("Content-Type"), "") << where;
        EXPECT_EQ(exchange->written, "") << where;
        break;
      // None of the paths in these rows names a registered interface, so reaching the endpoint
      // shows as its URL fault with status 500. A row with "/soap/Ifuncoes" and POST would get
      // past this lookup and need another expectation.
      case Answer::kSoapEndpoint:
        EXPECT_EQ(exchange->status_text, "500 Internal Server Error") << where;
        EXPECT_EQ(exchange->Header("Content-Type"), kSoapContentType) << where;
        EXPECT_EQ(exchange->written, UrlFault(c.path)) << where;
        break;
    }
  }
}

// What a request leaves noted for the memory return (common/memory_return.h):
// its body as received, counted 16 times, and its answer. Direct mode ends
// the piece of work before it returns to the server.
TEST_F(WebModuleTest, ARequestNotesItsBodyAndAnswerAsWork) {
  (void)ReturnMemoryAfterLargeWork();
  // The white space behind the envelope makes the body large without changing the call, so the
  // answer is still the refused stock update.
  FakeRequest request = SoapPost("/soap/Ifuncoes", RefusedStockUpdate() + std::string(20000, ' '));
  // With 100 bytes delivered up front, the rest has to come through ReadClient. The count must
  // cover both portions, and the read_calls check below makes sure the second one was used.
  request.pre_read = 100;
  FakeExchange exchange(request);
  // HandleRequest is called directly because HttpExtensionProc would end the piece of work and
  // clear the count before the test could read it; the last step of this test shows that.
  EXPECT_EQ(application_->HandleRequest(*exchange.Ecb()), PEDIDOS_HSE_STATUS_SUCCESS);
  EXPECT_EQ(exchange.written, RefusedStockUpdateAnswer());
  EXPECT_GT(exchange.read_calls, 0);
  // The added blanks alone account for 16 * 20000 = 320000 of this sum; the answer is counted
  // once.
  EXPECT_EQ(NotedWork(), 16 * request.body.size() + exchange.written.size());
  (void)ReturnMemoryAfterLargeWork();

  // A body announced longer than it is counts as far as it came.
  FakeExchange broken(request);
  // The first read already fails, so just the 100 bytes delivered up front have arrived. The body
  // counts 16 * 100 = 1600, whatever length was announced, and the fault written as the answer is
  // added.
  broken.reads_before_failure = 0;
  EXPECT_EQ(application_->HandleRequest(*broken.Ecb()), PEDIDOS_HSE_STATUS_SUCCESS);
  EXPECT_EQ(NotedWork(), 16 * 100 + broken.written.size());
  (void)ReturnMemoryAfterLargeWork();

  // The same request through HttpExtensionProc leaves nothing noted.
  const auto direct = Run(request);
  EXPECT_EQ(NotedWork(), 0u);
}

TEST_F(WebModuleTest, RequestWithoutProtocolVersionGetsTheBodyOnly) {
  FakeRequest request;
  // A request without a protocol version has no place for a status line or headers in its answer,
  // so the page must go out with no header call at all.
  request.protocol = "";
  const auto exchange = Run(request);
  EXPECT_EQ(exchange->header_sends, 0);
  EXPECT_TRUE(IsServicePage(exchange->written));
}

// An action that is absent or empty leaves the choice of interface to the path. An action with a
// value decides alone: a known one works even with the bare "/soap", and an unknown one fails even
// with a good path.
TEST_F(WebModuleTest, SoapActionSourcesAndTheirLookup) {
  const std::string answer = RefusedStockUpdateAnswer();
  const std::string action_fault =
      BindingFaultDocument("No interface  registered for soap action 'urn:nothing'");
  const struct {
    const char* variable;  // "" for none
    std::string action;
    const char* path;
    const char* status;
    std::string body;
  } cases[] = {
      {"", "", "/soap/Ifuncoes", "200 OK", answer},                     // by path
      {"HTTP_SOAPACTION", "\"\"", "/soap/Ifuncoes", "200 OK", answer},  // empty quoted: by path
      {"HTTP_SOAPACTION", "\"urn:funcoesIntf-Ifuncoes#MontaPedidos\"", "/soap", "200 OK",
       answer},  // the body's operation is called
      {"SOAPAction", "urn:funcoesIntf-Ifuncoes", "/soap", "200 OK", answer},
      {"HTTP_SOAPAction", "urn:funcoesIntf-Ifuncoes", "/soap", "200 OK", answer},
      {"HTTP_SOAPACTION", "urn:nothing", "/soap/Ifuncoes", "500 Internal Server Error",
       action_fault},  // no fallback to the path
      // A value that does not fit the header lookup counts as absent.
      {"HTTP_SOAPACTION", std::string(4096, 'x'), "/soap/Ifuncoes", "200 OK", answer},
      {"HTTP_SOAPACTION", std::string(4095, 'x'), "/soap/Ifuncoes", "500 Internal Server Error",
       BindingFaultDocument("No interface  registered for soap action '" + std::string(4095, 'x') +
                            "'")},
  };
  for (const auto& c : cases) {
    FakeRequest request = SoapPost(c.path, RefusedStockUpdate());
    // A row without a variable name sets nothing, which is a different case from the second row,
    // where the header is there and holds two quotes.
    if (*c.variable != '\0') request.variables[c.variable] = c.action;
    const auto exchange = Run(request);
    // Cut to 40 characters so that the rows with 4095 and 4096 characters do not flood a failure
    // message.
    const std::string where = std::string(c.variable) + "=" + c.action.substr(0, 40);
    EXPECT_EQ(exchange->status_text, c.status) << where;
    // std::stoul stops at the first character that is not a digit, so "200 OK" gives 200. The
    // numeric status reported to the server has to agree with the status text.
    EXPECT_EQ(exchange->HttpStatus(), std::stoul(c.status)) << where;
    EXPECT_EQ(exchange->Header("Content-Type"), kSoapContentType) << where;
    EXPECT_EQ(exchange->written, c.body) << where;
  }
}

TEST_F(WebModuleTest, SuccessCarriesJustContentTypeAndLength) {
  const auto exchange = Run(SoapPost("/soap/Ifuncoes", RefusedStockUpdate()));
  const std::string answer = RefusedStockUpdateAnswer();
  // The complete block is compared, so an extra header or a different order fails here, which the
  // lookups by name in the other tests would not notice.
  EXPECT_EQ(exchange->header_block, "Content-Type: " + std::string(kSoapContentType) +
                                        "\r\nContent-Length: " + std::to_string(answer.size()) +
                                        "\r\n\r\n");
}

// A fault raised while the call is carried out, or by a body that is not XML, travels with status
// 200. A fault from choosing the interface travels with 500. Clients that look at the status first
// depend on this difference.
TEST_F(WebModuleTest, FaultPaths) {
  // An empty document asks just for the server fault code, so the wording of the XML parser's
  // message is not tied down.
  const struct {
    const char* what;
    std::string action;
    std::string body;
    const char* status;
    std::string document;
  } cases[] = {
      {"invoker fault", "", testing::FuncoesCall("Xyz", ""), "200 OK",
       testing_support::Fault("No method named 'Xyz' is supported by interface 'Ifuncoes'")},
      {"malformed body", "", "<not xml", "200 OK", ""},
      {"binding error, escaped", "\"urn:a&b<c>\"", RefusedStockUpdate(),
       "500 Internal Server Error",
       BindingFaultDocument("No interface  registered for soap action '\"urn:a&b<c>\"'")},
  };
  for (const auto& c : cases) {
    const auto exchange =
        Run(SoapPost("/soap/Ifuncoes", c.body,
                     c.action.empty() ? std::nullopt : std::optional<std::string>(c.action)));
    EXPECT_EQ(exchange->status_text, c.status) << c.what;
    EXPECT_EQ(exchange->Header("Content-Type"), kSoapContentType) << c.what;
    if (c.document.empty()) {
      EXPECT_NE(exchange->written.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
          << c.what << ": " << exchange->written;
    } else {
      EXPECT_EQ(exchange->written, c.document) << c.what;
    }
  }
  // The escaping as it travels.
  const auto escaped = Run(SoapPost("/soap", RefusedStockUpdate(), "\"urn:a&b<c>\""));
  // The expected document in the table came from BindingFaultDocument, so an escaping error there
  // would be on both sides of the comparison. This line checks against literal text: & and < and >
  // are escaped, while the quotes the client sent stay as they are.
  EXPECT_NE(escaped->written.find("'\"urn:a&amp;b&lt;c&gt;\"'"), std::string::npos);
}

TEST_F(WebModuleTest, BodyBeyondThePreReadPartIsReadThroughReadClient) {
  // The operation element behind 200 KB of white space.
  const std::string envelope = testing_support::Request(
      std::string(200 * 1024, ' ') +
      "<NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\"><Operacao>x"
      "</Operacao></NS1:AtualizarEstoqueProduto>");
  FakeRequest request = SoapPost("/soap/Ifuncoes", envelope);
  // Of more than 204800 bytes the first 1000 arrive with the request, all before the operation
  // element. The call can be answered only if the remainder is read and joined on in order.
  request.pre_read = 1000;
  const auto exchange = Run(request);
  EXPECT_EQ(exchange->status_text, "200 OK");
  EXPECT_EQ(exchange->written, RefusedStockUpdateAnswer());
  // More than 203000 bytes are outstanding, and they must be collected over several reads; a
  // reader that stopped after one would lose the operation.
  EXPECT_GE(exchange->read_calls, 4);

  // A read that fails ends the body where it stands: a truncated envelope.
  auto truncated = std::make_unique<FakeExchange>(request);
  // The first read succeeds and the second fails. A count of exactly 2 below shows that the
  // endpoint does not try again after a failure, and the cut envelope is then answered as a fault
  // with status 200.
  truncated->reads_before_failure = 1;
  // Called directly because Run makes its own exchange, on which the read limit could not be set.
  EXPECT_EQ(application_->HttpExtensionProc(truncated->Ecb()), PEDIDOS_HSE_STATUS_SUCCESS);
  EXPECT_EQ(truncated->status_text, "200 OK");
  EXPECT_NE(truncated->written.find("<faultstring>"), std::string::npos);
  EXPECT_EQ(truncated->read_calls, 2);
}

// Builds a body of two parts, the first always text/plain and the second text/xml, whichever of
// them holds the envelope. The choice of the root part therefore has to rest on Content-ID or on
// order, not on the part's type. The line break before each delimiter belongs to the delimiter and
// not to the part's content.
std::string Multipart(const std::string& boundary, const std::string& first_id,
                      const std::string& first, const std::string& second_id,
                      const std::string& second) {
  return "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-ID: " + first_id + "\r\n\r\n" +
         first + "\r\n--" + boundary + "\r\nContent-Type: text/xml\r\nContent-ID: " + second_id +
         "\r\n\r\n" + second + "\r\n--" + boundary + "--\r\n";
}

// About `size` bytes of preamble lines that each match `boundary` but for its
// last character.
std::string NearMisses(const std::string& boundary, std::size_t size) {
  // The last character of the boundary must not be "x", or these lines would be real delimiters.
  // For the 70 character boundary used below a line is 3 + 69 + 1 = 73 bytes, so a megabyte takes
  // 14365 of them.
  const std::string line = "\n--" + boundary.substr(0, boundary.size() - 1) + "x";
  std::string text;
  while (text.size() < size) text += line;
  // The closing line break puts the first real delimiter at the start of a line of its own.
  return text + "\r\n";
}

// The inner Content-Length counts the document alone. The Content-Length of the HTTP answer,
// checked separately in the test, covers the delimiters and part headers too.
std::string MimeAnswer(const std::string& document) {
  return "--" + std::string(kMimeBoundary) +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-ID: <soap-envelope@pedidos>\r\n"
         "Content-Location: soap-envelope.xml\r\nContent-Length: " +
         std::to_string(document.size()) + "\r\n\r\n" + document + "\r\n--" +
         std::string(kMimeBoundary) + "--\r\n";
}

// The form of the answer depends on how far the request got: once the call is made the answer is
// plain XML, while a fault raised before that comes back as multipart, with 200 or 500 as for
// plain requests.
TEST_F(WebModuleTest, MimeRequests) {
  const std::string mime_type = "multipart/related; boundary=\"b-1\"; start=\"<root>\"";
  const std::string multipart_answer_type =
      "multipart/related; boundary=" + std::string(kMimeBoundary) +
      "; start=\"<soap-envelope@pedidos>\"";
  // An empty answer means that the text of the fault is not fixed: the test then asks only for the
  // multipart opening and a faultstring.
  const struct {
    const char* what;
    std::string content_type;
    std::string body;
    std::string action;
    const char* status;
    std::string answer_type;
    std::string answer;
  } cases[] = {
      // The root part named by "start" is the envelope; the call answers plain XML.
      {"root by start", mime_type,
       Multipart("b-1", "<attachment>", "not the envelope", "<root>", RefusedStockUpdate()), "",
       "200 OK", kSoapContentType, RefusedStockUpdateAnswer()},
      {"first part without start", "multipart/related; boundary=b-1",
       Multipart("b-1", "<a>", RefusedStockUpdate(), "<b>", "ignored"), "", "200 OK",
       kSoapContentType, RefusedStockUpdateAnswer()},
      // A fault written before the call keeps the multipart form.
      {"fault before the call", mime_type,
       Multipart("b-1", "<x>", "", "<root>", testing_support::Request("")), "", "200 OK",
       multipart_answer_type, ""},
      {"binding error", mime_type, Multipart("b-1", "<x>", "", "<root>", RefusedStockUpdate()),
       "urn:nothing", "500 Internal Server Error", multipart_answer_type,
       MimeAnswer(BindingFaultDocument("No interface  registered for soap action 'urn:nothing'"))},
      // "multipart/relate" is compared with case: this one is plain SOAP.
      {"case matters", "Multipart/Related; boundary=b-1", RefusedStockUpdate(), "", "200 OK",
       kSoapContentType, RefusedStockUpdateAnswer()},
      {"no boundary", "multipart/related", RefusedStockUpdate(), "", "500 Internal Server Error",
       multipart_answer_type,
       MimeAnswer(BindingFaultDocument("Multipart request without a boundary"))},
      // A boundary has at most 70 characters: a longer one would make the
      // search for it cost the body's size times its own.
      {"boundary of 71 characters", "multipart/related; boundary=" + std::string(71, 'b'),
       Multipart(std::string(71, 'b'), "<a>", RefusedStockUpdate(), "<b>", ""), "",
       "500 Internal Server Error", multipart_answer_type,
       MimeAnswer(
           BindingFaultDocument("Multipart request with a boundary of more than 70 characters"))},
      // The longest boundary, behind a megabyte of lines that all but match
      // it (each part is found by one pass over the body).
      {"boundary of 70 characters behind near misses",
       "multipart/related; boundary=" + std::string(69, 'b') + "c",
       NearMisses(std::string(69, 'b') + "c", 1 << 20) +
           Multipart(std::string(69, 'b') + "c", "<a>", RefusedStockUpdate(), "<b>", ""),
       "", "200 OK", kSoapContentType, RefusedStockUpdateAnswer()},
  };
  for (const auto& c : cases) {
    FakeRequest request =
        SoapPost("/soap/Ifuncoes", c.body,
                 c.action.empty() ? std::nullopt : std::optional<std::string>(c.action));
    request.content_type = c.content_type;
    const auto exchange = Run(request);
    EXPECT_EQ(exchange->status_text, c.status) << c.what;
    EXPECT_EQ(exchange->Header("Content-Type"), c.answer_type) << c.what;
    // Content-Version goes with the multipart form alone, so its absence is checked on plain
    // answers as strictly as its presence on the others.
    if (c.answer_type == kSoapContentType) {
      EXPECT_EQ(exchange->Header("Content-Version"), "") << c.what;
    } else {
      EXPECT_EQ(exchange->Header("Content-Version"), "MIME-Version: 1.0") << c.what;
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(exchange->written, c.answer) << c.what;
    } else {
      EXPECT_TRUE(exchange->written.starts_with("--" + std::string(kMimeBoundary)))
          << c.what << ": " << exchange->written;
      EXPECT_NE(exchange->written.find("<faultstring>"), std::string::npos) << c.what;
    }
    EXPECT_EQ(exchange->Header("Content-Length"), std::to_string(exchange->written.size()))
        << c.what;
  }
}

// Requests that wait inside ReadClient until the test opens the gate.
class Gate {
 public:
  // Runs on a request's thread: it reports the arrival and then sleeps until Open. A thread held
  // here cannot arrive twice, so until the gate opens the count equals the number of requests
  // held. Once open, the gate stays open, and later reads of the same request pass without
  // waiting.
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    // Arriving threads and the test wait on the same condition variable, so all must be woken:
    // notify_one could pick another held request, whose condition is still false, and the test
    // would sleep on.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // There is no time limit: if fewer than count requests reach their read, the test hangs here.
  void WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Fills the pool with 32 requests that are stopped in the middle of reading their bodies, sends
// one more from the test's own thread, then lets the held ones finish and looks at where their
// module sets went.
TEST(ModulePoolLimit, DirectModeRefusesTheRequestBeyondMaxActiveModuleSets) {
  constexpr int kMax = 32;
  const auto application = MakeApplication(ServiceSettings(), /*pool_mode=*/false, kMax);
  Gate gate;
  // Each exchange has its own allocation, so its address stays the same while the vector grows;
  // the threads use these exchanges until they are joined.
  std::vector<std::unique_ptr<FakeExchange>> held;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kMax; ++i) {
    FakeRequest request = SoapPost("/soap/Ifuncoes", RefusedStockUpdate());
    // Only 10 bytes come with the request, which forces a call of ReadClient, the point where
    // on_read holds the thread.
    request.pre_read = 10;
    held.push_back(std::make_unique<FakeExchange>(request));
    held.back()->on_read = [&gate] { gate.Arrive(); };
  }
  for (auto& exchange : held) {
    // The control block is copied into the lambda while the loop variable still names this
    // exchange; a reference to that variable would be used after its turn of the loop had ended.
    threads.emplace_back([&, ecb = exchange->Ecb()] {
      if (application->HttpExtensionProc(ecb) == PEDIDOS_HSE_STATUS_SUCCESS) ++succeeded;
    });
  }
  // Without this wait the extra request could run before all 32 sets are taken and would then
  // succeed.
  gate.WaitFor(kMax);
  // Between starting the threads and joining them the checks are EXPECT, not ASSERT: leaving the
  // test early would destroy joinable threads, and that ends the program through std::terminate.
  EXPECT_EQ(application->ModulePool().ActiveCount(), static_cast<std::size_t>(kMax));

  FakeExchange refused(FakeRequest{});
  EXPECT_EQ(application->HttpExtensionProc(refused.Ecb()), PEDIDOS_HSE_STATUS_ERROR);
  const std::string message =
      "Maximum number of concurrent connections exceeded.  Please try again later";
  // The refusal is an HTML page and not a SOAP fault, since the request is turned away before a
  // module could handle it. The same message also stands in the status text after "500 ".
  const std::string page =
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: EWebHostException<br>\r\n"
      "Message: " +
      message + "<br></html>\r\n";
  EXPECT_EQ(refused.HttpStatus(), 500u);
  EXPECT_EQ(refused.status_text, "500 " + message);
  EXPECT_EQ(refused.header_block, "Content-Type: text/html\r\nContent-Length: " +
                                      std::to_string(page.size()) + "\r\n\r\n");
  EXPECT_EQ(refused.written, page);

  // Must come before the joins, because the held threads cannot finish until the gate is open.
  gate.Open();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), kMax);
  for (const auto& exchange : held) EXPECT_EQ(exchange->written, RefusedStockUpdateAnswer());
  // Every set went back to the idle list and is reused.
  EXPECT_EQ(application->ModulePool().ActiveCount(), 0u);
  EXPECT_EQ(application->ModulePool().IdleCount(), static_cast<std::size_t>(kMax));
  FakeExchange again(FakeRequest{});
  EXPECT_EQ(application->HttpExtensionProc(again.Ecb()), PEDIDOS_HSE_STATUS_SUCCESS);
  // Still 32 after one more request: it took an idle set and gave it back, where a newly made set
  // would have raised the count to 33.
  EXPECT_EQ(application->ModulePool().IdleCount(), static_cast<std::size_t>(kMax));
}

TEST(StartUp, RefusedWithATextNamingTheSetting) {
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas in the rows capture nothing. In the
    // second row the bytes C4 80 are the UTF-8 form of code 256, the first one out of range; in
    // the third, FF cannot occur in UTF-8 at all.
    void (*change)(Settings&);
    const char* error;
  } cases[] = {
      {"no key", [](Settings& s) { s.cipher_key.clear(); },
       "The service cannot start: ChaveCriptografia: the cipher key is empty"},
      {"key beyond 255", [](Settings& s) { s.cipher_key = "\xC4\x80"; },
       "The service cannot start: ChaveCriptografia: character 1 of the cipher key has a code of "
       "256 or more; every code must be below 256"},
      {"key not UTF-8", [](Settings& s) { s.cipher_key = "\xFF"; },
       "The service cannot start: ChaveCriptografia: the cipher key is not valid UTF-8"},
      {"packet size in MiB", [](Settings& s) { s.max_packet_size = "64"; },
       "The service cannot start: MaxPacketSize: '64' is not a number of bytes from 65536 to "
       "2147483647"},
  };
  for (const auto& c : cases) {
    // Each row starts from fresh settings, so one row's change cannot cause the error expected of
    // the next.
    Settings settings = ServiceSettings();
    c.change(settings);
    for (const bool pool_mode : {true, false}) {
      const auto application = MakeApplication(settings, pool_mode);
      ASSERT_NE(application->StartupError(), nullptr) << c.what;
      EXPECT_STREQ(application->StartupError(), c.error) << c.what;
      ExtensionVersion version{};
      // Zero is how an ISAPI extension tells the server that loading failed.
      EXPECT_EQ(application->GetExtensionVersion(&version), 0) << c.what;
      FakeExchange exchange(FakeRequest{});
      // Should a request arrive all the same, it is refused with an error status and nothing is
      // written to the client.
      EXPECT_EQ(application->HttpExtensionProc(exchange.Ecb()), PEDIDOS_HSE_STATUS_ERROR);
      EXPECT_EQ(exchange.written, "");
    }
  }
  Settings bad_code_page = ServiceSettings();
  bad_code_page.ansi_code_page = "437";
  const auto application = MakeApplication(bad_code_page, false);
  ASSERT_NE(application->StartupError(), nullptr);
  // Only the setting's name is looked for, so the rest of this message may change freely.
  EXPECT_NE(std::string(application->StartupError()).find("AnsiCodePage"), std::string::npos)
      << application->StartupError();
}

// CharsetInContentType off: every SOAP answer, fault and binding error
// included, and the root part of a multipart answer, is the bare text/xml.
TEST(CharsetInContentType, OffGivesTheBareContentTypeOnEveryPath) {
  Settings settings = ServiceSettings();
  settings.charset_in_content_type = "False";
  // The fixture's application keeps the default content type, so this test needs its own.
  const auto application = MakeApplication(settings, /*pool_mode=*/false);
  ASSERT_EQ(application->StartupError(), nullptr);
  const auto run = [&](FakeRequest request) {
    auto exchange = std::make_unique<FakeExchange>(std::move(request));
    EXPECT_EQ(application->HttpExtensionProc(exchange->Ecb()), PEDIDOS_HSE_STATUS_SUCCESS);
    return exchange;
  };
  const std::string answer = RefusedStockUpdateAnswer();
  EXPECT_EQ(
      run(SoapPost("/soap/Ifuncoes", RefusedStockUpdate()))->header_block,
      "Content-Type: text/xml\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n");
  EXPECT_EQ(run(SoapPost("/soap/Ifuncoes", "<not xml"))->Header("Content-Type"), "text/xml");
  // The interface lookup fails here, which takes the path that answers with 500 instead of the one
  // for calls.
  const auto binding = run(SoapPost("/soap/Ifuncoes", RefusedStockUpdate(), "\"urn:nothing\""));
  EXPECT_EQ(binding->status_text, "500 Internal Server Error");
  EXPECT_EQ(binding->Header("Content-Type"), "text/xml");
  FakeRequest mime =
      SoapPost("/soap/Ifuncoes", Multipart("b-1", "<a>", "x", "<root>", RefusedStockUpdate()),
               "\"urn:nothing\"");
  mime.content_type = "multipart/related; boundary=\"b-1\"; start=\"<root>\"";
  const auto mime_binding = run(std::move(mime));
  // The part's own header is inside the written body. Requiring Content-ID on the very next line
  // proves that nothing follows "text/xml", which a search for the type alone would not.
  EXPECT_NE(mime_binding->written.find("\r\nContent-Type: text/xml\r\nContent-ID: "),
            std::string::npos)
      << mime_binding->written;
}

}  // namespace
}  // namespace pedidos
