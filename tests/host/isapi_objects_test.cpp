// The request and response objects over a control block, path masks, method
// types, HTTP dates and the choice of direct mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/convert_error.h"
#include "host/fake_server.h"
#include "host/isapi_request.h"
#include "host/isapi_response.h"
#include "host/web_module.h"
#include "service/isapi_application.h"

namespace pedidos {
namespace {

using testing::FakeExchange;
using testing::FakeRequest;

// Checks the HTTP layer between the server's control block and the SOAP code without a running
// server. Plain functions (method types, path masks, dates, host choice) run over tables of inputs
// and expected results. The request and response tests stack three objects: a FakeExchange plays
// the server, a TISAPIRequest reads from its control block, and a TISAPIResponse is built on that
// request. Response tests compare HeaderBlock() directly, or call SendResponse() and then read
// what the exchange recorded.
TEST(MethodType, FromMethodTextCaseIgnored) {
  // The whole text has to match: POSTX begins with a known method and still gives mtAny, as do
  // OPTIONS and the empty text.
  const struct {
    const char* method;
    TMethodType type;
  } cases[] = {
      {"GET", TMethodType::mtGet},     {"get", TMethodType::mtGet},   {"PUT", TMethodType::mtPut},
      {"post", TMethodType::mtPost},   {"PoSt", TMethodType::mtPost}, {"HEAD", TMethodType::mtHead},
      {"OPTIONS", TMethodType::mtAny}, {"", TMethodType::mtAny},      {"POSTX", TMethodType::mtAny},
  };
  for (const auto& c : cases) EXPECT_EQ(MethodTypeOf(c.method), c.type) << c.method;
}

TEST(PathMask, MatchesWholePathCaseIgnored) {
  const struct {
    const char* mask;
    const char* path;
    bool matches;
  } cases[] = {
      {"/", "/", true},
      {"/", "", false},
      {"/", "/x", false},
      {"/soap*", "/soap", true},
      {"/soap*", "/soap/Ifuncoes", true},
      {"/soap*", "/SOAP/anything", true},
      {"/soap*", "/soapy", true},
      {"/soap*", "/xsoap", false},
      {"/soap*", "/soa", false},
      {"/wsdl*", "/WSDL", true},
      {"/a?c", "/abc", true},
      {"/a?c", "/ac", false},
      {"/a?c", "/abbc", false},
      {"/[abc]x", "/Bx", true},
      {"/[abc]x", "/dx", false},
      {"/[a-c]x", "/bx", true},
      {"/[!a-c]x", "/bx", false},
      {"/[!a-c]x", "/dx", true},
      {"/[ab", "/a", false},  // unterminated set
      {"*", "", true},
      {"*", "/any/thing", true},
      {"/*/end", "/a/b/end", true},
      {"/*/end", "/a/b/ends", false},
      {"/*b*c", "/abxbyc", true},
  };
  for (const auto& c : cases) {
    // The path is the first argument and the mask the second, the reverse of the table's columns;
    // both are text, so a swap would compile.
    EXPECT_EQ(MatchesMask(c.path, c.mask), c.matches) << c.mask << " vs " << c.path;
  }
}

// A slash is added just where none leads, and backslashes become slashes. The empty mask becomes
// "/", which by the table above matches the root path but not "/x".
TEST(PathMask, ComponentMasksGetALeadingSlash) {
  EXPECT_EQ(ComponentMask("soap*"), "/soap*");
  EXPECT_EQ(ComponentMask("/wsdl*"), "/wsdl*");
  EXPECT_EQ(ComponentMask("a\\b*"), "/a/b*");
  EXPECT_EQ(ComponentMask(""), "/");
}

// The asctime form pads a one-digit day with a blank, and the form with dashes has a two-digit
// year, 94 being read as 1994. An hour of 25 is refused instead of rolling over into the next day.
TEST(HttpDates, ParseTheThreeFormsAndFormatRfc1123) {
  // Seconds since 1970 in GMT: 9075 days of 86400 seconds make 784080000, and the remaining 31777
  // are 8 hours, 49 minutes and 37 seconds.
  constexpr HttpDate kSample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kSample);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kSample);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), kSample);
  EXPECT_EQ(ParseHttpDate(""), kNoDate);
  EXPECT_EQ(ParseHttpDate("yesterday"), kNoDate);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 25:49:37 GMT"), kNoDate);
  EXPECT_EQ(FormatHttpDate(kSample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The last path component decides, compared as a whole and without regard to case: httpd.exe as a
// directory name does not count, nor does a longer name that starts with it.
TEST(DirectMode, OnlyForAHostNamedHttpdExe) {
  const struct {
    const char* path;
    bool direct;
  } cases[] = {
      {"/usr/sbin/httpd.exe", true},
      {"/srv/HTTPD.EXE", true},
      {"httpd.exe", true},
      {"/usr/sbin/httpd", false},
      {"/srv/httpd.exe.bak", false},
      {"/httpd.exe/pedidos-httpd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDirectModeHost(c.path), c.direct) << c.path;
}

// ---------------------------------------------------------------------------
// Request object

TEST(Request, AttributesComeFromTheControlBlockAndServerVariables) {
  FakeRequest fake;
  fake.method = "post";
  fake.path_info = "/soap/Ifuncoes";
  // Names and values are decoded after the split at the ampersands: n%61me is found as "name", and
  // a+b%26c gives "a b&c". Decoding first would end that value at "a b". The field flag has no
  // equals sign and reads as empty, just like a missing field.
  fake.query = "intf=Ifuncoes&types=1&n%61me=a+b%26c&flag";
  fake.body = "0123456789";
  // Four of the ten bytes arrive with the control block and the other six through ReadClient.
  // ContentLength still reports 10, and the reads below carry on behind Content(): "456", then
  // "789" as a short count of 3, then 0 for the end.
  fake.pre_read = 4;
  fake.content_type = "text/xml";
  fake.variables = {{"URL", "/pedidos/soap/Ifuncoes"},
                    {"HTTP_USER_AGENT", "tests"},
                    {"HTTP_IF_MODIFIED_SINCE", "Sun, 06 Nov 1994 08:49:37 GMT"},
                    {"REMOTE_ADDR", "127.0.0.1"},
                    {"HTTP_COOKIE", std::string(5000, 'c')}};
  FakeExchange exchange(fake);
  TISAPIRequest request(*exchange.Ecb());
  EXPECT_EQ(request.MethodType(), TMethodType::mtPost);
  EXPECT_EQ(request.Method(), "post");
  EXPECT_EQ(request.PathInfo(), "/soap/Ifuncoes");
  EXPECT_EQ(request.ProtocolVersion(), "HTTP/1.1");
  EXPECT_EQ(request.Url(), "/pedidos/soap/Ifuncoes");
  EXPECT_EQ(request.UserAgent(), "tests");
  EXPECT_EQ(request.RemoteAddr(), "127.0.0.1");
  EXPECT_EQ(request.Host(), "localhost:8080");
  EXPECT_EQ(request.ContentType(), "text/xml");
  EXPECT_EQ(request.ContentLength(), 10);
  EXPECT_EQ(request.ServerPort(), 8080);
  EXPECT_EQ(request.IfModifiedSince(), 784111777);
  EXPECT_EQ(request.Date(), kNoDate);
  EXPECT_EQ(request.Referer(), "");
  EXPECT_EQ(request.Cookie(), std::string(5000, 'c'));  // attributes have no size limit
  EXPECT_EQ(request.Content(), "0123");                 // the pre-read part only
  EXPECT_EQ(request.QueryField("INTF"), "Ifuncoes");
  EXPECT_EQ(request.QueryField("types"), "1");
  EXPECT_EQ(request.QueryField("name"), "a b&c");
  EXPECT_EQ(request.QueryField("flag"), "");
  EXPECT_EQ(request.QueryField("missing"), "");
  EXPECT_EQ(request.ReadString(3), "456");
  char buffer[16];
  EXPECT_EQ(request.ReadClient(buffer, 16), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(request.ReadClient(buffer, 16), 0);
  EXPECT_EQ(request.ReadString(16), "");
}

TEST(Request, IntegerAttributesAreMinusOneWhenEmptyAndRefuseOtherText) {
  FakeRequest fake;
  // The number must be the whole text: "12x" raises an error and is not cut to 12. A variable that
  // does not exist gives -1, which cannot be taken for a length of 0.
  fake.variables = {{"CONTENT_LENGTH", "12x"}};
  FakeExchange exchange(fake);
  TISAPIRequest request(*exchange.Ecb());
  EXPECT_EQ(request.IntegerVariable("NO_SUCH_VARIABLE"), -1);
  try {
    static_cast<void>(request.ContentLength());
    FAIL() << "no error";
  } catch (const EConvertError& error) {
    EXPECT_STREQ(error.what(), "'12x' is not a valid integer value");
  }
}

TEST(Request, ReadClientFailureGivesMinusOne) {
  FakeRequest fake;
  fake.body = "abcdef";
  fake.pre_read = 0;
  FakeExchange exchange(fake);
  // With no byte pre-read and no read allowed to succeed, the first read fails. ReadClient tells
  // this (-1) from the end of the body (0); ReadString gives an empty string for both, so a caller
  // who needs the difference must use ReadClient.
  exchange.reads_before_failure = 0;
  TISAPIRequest request(*exchange.Ecb());
  char buffer[4];
  EXPECT_EQ(request.ReadClient(buffer, 4), -1);
  EXPECT_EQ(request.ReadString(4), "");
}

// A caller cannot tell a value that is too long from a missing one: X_TOO_LONG gives empty text as
// X_MISSING does. The limit belongs to this lookup, as the Cookie attribute above returns 5000
// bytes.
TEST(Request, HeaderLookupTriesTheNameThenHttpAndRefusesValuesBeyond4095Bytes) {
  FakeRequest fake;
  fake.variables = {{"SOAPAction", "direct"},
                    {"HTTP_X_SHORT", "short"},
                    {"HTTP_X_FITS", std::string(4095, 'f')},
                    {"HTTP_X_TOO_LONG", std::string(4096, 'l')},
                    {"X_BOTH", std::string(4096, 'n')},
                    {"HTTP_X_BOTH", "fallback"}};
  FakeExchange exchange(fake);
  TISAPIRequest request(*exchange.Ecb());
  EXPECT_EQ(request.GetFieldByName("SOAPAction"), "direct");
  EXPECT_EQ(request.GetFieldByName("X_SHORT"), "short");
  EXPECT_EQ(request.GetFieldByName("HTTP_X_SHORT"), "short");
  EXPECT_EQ(request.GetFieldByName("X_FITS"), std::string(4095, 'f'));
  EXPECT_EQ(request.GetFieldByName("X_TOO_LONG"), "");
  EXPECT_EQ(request.GetFieldByName("X_BOTH"), "fallback");  // too long counts as not found
  EXPECT_EQ(request.GetFieldByName("X_MISSING"), "");
}

// ---------------------------------------------------------------------------
// Response object

TEST(Response, DefaultsAndReasonTable) {
  FakeExchange with_protocol(FakeRequest{});
  TISAPIRequest request(*with_protocol.Ecb());
  TISAPIResponse response(request);
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.ReasonString(), "OK");
  EXPECT_EQ(response.content_type, "text/html");
  EXPECT_EQ(response.version, "");
  EXPECT_EQ(response.date, kNoDate);
  EXPECT_EQ(response.expires, kNoDate);
  EXPECT_EQ(response.last_modified, kNoDate);

  // A version is filled in just when the server reports no protocol; with HTTP/1.1 it stays empty.
  FakeRequest no_protocol;
  no_protocol.protocol = "";
  FakeExchange without_protocol(no_protocol);
  TISAPIRequest bare_request(*without_protocol.Ecb());
  EXPECT_EQ(TISAPIResponse(bare_request).version, "1.0");

  // A code outside the table changes the whole status text to "200 OK", number included. Some
  // phrases differ from those of current HTTP, such as "None Acceptable" for 406, and are compared
  // exactly.
  const struct {
    int code;
    const char* status_text;
  } cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {204, "204 No Content"},
      {302, "302 Moved Temporarily"},
      {404, "404 Not Found"},
      {406, "406 None Acceptable"},
      {412, "412 Unless True"},
      {500, "500 Internal Server Error"},
      {504, "504 Gateway Timeout"},
      {207, "200 OK"},  // not in the table
      {418, "200 OK"},
      {0, "200 OK"},
      {-5, "200 OK"},
  };
  // One response object serves all rows, so 207 following 504 also shows that no reason is left
  // over from the code before.
  for (const auto& c : cases) {
    response.SetStatusCode(c.code);
    EXPECT_EQ(response.StatusText(), c.status_text) << c.code;
  }
}

TEST(Response, HeaderBlockInItsOrder) {
  FakeExchange exchange(FakeRequest{});
  TISAPIRequest request(*exchange.Ecb());
  TISAPIResponse response(request);
  response.location = "http://elsewhere/";
  response.allow = "GET, POST";
  response.cookies = {"a=1", "b=2"};
  response.derived_from = "origin";
  // The three dates lie one second apart, so a mix-up would show as :37, :38 or :39 in the wrong
  // line.
  response.expires = 784111777;
  response.last_modified = 784111778;
  response.date = 784111779;  // the date field has no header line
  response.title = "Title";
  response.www_authenticate = "Basic";
  response.realm = "pedidos";
  response.SetCustomHeader("X-One", "1");
  response.SetCustomHeader("X-Two", "2");
  // Custom header names are compared without regard to case: this replaces the value of X-One,
  // which keeps its first spelling and its place before X-Two.
  response.SetCustomHeader("x-one", "one");
  response.content_version = "MIME-Version: 1.0";
  response.content_encoding = "identity";
  response.content_type = "text/plain";
  response.SetContent("hello");
  EXPECT_EQ(response.HeaderBlock(),
            "Location: http://elsewhere/\r\n"
            "Allow: GET, POST\r\n"
            "Set-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\n"
            "Derived-From: origin\r\n"
            "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:38 GMT\r\n"
            "Title: Title\r\n"
            "WWW-Authenticate: Basic Realm=pedidos\r\n"
            "X-One: one\r\n"
            "X-Two: 2\r\n"
            "Content-Version: MIME-Version: 1.0\r\n"
            "Content-Encoding: identity\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 5\r\n"
            "\r\n");
}

TEST(Response, EmptyContentHasNoContentLengthAndEmptyTypeNoLine) {
  FakeExchange exchange(FakeRequest{});
  TISAPIRequest request(*exchange.Ecb());
  TISAPIResponse response(request);
  response.SetContent("");
  EXPECT_EQ(response.HeaderBlock(), "Content-Type: text/html\r\n\r\n");
  response.content_type.clear();
  EXPECT_EQ(response.HeaderBlock(), "\r\n");
  // The presence of a stream decides, not its size: an empty stream announces a length of 0, where
  // empty text gives no line.
  response.SetContentStream(std::make_unique<TStringStream>(""));
  EXPECT_EQ(response.HeaderBlock(), "Content-Length: 0\r\n\r\n");  // a stream counts
}

TEST(Response, SendsStatusHeadersAndTextInOneWrite) {
  FakeExchange exchange(FakeRequest{});
  TISAPIRequest request(*exchange.Ecb());
  TISAPIResponse response(request);
  // The code goes to the control block as set, while the status text falls back to "200 OK"
  // because 207 is not in the table.
  response.SetStatusCode(207);
  response.SetContent("multi");
  response.SendResponse();
  EXPECT_TRUE(response.Sent());
  EXPECT_EQ(exchange.HttpStatus(), 207u);
  EXPECT_EQ(exchange.status_text, "200 OK");
  EXPECT_EQ(exchange.header_block, "Content-Type: text/html\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(exchange.written, "multi");
  EXPECT_EQ(exchange.write_sizes, std::vector<std::size_t>{5});
}

// A stream that can only be read, as one over a file would be.
class ReadOnlyStream final : public TStream {
 public:
  // Hides the string stream behind the overrides below, so the sender cannot reach its bytes in
  // memory and has to read them in chunks.
  explicit ReadOnlyStream(std::string data) : inner_(std::move(data)) {}
  std::size_t Read(char* buffer, std::size_t count) override { return inner_.Read(buffer, count); }
  [[nodiscard]] std::uint64_t Size() const override { return inner_.Size(); }
  [[nodiscard]] std::uint64_t Position() const override { return inner_.Position(); }
  void Seek(std::uint64_t position) override { inner_.Seek(position); }

 private:
  TStringStream inner_;
};

// A stream goes out from its position and is rewound: in one write, from the
// stream's own bytes, when it holds them in memory; else read in chunks of
// kStreamChunkSize.
TEST(Response, StreamGoesOutFromItsPositionAndIsRewound) {
  std::string data(20000, 'x');
  // A chunk of 8192 bytes is 315 alphabets and 2 letters, so a chunk that is dropped or sent twice
  // shifts the pattern and fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "read");
    FakeExchange exchange(FakeRequest{});
    TISAPIRequest request(*exchange.Ecb());
    TISAPIResponse response(request);
    std::unique_ptr<TStream> stream;
    if (in_memory) {
      stream = std::make_unique<TStringStream>(data);
    } else {
      stream = std::make_unique<ReadOnlyStream>(data);
    }
    // From position 100 there are 19900 bytes to send: one write from memory, or 8192 + 8192 +
    // 3516 when read.
    stream->Seek(100);
    // Ownership moves to the response below; this pointer stays usable because the response keeps
    // the stream after sending.
    TStream* raw = stream.get();
    response.SetContentStream(std::move(stream));
    EXPECT_EQ(response.ContentLength(), 20000);
    response.SendResponse();
    EXPECT_EQ(exchange.Header("Content-Length"), "20000");
    EXPECT_EQ(exchange.written, data.substr(100));
    const std::vector<std::size_t> sizes =
        in_memory ? std::vector<std::size_t>{19900} : std::vector<std::size_t>{8192, 8192, 3516};
    EXPECT_EQ(exchange.write_sizes, sizes);
    EXPECT_EQ(raw->Position(), 0u);
  }
}

TEST(Response, WithoutProtocolVersionOnlyTheBodyGoesOut) {
  FakeRequest fake;
  fake.protocol = "";
  FakeExchange exchange(fake);
  TISAPIRequest request(*exchange.Ecb());
  TISAPIResponse response(request);
  // The 404 never reaches the server: without a protocol no headers are sent, and the control
  // block's status code keeps its initial 0.
  response.SetStatusCode(404);
  response.SetContent("body only");
  response.SendResponse();
  EXPECT_EQ(exchange.header_sends, 0);
  EXPECT_EQ(exchange.HttpStatus(), 0u);
  EXPECT_EQ(exchange.written, "body only");
}

TEST(ServerErrorPage, ClassNameMessageAndStatusText) {
  FakeExchange exchange(FakeRequest{});
  // Works on the control block alone, with no request or response object. The message is escaped
  // in the HTML page but goes into the status text as given, and Content-Length counts the escaped
  // page, in which the two brackets take 6 bytes more.
  TISAPIApplication::SendServerErrorPage(*exchange.Ecb(), "EWebHostException", "Bad <thing>");
  const std::string body =
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: EWebHostException<br>\r\n"
      "Message: Bad &lt;thing&gt;<br></html>\r\n";
  EXPECT_EQ(exchange.HttpStatus(), 500u);
  EXPECT_EQ(exchange.status_text, "500 Bad <thing>");
  EXPECT_EQ(exchange.header_block, "Content-Type: text/html\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(exchange.written, body);
}

}  // namespace
}  // namespace pedidos
