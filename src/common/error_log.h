// The service's error log: one line on standard error (the journal under
// systemd) for each failure that a caller sees only as a failure result, a
// SOAP fault or an error page, so that an operator can tell why:
//
//   pedidos: error request=<id> operation=<operation> cause="<text>"
//
// <id> is the request identifier the web server gave the request (it also
// ends that request's access-log line), "-" when it gave none; <operation>
// is "Interface.Operation" once a SOAP call is bound, else the request's
// method and path; <text> is the cause as the database or library gave it.
// Argument values stay out of the line: quoted values in the cause
// ('...', string "...", value "...", key value is (...)) are replaced by
// <value>. Control characters, quotes, backslashes and bytes beyond ASCII are
// escaped (\n, \t, \", \\, \xNN), so that a line is always one line.
// A request logs at most kMaxErrorLinesPerRequest lines; when it had more,
// its scope's end adds one line counting the rest.
//
// Every line a client can cause goes through one flood bound: these error
// lines and the refusals of LogClientCausedLine (a foreign origin, a
// malformed request, a client over its connection limit). Together they are
// written at most 100 a second after a burst of 1000, so that a client whose
// every request fails or is refused cannot flood the journal; the lines held
// back are counted (HeldBackLogLines) and reported in one line a second:
//
//   pedidos: error log: <n> lines not written (more than 100 a second)
//
// The bound is per loaded image: the web server and the service library each
// have their own.
//
// Other lines of the service use the same prefix: "pedidos: warning ..." for
// conditions that do not stop it (a database server unreachable at start).
//
// When the descriptor a line goes to is the journal's stream (systemd names
// it in JOURNAL_STREAM), the line starts with its syslog priority, which the
// journal takes off and keeps: "<3>" for an error of the service or its
// database, "<4>" for a warning and for a failure the client caused, "<6>"
// for information. `journalctl -p err` then shows the service's own
// failures only. Elsewhere (a terminal, a pipe, a file) lines carry no
// prefix.
//
// Thread safety: every function may be called from any thread; the request
// context is per thread, and each line goes out in one write.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace pedidos {

inline constexpr int kMaxErrorLinesPerRequest = 8;

// The request the current thread works for, from construction to
// destruction. Scopes do not nest: an inner one replaces the outer one for
// its life and restores it afterwards.
class RequestLogScope {
 public:
  RequestLogScope(std::string_view request_id, std::string_view operation) noexcept;
  ~RequestLogScope();
  RequestLogScope(const RequestLogScope&) = delete;
  RequestLogScope& operator=(const RequestLogScope&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// Names the current request's operation more precisely (a bound SOAP call:
// "Ifuncoes.MontaPedidos"). Does nothing outside a RequestLogScope.
void SetRequestOperation(std::string_view operation) noexcept;

// The current request's identifier ("-" outside a scope).
[[nodiscard]] std::string CurrentRequestId();

// The syslog priority of a line.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// "<N>" for `priority` when `descriptor` is the journal's stream, else "".
[[nodiscard]] std::string_view PriorityPrefix(LogPriority priority, int descriptor) noexcept;

// Writes `line` (a whole line, its line end included) on `descriptor` in one
// write, after its priority when the descriptor is the journal's stream: for
// a program's own lines on standard output and standard error (its start,
// its stop, why it cannot start). Not under the flood bound. Never throws.
void WriteProgramLine(int descriptor, std::string_view line, LogPriority priority) noexcept;

// Writes the error line for `cause` for the current request: an error, or a
// warning for a failure the client caused. Never throws.
void LogRequestError(std::string_view cause, LogPriority priority = LogPriority::kError) noexcept;

// Writes the error line for the exception being handled (call it inside a
// catch block only): its message, or "unknown error" for one that is not a
// std::exception. Counts it under the kind the classifier gives it (a client
// error: kClient). Never throws.
void LogCurrentException() noexcept;

// Writes "pedidos: <text>" as one line, escaped like a cause. Not under the
// flood bound: for the service's own conditions (start-up warnings), never
// for what a client caused. Never throws.
void LogServiceLine(std::string_view text, LogPriority priority = LogPriority::kInfo) noexcept;

// Writes `line` and a line end under the flood bound, for a line a client
// can cause, as a warning: control characters and bytes beyond ASCII escaped
// as \xNN (tab and line feed as \t and \n), cut after 4000 bytes with "...".
// Never throws.
void LogClientCausedLine(std::string_view line) noexcept;

// Lines the flood bound has held back since the process (or the library)
// started. Thread-safe.
[[nodiscard]] std::uint64_t HeldBackLogLines() noexcept;

// Who caused a failure, for the failure counter: the database (it is
// unreachable, a table is missing, it timed out), the client (see
// client_error.h), or anything else (the service itself).
enum class FailureKind { kDatabase, kClient, kOther };

// Tells the kinds apart; set once at start-up by the code that knows the
// error classes of every layer. Without one, an EClientError counts as
// kClient and everything else as kOther.
using FailureClassifier = FailureKind (*)(const std::exception& error);
void SetFailureClassifier(FailureClassifier classifier) noexcept;

// Failures logged since the process started.
struct LoggedFailures {
  std::atomic<std::uint64_t> database{0};
  std::atomic<std::uint64_t> client{0};
  std::atomic<std::uint64_t> other{0};
};
[[nodiscard]] const LoggedFailures& LoggedFailureCounts() noexcept;

// `cause` as it appears in a line: values withheld, escaped, at most about
// 2000 bytes. Exposed for tests.
[[nodiscard]] std::string LoggedCause(std::string_view cause);

// Where the lines go: standard error unless a test points them at another
// descriptor. Returns the previous one.
int SetErrorLogDescriptor(int descriptor) noexcept;

}  // namespace pedidos
