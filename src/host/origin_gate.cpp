#include "host/origin_gate.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/ascii_text.h"
#include "common/error_log.h"

namespace pedidos {
namespace {

// Server variables longer than this are not read whole; an Origin that long
// is refused anyway, and the log shows its length only.
constexpr std::uint32_t kMaxReadVariable = 64 * 1024;
constexpr std::uint32_t kFirstReadSize = 512;

struct Variable {
  bool present = false;
  std::string value;
  std::uint32_t size = 0;  // with the terminating zero, as the server reported it
};

Variable ReadVariable(ExtensionControlBlock& ecb, const char* name) {
  Variable variable;
  if (ecb.GetServerVariable == nullptr) return variable;
  std::string buffer(kFirstReadSize, '\0');
  std::uint32_t size = kFirstReadSize;
  if (ecb.GetServerVariable(ecb.ConnID, name, buffer.data(), &size) == 0) {
    if (size <= kFirstReadSize) return variable;  // unknown: the request has no such header
    variable.present = true;
    variable.size = size;
    if (size > kMaxReadVariable) return variable;
    buffer.assign(size, '\0');
    if (ecb.GetServerVariable(ecb.ConnID, name, buffer.data(), &size) == 0) return variable;
  }
  variable.present = true;
  variable.size = size;
  buffer.resize(size > 0 ? size - 1 : 0);
  variable.value = std::move(buffer);
  return variable;
}

// A client chooses how often it is refused: its lines share the flood bound
// of the error log.
void LogToStandardError(std::string_view line) { LogClientCausedLine(line); }

}  // namespace

std::string QuotedForLog(std::string_view text) {
  std::string out = "\"";
  const std::string_view shown = text.substr(0, kMaxLoggedText);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      AppendHexEscape(out, byte, kUpperHexDigits);
    } else {
      out += c;
    }
  }
  out += '"';
  if (shown.size() < text.size()) out += "...";
  return out;
}

OriginGate::OriginGate(std::vector<WebOrigin> allowed, LogLine log)
    : allowed_(std::move(allowed)), log_(log ? std::move(log) : LogLine(LogToStandardError)) {}

bool OriginGate::Admit(ExtensionControlBlock& ecb) const {
  const Variable origin = ReadVariable(ecb, "HTTP_ORIGIN");
  if (!origin.present) return true;
  const bool whole = origin.value.size() + 1 == origin.size;
  if (whole && OriginIsAllowed(allowed_, origin.value)) return true;

  try {
    std::string line = "pedidos: refused a request from a foreign origin: ";
    // The request's id, as in its access-log line, when the server gives one.
    const Variable request_id = ReadVariable(ecb, "REQUEST_ID");
    const bool plain_id = request_id.present && !request_id.value.empty() &&
                          request_id.value.size() <= 64 &&
                          request_id.value.size() + 1 == request_id.size &&
                          std::all_of(request_id.value.begin(), request_id.value.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                   (c >= 'A' && c <= 'Z') || c == '-';
                          });
    if (plain_id) line += "request=" + request_id.value + ' ';
    line += QuotedForLog(ecb.lpszMethod != nullptr ? ecb.lpszMethod : "");
    line += ' ';
    line += QuotedForLog(ecb.lpszPathInfo != nullptr ? ecb.lpszPathInfo : "");
    line += " Origin ";
    line += whole ? QuotedForLog(origin.value) : "of " + std::to_string(origin.size - 1) + " bytes";
    log_(line);
  } catch (...) {
    // The refusal stands without its log line.
  }

  std::string status(kForeignOriginStatus);
  std::string headers =
      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(kForeignOriginBody.size()) +
      "\r\n\r\n";
  ecb.dwHttpStatusCode = 403;
  if (ecb.ServerSupportFunction != nullptr) {
    std::uint32_t status_size = static_cast<std::uint32_t>(status.size());
    ecb.ServerSupportFunction(ecb.ConnID, PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER, status.data(),
                              &status_size, headers.data());
  }
  if (ecb.WriteClient != nullptr) {
    std::uint32_t bytes = static_cast<std::uint32_t>(kForeignOriginBody.size());
    ecb.WriteClient(ecb.ConnID, kForeignOriginBody.data(), &bytes, 0);
  }
  return false;
}

}  // namespace pedidos
