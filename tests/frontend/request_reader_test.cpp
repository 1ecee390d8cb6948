/*
 * Checks RequestReader and PrepareRequest in memory, without a socket, by feeding them strings cut
 * into pieces of chosen sizes. The helpers play the part of a connection: they keep unused bytes
 * in a buffer, call ParseHead or ReadBody, drop what the result says was used, and add more input
 * only when it is asked for. What comes back is gathered in small outcome structs that compare as
 * a whole and print themselves, so most tests are a table of inputs with expected outcomes. The
 * order of calls is fixed: a complete head first, then PrepareRequest where it is tested, then the
 * body until BodyDone, then Reset before the next head on the same reader.
 */
#include "frontend/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {
namespace {

using HeadState = RequestReader::HeadState;

// Small enough that a single run of 300 letters goes over it, yet large enough for the heads in
// the tables that are meant to be accepted. Tests that need longer heads build a reader with a
// limit of their own.
constexpr std::uint32_t kMaxHead = 256;
// The limit is on decoded body bytes and is inclusive: a length of 100 is taken and 101 gives 413.
// The chunked tests write the same border in hexadecimal, as 3c + 28 (60 + 40) against 3c + 29 (60
// + 41).
constexpr std::uint64_t kMaxBody = 100;

// The head as the reader kept it: "METHOD target vNN" and one "name: value"
// per field.
std::string Describe(const RequestText& text) {
  std::string out(text.At(text.method));
  out += ' ';
  out += text.At(text.target);
  // The version is kept as one number: 11 for HTTP/1.1, 10 for HTTP/1.0 and 9 for a request line
  // without a version.
  out += " v" + std::to_string(text.version);
  // Fields come out in the order the reader holds them, with repeated names listed again and the
  // letter case as sent, so an expected string also pins order, duplicates and case.
  for (const FieldRef& field : text.fields) {
    out += " | ";
    out += text.At(field.name);
    out += ": ";
    out += text.At(field.value);
  }
  return out;
}

const char* StateName(HeadState state) {
  switch (state) {
    case HeadState::kNeedMore:
      return "need more";
    case HeadState::kComplete:
      return "complete";
    case HeadState::kSimple:
      return "simple";
    case HeadState::kRefused:
      return "refused";
  }
  // Reached only for a value outside the enumerators. With no default label in the switch, a
  // compiler can still warn when a new state is left out.
  return "?";
}

// What parsing a head came to, as the connection sees it: the last state,
// its status and, once the head is complete, the head kept and the bytes
// left for the body and what follows.
struct HeadOutcome {
  // With empty input the loop in ParseInPieces never runs and these defaults are the outcome.
  HeadState state = HeadState::kNeedMore;
  int status = 0;
  // Both strings stay empty while the head is incomplete or once it is refused, so an expected
  // outcome for those states has to leave them empty too.
  std::string head;
  std::string rest;

