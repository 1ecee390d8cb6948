/*
 * Checks the exact bytes a ResponseFramer puts on the wire, and the connection state it reports,
 * for HTTP responses given as a status, a header block and a series of writes. Most cases are rows
 * of a table: a Response goes through the Frame helper, which drives the framer as a connection
 * would and collects a Framed to compare with the expected one. The order is Begin, an optional
 * header, writes with flushes between them, Finish, then the last frame, with Sent reported after
 * each frame. The remaining tests call the framer directly to see its state between these steps.
 */
#include "frontend/response_framer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {
namespace {

// Handed to the framer with each frame rather than read from a clock, so the expected bytes can be
// written out in full.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The framer puts this field after the extension's own fields and before Content-Length,
// Transfer-Encoding and Connection. The expected heads depend on that order.
const std::string kDateField = "Date: " + std::string(kDate) + "\r\n";

// Joins the pieces in order into an owned string, so the result no longer depends on the buffers
// the iovecs point to.
std::string Gather(std::span<iovec> parts) {
  std::string out;
  for (const iovec& part : parts) out.append(static_cast<const char*>(part.iov_base), part.iov_len);
  return out;
}

// One response as an extension writes it, framed the way the connection
// drives the framer: a flush whenever FlushDue says so after the header and
// after each write, then Finish and the last frame.
struct Response {
  // Protocol version times ten: 10 is HTTP/1.0, 11 is HTTP/1.1, and 9 stands for a request without
  // a version. The tables fill this struct by position, so reordering fields changes the meaning
  // of each row.
  int version = 11;
  bool head_only = false;
  bool keep_alive = true;
  // When this is nullopt, SetHeader is not called at all, which differs from calling it with an
  // empty block.
  std::optional<std::pair<std::string, std::string>> header;  // status text, header block
  // Each element becomes one Write call, so how the body is split decides where a flush can fall.
  std::vector<std::string> writes;
  // Larger than the bodies in the tables, so a row that keeps this default flushes early only when
  // its writes complete a declared length.
  std::size_t flush_size = 1024;
  bool stopping = false;
};

// What one response left behind: all bytes of all its frames, and the framer's state after the
// last one. body_sent counts body bytes only, without the head or chunk framing.
struct Framed {
  std::string bytes;
  bool keep_alive = false;
  std::uint64_t body_sent = 0;

  bool operator==(const Framed&) const = default;
};

// Lets gtest print a mismatch as readable text. It must stay in the namespace of Framed to be
// found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Framed& f) {
  return out << "bytes=[" << f.bytes << "] keep_alive=" << f.keep_alive
             << " body_sent=" << f.body_sent;
}

// One frame and its report of success. The bytes are copied out before Sent, which settles the
// frame: afterwards its bytes count in body_sent and are no longer pending.
void Send(ResponseFramer& framer, Framed& out, bool last, bool stopping) {
  out.bytes += Gather(framer.Frame(last, stopping, kDate));
  framer.Sent(true);
}

// Takes the framer from outside so that a test can run several responses through the same one.
Framed Frame(ResponseFramer& framer, const Response& r) {
  Framed out;
  framer.Begin(r.version, r.head_only, r.keep_alive);
  if (r.header) {
    EXPECT_TRUE(framer.SetHeader(r.header->first, r.header->second));
    // The header block may carry the first body bytes after its blank line, so a flush can be due
    // before any write.
    if (framer.FlushDue()) Send(framer, out, false, r.stopping);
  }
  for (const std::string& piece : r.writes) {
    // Write returns true even when bytes are cut or dropped, as beyond a declared length or after
    // a 204. Only a broken response refuses them.
    EXPECT_TRUE(framer.Write(piece.data(), piece.size()));
    if (framer.FlushDue()) Send(framer, out, false, r.stopping);
  }
  // Marks the body as complete before the last frame. With 3 bytes written of 10 declared, nothing
  // has gone out yet, so the head can still say Connection: close.
  framer.Finish();
  Send(framer, out, true, r.stopping);
  // Read after the last Sent, since a short or overlong body can end keep-alive after the head has
  // left.
  out.keep_alive = framer.keep_alive();
  out.body_sent = framer.body_sent();
  return out;
}

Framed Frame(const Response& r) {
  ResponseFramer framer(r.flush_size);
  return Frame(framer, r);
}

