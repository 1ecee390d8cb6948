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

// True when a request of protocol `version` (as RequestText::version: 9
// without version, 10 or 11) with `host_fields` Host header fields, the
// first of which holds `first_value`, may be served: exactly one field that
// IsValidHostHeader accepts, or none at all in a request before HTTP/1.1
// (whose clients may not know the field). An HTTP/1.1 request must name its
// host, else the addresses the service publishes would have none. Else the
// request is answered 400.
[[nodiscard]] bool AcceptsHostFields(int version, int host_fields, std::string_view first_value);

}  // namespace pedidos
