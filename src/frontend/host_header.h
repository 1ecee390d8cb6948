// The front end's check of a request's Host header, before anything else is
// done with the request. The host a client names ends up in every address
// the service publishes, so a value that is not a plain host[:port] is
// refused rather than repaired.
#pragma once

#include <string_view>

namespace pedidos {

// True when `value` (a Host header's value, blanks around it already taken
// off by the parser) is a host with an optional port as SplitHostAndPort
// (common/host_syntax.h) takes it: no user information ("@"), no blanks or
// control characters, no empty port, balanced brackets, nothing after the
// port.
[[nodiscard]] bool IsValidHostHeader(std::string_view value);

// True when a request with `host_fields` Host header fields, the first of
// which holds `first_value`, may be served: none at all (a request of
// HTTP/1.0 or without version), or exactly one that IsValidHostHeader
// accepts. Else the request is answered 400.
[[nodiscard]] bool AcceptsHostFields(int host_fields, std::string_view first_value);

}  // namespace pedidos