std::pair<std::string, std::string> Header(std::string status, std::string block = "") {
  return {std::move(status), std::move(block)};
}

// The status line says HTTP/1.1 even in the HTTP/1.0 rows. The fields argument also carries the
// blank line and the body.
std::string Head(std::string_view status_line, std::string_view fields) {
  return "HTTP/1.1 " + std::string(status_line) + "\r\n" + std::string(fields);
}

// Rows for how the end of a body is marked. A declared length is kept; a body complete before the
// first send gets its own length; one flushed earlier goes in chunks under HTTP/1.1 and ends by
// closing under HTTP/1.0.
TEST(ResponseFramerTest, LengthChunksOrCloseFrameTheBody) {
  // With a flush size of 8, these 26 letters leave at once as one chunk of size 1a, hexadecimal
  // for 26. The following "xy" is below 8 and waits for the last frame, which adds chunk 2 and the
  // closing 0 chunk.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  const struct {
    const char* what;
    // The split of writes matters for cut bodies. With length 3, "ab" then "cdef" shows the excess
    // before the head leaves, so it says Connection: close. With "abc" then "def" the head is
    // already gone, and only keep_alive turns false.
    Response response;
    // An HTTP/1.1 response that stays open has no Connection field, as that is the version's
    // default. HTTP/1.0 heads say keep-alive or close explicitly.
    Framed expected;
  } cases[] = {
      {"a body known before the first send gets its own length",
       {11, false, true, Header("200 OK", "Content-Type: text/plain\r\n"), {"hel", "lo"}},
       {Head("200 OK",
             "Content-Type: text/plain\r\n" + kDateField + "Content-Length: 5\r\n\r\nhello"),
        true, 5}},
      {"the extension's length, sent in two parts",
       {11, false, true, Header("200 OK", "Content-Length: 5\r\n"), {"he", "llo"}, 2},
       {Head("200 OK", kDateField + "Content-Length: 5\r\n\r\nhello"), true, 5}},
      {"bytes beyond the declared length are cut, and the connection ends",
       {11, false, true, Header("200 OK", "Content-Length: 3\r\n"), {"ab", "cdef"}},
       {Head("200 OK", kDateField + "Content-Length: 3\r\nConnection: close\r\n\r\nabc"), false,
        3}},
      {"bytes beyond a declared body already sent are cut and end the connection",
       {11, false, true, Header("200 OK", "Content-Length: 3\r\n"), {"abc", "def"}},
       {Head("200 OK", kDateField + "Content-Length: 3\r\n\r\nabc"), false, 3}},
      {"fewer bytes than declared end the connection",
       {11, false, true, Header("200 OK", "Content-Length: 10\r\n"), {"abc"}},
       {Head("200 OK", kDateField + "Content-Length: 10\r\nConnection: close\r\n\r\nabc"), false,
        3}},
      {"a flushed body goes in chunks, then the last chunk",
       {11, false, true, Header("200 OK"), {alphabet, "xy"}, 8},
       {Head("200 OK", kDateField + "Transfer-Encoding: chunked\r\n\r\n1a\r\n" + alphabet +
                           "\r\n2\r\nxy\r\n0\r\n\r\n"),
        true, 28}},
      {"a flushed body that ends with the flush gets the last chunk alone",
       {11, false, true, Header("200 OK"), {"abcd"}, 4},
       {Head("200 OK", kDateField + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"),
        true, 4}},
      {"chunks for a client that closes",
       {11, false, false, Header("200 OK"), {"abcd"}, 4},
       {Head("200 OK",
             kDateField +
                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"),
        false, 4}},
      {"HTTP/1.0 keeping the connection",
       {10, false, true, Header("200 OK"), {"hi"}},
       {Head("200 OK", kDateField + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi"), true,
        2}},
      {"HTTP/1.0 closing it",
       {10, false, false, Header("200 OK"), {"hi"}},
       {Head("200 OK", kDateField + "Content-Length: 2\r\nConnection: close\r\n\r\nhi"), false, 2}},
      {"HTTP/1.0 without a length ends the body by closing",
       {10, false, true, Header("200 OK"), {"abcd", "ef"}, 4},
       {Head("200 OK", kDateField + "Connection: close\r\n\r\nabcdef"), false, 6}},
      {"HTTP/1.0 with the extension's length keeps the connection",
       {10, false, true, Header("200 OK", "Content-Length: 6\r\n"), {"abcd", "ef"}, 4},
       {Head("200 OK", kDateField + "Content-Length: 6\r\nConnection: keep-alive\r\n\r\nabcdef"),
        true, 6}},
      {"an HTTP/1.1 client that closes",
       {11, false, false, Header("200 OK"), {"hi"}},
       {Head("200 OK", kDateField + "Content-Length: 2\r\nConnection: close\r\n\r\nhi"), false, 2}},
      {"a stopping server closes",
       {11, false, true, Header("200 OK"), {"hi"}, 1024, true},
       {Head("200 OK", kDateField + "Content-Length: 2\r\nConnection: close\r\n\r\nhi"), false, 2}},
      {"the extension's framing fields give way to the front end's",
       {11,
        false,
        true,
        Header("200 OK", "Connection: close\r\nTransfer-Encoding: chunked\r\nKeep-Alive: 9\r\n"),
        {"hi"}},
       {Head("200 OK", kDateField + "Content-Length: 2\r\n\r\nhi"), true, 2}},
      {"the extension's Date stays the only one",
       {11, false, true, Header("200 OK", "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\n"), {"hi"}},
       {Head("200 OK", "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\nContent-Length: 2\r\n\r\nhi"), true,
        2}},
      {"the header block may start the body",
       {11, false, true, Header("200 OK", "Content-Type: a\r\n\r\nabc"), {"def"}},
       {Head("200 OK", "Content-Type: a\r\n" + kDateField + "Content-Length: 6\r\n\r\nabcdef"),
        true, 6}},
      {"body bytes without a header answer 200",
       {11, false, true, std::nullopt, {"x"}},
       {Head("200 OK", kDateField + "Content-Length: 1\r\n\r\nx"), true, 1}},
      {"nothing at all is an empty 200",
       {11, false, true, std::nullopt, {}},
       {Head("200 OK", kDateField + "Content-Length: 0\r\n\r\n"), true, 0}},
      {"a status text without code",
       {11, false, true, Header("fine"), {"x"}},
       {Head("500 Internal Server Error", kDateField + "Content-Length: 1\r\n\r\nx"), true, 1}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the trace names the row that
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Frame(c.response), c.expected);
  }
}

// Rows where body bytes are accepted but none go out, so body_sent is 0 throughout. The status or
// the HEAD method decides this, not what the extension writes.
TEST(ResponseFramerTest, ResponsesWithoutBody) {
  const struct {
    const char* what;
    // For HEAD the body is counted, not sent. "abcdef" and "ghij" with flush size 4 must not force
    // an early head, as the length 10 is known only after both writes.
    Response response;
    // A declared length of 5 on a 304 appears in the answer to HEAD but is dropped otherwise. The
    // 3 bytes written against it do not cost the connection, unlike a short body on a 200.
    Framed expected;
  } cases[] = {
      {"HEAD keeps the length the body would have had",
       {11, true, true, Header("200 OK", "Content-Type: a\r\n\r\nabc"), {"defgh"}},
       {Head("200 OK", "Content-Type: a\r\n" + kDateField + "Content-Length: 8\r\n\r\n"), true, 0}},
      {"HEAD keeps the declared length, with no byte written",
       {11, true, true, Header("200 OK", "Content-Length: 20\r\n"), {}},
       {Head("200 OK", kDateField + "Content-Length: 20\r\n\r\n"), true, 0}},
      {"HEAD of a body larger than the flush size still gets a length",
       {11, true, true, Header("200 OK"), {"abcdef", "ghij"}, 4},
       {Head("200 OK", kDateField + "Content-Length: 10\r\n\r\n"), true, 0}},
      {"HEAD over HTTP/1.0",
       {10, true, true, Header("200 OK"), {"abc"}},
       {Head("200 OK", kDateField + "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n"), true,
        0}},
      {"204 drops the body and has no length",
       {11, false, true, Header("204 No Content", "X: 1\r\n"), {"x"}},
       {Head("204 No Content", "X: 1\r\n" + kDateField + "\r\n"), true, 0}},
      {"204 to HEAD has no length either",
       {11, true, true, Header("204 No Content"), {"x"}},
       {Head("204 No Content", kDateField + "\r\n"), true, 0}},
      {"1xx has no length, and as the final answer it ends the connection",
       {11, false, true, Header("102 Processing"), {"x"}},
       {Head("102 Processing", kDateField + "Connection: close\r\n\r\n"), false, 0}},
      {"304 drops the declared body without closing",
       {11, false, true, Header("304 Not Modified", "Content-Length: 5\r\n"), {"hel"}},
       {Head("304 Not Modified", kDateField + "\r\n"), true, 0}},
      {"304 to HEAD keeps the declared length",
       {11, true, true, Header("304 Not Modified", "Content-Length: 5\r\n"), {}},
       {Head("304 Not Modified", kDateField + "Content-Length: 5\r\n\r\n"), true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Frame(c.response), c.expected);
  }
}

// A request without protocol version gets the body alone, whatever the
// extension writes as its header, and the connection ends after it.
TEST(ResponseFramerTest, ASimpleRequestGetsTheBodyAlone) {
  // Version 9 rows ask for keep-alive and still expect false, because the end of the connection is
  // the only end mark such a body has. The header is still read: its status may forbid a body and
  // its length may cut one.
  const struct {
    const char* what;
    Response response;
    Framed expected;
  } cases[] = {
      {"header block and body",
       {9, false, true, Header("200 OK", "Content-Type: text/html\r\n\r\n<p>"), {"hi</p>"}},
       {"<p>hi</p>", false, 9}},
      {"flushed in parts",
       {9, false, true, Header("200 OK"), {"abcd", "ef"}, 4},
       {"abcdef", false, 6}},
      {"a declared length still cuts",
       {9, false, true, Header("200 OK", "Content-Length: 2\r\n"), {"abcd"}},
       {"ab", false, 2}},
      {"no header", {9, false, true, std::nullopt, {"x"}}, {"x", false, 1}},
      {"a status without body", {9, false, true, Header("204 No Content"), {"x"}}, {"", false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Frame(c.response), c.expected);
  }
}

TEST(ResponseFramerTest, FlushDueOnceTheFlushSizeIsPending) {
  ResponseFramer framer(4);
  framer.Begin(11, false, true);
  // The block starts with the blank line, so it holds no fields and "abc" is body. That makes 3
  // bytes pending, one short of the flush size.
  EXPECT_TRUE(framer.SetHeader("200 OK", "\r\nabc"));
  EXPECT_FALSE(framer.FlushDue());
  EXPECT_TRUE(framer.Write("d", 1));
  EXPECT_TRUE(framer.FlushDue());
  // As this is not the last frame, the chunk is there but the closing 0 chunk is not.
  EXPECT_EQ(Gather(framer.Frame(false, false, kDate)),
            Head("200 OK", kDateField + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"));
  framer.Sent(true);
  EXPECT_FALSE(framer.FlushDue());
  // Counts the 4 letters, not the chunk size line or line ends around them.
  EXPECT_EQ(framer.body_sent(), 4u);
}

// Bytes that go out at once (they complete the declared length, or reach the
// flush size) are sent from the writer's own buffer; others are copied, so
// that the writer may reuse its buffer at once.
TEST(ResponseFramerTest, BytesThatGoOutAtOnceAreSentFromTheWritersBuffer) {
  const std::string big(64, 'b');
  const struct {
    const char* what;
    std::string block;
    std::string first, second;  // the second write goes out at once
    std::string expected;
  } cases[] = {
      {"the write that completes the declared length", "Content-Length: 5\r\n", "he", "llo",
       Head("200 OK", kDateField + "Content-Length: 5\r\n\r\nhello")},
      {"the whole declared body in one write", "Content-Length: 5\r\n", "", "hello",
       Head("200 OK", kDateField + "Content-Length: 5\r\n\r\nhello")},
      {"a write that reaches the flush size", "", "ab", big,
       Head("200 OK", kDateField + "Transfer-Encoding: chunked\r\n\r\n42\r\nab" + big + "\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two rows with a declared length of 5 never reach 64, so their flush comes from
    // completing the length. The third comes from 2 + 64 = 66 bytes, hexadecimal 42.
    ResponseFramer framer(64);
    framer.Begin(11, false, true);
    ASSERT_TRUE(framer.SetHeader("200 OK", c.block));
    // A separate copy, because the buffer is overwritten below while c.first is still needed for
    // the final count.
    std::string first = c.first;
    // In the second row this is a write of zero bytes, which must succeed and leave no flush due.
    ASSERT_TRUE(framer.Write(first.data(), first.size()));
    EXPECT_FALSE(framer.FlushDue());
    // Had the framer kept a pointer to this buffer, the gathered bytes would show question marks
    // in place of the first write.
    first.assign(first.size(), '?');  // copied: the writer may reuse its buffer
    ASSERT_TRUE(framer.Write(c.second.data(), c.second.size()));
    ASSERT_TRUE(framer.FlushDue());
    const std::span<iovec> parts = framer.Frame(false, false, kDate);
    // Matching both address and size proves that the second write went out whole and uncopied.
    // Equal content alone would not tell a lent buffer from a copy.
    bool lent = false;
    for (const iovec& part : parts)
      lent = lent || (part.iov_base == c.second.data() && part.iov_len == c.second.size());
    EXPECT_TRUE(lent);
    EXPECT_EQ(Gather(parts), c.expected);
    framer.Sent(true);
    EXPECT_FALSE(framer.FlushDue());
    EXPECT_EQ(framer.body_sent(), c.first.size() + c.second.size());
  }
}

TEST(ResponseFramerTest, OneHeaderPerResponse) {
  ResponseFramer framer(1024);
  framer.Begin(11, false, true);
  EXPECT_FALSE(framer.header_set());
  EXPECT_TRUE(framer.SetHeader("404 Not Found", "X: 1\r\n"));
  EXPECT_TRUE(framer.header_set());
  // The second header is refused and changes nothing: status 404 and field X stay, and Y does not
  // appear in the frame.
  EXPECT_FALSE(framer.SetHeader("200 OK", "Y: 2\r\n"));
  EXPECT_EQ(framer.status_code(), 404);
  EXPECT_EQ(Gather(framer.Frame(true, false, kDate)),
            Head("404 Not Found", "X: 1\r\n" + kDateField + "Content-Length: 0\r\n\r\n"));
}

// A send that failed breaks the response: no more writes, no keep-alive.
TEST(ResponseFramerTest, AFailedSendEndsTheResponse) {
  ResponseFramer framer(2);
  framer.Begin(11, false, true);
  // No header was set, and 3 bytes pass the flush size of 2, so a frame is due at once.
  ASSERT_TRUE(framer.Write("abc", 3));
  ASSERT_TRUE(framer.FlushDue());
  (void)framer.Frame(false, false, kDate);
  framer.Sent(false);
  EXPECT_TRUE(framer.broken());
  EXPECT_FALSE(framer.keep_alive());
  // The bytes of the failed frame are not offered again, so a caller that loops on FlushDue does
  // not retry on a broken connection.
  EXPECT_FALSE(framer.FlushDue());
  EXPECT_FALSE(framer.Write("d", 1));
}

// The connection keeps one framer; Begin forgets the last response.
TEST(ResponseFramerTest, BeginStartsAfresh) {
  ResponseFramer framer(4);
  // The first response leaves as much state as it can: a 404, its own Date, a declared length of
  // 1, cut bytes and a closed connection. The expected value has extra parentheses because commas
  // inside braces would split the macro's arguments.
  EXPECT_EQ(
      Frame(framer, {10,
                     false,
                     true,
                     Header("404 Not Found", "Content-Length: 1\r\nDate: x\r\n"),
                     {"abcdef"}}),
      (Framed{Head("404 Not Found", "Date: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\na"),
              false, 1}));
  EXPECT_EQ(framer.status_code(), 404);
  // Anything left over would show here: the old length would cut "xy" to one byte, the old Date
  // would suppress the new one, and the old close would end keep-alive. Two bytes stay below the
  // flush size of 4, so the head gets a length.
  EXPECT_EQ(Frame(framer, {11, false, true, std::nullopt, {"xy"}}),
            (Framed{Head("200 OK", kDateField + "Content-Length: 2\r\n\r\nxy"), true, 2}));
  // Without a header the status falls back to 200, not to the 404 of the response before.
  EXPECT_EQ(framer.status_code(), 200);
}

}  // namespace
}  // namespace pedidos