  // Comparing all members means that a head parsed correctly still fails its case when the reader
  // used one byte too many or too few, because then `rest` differs.
  bool operator==(const HeadOutcome&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print both sides
// of a failed EXPECT_EQ; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const HeadOutcome& o) {
  return out << StateName(o.state) << " status=" << o.status << " head=[" << o.head << "] rest=["
             << o.rest << "]";
}

// Hands `input` to the reader the way the connection does: the bytes not yet
// used plus each new piece (`pieces` gives their sizes, the last one repeats),
// until the head is complete, refused or the input ends.
HeadOutcome ParseInPieces(RequestReader& reader, std::string_view input,
                          const std::vector<std::size_t>& pieces) {
  // Bytes delivered but not yet used by the reader. They have to be offered again, in front of the
  // next piece, because the reader reports how many bytes it took and leaves the others to the
  // caller.
  std::string pending;
  std::size_t delivered = 0;
  HeadOutcome outcome;
  for (std::size_t piece = 0; delivered < input.size(); ++piece) {
    // An empty list means the whole input at once. Otherwise the index is clamped to the last
    // entry: {1} goes byte by byte, and {5, 40} gives 5 bytes and then pieces of 40. The repeating
    // size must not be zero, or `delivered` would stop advancing and the loop would not end.
    const std::size_t size =
        pieces.empty() ? input.size() : pieces[std::min(piece, pieces.size() - 1)];
    pending.append(input.substr(delivered, size));
    // The clamp matters because a piece may be larger than what is left: substr shortens its
    // count, but a start position past the end would make it throw.
    delivered = std::min(input.size(), delivered + size);
    const RequestReader::HeadResult result = reader.ParseHead(pending);
    // Checked before the erase, since erase quietly limits a count that is too large and would
    // hide a reader that claims more bytes than it was given.
    EXPECT_LE(result.used, pending.size());
    pending.erase(0, result.used);
    outcome.state = result.state;
    outcome.status = result.status;
    // A final state ends the delivery at once, so a refusal has to come from the bytes seen so far
    // and the undelivered input stays untouched.
    if (result.state != HeadState::kNeedMore) break;
  }
  if (outcome.state == HeadState::kComplete || outcome.state == HeadState::kSimple) {
    outcome.head = Describe(reader.Text());
    // The unused bytes plus those never delivered. Adding both makes the result independent of the
    // cut: with two pipelined requests sent at once the second lies in `pending`, while byte by
    // byte it was not delivered at all, and `rest` is the same.
    outcome.rest = pending + std::string(input.substr(delivered));
  }
  return outcome;
}

HeadOutcome ParseWhole(std::string_view input) {
  // A new reader for each input, so no state passes from one table row to the next.
  RequestReader reader(kMaxHead, kMaxBody);
  return ParseInPieces(reader, input, {});
}

struct HeadCase {
  const char* what;
  std::string input;
  HeadOutcome expected;
};

// What an attacker puts in a body that the front end would not delimit: a
// request of its own, which runs if the body is read as no body.
constexpr std::string_view kSmuggled =
    "POST /smuggled HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";

// A POST whose head carries `framing` (whole field lines), then kSmuggled.
std::string Framed(std::string_view framing, std::string_view version = "HTTP/1.1") {
  // `framing` must bring the line end of each of its fields, because the "\r\n" added after it is
  // the empty line that closes the head. What follows is a full request, which shows up in `rest`
  // or as a second call if the reader treats it wrongly.
  return "POST /p " + std::string(version) + "\r\nHost: h\r\n" + std::string(framing) + "\r\n" +
         std::string(kSmuggled);
}

// Heads that end, heads that wait for more, and every refusal.
std::vector<HeadCase> HeadCases() {
  // 300 letters exceed kMaxHead by themselves, so a request line or field that holds them is too
  // long whatever surrounds it.
  const std::string big(300, 'a');
  const HeadOutcome refused{HeadState::kRefused, 400, "", ""};
  // Some rows pin an order of checks. A coding such as gzip next to a length of 101 gives 400 and
  // not 413, whichever field comes first. A missing Host is accepted at this stage, because
  // PrepareRequest is what refuses it. For a chunked head the bytes after the empty line come back
  // unread, since ParseHead stops at the end of the head and leaves chunks to ReadBody.
  return {
      {"fields as sent, blanks around values dropped",
       "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nX-Two: \t spaced out \r\nx-empty:\r\n\r\n",
       {HeadState::kComplete, 0,
        "GET /a?b=1 v11 | Host: example.com | X-Two: spaced out | x-empty: ", ""}},
      {"HTTP/1.0", "HEAD / HTTP/1.0\r\n\r\n", {HeadState::kComplete, 0, "HEAD / v10", ""}},
      {"the body stays unused",
       "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       {HeadState::kComplete, 0, "POST /p v11 | Content-Length: 5", "hello"}},
      {"a pipelined request stays unused",
       "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
       {HeadState::kComplete, 0, "GET /1 v11", "GET /2 HTTP/1.1\r\n\r\n"}},
      {"body length at the limit",
       "POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
       {HeadState::kComplete, 0, "POST /p v11 | Content-Length: 100", ""}},
      {"simple request", "GET /x?y=%20\r\n", {HeadState::kSimple, 0, "GET /x?y=%20 v9", ""}},
      {"simple request with a bare line feed",
       "GET /x\n",
       {HeadState::kSimple, 0, "GET /x v9", ""}},
      {"simple request: what follows its line is not its head",
       "GET /x\r\nHost: y\r\n\r\n",
       {HeadState::kSimple, 0, "GET /x v9", "Host: y\r\n\r\n"}},
      {"request line alone", "GET / HTTP/1.1\r\n", {HeadState::kNeedMore, 0, "", ""}},
      {"fields without the empty line",
       "GET / HTTP/1.1\r\nHost: x\r\nAccept: y\r\n",
       {HeadState::kNeedMore, 0, "", ""}},
      {"a line without version that is not yet ended", "GET /x", {HeadState::kNeedMore, 0, "", ""}},
      {"a line without version waiting for its line feed",
       "GET /x\r",
       {HeadState::kNeedMore, 0, "", ""}},

      {"no target", "GET\r\n\r\n", {HeadState::kRefused, 400, "", ""}},
      {"a version other than 1.0 and 1.1",
       "GET / HTTP/2.0\r\n\r\n",
       {HeadState::kRefused, 400, "", ""}},
      {"a blank inside the target",
       "GET /x yz\r\nHost: a\r\n\r\n",
       {HeadState::kRefused, 400, "", ""}},
      {"only GET goes without version", "POST /x\r\n", {HeadState::kRefused, 400, "", ""}},
      {"a status line", "HTTP/1.1 200 OK\r\n\r\n", {HeadState::kRefused, 400, "", ""}},
      {"a version broken by the line end", "GET / HT\nHost:", {HeadState::kRefused, 400, "", ""}},
      {"a field line without colon",
       "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
       {HeadState::kRefused, 400, "", ""}},
      {"a field line that reads as a request without version",
       "GET / HTTP/1.1\r\nGET /admin\r\n\r\n",
       {HeadState::kRefused, 400, "", ""}},
      {"a control character in a value",
       std::string("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"),
       {HeadState::kRefused, 400, "", ""}},
      {"two different lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       {HeadState::kRefused, 400, "", ""}},
      {"a length that is no number",
       "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       {HeadState::kRefused, 400, "", ""}},
      {"length and chunks",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       {HeadState::kRefused, 400, "", ""}},
      {"body length over the limit",
       "POST /p HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       {HeadState::kRefused, 413, "", ""}},

      // Transfer codings: only one field of exactly "chunked" leaves a body
      // whose end is known; every other list is refused before its body.
      {"chunked",
       Framed("Transfer-Encoding: chunked\r\n"),
       {HeadState::kComplete, 0, "POST /p v11 | Host: h | Transfer-Encoding: chunked",
        std::string(kSmuggled)}},
      {"chunked in other letter case",
       Framed("transfer-encoding: ChUnKeD\r\n"),
       {HeadState::kComplete, 0, "POST /p v11 | Host: h | transfer-encoding: ChUnKeD",
        std::string(kSmuggled)}},
      {"chunked between blanks",
       Framed("Transfer-Encoding: \t chunked \t\r\n"),
       {HeadState::kComplete, 0, "POST /p v11 | Host: h | Transfer-Encoding: chunked",
        std::string(kSmuggled)}},
      {"gzip", Framed("Transfer-Encoding: gzip\r\n"), refused},
      {"identity", Framed("Transfer-Encoding: identity\r\n"), refused},
      {"a token that contains chunked", Framed("Transfer-Encoding: xchunked\r\n"), refused},
      {"a token that starts with chunked", Framed("Transfer-Encoding: chunkedx\r\n"), refused},
      {"an unknown token", Framed("Transfer-Encoding: magic\r\n"), refused},
      {"chunked, then another coding", Framed("Transfer-Encoding: chunked, identity\r\n"), refused},
      {"a coding the front end cannot decode, then chunked",
       Framed("Transfer-Encoding: gzip, chunked\r\n"), refused},
      {"chunked twice in one field", Framed("Transfer-Encoding: chunked, chunked\r\n"), refused},
      {"an empty element after chunked", Framed("Transfer-Encoding: chunked,\r\n"), refused},
      {"an empty element before chunked", Framed("Transfer-Encoding: , chunked\r\n"), refused},
      {"chunked with a parameter", Framed("Transfer-Encoding: chunked;q=1\r\n"), refused},
      {"chunked in quotes", Framed("Transfer-Encoding: \"chunked\"\r\n"), refused},
      {"an empty field", Framed("Transfer-Encoding:\r\n"), refused},
      {"a field of blanks", Framed("Transfer-Encoding:  \t \r\n"), refused},
      {"a field continued on the next line", Framed("Transfer-Encoding: chunked\r\n identity\r\n"),
       refused},
      {"two fields: chunked, identity",
       Framed("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"), refused},
      {"two fields: gzip, chunked",
       Framed("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), refused},
      {"two fields: identity, chunked",
       Framed("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"), refused},
      {"two fields: chunked, chunked",
       Framed("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), refused},
      {"two fields: chunked, empty", Framed("Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n"),
       refused},
      {"two fields apart",
       Framed("Transfer-Encoding: chunked\r\nX-A: 1\r\ntransfer-encoding: gzip\r\n"), refused},
      {"chunked in HTTP/1.0", Framed("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), refused},
      {"gzip in HTTP/1.0", Framed("Transfer-Encoding: gzip\r\n", "HTTP/1.0"), refused},
      {"gzip in a GET", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", refused},
      {"length, then chunked", Framed("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       refused},
      {"chunked, then length", Framed("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       refused},
      {"length, then gzip", Framed("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n"), refused},
      {"gzip, then length", Framed("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), refused},
      {"gzip, then a length over the limit",
       Framed("Transfer-Encoding: gzip\r\nContent-Length: 101\r\n"), refused},
      {"a length over the limit, then gzip",
       Framed("Content-Length: 101\r\nTransfer-Encoding: gzip\r\n"), refused},
      {"field over the head limit",
       "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n",
       {HeadState::kRefused, 431, "", ""}},
      {"request line over the head limit",
       "GET /" + big + " HTTP/1.1\r\n\r\n",
       {HeadState::kRefused, 431, "", ""}},
      {"simple request over the head limit",
       "GET /" + big + "\r\n",
       {HeadState::kRefused, 431, "", ""}},
  };
}

TEST(RequestReaderTest, ParsesTheHeadOrSaysWhyNot) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.what);
    // The whole input goes in with one ParseHead call here; the next test repeats the same table
    // with cuts, so a row that fails there and passes here points at state kept between calls.
    EXPECT_EQ(ParseWhole(c.input), c.expected);
  }
}

// The connection hands the reader what it has each time bytes arrive; the
// outcome may not depend on where the reads cut the head.
TEST(RequestReaderTest, AHeadSplitAnywhereGivesTheSameOutcome) {
  for (const HeadCase& c : HeadCases()) {
    SCOPED_TRACE(c.what);
    // From 1 to size - 1, so that both pieces hold at least one byte. Cuts between a carriage
    // return and its line feed, or inside a field name, are therefore covered without being
    // listed.
    for (std::size_t split = 1; split < c.input.size(); ++split) {
      SCOPED_TRACE("split after " + std::to_string(split));
      RequestReader reader(kMaxHead, kMaxBody);
      // The second size is larger than what remains and is cut down to it, which makes this
      // exactly two deliveries at most.
      EXPECT_EQ(ParseInPieces(reader, c.input, {split, c.input.size()}), c.expected);
    }
    // The reader from the loop has already reached an outcome, so the byte-by-byte run needs a
    // fresh one.
    RequestReader reader(kMaxHead, kMaxBody);
    EXPECT_EQ(ParseInPieces(reader, c.input, {1}), c.expected) << "byte by byte";
  }
}

// A head of many fields, `size` bytes in all.
std::string HeadOfSize(std::size_t size) {
  // The request line takes 16 bytes, each filler field takes 10, and the loop stops while there is
  // still room for a last field and the empty line. For 256 bytes it adds 23 fillers and reaches
  // 246.
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() + 10 + 2 < size) head += "X-F: abc\r\n";
  // The 2 is the closing empty line. For 256 this gives 256 - 246 - 2 = 8 bytes for the last
  // field.
  const std::size_t last = size - head.size() - 2;  // "N: v\r\n" with a value to fill
  // Five bytes of the last field are fixed ("L: " and the line end), so 8 leaves three letters of
  // value: 246 + 3 + 3 + 4 = 256. A size added to the test must leave `last` at 5 or more, because
  // the subtraction is unsigned; the sizes used now leave 6 to 9.
  head += "L: " + std::string(last - 5, 'v') + "\r\n\r\n";
  // Guards the arithmetic above: a head one byte off would move the border case without the test
  // noticing.
  EXPECT_EQ(head.size(), size);
  return head;
}

// The limit counts the whole head, however many reads it took: a client that
// sends one field at a time meets the same 431 as one that sends it at once.
TEST(RequestReaderTest, TheHeadLimitCountsEveryByteOfTheHead) {
  // The border is inclusive: 255 and 256 bytes complete, 257 is refused. The head of 1024 bytes
  // shows that a reader which consumes short field lines as they come still adds them up.
  const struct {
    std::size_t size;
    HeadState state;
    int status;
  } cases[] = {
      {kMaxHead - 1, HeadState::kComplete, 0},
      {kMaxHead, HeadState::kComplete, 0},
      {kMaxHead + 1, HeadState::kRefused, 431},
      {4 * kMaxHead, HeadState::kRefused, 431},
  };
  for (const auto& c : cases) {
    const std::string head = HeadOfSize(c.size);
    // All at once, in tens, and byte by byte. Since the request line is 16 bytes long, pieces of
    // ten cut it and then fall inside the fields instead of at their ends.
    for (const std::size_t piece : {head.size(), std::size_t{10}, std::size_t{1}}) {
      SCOPED_TRACE("head of " + std::to_string(c.size) + " bytes in pieces of " +
                   std::to_string(piece));
      RequestReader reader(kMaxHead, kMaxBody);
      // The braces make a list of one size, which ParseInPieces then repeats to the end of the
      // input.
      const HeadOutcome outcome = ParseInPieces(reader, head, {piece});
      // Only state and status are compared, as the head's text would differ with each size and
      // adds nothing about the limit.
      EXPECT_EQ(outcome.state, c.state);
      EXPECT_EQ(outcome.status, c.status);
    }
  }
}

// What a connection hands the extension for `stream`, read as the
// connection reads it (the bytes arrive `piece` at a time): each request's
// head and body, until a refusal (its status), the end of the bytes, or a
// request after which the connection ends.
struct Calls {
  // One entry for each request whose body was read to its end: the text from Describe, then " |
  // body: " and the decoded bytes. A request that breaks off or is refused halfway leaves no
  // entry.
  std::vector<std::string> requests;
  // Zero means that the stream ended without a refusal, either because the bytes ran out or
  // because a request did not keep the connection alive.
  int refusal = 0;

  bool operator==(const Calls&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Calls& calls) {
  for (const std::string& request : calls.requests) out << "[" << request << "] ";
  return out << "refusal=" << calls.refusal;
}

Calls CallsOf(std::string_view stream, std::size_t piece) {
  Calls calls;
  RequestReader reader(kMaxHead, kMaxBody);
  // Lives across requests: whatever follows one body in here is the start of the next head, just
  // as on a connection with pipelined requests.
  std::string pending;
  std::size_t delivered = 0;
  // Moves the next piece into `pending` and returns false once the stream is used up, which the
  // loops below take as the client having stopped sending.
  const auto receive = [&] {
    if (delivered == stream.size()) return false;
    pending.append(stream.substr(delivered, piece));
    delivered = std::min(stream.size(), delivered + piece);
    return true;
  };
  for (;;) {
    // Also done before the first head, so that each round starts from the same state.
    reader.Reset();
    RequestReader::HeadResult head;
    // Parsing comes before receiving, because the previous round may have left a complete head in
    // `pending`. In the first round the buffer is empty and the reader has to answer that it needs
    // more.
    for (;;) {
      head = reader.ParseHead(pending);
      pending.erase(0, head.used);
      // The order of the two conditions matters: receive() has a side effect and must run only
      // when the head is still incomplete.
      if (head.state != HeadState::kNeedMore || !receive()) break;
    }
    if (head.state == HeadState::kRefused) {
      calls.refusal = head.status;
      return calls;
    }
    // The bytes ended inside a head, or right after the last request. Neither is a refusal, and
    // nothing is recorded for it.
    if (head.state == HeadState::kNeedMore) return calls;
    PreparedRequest prepared;
    // Runs between head and body, so a request without Host is refused before any of its body is
    // read. The empty script name lets any path through, which keeps this test about framing
    // alone.
    if (const int status = PrepareRequest(reader, "", prepared); status != 0) {
      calls.refusal = status;
      return calls;
    }
    // Taken before the body is read and held as a copy, so it does not depend on what the reader
    // does with its text afterwards.
    std::string request = Describe(reader.Text()) + " | body: ";
    char room[16];
    // A request without a body is done at once and skips the loop, so its entry ends in "body: "
    // with nothing after it.
    while (!reader.BodyDone()) {
      const RequestReader::BodyResult body = reader.ReadBody(pending, room, sizeof room);
      pending.erase(0, body.used);
      request.append(room, body.written);
      if (body.status != 0) {
        calls.refusal = body.status;
        // Returning here drops `request`. With a chunked head followed by "POST /smuggled", the
        // head is accepted, but that line is no chunk size, so the result is status 400 and an
        // empty list.
        return calls;
      }
      // When the input ends inside a body the request is dropped as well, because it was never
      // complete.
      if (body.need_more && !receive()) return calls;
    }
    calls.requests.push_back(request);
    // Ends the run even if `pending` still holds bytes, since nothing after such a request may be
    // served.
    if (!prepared.keep_alive) return calls;
  }
}

// The fault a refused framing guards against: a body the reader does not
// delimit would be read as no body, and the bytes after the head as a
// second request. A refused head hands nothing on, whatever follows it.
TEST(RequestReaderTest, OneRequestInIsAtMostOneCallOut) {
  constexpr std::string_view kSecond = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  // What CallsOf records for kSecond: the head as kept, then an empty body.
  const std::string second = "GET /second v11 | Host: h | body: ";
  // The first rows prove that a second request does come through after a body with a known end;
  // without them, the refusals below could pass simply because nothing is ever read. In the
  // refused rows the list is empty, so neither the outer request nor the one behind it counts as a
  // call.
  const struct {
    const char* what;
    std::string stream;
    Calls expected;
  } cases[] = {
      {"a length, then a second request",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + std::string(kSecond),
       {{"POST /p v11 | Host: h | Content-Length: 3 | body: abc", second}, 0}},
      {"chunked, then a second request",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           std::string(kSecond),
       {{"POST /p v11 | Host: h | Transfer-Encoding: chunked | body: abc", second}, 0}},
      {"chunked: what follows the last chunk is the next request",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           std::string(kSmuggled),
       {{"POST /p v11 | Host: h | Transfer-Encoding: chunked | body: ",
         "POST /smuggled v11 | Host: h | Content-Length: 0 | body: "},
        0}},
      {"chunked: the request where the chunks should be",
       Framed("Transfer-Encoding: chunked\r\n"),
       {{}, 400}},
      {"gzip", Framed("Transfer-Encoding: gzip\r\n"), {{}, 400}},
      {"identity", Framed("Transfer-Encoding: identity\r\n"), {{}, 400}},
      {"xchunked", Framed("Transfer-Encoding: xchunked\r\n"), {{}, 400}},
      {"chunked, identity", Framed("Transfer-Encoding: chunked, identity\r\n"), {{}, 400}},
      {"two fields: chunked, identity",
       Framed("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"),
       {{}, 400}},
      {"gzip, then a length",
       Framed("Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"),
       {{}, 400}},
      {"chunked in HTTP/1.0",
       Framed("Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "HTTP/1.0"),
       {{}, 400}},
      {"no Host, then a second request",
       "GET /p HTTP/1.1\r\n\r\n" + std::string(kSecond),
       {{}, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One read for all, single bytes, and sevens, which cut lines and chunk framing at changing
    // places. The expected result is the same for the three.
    for (const std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      EXPECT_EQ(CallsOf(c.stream, piece), c.expected);
    }
  }
}

// HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay open. In
// "Keep-Alive, Close" the field is read as a list whose items match in any letter case, and close
// decides.
TEST(RequestReaderTest, KeepAliveFollowsVersionAndConnectionField) {
  const struct {
    const char* head;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RequestReader reader(kMaxHead, kMaxBody);
    // No Host field is needed, because KeepAlive is asked of the reader directly and
    // PrepareRequest is not involved.
    ASSERT_EQ(reader.ParseHead(c.head).state, HeadState::kComplete);
    EXPECT_EQ(reader.KeepAlive(), c.keep_alive);
  }
}

TEST(RequestReaderTest, ASimpleRequestHasNoBodyAndEndsTheConnection) {
  RequestReader reader(kMaxHead, kMaxBody);
  ASSERT_EQ(reader.ParseHead("GET /x\r\nmore").state, HeadState::kSimple);
  EXPECT_TRUE(reader.Simple());
  EXPECT_FALSE(reader.KeepAlive());
  EXPECT_TRUE(reader.BodyDone());
  // There is no length at all, which is different from a length of 0.
  EXPECT_EQ(reader.ContentLength(), std::nullopt);
  char out[8];
  // Bytes and room are both offered, yet nothing may be taken. `need_more` must be false too, or a
  // caller would wait for input that belongs to no body.
  const RequestReader::BodyResult body = reader.ReadBody("more", out, sizeof out);
  EXPECT_EQ(body.used, 0u);
  EXPECT_EQ(body.written, 0u);
  EXPECT_FALSE(body.need_more);
  EXPECT_EQ(body.status, 0);
}

// Reset starts the next request: nothing of the last one stays.
TEST(RequestReaderTest, ResetForgetsTheLastRequest) {
  RequestReader reader(kMaxHead, kMaxBody);
  // A simple request comes first because it leaves the most to undo: the simple mark, version 9,
  // and a body that counts as done. Any of these surviving Reset would break a check below.
  ASSERT_EQ(reader.ParseHead("GET /x\r\n").state, HeadState::kSimple);
  reader.Reset();
  EXPECT_FALSE(reader.GotSome());
  EXPECT_FALSE(reader.Simple());
  const RequestReader::HeadResult head =
      reader.ParseHead("POST /y HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
  ASSERT_EQ(head.state, HeadState::kComplete);
  EXPECT_TRUE(reader.GotSome());
  EXPECT_EQ(Describe(reader.Text()), "POST /y v11 | Content-Length: 2");
  // Length 2 and an unfinished body show that the framing comes from the second head and not from
  // the bodiless request before it.
  EXPECT_EQ(reader.ContentLength(), 2u);
  EXPECT_FALSE(reader.BodyDone());
}

// ---- bodies ----

// What reading a body came to: its bytes, the bytes left after it, whether
// it ended, the last status.
struct BodyOutcome {
  std::string body;
  // Bytes after the body's end, both unused and undelivered. In a refusal this holds whatever was
  // left at that moment.
  std::string rest;
  // Taken from BodyDone at the end, so it tells a body that ended from input that merely ran out:
  // both have status 0.
  bool done = false;
  int status = 0;

  bool operator==(const BodyOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BodyOutcome& o) {
  return out << "body=[" << o.body << "] rest=[" << o.rest << "] done=" << o.done
             << " status=" << o.status;
}

// Parses the head of `request` at once, then reads its body as the
// connection does: the bytes arrive in pieces of `piece`, each ReadBody
// offers at most `window` bytes of room (none: discard mode).
BodyOutcome ReadRequestBody(RequestReader& reader, std::string_view request, std::size_t piece,
                            std::optional<std::size_t> window) {
  BodyOutcome outcome;
  const RequestReader::HeadResult head = reader.ParseHead(request);
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and this function
  // returns an outcome.
  EXPECT_EQ(head.state, HeadState::kComplete);
  const std::string_view after_head = request.substr(head.used);
  std::string pending;
  std::size_t delivered = 0;
  // One buffer is reused for each call, so its content has to be copied out before the next
  // ReadBody. In discard mode it has size 0.
  std::vector<char> room(window.value_or(0));
  // The cap turns a reader that makes no progress and never asks for input into a failed
  // comparison, with `done` false, where the test would otherwise hang.
  for (int calls = 0; !reader.BodyDone() && calls < 10000; ++calls) {
    // Discard mode is chosen by the null pointer, not by the size. The data() of an empty vector
    // need not be null, so the pointer is passed explicitly.
    const RequestReader::BodyResult body =
        reader.ReadBody(pending, window ? room.data() : nullptr, room.size());
    EXPECT_LE(body.used, pending.size());
    if (window) {
      EXPECT_LE(body.written, *window);
      outcome.body.append(room.data(), body.written);
    } else {
      // No bytes are handed out when discarding, but `written` still counts the decoded ones. One
      // '#' for each makes that count visible in `body`: five dropped bytes read "#####".
      outcome.body.append(body.written, '#');
    }
    // Done before the status is looked at, so that `rest` leaves out the bytes a refusing call had
    // already used.
    pending.erase(0, body.used);
    if (body.status != 0) {
      outcome.status = body.status;
      break;
    }
    if (body.need_more) {
      // More is wanted but the input is over, as when a client hangs up in mid-body. The outcome
      // then has `done` false and status 0.
      if (delivered == after_head.size()) break;
      pending.append(after_head.substr(delivered, piece));
      delivered = std::min(after_head.size(), delivered + piece);
    } else {
      // A call that asks for nothing may stop for two reasons only: the body ended or the room is
      // full. This forces ReadBody to go on across chunk borders while it has both input and
      // space.
      EXPECT_TRUE(reader.BodyDone() || (window && body.written == *window))
          << "stopped without reason";
    }
  }
  outcome.done = reader.BodyDone();
  outcome.rest = pending + std::string(after_head.substr(delivered));
  return outcome;
}

// Stands behind a body to show where reading stopped. It is compared as leftover text and not
// parsed, so the absent Host has no effect.
constexpr std::string_view kNext = "GET /next HTTP/1.1\r\n\r\n";

std::string WithNext(std::string request) { return request.append(kNext); }

TEST(RequestReaderTest, ReadsALengthBodyInAnyPiecesAndWindows) {
  const std::string request = WithNext("POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world");
  // Body and following request together, 11 + 22 = 33 bytes. Piece sizes up to that length include
  // deliveries in which the end of the body and the start of the next request arrive in one read.
  const std::string body_part = request.substr(request.find("\r\n\r\n") + 4);
  for (std::size_t piece = 1; piece <= body_part.size(); ++piece) {
    // Rooms smaller than the body, exactly its 11 bytes, and larger. At 11 the room fills at the
    // very moment the body ends, and with 64 the reader must stop at the end without filling it.
    for (const std::size_t window : {1, 2, 3, 7, 11, 64}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + ", room for " + std::to_string(window));
      RequestReader reader(kMaxHead, kMaxBody);
      EXPECT_EQ(ReadRequestBody(reader, request, piece, window),
                (BodyOutcome{"hello world", std::string(kNext), true, 0}));
    }
  }
}

TEST(RequestReaderTest, DecodesAChunkedBodySplitAnywhere) {
  // All rows decode to the same 11 bytes. Sizes are hexadecimal, so 000B is 11; chunk extensions
  // and the trailer field are used up but appear neither in the body nor in the rest.
  const struct {
    const char* what;
    std::string chunks;
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"extensions and a trailer",
       "5;name=value\r\nhello\r\n6\r\n world\r\n0;last\r\nTrailer-Field: x\r\n\r\n"},
      {"upper-case size with leading zeros", "000B\r\nhello world\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string request =
        WithNext("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    for (std::size_t piece = 1; piece <= c.chunks.size(); ++piece) {
      // With room for 4, a chunk of 5 is split over two calls and the remainder has to be
      // remembered; with 64, both chunks fit into one buffer and are joined.
      for (const std::size_t window : {1, 4, 64}) {
        SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece) + ", room for " +
                     std::to_string(window));
        RequestReader reader(kMaxHead, kMaxBody);
        EXPECT_EQ(ReadRequestBody(reader, request, piece, window),
                  (BodyOutcome{"hello world", std::string(kNext), true, 0}));
      }
    }
  }
}

// ReadBody stops at the body's end; after Reset the rest is the next request.
TEST(RequestReaderTest, APipelinedRequestFollowsTheBody) {
  // A length, chunks and no body at all: three ways for the first request to end, after which the
  // second must start at the same place.
  const std::string firsts[] = {
      "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /1 HTTP/1.1\r\n\r\n",
  };
  for (const std::string& first : firsts) {
    SCOPED_TRACE(first);
    RequestReader reader(kMaxHead, kMaxBody);
    const std::string input = first + "POST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy";
    const RequestReader::HeadResult head = reader.ParseHead(input);
    ASSERT_EQ(head.state, HeadState::kComplete);
    // A view into `input`, moved forward by what the reader used, so no bytes are copied; `input`
    // has to live as long as the view.
    std::string_view rest = std::string_view(input).substr(head.used);
    char out[16];
    // One call is enough, since the input is complete and 16 bytes hold the body. For the GET it
    // must return at once without using anything.
    const RequestReader::BodyResult body = reader.ReadBody(rest, out, sizeof out);
    EXPECT_TRUE(reader.BodyDone());
    EXPECT_FALSE(body.need_more);
    // `used` counts framing and `written` does not: for the chunked request 13 bytes are used and
    // 3 are written. Advancing by `written` would leave chunk framing in front of the next
    // request.
    rest.remove_prefix(body.used);
    EXPECT_EQ(rest, "POST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy");

    reader.Reset();
    const RequestReader::HeadResult second = reader.ParseHead(rest);
    ASSERT_EQ(second.state, HeadState::kComplete);
    EXPECT_EQ(Describe(reader.Text()), "POST /2 v11 | Content-Length: 2");
    const RequestReader::BodyResult second_body =
        reader.ReadBody(rest.substr(second.used), out, sizeof out);
    EXPECT_EQ(std::string_view(out, second_body.written), "xy");
    EXPECT_TRUE(reader.BodyDone());
  }
}

TEST(RequestReaderTest, ReadBodyReportsWhatItTookAndWhy) {
  const struct {
    const char* what;
    const char* head;
    const char* input;
    std::size_t space;
    // In the order used, written, need_more, status. `need_more` is true only where input is what
    // holds the reader up: with 6 bytes announced, "abc" into room for 4 asks for more, while
    // "abcdef" fills the room and does not. A lone "1" uses 0 bytes, as the size line could still
    // grow, and "5\\r\\nab" uses 3 + 2 bytes but writes 2.
    RequestReader::BodyResult expected;
    const char* bytes;
    bool done;
  } cases[] = {
      {"room filled before the body ends",
       "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n",
       "abcdef",
       4,
       {4, 4, false, 0},
       "abcd",
       false},
      {"input ends before the room is filled",
       "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n",
       "abc",
       4,
       {3, 3, true, 0},
       "abc",
       false},
      {"no input at all",
       "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n",
       "",
       4,
       {0, 0, true, 0},
       "",
       false},
      {"no room at all",
       "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n",
       "abc",
       0,
       {0, 0, false, 0},
       "",
       false},
      {"body ends before the room is filled",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n",
       "abcdef",
       4,
       {2, 2, false, 0},
       "ab",
       true},
      {"chunk size not yet ended",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1",
       4,
       {0, 0, true, 0},
       "",
       false},
      {"chunk data not yet ended",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nab",
       4,
       {5, 2, true, 0},
       "ab",
       false},
      {"a bodiless request", "GET / HTTP/1.1\r\n\r\n", "GET", 4, {0, 0, false, 0}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestReader reader(kMaxHead, kMaxBody);
    ASSERT_EQ(reader.ParseHead(c.head).state, HeadState::kComplete);
    char out[16] = {};
    // The row's space is passed and not the size of `out`. With a space of 0 the pointer is still
    // valid, so this is a full buffer and not discard mode: nothing may be used, where a null
    // pointer would have dropped the three bytes.
    const RequestReader::BodyResult body = reader.ReadBody(c.input, out, c.space);
    EXPECT_EQ(body.used, c.expected.used);
    EXPECT_EQ(body.written, c.expected.written);
    EXPECT_EQ(body.need_more, c.expected.need_more);
    EXPECT_EQ(body.status, c.expected.status);
    // The view is bounded by `written`, because the reader delivers raw bytes and is not expected
    // to end them with a zero.
    EXPECT_EQ(std::string_view(out, body.written), c.bytes);
    EXPECT_EQ(reader.BodyDone(), c.done);
  }
}

// Without room the reader drops every body byte it is given and stops at the
// body's end, so that the connection can skip a body the extension left.
TEST(RequestReaderTest, DiscardModeDropsTheBodyUpToItsEnd) {
  // The chunked row drops 3 + 2 decoded bytes and counts five, so the size lines and the last
  // chunk are skipped without being counted. The short row gets 5 of 50 bytes and must not report
  // the end.
  const struct {
    const char* what;
    std::string request;
    std::size_t piece;
    BodyOutcome expected;
  } cases[] = {
      {"length body at once",
       WithNext("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"),
       100,
       {"#####", std::string(kNext), true, 0}},
      {"length body in pieces",
       WithNext("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"),
       2,
       {"#####", std::string(kNext), true, 0}},
      {"chunked body: decoded bytes count",
       WithNext("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       3,
       {"#####", std::string(kNext), true, 0}},
      {"body cut short",
       "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\nhello",
       100,
       {"#####", "", false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestReader reader(kMaxHead, kMaxBody);
    // An absent window selects discard mode in ReadRequestBody.
    EXPECT_EQ(ReadRequestBody(reader, c.request, c.piece, std::nullopt), c.expected);
  }
}

TEST(RequestReaderTest, RefusesMalformedAndOversizedBodies) {
  // Sizes are hexadecimal: 65 is 101, one over the limit, and 3c with 29 is 60 + 41 = 101, where
  // each chunk alone would pass. A size of 2^64 does not fit into 64 bits and counts as malformed,
  // hence 400 and not 413. In "3\\r\\nabcd" the d stands where the line end belongs.
  const struct {
    const char* what;
    std::string chunks;
    int status;
  } cases[] = {
      {"one chunk over the limit", "65\r\n" + std::string(101, 'a') + "\r\n0\r\n\r\n", 413},
      {"chunks over the limit together",
       "3c\r\n" + std::string(60, 'a') + "\r\n29\r\n" + std::string(41, 'b') + "\r\n0\r\n\r\n",
       413},
      {"a chunk size of 2^64", "10000000000000000\r\n", 400},
      {"a chunk size that is no number", "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", 400},
      {"a blank before the size", " 3\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // Whole and byte by byte, because the status may not depend on whether the bad part was seen
    // in one call.
    for (const std::size_t piece : {c.chunks.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
      RequestReader reader(kMaxHead, kMaxBody);
      const BodyOutcome outcome = ReadRequestBody(
          reader, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks, piece, 64);
      EXPECT_EQ(outcome.status, c.status);
      // A refused body must not count as finished, or a caller could go on to read the following
      // bytes as a new request.
      EXPECT_FALSE(outcome.done);
    }
  }
  // At the limit, chunked or not, the body is taken.
  RequestReader chunked(kMaxHead, kMaxBody);
  // 3c and 28 are 60 + 40 = 100 decoded bytes, exactly the limit. The encoded form is longer than
  // 100, so this also shows that framing bytes are not counted.
  EXPECT_EQ(ReadRequestBody(chunked,
                            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n" +
                                std::string(60, 'a') + "\r\n28\r\n" + std::string(40, 'b') +
                                "\r\n0\r\n\r\n",
                            7, 64),
            (BodyOutcome{std::string(60, 'a') + std::string(40, 'b'), "", true, 0}));
}

// ---- PrepareRequest ----

struct Prepared {
  // Holds copies of the strings, because the spans in a PreparedRequest mean something only
  // together with the reader's text, which is gone when Prepare returns.
  int status = 0;
  // The tables fill this struct by position, so the order of the strings here, and of the flags
  // after them, must match the rows. Swapping two members of the same type would compile and
  // compare the wrong things.
  std::string request_line, method, url, path_info, query, content_type, host;
  bool simple = false, keep_alive = false, expect_continue = false, head_only = false;

  bool operator==(const Prepared&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Prepared& p) {
  return out << "status=" << p.status << " line=[" << p.request_line << "] method=[" << p.method
             << "] url=[" << p.url << "] path_info=[" << p.path_info << "] query=[" << p.query
             << "] type=[" << p.content_type << "] host=[" << p.host << "] simple=" << p.simple
             << " keep_alive=" << p.keep_alive << " expect_continue=" << p.expect_continue
             << " head_only=" << p.head_only;
}

// The span's text, checked to be inside the text and, for the strings an
// extension reads as C strings, followed by a zero byte.
std::string Terminated(const RequestText& text, TextSpan span) {
  // The offset is widened first so that the sum is made in size_t.
  EXPECT_LE(std::size_t{span.offset} + span.size, text.text.size());
  // A span that ends exactly at the end of the text is rejected as well: its zero byte must be
  // part of the text, and the next line reads it.
  if (std::size_t{span.offset} + span.size >= text.text.size()) return "<outside>";
  EXPECT_EQ(text.text[span.offset + span.size], '\0');
  // Equal lengths mean that there is no zero byte inside the span, so code reading it as a C
  // string sees all of it.
  EXPECT_EQ(std::strlen(text.CString(span)), span.size);
  return std::string(text.At(span));
}

Prepared Prepare(std::string_view head, std::string_view script_name) {
  // The head limit is wider than kMaxHead because these tests are about the derived strings and
  // not about limits.
  RequestReader reader(1024, kMaxBody);
  const HeadState state = reader.ParseHead(head).state;
  EXPECT_TRUE(state == HeadState::kComplete || state == HeadState::kSimple) << StateName(state);
  PreparedRequest request;
  Prepared out;
  out.status = PrepareRequest(reader, script_name, request);
  // After a refusal the spans are not read, so such an outcome carries the status and defaults
  // elsewhere.
  if (out.status != 0) return out;
  // Fetched after PrepareRequest, which adds strings to this text; the spans refer to the text as
  // it stands now.
  const RequestText& text = reader.Text();
  out.request_line = Terminated(text, request.request_line);
  out.method = Terminated(text, request.method);
  out.url = Terminated(text, request.url);
  out.path_info = Terminated(text, request.path_info);
  out.query = Terminated(text, request.query);
  out.content_type = Terminated(text, request.content_type);
  // Read without the check for a closing zero byte, unlike the strings above it.
  out.host = std::string(text.At(request.host));
  out.simple = request.simple;
  out.keep_alive = request.keep_alive;
  out.expect_continue = request.expect_continue;
  out.head_only = request.head_only;
  return out;
}

TEST(PrepareRequestTest, DerivesTheStringsOfTheControlBlock) {
  // The target is split before it is decoded: in "/so%61p/a%20b%3F?q=%20" the raw question mark
  // starts the query, which stays "q=%20", while %3F becomes part of the path. Decoded, that path
  // is "/soap/a b?", and removing "/soap" leaves the path info "/a b?". The four flags at the end
  // of a row are simple, keep_alive, expect_continue and head_only.
  const struct {
    const char* what;
    const char* head;
    const char* script_name;
    Prepared expected;
  } cases[] = {
      {"everything in its place",
       "POST /soap/Ifuncoes?wsdl&x=%41 HTTP/1.1\r\nHost: shop:8080\r\nContent-Type: text/xml\r\n"
       "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       "/soap",
       {0, "POST /soap/Ifuncoes?wsdl&x=%41 HTTP/1.1", "POST", "/soap/Ifuncoes", "/Ifuncoes",
        "wsdl&x=%41", "text/xml", "shop:8080", false, true, false, false}},
      {"the path is decoded, the query is not",
       "GET /so%61p/a%20b%3F?q=%20 HTTP/1.1\r\nHost: h\r\n\r\n",
       "/soap",
       {0, "GET /so%61p/a%20b%3F?q=%20 HTTP/1.1", "GET", "/soap/a b?", "/a b?", "q=%20", "", "h",
        false, true, false, false}},
      {"the script name matches ignoring case",
       "GET /SOAP/x HTTP/1.1\r\nHost: h\r\n\r\n",
       "/soap",
       {0, "GET /SOAP/x HTTP/1.1", "GET", "/SOAP/x", "/x", "", "", "h", false, true, false, false}},
      {"the script name alone",
       "GET /soap? HTTP/1.1\r\nHost: h\r\n\r\n",
       "/soap",
       {0, "GET /soap? HTTP/1.1", "GET", "/soap", "", "", "", "h", false, true, false, false}},
      {"no script name: every path",
       "GET /any/where HTTP/1.1\r\nHost: h\r\n\r\n",
       "",
       {0, "GET /any/where HTTP/1.1", "GET", "/any/where", "/any/where", "", "", "h", false, true,
        false, false}},
      {"HEAD and HTTP/1.0",
       "HEAD /soap/x HTTP/1.0\r\nHost: [::1]:80\r\n\r\n",
       "/soap",
       {0, "HEAD /soap/x HTTP/1.0", "HEAD", "/soap/x", "/x", "", "", "[::1]:80", false, false,
        false, true}},
      {"an HTTP/1.1 client that waits for 100 Continue",
       "POST /soap HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
       "/soap",
       {0, "POST /soap HTTP/1.1", "POST", "/soap", "", "", "", "h", false, true, true, false}},
      {"an HTTP/1.0 client gets no 100 Continue",
       "POST /soap HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       "/soap",
       {0, "POST /soap HTTP/1.0", "POST", "/soap", "", "", "", "", false, false, false, false}},
      {"a request without version",
       "GET /soap/x?a=b\r\n",
       "/soap",
       {0, "GET /soap/x?a=b", "GET", "/soap/x", "/x", "a=b", "", "", true, false, false, false}},
      {"close wins over keep-alive",
       "GET /soap HTTP/1.0\r\nConnection: keep-alive, Close\r\n\r\n",
       "/soap",
       {0, "GET /soap HTTP/1.0", "GET", "/soap", "", "", "", "", false, false, false, false}},
      {"keep-alive asked for by HTTP/1.0",
       "GET /soap HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "/soap",
       {0, "GET /soap HTTP/1.0", "GET", "/soap", "", "", "", "", false, true, false, false}},
      {"the first Content-Type counts even when empty",
       "POST /soap HTTP/1.1\r\nHost: h\r\nContent-Type:\r\nContent-Type: text/xml\r\n\r\n",
       "/soap",
       {0, "POST /soap HTTP/1.1", "POST", "/soap", "", "", "", "h", false, true, false, false}},
      {"HTTP/1.0 without Host",
       "GET /soap HTTP/1.0\r\n\r\n",
       "/soap",
       {0, "GET /soap HTTP/1.0", "GET", "/soap", "", "", "", "", false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Prepare(c.head, c.script_name), c.expected);
  }
}

TEST(PrepareRequestTest, AnswersWhatCannotGoToTheExtension) {
  // Where two things are wrong, the rows fix which answer wins: a missing or bad Host gives 400
  // even for a path that would be 404. The script name has to match a whole segment, so "/soapx"
  // is outside "/soap". One known expectation does not excuse an unknown one beside it, which
  // gives 417.
  const struct {
    const char* what;
    const char* head;
    int status;
  } cases[] = {
      {"no Host in HTTP/1.1", "GET /soap HTTP/1.1\r\n\r\n", 400},
      {"no Host in HTTP/1.1, with a path outside the script", "GET /other HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /soap HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET /soap HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"user information in Host", "GET /soap HTTP/1.1\r\nHost: user@shop\r\n\r\n", 400},
      {"an empty port", "GET /soap HTTP/1.1\r\nHost: shop:\r\n\r\n", 400},
      {"an empty Host", "GET /soap HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"a path after the host", "GET /soap HTTP/1.1\r\nHost: shop/x\r\n\r\n", 400},
      {"a bad Host before a path outside the script", "GET /other HTTP/1.1\r\nHost: a b\r\n\r\n",
       400},
      {"an escape without two digits", "GET /soap/%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an escape cut short", "GET /soap/%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an escaped NUL", "GET /soap/a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an absolute URL", "GET http://shop/soap HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an escaped first slash", "GET %2Fsoap HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a bad escape without version", "GET /soap/%zz\r\n", 400},
      {"a path outside the script name", "GET /other HTTP/1.1\r\nHost: h\r\n\r\n", 404},
      {"a longer name that starts alike", "GET /soapx HTTP/1.1\r\nHost: h\r\n\r\n", 404},
      {"the root", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 404},
      {"an unknown expectation",
       "POST /soap HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nExpect: magic\r\n\r\n", 417},
      {"an expectation with a parameter",
       "POST /soap HTTP/1.1\r\nHost: h\r\nExpect: 100-continue; x=1\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Prepare(c.head, "/soap").status, c.status);
  }
  // Targets long enough that the strings added for the control block move
  // the request's text: what was read of the target before stays right.
  for (const auto& [target, status] :
       {std::pair<std::string, int>{"%2F" + std::string(3000, 'a'), 400},
        std::pair<std::string, int>{"/soap/" + std::string(3000, 'a'), 0}}) {
    // The limit is raised so that a target of 3000 letters passes the head check and reaches
    // PrepareRequest.
    RequestReader reader(16384, kMaxBody);
    ASSERT_EQ(reader.ParseHead("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n").state,
              HeadState::kComplete);
    PreparedRequest request;
    // Decoded, "%2F" would look like a leading slash, so a 400 here shows that the check is made
    // on the target as it was sent. Only the first 8 characters go into the message.
    EXPECT_EQ(PrepareRequest(reader, "/soap", request), status) << target.substr(0, 8);
  }
}

TEST(PrepareRequestTest, ContentLengthIsTheKnownLengthOrEmpty) {
  // An unknown length gives an empty string while a known 0 gives "0", so the two stay apart. The
  // last row is 2^64 - 1, the largest value the type holds, with 20 digits.
  const struct {
    std::optional<std::uint64_t> total;
    const char* text;
  } cases[] = {
      {std::nullopt, ""},
      {0, "0"},
      {1234, "1234"},
      {18446744073709551615u, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RequestReader reader(1024, kMaxBody);
    ASSERT_EQ(reader.ParseHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: a\r\n\r\n").state,
              HeadState::kComplete);
    PreparedRequest request;
    ASSERT_EQ(PrepareRequest(reader, "", request), 0);
    // Called after PrepareRequest succeeded, with the same reader's text, to which it adds the
    // digits; the checks that follow fetch the text again.
    SetContentLength(reader.Text(), request, c.total);
    EXPECT_EQ(Terminated(reader.Text(), request.content_length), c.text);
    // The strings made before stay as they were.
    EXPECT_EQ(Terminated(reader.Text(), request.content_type), "a");
    // The request line was made before the length was added, so reading it back shows that its
    // span still points at the right bytes and its closing zero was not overwritten.
    EXPECT_EQ(Terminated(reader.Text(), request.request_line), "POST / HTTP/1.1");
  }
}

}  // namespace
}  // namespace pedidos
