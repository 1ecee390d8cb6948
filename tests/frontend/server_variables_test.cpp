/*
 * Checks the lookup of CGI-style variables, from the raw head of a request to a value and on into
 * a caller's buffer. The Request helper parses a head with RequestReader, prepares it against the
 * script name in kFacts and sets the body length, after which ServerVariableValue can be asked by
 * name. FindServerVariable and CopyServerVariable are tested on their own, without a request. An
 * unset optional means there is no such variable for the request, while an empty string is a
 * variable that exists with nothing in it.
 */
#include "frontend/server_variables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "frontend/request_reader.h"

namespace pedidos {
namespace {

// The two addresses differ, as do the two ports, so a mix-up of the client's side and the server's
// side shows in the expected values.
const ConnectionFacts kFacts{"10.1.2.3", "40000", "192.168.0.9", "8080", "/soap", "0badcafe-17"};

// A request read and prepared as the connection does it, with the body's
// length known to be `total`.
class Request {
 public:
  // The order matters: PrepareRequest and SetContentLength work on the text that ParseHead has
  // read. Both a head with a version and one without, such as "GET /soap/x", are let through. The
  // checks are EXPECT because gtest's ASSERT cannot be used in a constructor, so after a failure
  // the later steps still run.
  explicit Request(std::string_view head, std::optional<std::uint64_t> total = std::nullopt)
      : reader_(4096, 1 << 20) {
    const RequestReader::HeadState state = reader_.ParseHead(head).state;
    EXPECT_TRUE(state == RequestReader::HeadState::kComplete ||
                state == RequestReader::HeadState::kSimple);
    EXPECT_EQ(PrepareRequest(reader_, kFacts.script_name, prepared_), 0);
    SetContentLength(reader_.Text(), prepared_, total);
  }

