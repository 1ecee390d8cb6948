#include "common/error_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii_text.h"
#include "common/line_rate_limit.h"

namespace pedidos {
namespace {

constexpr std::size_t kMaxCauseBytes = 2000;
constexpr std::size_t kMaxClientCausedLineBytes = 4000;
constexpr std::size_t kMaxOperationBytes = 200;
constexpr std::size_t kMaxRequestIdBytes = 64;
constexpr std::string_view kWithheld = "<value>";

struct RequestContext {
  bool active = false;
  std::string request_id;
  std::string operation;
  int lines = 0;
  int unlogged = 0;
};

thread_local RequestContext current_context;
std::atomic<int> log_descriptor{STDERR_FILENO};
std::atomic<DatabaseFailureTest> database_failure_test{nullptr};
LoggedFailures failure_counts;

void AppendEscaped(std::string& out, std::string_view text, std::size_t limit, bool quotes = true) {
  std::size_t written = 0;
  for (const char c : text) {
    if (written >= limit) {
      out.append("...");
      return;
    }
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (quotes && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u >= 0x7f) {
      AppendHexEscape(out, u, kLowerHexDigits);
    } else {
      out.push_back(c);
    }
    ++written;
  }
}

// `text` with the contents of every quoted value replaced by <value>: spans
// in single quotes (the service's own messages quote values so), and the
// Firebird forms that carry a value (conversion error from string "...",
// validation error ..., value "...", Problematic key value is (...)).
std::string WithoutValues(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  const auto withhold_until = [&](std::size_t open_end, char close) {
    const std::size_t end = text.find(close, open_end);
    if (end == std::string_view::npos) return false;
    out.append(text.substr(at, open_end - at));
    out.append(kWithheld);
    out.push_back(close);
    at = end + 1;
    return true;
  };
  while (at < text.size()) {
    const std::size_t quote = text.find_first_of("'\"(", at);
    if (quote == std::string_view::npos) break;
    const std::string_view before = text.substr(0, quote);
    bool withheld = false;
    if (text[quote] == '\'') {
      withheld = withhold_until(quote + 1, '\'');
    } else if (text[quote] == '"') {
      if (before.ends_with("string ") || before.ends_with("value ")) {
        // The value runs to the last quote of its line: quotes inside it
        // are not escaped.
        const std::size_t line_end = std::min(text.find('\n', quote + 1), text.size());
        const std::size_t close = text.substr(0, line_end).rfind('"');
        if (close > quote) {
          out.append(text.substr(at, quote + 1 - at));
          out.append(kWithheld);
          out.push_back('"');
          at = close + 1;
          withheld = true;
        }
      }
    } else if (before.ends_with("key value is ")) {
      withheld = withhold_until(quote + 1, ')');
    }
    if (!withheld) {
      out.append(text.substr(at, quote + 1 - at));
      at = quote + 1;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

void WriteLine(const std::string& line) noexcept {
  const int fd = log_descriptor.load(std::memory_order_relaxed);
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Error lines a second, after a burst: see line_rate_limit.h.
constexpr std::uint32_t kErrorLineBurst = 1000;
constexpr std::uint32_t kErrorLinesPerSecond = 100;

LineRateLimit error_budget(kErrorLineBurst, kErrorLinesPerSecond);
std::atomic<std::uint64_t> held_back_lines{0};

// Asks the flood bound whether a line may go out now; when it may, first
// writes the report of the lines held back since the last one.
bool AdmitLine() noexcept {
  const LineRateLimit::Decision decision = error_budget.Admit(LineRateLimit::Clock::now());
  if (!decision.write) {
    held_back_lines.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (decision.held_back > 0) {
    try {
      std::string report = "pedidos: error log: ";
      report.append(std::to_string(decision.held_back));
      report.append(" lines not written (more than ");
      report.append(std::to_string(kErrorLinesPerSecond));
      report.append(" a second)\n");
      WriteLine(report);
    } catch (...) {
    }
  }
  return true;
}

void WriteErrorLine(const RequestContext& context, std::string_view cause) noexcept {
  if (!AdmitLine()) return;
  try {
    const std::string logged_cause = LoggedCause(cause);
    std::string line;
    line.reserve(64 + context.request_id.size() + context.operation.size() + logged_cause.size());
    line.append("pedidos: error request=");
    line.append(context.active && !context.request_id.empty() ? context.request_id : std::string("-"));
    line.append(" operation=\"");
    AppendEscaped(line, context.active ? std::string_view(context.operation) : "-", kMaxOperationBytes);
    line.append("\" cause=\"");
    line.append(logged_cause);
    line.append("\"\n");
    WriteLine(line);
  } catch (...) {
    // Out of memory: the line is lost, the request goes on.
  }
}

// The identifier as it may stand in a line: letters, digits, '-', '_' and
// '.', at most kMaxRequestIdBytes; anything else makes it "-".
std::string PrintableRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return "-";
  for (const char c : id) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return "-";
  }
  return std::string(id);
}

}  // namespace

struct RequestLogScope::Saved {
  RequestContext context;
};

RequestLogScope::RequestLogScope(std::string_view request_id, std::string_view operation) noexcept
    : saved_(nullptr) {
  try {
    saved_ = new Saved{std::move(current_context)};
    current_context = RequestContext{};
    current_context.request_id = PrintableRequestId(request_id);
    current_context.operation = std::string(operation.substr(0, kMaxOperationBytes));
    current_context.active = true;
  } catch (...) {
    current_context = RequestContext{};
  }
}

RequestLogScope::~RequestLogScope() {
  if (current_context.active && current_context.unlogged > 0) {
    WriteErrorLine(current_context, std::to_string(current_context.unlogged) +
                                        " more failures of this request not logged");
  }
  if (saved_ != nullptr) {
    current_context = std::move(saved_->context);
    delete saved_;
  } else {
    current_context = RequestContext{};
  }
}

void SetRequestOperation(std::string_view operation) noexcept {
  if (!current_context.active) return;
  try {
    current_context.operation.assign(operation.substr(0, kMaxOperationBytes));
  } catch (...) {
  }
}

std::string CurrentRequestId() {
  return current_context.active ? current_context.request_id : std::string("-");
}

std::string LoggedCause(std::string_view cause) {
  std::string out;
  AppendEscaped(out, WithoutValues(cause), kMaxCauseBytes);
  return out;
}

void LogRequestError(std::string_view cause) noexcept {
  RequestContext& context = current_context;
  if (context.active && context.lines >= kMaxErrorLinesPerRequest) {
    ++context.unlogged;
    return;
  }
  ++context.lines;
  WriteErrorLine(context, cause);
}

void LogCurrentException() noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    const DatabaseFailureTest test = database_failure_test.load(std::memory_order_relaxed);
    auto& counter = test != nullptr && test(error) ? failure_counts.database : failure_counts.other;
    counter.fetch_add(1, std::memory_order_relaxed);
    LogRequestError(error.what());
  } catch (...) {
    failure_counts.other.fetch_add(1, std::memory_order_relaxed);
    LogRequestError("unknown error");
  }
}

void LogServiceLine(std::string_view text) noexcept {
  try {
    std::string line = "pedidos: ";
    AppendEscaped(line, text, kMaxCauseBytes, /*quotes=*/false);
    line.push_back('\n');
    WriteLine(line);
  } catch (...) {
  }
}

void LogClientCausedLine(std::string_view line) noexcept {
  if (!AdmitLine()) return;
  try {
    std::string out;
    out.reserve(std::min(line.size(), kMaxClientCausedLineBytes) + 8);
    AppendEscaped(out, line, kMaxClientCausedLineBytes, /*quotes=*/false);
    out.push_back('\n');
    WriteLine(out);
  } catch (...) {
  }
}

std::uint64_t HeldBackLogLines() noexcept { return held_back_lines.load(std::memory_order_relaxed); }

void SetDatabaseFailureTest(DatabaseFailureTest test) noexcept {
  database_failure_test.store(test, std::memory_order_relaxed);
}

const LoggedFailures& LoggedFailureCounts() noexcept { return failure_counts; }

int SetErrorLogDescriptor(int descriptor) noexcept {
  return log_descriptor.exchange(descriptor, std::memory_order_relaxed);
}

}  // namespace pedidos
