// The origin gate at the extension's entry point: a request that carries an
// Origin header naming no origin of the setting AllowedOrigins is answered
// 403 at once, on the server's thread, before it is queued for a worker and
// without reading its body (a server that hands the extension the whole
// body, as pedidos-httpd does, has received it by then); the refusal is
// logged as one line, under the error log's flood bound.
//
// Browsers send Origin with every request a page of another site makes
// (fetch, XMLHttpRequest, the POST of a form), and SOAP tool kits send none;
// so requests without the header pass, and the gate keeps web pages of other
// sites, and pages reached through a rebound DNS name, from driving or
// reading the service. It lives in the library rather than in one web
// server's configuration so that it holds under whatever server loads it.
//
// Thread safety: fixed after construction; Admit may run on any number of
// threads at once (the log callable must allow that too).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "contract/extension_api.h"

namespace pedidos {

// The answer to a refused request.
inline constexpr std::string_view kForeignOriginStatus = "403 Forbidden";
inline constexpr std::string_view kForeignOriginBody =
    "Forbidden: this service does not answer requests from web pages of other origins\n";

// The longest piece of a client's text (Origin, method, path) a log line
// quotes; the rest is cut and marked with "...".
inline constexpr std::size_t kMaxLoggedText = 200;

// `text` between double quotes for a log line: '"' and '\' escaped with '\',
// bytes below 0x20 and from 0x7F up as \xHH, at most kMaxLoggedText bytes of
// the text quoted, followed by "..." when it was longer.
[[nodiscard]] std::string QuotedForLog(std::string_view text);

class OriginGate {
 public:
  using LogLine = std::function<void(std::string_view line)>;

  // `log` receives each refusal's line (without line end); unset: standard
  // error under the error log's flood bound (LogClientCausedLine).
  OriginGate(std::vector<WebOrigin> allowed, LogLine log = {});

  // True when the request may go on: it has no Origin header, or its Origin
  // names an allowed origin. Else answers it with kForeignOriginStatus and a
  // text/plain kForeignOriginBody, logs
  //   pedidos: refused a request from a foreign origin: [request=<id> ]<method> <path> Origin
  //   <origin>
  // (the three quoted by QuotedForLog) and returns false; the request is then
  // complete, its body unread.
  [[nodiscard]] bool Admit(ExtensionControlBlock& ecb) const;

 private:
  // Fixed after construction.
  const std::vector<WebOrigin> allowed_;
  const LogLine log_;
};

}  // namespace pedidos
