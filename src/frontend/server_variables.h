// ConnectionFacts and ServerVariable: the server variables an extension asks
// for through GetServerVariable, answered from a prepared request and what the
// connection knows. No I/O.
//
// Fixed names (compared ignoring case):
//   SERVER_PROTOCOL    "HTTP/1.0" or "HTTP/1.1"; empty for a simple request
//   URL                the decoded path, script name included
//   SCRIPT_NAME        the front end's script name ("" when it serves every path)
//   PATH_INFO          the decoded path inside the script name
//   QUERY_STRING       the target after '?', as sent
//   REQUEST_METHOD     the method, as sent
//   CONTENT_TYPE       the first Content-Type field, or empty
//   CONTENT_LENGTH     the body's length when known, else empty
//   REMOTE_ADDR, REMOTE_HOST  the client's address (no name lookups)
//   REMOTE_PORT        the client's port
//   SERVER_NAME        the Host field's host (brackets kept), else the local address
//   SERVER_PORT        the port the front end listens on
//   HTTPS              "off"
//   SERVER_SOFTWARE    "pedidos-httpd/0.1"
//   GATEWAY_INTERFACE  "CGI/1.1"
//   PATH_TRANSLATED    empty
//   ALL_HTTP           every field as "HTTP_NAME:value\n", in the order sent
//   REQUEST_ID         the request's identifier, as in the access log
// and "HTTP_<NAME>": the fields whose name, upper-cased with '-' read as '_',
// is NAME; several are joined with ", " (with "; " for Cookie). Any other
// name is unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/request_reader.h"

namespace pedidos {

enum class ServerVariable : std::uint8_t {
  kServerProtocol,
  kUrl,
  kScriptName,
  kPathInfo,
  kQueryString,
  kRequestMethod,
  kContentType,
  kContentLength,
  kRemoteAddress,  // REMOTE_ADDR and REMOTE_HOST
  kRemotePort,
  kServerName,
  kServerPort,
  kHttps,
  kServerSoftware,
  kGatewayInterface,
  kPathTranslated,
  kAllHttp,
  kRequestId,
};

// The fixed variable of that name; nullopt for "HTTP_..." and unknown names.
[[nodiscard]] std::optional<ServerVariable> FindServerVariable(std::string_view name);

inline constexpr std::string_view kServerSoftware = "pedidos-httpd/0.1";

// What the connection and the server know, for the variables that are not in
// the request.
struct ConnectionFacts {
  std::string_view remote_address, remote_port, local_address, server_port, script_name, request_id;
};

// The value of the variable `name`, or nullopt for an unknown one or an
// "HTTP_" variable without a matching field. The value may live in `scratch`,
// and stays valid until the next call with the same scratch.
[[nodiscard]] std::optional<std::string_view> ServerVariableValue(std::string_view name,
                                                                  const RequestText& text,
                                                                  const PreparedRequest& request,
                                                                  const ConnectionFacts& facts,
                                                                  std::string& scratch);

// GetServerVariable's copy: with room for the value and its zero byte, copies
// both and returns 1; else returns 0. `size` becomes the room the value
// needs (0 for an unknown variable).
int CopyServerVariable(const std::optional<std::string_view>& value, char* buffer,
                       std::uint32_t* size);

}  // namespace pedidos