  // Copies the view into a string, since a joined value may lie in scratch_, which the next call
  // uses again. An unset value stays unset instead of turning into an empty string.
  std::optional<std::string> Value(std::string_view name) {
    const std::optional<std::string_view> value =
        ServerVariableValue(name, reader_.Text(), prepared_, kFacts, scratch_);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

 private:
  RequestReader reader_;
  PreparedRequest prepared_;
  std::string scratch_;
};

TEST(ServerVariablesTest, FixedNamesAndFieldsOfARequest) {
  // With "/soap" as the script name, the target splits into "/soap", "/Ifuncoes/op" and, after the
  // question mark, "wsdl&a=%20", which stays percent-encoded. The URL variable leaves the query
  // out.
  Request request(
      "POST /soap/Ifuncoes/op?wsdl&a=%20 HTTP/1.1\r\nHost: shop.example:8080\r\nContent-Type: "
      "text/xml\r\n"
      "Content-Length: 3\r\nSOAPAction: \"urn:x#op\"\r\n\r\n",
      3);
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"URL", "/soap/Ifuncoes/op"},
      {"SCRIPT_NAME", "/soap"},
      {"PATH_INFO", "/Ifuncoes/op"},
      {"QUERY_STRING", "wsdl&a=%20"},
      {"REQUEST_METHOD", "POST"},
      {"CONTENT_TYPE", "text/xml"},
      {"CONTENT_LENGTH", "3"},
      {"REMOTE_ADDR", "10.1.2.3"},
      {"REMOTE_HOST", "10.1.2.3"},
      {"REMOTE_PORT", "40000"},
      {"SERVER_NAME", "shop.example"},
      {"SERVER_PORT", "8080"},
      {"HTTPS", "off"},
      {"SERVER_SOFTWARE", "pedidos-httpd/0.1"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"PATH_TRANSLATED", ""},
      {"REQUEST_ID", "0badcafe-17"},
      // Names compare ignoring case.
      {"path_info", "/Ifuncoes/op"},
      {"Server_Name", "shop.example"},
      // Fields.
      {"HTTP_HOST", "shop.example:8080"},
      {"HTTP_CONTENT_TYPE", "text/xml"},
      {"http_soapaction", "\"urn:x#op\""},
      {"HTTP_CONTENT-TYPE", std::nullopt},  // NAME has '_' where the field has '-'
      {"HTTP_ACCEPT", std::nullopt},
      // Unknown names.
      {"HTTP_", std::nullopt},
      {"HTTP", std::nullopt},
      {"URL_", std::nullopt},
      {"AUTH_TYPE", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request.Value(c.name), c.value);
  }
}

// The variables that depend on the request's form.
TEST(ServerVariablesTest, ProtocolServerNameAndLengthFollowTheRequest) {
  // Without a Host field the server's name falls back to the local address, 192.168.0.9. A port is
  // cut from the host, but the colons inside an IPv6 literal are not taken for one, and its
  // brackets stay. A chunked body has no known length, so CONTENT_LENGTH is empty instead of "0".
  const struct {
    const char* head;
    std::optional<std::uint64_t> total;
    const char* protocol;
    const char* server_name;
    const char* content_length;
  } cases[] = {
      {"GET /soap HTTP/1.0\r\n\r\n", 0, "HTTP/1.0", "192.168.0.9", "0"},
      {"GET /soap HTTP/1.1\r\nHost: shop\r\n\r\n", 0, "HTTP/1.1", "shop", "0"},
      {"GET /soap HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n", 0, "HTTP/1.1", "[2001:db8::1]",
       "0"},
      {"GET /soap HTTP/1.1\r\nHost: [::1]\r\n\r\n", 0, "HTTP/1.1", "[::1]", "0"},
      {"GET /soap HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", 0, "HTTP/1.1", "10.0.0.1", "0"},
      {"POST /soap HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt,
       "HTTP/1.1", "shop", ""},
      {"GET /soap/x\r\n", 0, "", "192.168.0.9", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Request request(c.head, c.total);
    EXPECT_EQ(request.Value("SERVER_PROTOCOL"), c.protocol);
    EXPECT_EQ(request.Value("SERVER_NAME"), c.server_name);
    EXPECT_EQ(request.Value("CONTENT_LENGTH"), c.content_length);
  }
}

TEST(ServerVariablesTest, FieldsOfOneNameAreJoinedAndAllHttpListsThemAll) {
  // X-Multi, x-multi and X_Multi all map to HTTP_X_MULTI, so their values join in order of
  // arrival. Cookies join with "; " and other fields with ", ". An empty value still counts, which
  // gives ", e". ALL_HTTP joins nothing and keeps one line per field.
  Request request(
      "GET /soap HTTP/1.1\r\nHost: h\r\nX-Multi: a\r\nCookie: k=1\r\nx-multi: b\r\nX_Multi: c\r\n"
      "Cookie: j=2\r\nAccept: */*\r\nX-Empty:\r\nX-Empty: e\r\n\r\n");
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"HTTP_X_MULTI", "a, b, c"},
      {"HTTP_COOKIE", "k=1; j=2"},
      {"http_cookie", "k=1; j=2"},
      {"HTTP_ACCEPT", "*/*"},
      {"HTTP_X_EMPTY", ", e"},
      {"ALL_HTTP",
       "HTTP_HOST:h\nHTTP_X_MULTI:a\nHTTP_COOKIE:k=1\nHTTP_X_MULTI:b\nHTTP_X_MULTI:c\nHTTP_COOKIE:"
       "j=2\n"
       "HTTP_ACCEPT:*/*\nHTTP_X_EMPTY:\nHTTP_X_EMPTY:e\n"},
      // A joined value read again, after another one used the scratch.
      {"HTTP_X_MULTI", "a, b, c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request.Value(c.name), c.value);
  }
  // With no fields, ALL_HTTP still exists and is empty, whereas a single field's variable is
  // unset.
  Request no_fields("GET /soap/x\r\n");
  EXPECT_EQ(no_fields.Value("ALL_HTTP"), "");
  EXPECT_EQ(no_fields.Value("HTTP_HOST"), std::nullopt);
}

// REMOTE_ADDR and REMOTE_HOST share one enumerator. HTTP_HOST is not found here because names of
// request fields are no fixed names; the match must cover the whole name, so "UR" and "URL " fail.
TEST(ServerVariablesTest, FindsEveryFixedNameAndNoOther) {
  const struct {
    const char* name;
    std::optional<ServerVariable> variable;
  } cases[] = {
      {"SERVER_PROTOCOL", ServerVariable::kServerProtocol},
      {"URL", ServerVariable::kUrl},
      {"SCRIPT_NAME", ServerVariable::kScriptName},
      {"PATH_INFO", ServerVariable::kPathInfo},
      {"QUERY_STRING", ServerVariable::kQueryString},
      {"REQUEST_METHOD", ServerVariable::kRequestMethod},
      {"CONTENT_TYPE", ServerVariable::kContentType},
      {"CONTENT_LENGTH", ServerVariable::kContentLength},
      {"REMOTE_ADDR", ServerVariable::kRemoteAddress},
      {"remote_host", ServerVariable::kRemoteAddress},
      {"REMOTE_PORT", ServerVariable::kRemotePort},
      {"SERVER_NAME", ServerVariable::kServerName},
      {"SERVER_PORT", ServerVariable::kServerPort},
      {"HTTPS", ServerVariable::kHttps},
      {"SERVER_SOFTWARE", ServerVariable::kServerSoftware},
      {"GATEWAY_INTERFACE", ServerVariable::kGatewayInterface},
      {"PATH_TRANSLATED", ServerVariable::kPathTranslated},
      {"All_Http", ServerVariable::kAllHttp},
      {"REQUEST_ID", ServerVariable::kRequestId},
      {"HTTP_HOST", std::nullopt},
      {"URL ", std::nullopt},
      {"UR", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindServerVariable(c.name), c.variable);
  }
}

// GetServerVariable's contract: the value and its zero byte when they fit,
// else nothing but the room they need.
TEST(ServerVariablesTest, CopyNeedsRoomForTheValueAndItsZeroByte) {
  // A result of 0 has two meanings, told apart by the size: 4 asks for a larger buffer for "abc",
  // and 0 says the variable is unknown. Even an empty value needs one byte.
  const struct {
    const char* what;
    std::optional<std::string_view> value;
    bool with_buffer;
    std::uint32_t size;
    int result;
    std::uint32_t size_after;
    std::string_view buffer_after;
  } cases[] = {
      {"room to spare", "abc", true, 8, 1, 4, std::string_view("abc\0####", 8)},
      {"exact room", "abc", true, 4, 1, 4, std::string_view("abc\0####", 8)},
      {"no room for the zero byte", "abc", true, 3, 0, 4, "########"},
      {"no room at all", "abc", true, 0, 0, 4, "########"},
      {"no buffer", "abc", false, 8, 0, 4, "########"},
      {"an empty value", "", true, 1, 1, 1, std::string_view("\0#######", 8)},
      {"an empty value without room", "", true, 0, 0, 1, "########"},
      {"an unknown variable", std::nullopt, true, 8, 0, 0, "########"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight marks and the literal's own zero byte; a mark that survives shows that its byte was
    // not written.
    char buffer[9] = "########";
    std::uint32_t size = c.size;
    EXPECT_EQ(CopyServerVariable(c.value, c.with_buffer ? buffer : nullptr, &size), c.result);
    EXPECT_EQ(size, c.size_after);
    // The length is given explicitly so that the comparison runs past the copied zero byte and
    // covers the bytes behind it.
    EXPECT_EQ(std::string_view(buffer, 8), c.buffer_after);
  }
}

}  // namespace
}  // namespace pedidos
