/*
 * Answers an extension's questions about a request by variable name. A name that begins with HTTP_
 * is matched against the header fields; other names go through a table to an enum value, for which
 * a switch picks a slice of the request text, a connection fact or a constant. Results are views,
 * and the caller's scratch string is filled only where text has to be joined, so such a view ends
 * with the next change to scratch. Copying into the extension's buffer is a separate last step
 * that takes the optional result.
 */
#include "frontend/server_variables.h"

#include <cstring>

#include "common/ascii_text.h"

namespace pedidos {

namespace {

struct NamedVariable {
  std::string_view name;
  ServerVariable variable;
};

// Several names may share a value, as REMOTE_ADDR and REMOTE_HOST do. A new enumerator needs a row
// here to be found by name and a case in ServerVariableValue to have a value.
constexpr NamedVariable kVariables[] = {
    {"SERVER_PROTOCOL", ServerVariable::kServerProtocol},
    {"URL", ServerVariable::kUrl},
    {"SCRIPT_NAME", ServerVariable::kScriptName},
    {"PATH_INFO", ServerVariable::kPathInfo},
    {"QUERY_STRING", ServerVariable::kQueryString},
    {"REQUEST_METHOD", ServerVariable::kRequestMethod},
    {"CONTENT_TYPE", ServerVariable::kContentType},
    {"CONTENT_LENGTH", ServerVariable::kContentLength},
    {"REMOTE_ADDR", ServerVariable::kRemoteAddress},
    {"REMOTE_HOST", ServerVariable::kRemoteAddress},
    {"REMOTE_PORT", ServerVariable::kRemotePort},
    {"SERVER_NAME", ServerVariable::kServerName},
    {"SERVER_PORT", ServerVariable::kServerPort},
    {"HTTPS", ServerVariable::kHttps},
    {"SERVER_SOFTWARE", ServerVariable::kServerSoftware},
    {"GATEWAY_INTERFACE", ServerVariable::kGatewayInterface},
    {"PATH_TRANSLATED", ServerVariable::kPathTranslated},
    {"ALL_HTTP", ServerVariable::kAllHttp},
    {"REQUEST_ID", ServerVariable::kRequestId},
};

// "HTTP_" variable suffix against a field name: upper case, '-' read as '_'.
bool FieldMatchesVariable(std::string_view field, std::string_view suffix) {
  // Folding maps one character to one character, so unequal lengths cannot match; equal lengths
  // also keep suffix[i] in range below.
  if (field.size() != suffix.size()) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only the field's '-' is folded, not the suffix's: User-Agent matches "user_agent" but not
    // "User-Agent".
    const char f = field[i] == '-' ? '_' : AsciiUpper(field[i]);
    if (f != AsciiUpper(suffix[i])) return false;
  }
  return true;
}

// Walks the fields once. A single match is returned as a view into the request text; from the
// second match on, the values are joined in scratch in the order sent, so two fields with the
// values "a" and "b" give "a, b".
std::optional<std::string_view> FieldVariable(std::string_view suffix, const RequestText& text,
                                              std::string& scratch) {
  const FieldRef* first = nullptr;
  std::size_t matches = 0;
  for (const FieldRef& field : text.fields) {
    if (!FieldMatchesVariable(text.At(field.name), suffix)) continue;
    if (matches++ == 0) {
      first = &field;
    } else {
      // Copying the first value waits until a second match proves that joining is needed; assign
      // also drops what an earlier call left in scratch.
      if (matches == 2) scratch.assign(text.At(first->value));
      scratch.append(EqualsIgnoreAsciiCase(suffix, "COOKIE") ? "; " : ", ");
      scratch.append(text.At(field.value));
    }
  }
  if (matches == 0) return std::nullopt;
  if (matches == 1) return text.At(first->value);
  return std::string_view(scratch);
}

}  // namespace

std::optional<ServerVariable> FindServerVariable(std::string_view name) {
  for (const NamedVariable& named : kVariables) {
    if (EqualsIgnoreAsciiCase(named.name, name)) return named.variable;
  }
  return std::nullopt;
}

std::optional<std::string_view> ServerVariableValue(std::string_view name, const RequestText& text,
                                                    const PreparedRequest& request,
                                                    const ConnectionFacts& facts,
                                                    std::string& scratch) {
  // The bare name "HTTP_" has no suffix to look for, so it falls through to the table and comes
  // out as unknown.
  if (name.size() > 5 && EqualsIgnoreAsciiCase(name.substr(0, 5), "HTTP_")) {
    return FieldVariable(name.substr(5), text, scratch);
  }
  const std::optional<ServerVariable> variable = FindServerVariable(name);
  if (!variable) return std::nullopt;
  switch (*variable) {
    case ServerVariable::kServerProtocol:
      return request.simple ? "" : text.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    case ServerVariable::kUrl:
      return text.At(request.url);
    case ServerVariable::kScriptName:
      return facts.script_name;
    case ServerVariable::kPathInfo:
      return text.At(request.path_info);
    case ServerVariable::kQueryString:
      return text.At(request.query);
    case ServerVariable::kRequestMethod:
      return text.At(request.method);
    case ServerVariable::kContentType:
      return text.At(request.content_type);
    case ServerVariable::kContentLength:
      return text.At(request.content_length);
    case ServerVariable::kRemoteAddress:
      return facts.remote_address;
    case ServerVariable::kRemotePort:
      return facts.remote_port;
    case ServerVariable::kServerName: {
      const std::string_view host = text.At(request.host);
      if (host.empty()) return facts.local_address;
      // Brackets are tested before the colon because an IPv6 address holds colons itself:
      // "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the name is
      // empty.
      if (host.front() == '[') return host.substr(0, host.find(']') + 1);
      // Without a port, find returns npos and substr keeps the whole host.
      return host.substr(0, host.find(':'));
    }
    case ServerVariable::kServerPort:
      return facts.server_port;
    case ServerVariable::kHttps:
      return "off";
    case ServerVariable::kServerSoftware:
      return kServerSoftware;
    case ServerVariable::kGatewayInterface:
      return "CGI/1.1";
    case ServerVariable::kPathTranslated:
      return "";
    case ServerVariable::kAllHttp:
      // Unlike a single HTTP_ lookup, repeated fields stay on lines of their own here: User-Agent
      // with the value "x" becomes "HTTP_USER_AGENT:x" and a line end.
      scratch.clear();
      for (const FieldRef& field : text.fields) {
        scratch.append("HTTP_");
        for (char c : text.At(field.name)) scratch.push_back(c == '-' ? '_' : AsciiUpper(c));
        scratch.push_back(':');
        scratch.append(text.At(field.value));
        scratch.push_back('\n');
      }
      return std::string_view(scratch);
    case ServerVariable::kRequestId:
      return facts.request_id;
  }
  return std::nullopt;
}

int CopyServerVariable(const std::optional<std::string_view>& value, char* buffer,
                       std::uint32_t* size) {
  if (!value) {
    *size = 0;
    return 0;
  }
  // One more than the text, for the zero byte: an empty value needs 1, which tells it apart from
  // an unknown variable's 0.
  const std::size_t needed = value->size() + 1;
  // A null buffer is a way to ask for the size. Nothing is written to the buffer here, so the
  // caller can come back with the reported room.
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return 0;
  }
  std::memcpy(buffer, value->data(), value->size());
  buffer[value->size()] = '\0';
  *size = static_cast<std::uint32_t>(needed);
  return 1;
}

}  // namespace pedidos
