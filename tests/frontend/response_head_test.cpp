/*
 * Feeds AppendResponseHead a status text and a raw header block, then compares the head text it
 * builds and the facts it returns beside it. The content length and any bytes after the empty line
 * come back in the result and stay out of the head, so the text ends after its last field, with no
 * closing empty line. The first test walks a table of such pairs, and the second looks at the date
 * flag alone.
 */
#include "frontend/response_head.h"

#include <gtest/gtest.h>

namespace pedidos {
namespace {

TEST(ResponseHeadTest, StatusLineAndFieldsFromWhatTheExtensionSends) {
  struct Case {
    // Texts without a usable code, such as "OK", "099 Low" and "2000 OK", become a whole 500 line.
    // A line break ends the text, so "X-Forged: 1" never becomes a field. A bare "404" keeps the
    // space after its code.
    const char* status_text;
    const char* header_block;
    const char* head;
    int status;
    std::optional<std::uint64_t> length;
    const char* body_prefix;
  } cases[] = {
      {"200 OK", "Content-Type: text/xml\r\nContent-Length: 12\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", 200, 12, ""},
      {"500 Maximum number of concurrent connections exceeded.  Please try again later", "",
       "HTTP/1.1 500 Maximum number of concurrent connections exceeded.  Please try again "
       "later\r\n",
       500, std::nullopt, ""},
      {"404", "", "HTTP/1.1 404 \r\n", 404, std::nullopt, ""},
      {"200 OK\r\nX-Forged: 1", "", "HTTP/1.1 200 OK\r\n", 200, std::nullopt, ""},
      {"OK", "", "HTTP/1.1 500 Internal Server Error\r\n", 500, std::nullopt, ""},
      {"099 Low", "", "HTTP/1.1 500 Internal Server Error\r\n", 500, std::nullopt, ""},
      {"2000 OK", "", "HTTP/1.1 500 Internal Server Error\r\n", 500, std::nullopt, ""},
      // Framing fields go; broken lines go; bare LF ends lines too.
      {"200 OK",
       "Connection: close\nTransfer-Encoding: chunked\r\nKeep-Alive: 5\r\nBad line\r\n: x\r\n"
       "Bad Name: 1\r\nX-A:  spaced  \r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: spaced\r\n", 200, std::nullopt, ""},
      // Two different lengths are no length at all; two equal ones are one.
      {"200 OK", "Content-Length: 1\r\nContent-Length: 2\r\n", "HTTP/1.1 200 OK\r\n", 200,
       std::nullopt, ""},
      {"200 OK", "content-length: 3\r\nContent-Length: 3\r\n", "HTTP/1.1 200 OK\r\n", 200, 3, ""},
      {"200 OK", "Content-Length: -1\r\n", "HTTP/1.1 200 OK\r\n", 200, std::nullopt, ""},
      // Bytes after the empty line are the start of the body.
      {"200 OK", "X-B: 1\r\n\r\n<html>", "HTTP/1.1 200 OK\r\nX-B: 1\r\n", 200, std::nullopt,
       "<html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_text);
    std::string head;
    const ResponseHead result = AppendResponseHead(head, c.status_text, c.header_block);
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(result.status_code, c.status);
    EXPECT_EQ(result.content_length, c.length);
    EXPECT_EQ(result.body_prefix, c.body_prefix);
  }
}

TEST(ResponseHeadTest, NotesADateOfTheExtension) {
  std::string head;
  EXPECT_TRUE(
      AppendResponseHead(head, "200 OK", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n").has_date);
  // has_date answers for this call's block only: the string still holds what the first call
  // appended.
  EXPECT_FALSE(
      AppendResponseHead(head, "200 OK", "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n").has_date);
}

}  // namespace
}  // namespace pedidos
