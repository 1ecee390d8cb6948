// The front end's read timeouts when the network thread is busy: a wait whose
// timer ran out while the thread was held up elsewhere, but whose bytes had
// arrived by then, carries on with a fresh wait instead of answering 408 to
// the next one.
#include <gtest/gtest.h>

#include "frontend/http_test_support.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kProbe = PEDIDOS_PROBE_EXTENSION_PATH;

std::uint64_t Fnv(const std::string& data) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// One network thread and a read timeout of 1 s. Connection A starts a wait
// for more bytes; a request on connection B then holds the only thread for
// 2.5 s. While it is held, A's next bytes arrive and, later, A's timer runs
// out, so the thread finds both ready at once. The bytes were there in time:
// A must get a new wait of its own, and the rest of its request, sent as soon
// as B is answered, must be served. (The least body rate is one byte a
// second here, so that A's pauses count only against the read timeout.)
// Each step waits for the server to have reached its point, not for a time:
// A's body waits begin as the server answers 100 Continue, its idle wait as
// it answers the first request; B holds the thread once the probe reports
// that its sleep has begun.
TEST(FrontEndTimerTest, BytesThatArrivedBeforeALateTimeoutStartAFreshWait) {
  ProbeEvents events;
  ServerProcess server(kHttpd,
                       {"--extension", kProbe, "--threads", "1", "--read-timeout", "1",
                        "--idle-timeout", "1", "--min-body-rate", "1"},
                       {events.Environment()});
  const int port = server.port();
  ASSERT_NE(port, 0);
  struct Case {
    const char* what;
    std::string answered_first;  // a whole request answered before the wait starts, or empty
    std::string before;          // sent before the thread is held; asks for 100 Continue when set
    std::string during;          // sent while it is held
    std::string after;           // sent once B is answered
    std::string body;            // the body A's answer must have
  } cases[] = {
      {"wait for the pre-read part of a body", "",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\nabc",
       "def", "ghij",
       "available=10 total=10 read=10 hash=" + std::to_string(Fnv("abcdefghij")) + " ok=1"},
      {"wait for the rest of a chunked body", "",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: "
       "100-continue\r\n\r\n3\r\nabc\r\n",
       "3\r\ndef\r\n", "4\r\nghij\r\n0\r\n\r\n",
       "available=10 total=10 read=10 hash=" + std::to_string(Fnv("abcdefghij")) + " ok=1"},
      {"idle wait of a kept-alive connection", "GET /fixed?3 HTTP/1.1\r\nHost: x\r\n\r\n", "",
       "GET /fixed?4 HTTP/1.1\r\n", "Host: x\r\n\r\n", "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection a(port);
    if (!c.answered_first.empty()) {
      ASSERT_TRUE(a.Send(c.answered_first));
      const auto first = a.Read(5s);
      ASSERT_TRUE(first);
      ASSERT_EQ(first->status, 200);
    }
    if (!c.before.empty()) {
      ASSERT_TRUE(a.Send(c.before));
      // The server read the head and starts the body's wait (and its 1 s
      // timer) as it answers this.
      const auto interim = a.Read(5s);
      ASSERT_TRUE(interim);
      ASSERT_EQ(interim->status, 100);
    }

    HttpConnection b(port);
    ASSERT_TRUE(b.Send("GET /sleep?2500 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(events.WaitFor("sleep", 10s));  // the thread is in B's request
    ASSERT_TRUE(a.Send(c.during));  // A's bytes wait in the socket; A's timer runs out later

    const auto held = b.Read(10s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "slept");
    ASSERT_TRUE(a.Send(c.after));
    const auto response = a.Read(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->status_line << "\n" << response->body;
    EXPECT_EQ(response->body, c.body);
  }
}

}  // namespace
}  // namespace pedidos::testing
