// Who a request from a trusted proxy speaks for: the client address and the
// request id the proxy passes on, for the access log and the refusal lines.
//
// A proxy in front (the shipped nginx) connects from its own address, so
// without this every line of the access log would name the proxy. A proxy
// adds the address it took the request from at the end of X-Forwarded-For;
// whatever stands before that came from the client and proves nothing. So
// the list is read from its end: addresses of trusted proxies (a chain of
// them) are passed over, and the first other address is the client. A
// connection that is not from a trusted proxy is its own client whatever it
// sends, and a value that is not a numeric address ends the reading there
// (the proxy nearest it is then the client as far as anyone can tell).
//
// The request id of a trusted proxy's X-Request-Id (nginx's $request_id)
// replaces the front end's own when it is a plain id (1 to 64 letters,
// digits, '-', '_', '.'), so that one id follows a call through the proxy's
// log, the access log and the error log.
//
// REMOTE_ADDR, the address the extension sees, stays the peer's: nothing a
// client sends changes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frontend/client_connections.h"

namespace pedidos {

inline constexpr std::size_t kMaxForwardedRequestIdBytes = 64;

// The client address for a request that came from the trusted proxy at
// `peer`, given the values of its X-Forwarded-For fields in the order they
// stand (a list may be split over several fields): the last address that is
// not a trusted proxy's; the first address when every one is a trusted
// proxy's; the last trusted one before a value that is no numeric address;
// `peer` when the header is absent or its last value is no address.
[[nodiscard]] std::string ForwardedClientAddress(std::string_view peer,
                                                 const std::vector<std::string_view>& forwarded_for,
                                                 const std::vector<ClientNetwork>& trusted);

// True when `id` may stand as a request id: 1 to kMaxForwardedRequestIdBytes
// of letters, digits, '-', '_' and '.'.
[[nodiscard]] bool IsPlainRequestId(std::string_view id);

// True when `address` (numeric, as the socket gives it) is in one of the
// `trusted` networks.
[[nodiscard]] bool IsTrustedProxy(std::string_view address,
                                  const std::vector<ClientNetwork>& trusted);

}  // namespace pedidos
