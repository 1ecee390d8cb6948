// An XML document as UTF-8, before anything reads its markup. Private to
// the XML reading layer (xml/xml_reader.h).
//
// Readers that look at markup bytes themselves (a linear scan that bounds what
// libxml2 will be given) must see the markup libxml2 sees; that holds in
// UTF-8 only, where the bytes of markup never occur inside a multi-byte
// character. XmlDocumentAsUtf8 gives them the document in UTF-8, converted
// with iconv when its byte-order mark or its XML declaration names another
// encoding; libxml2 is then told to ignore the declaration's encoding
// (XML_PARSE_IGNORE_ENC).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pedidos::xml {

// A document whose bytes cannot be read in its encoding. The message is a
// phrase for the caller to put after its own subject ("unsupported encoding
// \"X\"", "invalid UTF-16LE at byte 12", "its bytes are not in the declared
// encoding \"X\"").
class EXmlEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `bytes` as UTF-8 without byte-order mark: a view of `bytes` (UTF-8 by its
// mark, by its declaration or for want of either, then left unchecked for
// the parser to judge), or of `storage` when they had to be converted (UTF-16
// by its mark; another encoding named by an XML declaration that starts the
// bytes as ASCII). Fails with EXmlEncodingError when iconv knows no such
// encoding, when the bytes are not valid in it, or when the converted text
// does not start with the declaration that named it.
[[nodiscard]] std::string_view XmlDocumentAsUtf8(std::string_view bytes, std::string& storage);

// `bytes` converted from `encoding` to UTF-8; `skipped` counts the bytes of
// the document before them (a byte-order mark), for the message. Fails with
// EXmlEncodingError as XmlDocumentAsUtf8 does.
[[nodiscard]] std::string ConvertedToUtf8(std::string_view bytes, std::size_t skipped,
                                          const std::string& encoding);

// A document that a pull parser reads a few bytes at a time, for readers
// that may end the input early: the parser then holds little of the text
// that a failure makes it skip, and ending the input stops it at the next
// read. Holds a view; the text must outlive it.
class XmlPieceInput {
 public:
  XmlPieceInput(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}

  // The read callback (libxml2's xmlInputReadCallback, whose context is the
  // XmlPieceInput): at most `length` and the piece size, 0 once the text is
  // used up or ended. Never fails.
  static int Read(void* context, char* buffer, int length);
  // Ends the input: every later read gives nothing.
  void End() { delivered_ = text_.size(); }
  // Nothing is left to read: the text is used up or ended.
  [[nodiscard]] bool Exhausted() const { return delivered_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t delivered_ = 0;
};

// The whitespace of XML: blank, tab, line feed, carriage return.
[[nodiscard]] constexpr bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace pedidos::xml
