// The error log's lines: their fixed form, the request they name, values
// withheld from causes, escaping, and the bound on lines per request.
#include "common/error_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/client_error.h"
#include "common/internal/line_rate_limit.h"

namespace pedidos {
namespace {

// Collects what the log writes while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    previous_ = SetErrorLogDescriptor(fds_[1]);
  }
  ~CapturedLog() {
    SetErrorLogDescriptor(previous_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  [[nodiscard]] int WriteEnd() const { return fds_[1]; }
  std::string Text() {
    char buffer[65536];
    const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int previous_ = -1;
  std::string text_;
};

class EDatabaseLike : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(ErrorLogTest, LinesNameTheRequestTheOperationAndTheCause) {
  CapturedLog log;
  {
    const RequestLogScope scope("5f3a9c1e-17", "POST /soap/Ifuncoes");
    LogRequestError("first");
    SetRequestOperation("Ifuncoes.MontaPedidos");
    EXPECT_EQ(CurrentRequestId(), "5f3a9c1e-17");
    LogRequestError("second");
  }
  LogRequestError("outside");
  {
    // An identifier that is not plain text is not repeated.
    const RequestLogScope scope("bad id\n", "GET /");
    LogRequestError("third");
  }
  EXPECT_EQ(
      log.Text(),
      "pedidos: error request=5f3a9c1e-17 operation=\"POST /soap/Ifuncoes\" cause=\"first\"\n"
      "pedidos: error request=5f3a9c1e-17 operation=\"Ifuncoes.MontaPedidos\" cause=\"second\"\n"
      "pedidos: error request=- operation=\"-\" cause=\"outside\"\n"
      "pedidos: error request=- operation=\"GET /\" cause=\"third\"\n");
}

TEST(ErrorLogTest, CausesWithholdValuesAndEscapeWhatWouldBreakTheLine) {
  struct Case {
    const char* cause;
    const char* logged;
  } cases[] = {
      {"'12x' is not a valid integer value", "'<value>' is not a valid integer value"},
      {"conversion error from string \"ab\\\"c\"", "conversion error from string \\\"<value>\\\""},
      {"conversion error from string \"senha123\"", "conversion error from string \\\"<value>\\\""},
      {"validation error for column \"PRODUTOS\".\"PRO_X\", value \"***null***\"",
       "validation error for column \\\"PRODUTOS\\\".\\\"PRO_X\\\", value \\\"<value>\\\""},
      {"violation of PRIMARY or UNIQUE KEY constraint \"PK\" on table \"PRODUTOS\"\n"
       "-Problematic key value is (\"PRO_CODIGO\" = 5)",
       "violation of PRIMARY or UNIQUE KEY constraint \\\"PK\\\" on table \\\"PRODUTOS\\\"\\n"
       "-Problematic key value is (<value>)"},
      {"I/O error during \"open\" operation for file \"/var/x.fdb\"",
       "I/O error during \\\"open\\\" operation for file \\\"/var/x.fdb\\\""},
      {"tab\there\r\x01\x7f\xc3\xa9 back\\slash",
       "tab\\there\\x0d\\x01\\x7f\\xc3\\xa9 back\\\\slash"},
      {"an apostrophe's end", "an apostrophe's end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoggedCause(c.cause), c.logged) << c.cause;
  }
  EXPECT_EQ(LoggedCause(std::string(5000, 'x')), std::string(2000, 'x') + "...");
}

TEST(ErrorLogTest, ARequestLogsABoundedNumberOfLinesAndCountsTheRest) {
  CapturedLog log;
  {
    const RequestLogScope scope("id-1", "Ifuncoes.MontaPedidos");
    for (int i = 0; i < 1000; ++i) LogRequestError("step failed");
  }
  const std::string text = log.Text();
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, static_cast<std::size_t>(kMaxErrorLinesPerRequest) + 1) << text;
  EXPECT_NE(text.find("cause=\"992 more failures of this request not logged\"\n"),
            std::string::npos)
      << text;
}

TEST(ErrorLogTest, ExceptionsAreCountedByKind) {
  CapturedLog log;
  const std::uint64_t database = LoggedFailureCounts().database;
  const std::uint64_t client = LoggedFailureCounts().client;
  const std::uint64_t other = LoggedFailureCounts().other;
  const RequestLogScope scope("id-2", "IDMPedidos.AS_GetRecords");
  const auto log_all = [] {
    for (int which = 0; which < 3; ++which) {
      try {
        if (which == 0) throw EDatabaseLike("connection lost");
        if (which == 1) throw EClientError("bad argument");
        throw 42;
      } catch (...) {
        LogCurrentException();
      }
    }
  };
  // Without a classifier a client error is still one.
  log_all();
  EXPECT_EQ(LoggedFailureCounts().database, database);
  EXPECT_EQ(LoggedFailureCounts().client, client + 1);
  EXPECT_EQ(LoggedFailureCounts().other, other + 2);
  SetFailureClassifier([](const std::exception& error) {
    if (dynamic_cast<const EDatabaseLike*>(&error) != nullptr) return FailureKind::kDatabase;
    if (dynamic_cast<const EClientError*>(&error) != nullptr) return FailureKind::kClient;
    return FailureKind::kOther;
  });
  log_all();
  SetFailureClassifier(nullptr);
  EXPECT_EQ(LoggedFailureCounts().database, database + 1);
  EXPECT_EQ(LoggedFailureCounts().client, client + 2);
  EXPECT_EQ(LoggedFailureCounts().other, other + 3);
  const std::string lines =
      "pedidos: error request=id-2 operation=\"IDMPedidos.AS_GetRecords\" cause=\"connection "
      "lost\"\n"
      "pedidos: error request=id-2 operation=\"IDMPedidos.AS_GetRecords\" cause=\"bad argument\"\n"
      "pedidos: error request=id-2 operation=\"IDMPedidos.AS_GetRecords\" cause=\"unknown "
      "error\"\n";
  EXPECT_EQ(log.Text(), lines + lines);
}

// Under systemd the journal takes a line's priority from its prefix; a
// descriptor that is not the journal's stream gets none.
TEST(ErrorLogTest, LinesCarryTheirPriorityWhenTheLogIsTheJournalsStream) {
  CapturedLog log;
  const auto each_kind = [] {
    const RequestLogScope scope("id-3", "Ifuncoes.AlterarStatusPedido");
    for (int which = 0; which < 3; ++which) {
      try {
        if (which == 0) throw EDatabaseLike("connection lost");
        if (which == 1) throw EClientError("bad argument");
        throw 42;
      } catch (...) {
        LogCurrentException();
      }
    }
    LogServiceLine("warning: the database cannot be reached", LogPriority::kWarning);
    LogServiceLine("serving");
  };
  const std::string lines =
      "pedidos: error request=id-3 operation=\"Ifuncoes.AlterarStatusPedido\" cause=\"connection "
      "lost\"\n"
      "pedidos: error request=id-3 operation=\"Ifuncoes.AlterarStatusPedido\" cause=\"bad "
      "argument\"\n"
      "pedidos: error request=id-3 operation=\"Ifuncoes.AlterarStatusPedido\" cause=\"unknown "
      "error\"\n"
      "pedidos: warning: the database cannot be reached\n"
      "pedidos: serving\n";
  const char* saved = std::getenv("JOURNAL_STREAM");
  const std::string restore = saved != nullptr ? saved : "";
  ::unsetenv("JOURNAL_STREAM");
  each_kind();
  EXPECT_EQ(log.Text(), lines);

  // The log's own descriptor is a pipe: name its device and inode.
  struct stat status {};
  ASSERT_EQ(::fstat(log.WriteEnd(), &status), 0);
  const std::string journal = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  ::setenv("JOURNAL_STREAM", (journal + "1").c_str(), 1);  // another inode
  each_kind();
  EXPECT_EQ(log.Text(), lines + lines);
  ::setenv("JOURNAL_STREAM", journal.c_str(), 1);
  each_kind();
  EXPECT_EQ(log.Text(),
            lines + lines +
                "<3>pedidos: error request=id-3 operation=\"Ifuncoes.AlterarStatusPedido\" "
                "cause=\"connection lost\"\n"
                "<4>pedidos: error request=id-3 operation=\"Ifuncoes.AlterarStatusPedido\" "
                "cause=\"bad argument\"\n"
                "<3>pedidos: error request=id-3 operation=\"Ifuncoes.AlterarStatusPedido\" "
                "cause=\"unknown error\"\n"
                "<4>pedidos: warning: the database cannot be reached\n"
                "<6>pedidos: serving\n");
  if (saved != nullptr) {
    ::setenv("JOURNAL_STREAM", restore.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

TEST(ErrorLogTest, ScopesBelongToTheirThread) {
  CapturedLog log;
  const RequestLogScope scope("main-1", "GET /");
  std::thread other([] { EXPECT_EQ(CurrentRequestId(), "-"); });
  other.join();
  EXPECT_EQ(CurrentRequestId(), "main-1");
}

// The bucket behind the error log's flood bound, on a clock of its own.
TEST(ErrorLogTest, AFloodOfLinesIsHeldToTheRateAndTheHeldLinesAreCounted) {
  using namespace std::chrono_literals;
  const LineRateLimit::Clock::time_point t0{};
  LineRateLimit limit(3, 2);  // a burst of 3, then 2 lines a second
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    std::uint64_t held_back;
  } steps[] = {
      {0ms, true, 0},
      {0ms, true, 0},
      {0ms, true, 0},
      {0ms, false, 0},    // the burst is spent
      {400ms, false, 0},  // 0.8 of a line earned
      {500ms, true, 0},   // a whole line; the report waits for a second to pass
      {500ms, false, 0},
      {1600ms, true, 3},  // 2.2 lines earned; the three held back are reported once
      {1600ms, true, 0},
      {1600ms, false, 0},
      {2100ms, true, 0},  // held back again, but the last report is less than a second old
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    const LineRateLimit::Decision decision = limit.Admit(t0 + step.at);
    EXPECT_EQ(decision.write, step.write);
    EXPECT_EQ(decision.held_back, step.held_back);
  }

  // Ten seconds of 1000 lines a second: the burst, then the rate.
  LineRateLimit flood(1000, 100);
  std::uint64_t written = 0, reported = 0;
  for (int i = 0; i < 10000; ++i) {
    const LineRateLimit::Decision decision = flood.Admit(t0 + std::chrono::milliseconds(i));
    written += decision.write ? 1 : 0;
    reported += decision.held_back;
  }
  EXPECT_GE(written, 1000u + 999u);
  EXPECT_LE(written, 1000u + 1001u);
  EXPECT_LE(10000u - written - reported, 1000u);  // at most the last second's are not reported yet
}

// Lines a client can cause (refusals) share the flood bound of the error
// lines: a flood of them is held to the burst and counted, and the error
// lines after it wait their turn like them. (Last in this file: it spends
// the process's burst.)
TEST(ErrorLogTest, LinesAClientCausesShareTheFloodBound) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int previous = SetErrorLogDescriptor(::fileno(file));
  const std::uint64_t held_before = HeldBackLogLines();
  const auto start = std::chrono::steady_clock::now();
  LogClientCausedLine("pedidos: refused \"\x01\xff\"\nforged line");
  for (int i = 1; i < 1500; ++i) LogClientCausedLine("pedidos: refused a flood");
  LogRequestError("a failure after the flood");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  SetErrorLogDescriptor(previous);

  std::string text;
  std::rewind(file);
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // The burst (less what the tests before spent of it), and what 100 lines
  // a second earned meanwhile.
  EXPECT_GE(lines, 900u);
  EXPECT_LE(lines, 1001u + static_cast<std::uint64_t>(elapsed.count()) / 10)
      << elapsed.count() << " ms";
  EXPECT_EQ(HeldBackLogLines() - held_before, 1501u - lines);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "pedidos: refused \"\\x01\\xff\"\\nforged line\n")
      << "one line, its control bytes escaped";
}

}  // namespace
}  // namespace pedidos
