/*
 * Turns failures into single escaped log lines that name the request they belong to. A
 * RequestLogScope fills the thread's context, and LogCurrentException classifies and counts the
 * exception before LogRequestError applies the limit per request. WriteErrorLine then asks
 * AdmitLine for room under the flood bound, builds the line and hands it to WriteLine. Lines a
 * client causes outside a request's failure pass the same bound, while WriteProgramLine and
 * LogServiceLine go around it. The context is per thread; descriptor, classifier and counters are
 * shared atomics.
 */
#include "common/error_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/ascii_text.h"
#include "common/client_error.h"
#include "common/internal/line_rate_limit.h"

namespace pedidos {
namespace {

constexpr std::size_t kMaxCauseBytes = 2000;
constexpr std::size_t kMaxClientCausedLineBytes = 4000;
constexpr std::size_t kMaxOperationBytes = 200;
constexpr std::size_t kMaxRequestIdBytes = 64;
constexpr std::string_view kWithheld = "<value>";

// What error lines say about the thread's request. `lines` also counts lines the flood bound then
// holds back; `unlogged` counts the failures beyond kMaxErrorLinesPerRequest, for the report at
// the scope's end.
struct RequestContext {
  bool active = false;
  std::string request_id;
  std::string operation;
  int lines = 0;
  int unlogged = 0;
};

thread_local RequestContext current_context;
std::atomic<int> log_descriptor{STDERR_FILENO};
std::atomic<FailureClassifier> failure_classifier{nullptr};
LoggedFailures failure_counts;

// `limit` counts characters taken from `text`, not those written: two line feeds use up 2 of it
// but append four characters. The "..." appears only when more text follows the limit. Without
// `quotes`, quotes and backslashes stay as they are, which suits text that stands in no quoted
// field.
void AppendEscaped(std::string& out, std::string_view text, std::size_t limit, bool quotes = true) {
  std::size_t written = 0;
  for (const char c : text) {
    if (written >= limit) {
      out.append("...");
      return;
    }
    // A plain char may be negative above 0x7F; as unsigned char such a byte falls under the u >=
    // 0x7f test below.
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
  // Everything before `at` is already in `out`, copied or replaced.
  std::size_t at = 0;
  // Copies up to and including the opening mark, then puts <value> and the closing mark in place
  // of the rest: "key value is (42)" becomes "key value is (<value>)". When no closing mark
  // follows, it changes nothing and returns false.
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
        // The opening quote lies in the searched range, so rfind finds at least that one; `close`
        // equal to `quote` means that the line has no other.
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
    // A mark that opens no value is copied and stepped over, so that the loop moves on and
    // ordinary parentheses stay readable.
    if (!withheld) {
      out.append(text.substr(at, quote + 1 - at));
      at = quote + 1;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// Writes `line` on `fd` in one write, after its priority when `fd` is the
// journal's stream.
void WriteLineTo(int fd, std::string line, LogPriority priority) noexcept {
  const std::string_view prefix = PriorityPrefix(priority, fd);
  if (!prefix.empty()) {
    try {
      // The priority joins the line's own buffer so that both go out in the same write. If memory
      // runs out here, the line still goes out without it.
      line.insert(0, prefix);
    } catch (...) {
    }
  }
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
    // A signal that interrupts the write only repeats it, and a partial write continues with the
    // rest. Any other failure drops what remains, for the log has no other place to report it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Writes `line` on the log's descriptor: see WriteLineTo.
void WriteLine(std::string line, LogPriority priority) noexcept {
  WriteLineTo(log_descriptor.load(std::memory_order_relaxed), std::move(line), priority);
}

// Error lines a second, after a burst: see line_rate_limit.h.
constexpr std::uint32_t kErrorLineBurst = 1000;
constexpr std::uint32_t kErrorLinesPerSecond = 100;

LineRateLimit error_budget(kErrorLineBurst, kErrorLinesPerSecond);
// A running total for HeldBackLogLines; the report in AdmitLine takes its number from the decision
// instead.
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
      // Goes straight to WriteLine: asking AdmitLine again would make the report subject to the
      // very bound it reports on.
      WriteLine(std::move(report), LogPriority::kWarning);
    } catch (...) {
    }
  }
  return true;
}

void WriteErrorLine(const RequestContext& context, std::string_view cause,
                    LogPriority priority) noexcept {
  // Asked before any text is built, so that a line held back costs no formatting.
  if (!AdmitLine()) return;
  try {
    const std::string logged_cause = LoggedCause(cause);
    std::string line;
    line.reserve(64 + context.request_id.size() + context.operation.size() + logged_cause.size());
    line.append("pedidos: error request=");
    line.append(context.active && !context.request_id.empty() ? context.request_id
                                                              : std::string("-"));
    line.append(" operation=\"");
    // The stored operation was already cut to this limit, so no "..." is added here.
    AppendEscaped(line, context.active ? std::string_view(context.operation) : "-",
                  kMaxOperationBytes);
    line.append("\" cause=\"");
    // LoggedCause has escaped this text; a second pass would double its backslashes.
    line.append(logged_cause);
    line.append("\"\n");
    WriteLine(std::move(line), priority);
  } catch (...) {
    // Out of memory: the line is lost, the request goes on.
  }
}

// The identifier as it may stand in a line: letters, digits, '-', '_' and
// '.', at most kMaxRequestIdBytes; anything else makes it "-".
std::string PrintableRequestId(std::string_view id) {
  // The identifier stands unquoted in the line, so one bad character rejects it whole: a blank in
  // it would look like the start of the next field.
  if (id.empty() || id.size() > kMaxRequestIdBytes) return "-";
  for (const char c : id) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return "-";
  }
  return std::string(id);
}

}  // namespace

std::string_view PriorityPrefix(LogPriority priority, int descriptor) noexcept {
  // JOURNAL_STREAM is "<device>:<inode>" of the stream systemd connected to
  // the journal; the descriptor is that stream when both match.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return {};
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return {};
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  // The %c catches anything after the second number: "8:123" reads two items and is accepted,
  // "8:123x" reads three and is not.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return {};
  if (device != static_cast<unsigned long long>(status.st_dev) ||
      inode != static_cast<unsigned long long>(status.st_ino)) {
    return {};
  }
  switch (priority) {
    case LogPriority::kError:
      return "<3>";
    case LogPriority::kWarning:
      return "<4>";
    case LogPriority::kInfo:
      return "<6>";
  }
  return {};
}

struct RequestLogScope::Saved {
  RequestContext context;
};

RequestLogScope::RequestLogScope(std::string_view request_id, std::string_view operation) noexcept
    : saved_(nullptr) {
  try {
    // Moving takes the strings but leaves the flag and counters behind, hence the fresh context on
    // the next line; this request's counts start at zero.
    saved_ = new Saved{std::move(current_context)};
    current_context = RequestContext{};
    current_context.request_id = PrintableRequestId(request_id);
    current_context.operation = std::string(operation.substr(0, kMaxOperationBytes));
    current_context.active = true;
  } catch (...) {
    // Logging goes on without a request. If `saved_` was already set, the destructor still
    // restores the outer context.
    current_context = RequestContext{};
  }
}

RequestLogScope::~RequestLogScope() {
  // Must run before the outer context returns, so that the line carries this request's identifier.
  // It calls WriteErrorLine directly because LogRequestError, its limit reached, would only count
  // it as well. With 11 failures, 8 are logged and this reports 3.
  if (current_context.active && current_context.unlogged > 0) {
    WriteErrorLine(
        current_context,
        std::to_string(current_context.unlogged) + " more failures of this request not logged",
        LogPriority::kWarning);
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
  // Inside a scope this is "-" too when PrintableRequestId refused the identifier.
  return current_context.active ? current_context.request_id : std::string("-");
}

std::string LoggedCause(std::string_view cause) {
  std::string out;
  // Values are withheld first: escaping would alter the quotes and line feeds that WithoutValues
  // searches for, and the cut could remove a value's closing quote.
  AppendEscaped(out, WithoutValues(cause), kMaxCauseBytes);
  return out;
}

void LogRequestError(std::string_view cause, LogPriority priority) noexcept {
  RequestContext& context = current_context;
  // Outside a scope this limit does not apply, and only the flood bound holds lines back.
  if (context.active && context.lines >= kMaxErrorLinesPerRequest) {
    ++context.unlogged;
    return;
  }
  ++context.lines;
  WriteErrorLine(context, cause, priority);
}

void LogCurrentException() noexcept {
  try {
    // Rethrowing gives access to the exception's type. With no exception being handled, this
    // statement would end the program.
    throw;
  } catch (const std::exception& error) {
    const FailureClassifier classify = failure_classifier.load(std::memory_order_relaxed);
    // An installed classifier decides alone; the EClientError test serves only when there is none.
    const FailureKind kind = classify != nullptr ? classify(error)
                             : dynamic_cast<const EClientError*>(&error) != nullptr
                                 ? FailureKind::kClient
                                 : FailureKind::kOther;
    auto& counter = kind == FailureKind::kDatabase ? failure_counts.database
                    : kind == FailureKind::kClient ? failure_counts.client
                                                   : failure_counts.other;
    // Counted before logging, so the counters include failures whose line is then held back by
    // either limit.
    counter.fetch_add(1, std::memory_order_relaxed);
    LogRequestError(error.what(),
                    kind == FailureKind::kClient ? LogPriority::kWarning : LogPriority::kError);
  } catch (...) {
    failure_counts.other.fetch_add(1, std::memory_order_relaxed);
    LogRequestError("unknown error");
  }
}

void WriteProgramLine(int descriptor, std::string_view line, LogPriority priority) noexcept {
  try {
    WriteLineTo(descriptor, std::string(line), priority);
  } catch (...) {
  }
}

void LogServiceLine(std::string_view text, LogPriority priority) noexcept {
  try {
    std::string line = "pedidos: ";
    // Only escapes and cuts the text; unlike LoggedCause, it replaces no quoted values.
    AppendEscaped(line, text, kMaxCauseBytes, /*quotes=*/false);
    line.push_back('\n');
    WriteLine(std::move(line), priority);
  } catch (...) {
  }
}

void LogClientCausedLine(std::string_view line) noexcept {
  if (!AdmitLine()) return;
  try {
    std::string out;
    // The 8 extra bytes cover the "..." and the line end; escapes may still make the string grow.
    out.reserve(std::min(line.size(), kMaxClientCausedLineBytes) + 8);
    AppendEscaped(out, line, kMaxClientCausedLineBytes, /*quotes=*/false);
    out.push_back('\n');
    WriteLine(std::move(out), LogPriority::kWarning);
  } catch (...) {
  }
}

std::uint64_t HeldBackLogLines() noexcept {
  return held_back_lines.load(std::memory_order_relaxed);
}

void SetFailureClassifier(FailureClassifier classifier) noexcept {
  failure_classifier.store(classifier, std::memory_order_relaxed);
}

// Returns the live counters, not a snapshot: values read one after another may belong to different
// moments.
const LoggedFailures& LoggedFailureCounts() noexcept { return failure_counts; }

int SetErrorLogDescriptor(int descriptor) noexcept {
  return log_descriptor.exchange(descriptor, std::memory_order_relaxed);
}

}  // namespace pedidos
