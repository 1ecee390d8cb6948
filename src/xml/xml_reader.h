// Reading XML that comes from outside, in time and memory linear in its
// size, whatever it holds: the one place where such documents reach
// libxml2. Data packets in XML read through ReadXml, SOAP requests through
// ReadXmlTree.
//
// Both take the same three steps:
//  1. the document as UTF-8: a byte-order mark is dropped; a document in
//     another encoding (UTF-16 by its mark or, without one, by the "<?" of
//     its first four bytes; else the one its declaration names) is
//     converted with iconv, and libxml2 is told to ignore the declared
//     encoding. A document whose first bytes would make libxml2 read it in
//     another encoding all the same (UCS-4, EBCDIC) is refused. In UTF-8 the
//     bytes of markup never occur inside a multi-byte character, so the scan
//     of step 2 sees the markup libxml2 sees.
//  2. a scan of that text, before libxml2 sees any of it, that refuses a
//     document type declaration, a start tag with more than max_attributes
//     attributes (namespace declarations included), an attribute value
//     longer than libxml2's bound of 10 000 000 bytes and, when asked, a
//     namespace declaration. It must come first: libxml2 compares every
//     pair of a start tag's attributes before any callback could count
//     them. Comments, CDATA sections, processing instructions, end tags and
//     other declarations are skipped; markup that is not well-formed is left
//     for libxml2 to report, except that a malformed tag counts against the
//     limits as written.
//  3. libxml2's SAX2 parser, whose callbacks refuse nesting deeper than
//     max_depth, more than max_nodes nodes and more than max_names different
//     names in the parser's table of names (which slows down with every name
//     once it holds some 100 000, its hash table having stopped growing). A
//     document type declaration stops the parse before any entity can be
//     declared; nothing is fetched, no entity is declared or expanded, and
//     libxml2's own limits on names and values stay in force. The parser
//     pulls the text in pieces of input_piece bytes, which stop coming once
//     anything has failed, and the first failure (libxml2's first error,
//     namespace errors included, a limit, or what the caller's handler
//     throws) turns the callbacks off: after it the parser reads on over no
//     more than the piece or two it holds, whatever the rest holds.
//
// A refusal is an EXmlRefused whose fault says what and where; the callers
// word the message, each in its own terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct _xmlDoc;

namespace pedidos::xml {

struct XmlLimits {
  std::size_t max_depth = 0;       // open elements at once
  std::size_t max_attributes = 0;  // per start tag, namespace declarations included
  // Elements, attributes, namespace declarations, comments, processing
  // instructions and CDATA sections of the whole document.
  std::size_t max_nodes = std::numeric_limits<std::size_t>::max();
  // Different names of elements, attributes and processing instructions in
  // the parser's table, which a ReadXml holds to itself; the table of a
  // ReadXmlTree outlives the call, so there only max_nodes bounds the names.
  std::size_t max_names = std::numeric_limits<std::size_t>::max();
  bool refuse_namespaces = false;  // any xmlns attribute is a fault
  std::size_t input_piece = 4096;  // bytes handed to the parser at a time
};

enum class XmlFaultKind : std::uint8_t {
  kEncoding,               // detail: the reason, a phrase ("unsupported encoding \"X\"")
  kDocumentType,           // a document type declaration
  kTooManyAttributes,      // a start tag beyond max_attributes
  kAttributeValueTooLong,  // longer than libxml2's bound
  kNamespace,              // a namespace declaration, with refuse_namespaces
  kTooDeep,                // an element beyond max_depth
  kTooManyNodes,           // beyond max_nodes
  kTooManyNames,           // beyond max_names
  kMalformed,              // detail: libxml2's description, "" when it gave none
};

struct XmlFault {
  XmlFaultKind kind = XmlFaultKind::kMalformed;
  std::size_t line =
      0;  // where the fault lies, as libxml2 counts lines; 0 for kEncoding and kDocumentType
  std::string
      element;  // the start tag's name as written (kTooManyAttributes, kNamespace, kTooDeep)
  std::string detail;
};

class EXmlRefused : public std::runtime_error {
 public:
  explicit EXmlRefused(XmlFault fault);
  [[nodiscard]] const XmlFault& fault() const { return fault_; }

 private:
  XmlFault fault_;
};

// A name as the parser's table of names holds it: equal names of one read
// are one key, so a look-up compares keys, never text a document could make
// long or alike.
using XmlNameKey = const void*;

// A start tag, valid during the handler's Start call.
class XmlStartTag {
 public:
  XmlStartTag(void* parser, const unsigned char* local_name, const unsigned char* prefix,
              int attribute_count, const unsigned char** attributes);

  [[nodiscard]] std::string_view local_name() const;
  [[nodiscard]] bool prefixed() const { return prefix_ != nullptr; }

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool Prefixed(std::size_t i) const { return attributes_[5 * i + 1] != nullptr; }
  [[nodiscard]] std::string_view LocalName(std::size_t i) const;
  // "prefix:local" or "local".
  [[nodiscard]] std::string Name(std::size_t i) const;
  [[nodiscard]] std::string_view Value(std::size_t i) const;
  [[nodiscard]] XmlNameKey NameKey(std::size_t i) const { return attributes_[5 * i]; }
  // The key `name` has in this read's table of names, which takes it in
  // (and counts it against max_names from the next callback on). Fails with
  // std::bad_alloc.
  [[nodiscard]] XmlNameKey Intern(std::string_view name) const;

 private:
  void* parser_;
  const unsigned char* local_name_;
  const unsigned char* prefix_;
  std::size_t count_;
  const unsigned char** attributes_;
};

// What ReadXml reports, element by element; no tree is built. An exception
// from a call ends the read, and ReadXml throws it on.
class XmlHandler {
 public:
  virtual void Start(const XmlStartTag& tag) = 0;
  virtual void End() = 0;

 protected:
  ~XmlHandler() = default;
};

// Reads `bytes` into `handler`. Fails with EXmlRefused, or with what the
// handler throws, whichever comes first in the document (the scan's faults
// before the parser's); with std::bad_alloc when memory runs out.
void ReadXml(std::string_view bytes, const XmlLimits& limits, XmlHandler& handler);

struct XmlDocumentDeleter {
  void operator()(_xmlDoc* document) const;
};
using XmlDocumentPtr = std::unique_ptr<_xmlDoc, XmlDocumentDeleter>;

// The document tree of `bytes`, never null. Character data may be as long as
// the document; attribute values, comments, processing instructions and
// CDATA sections keep libxml2's bound of 10 000 000 bytes, names its bound of
// 50 000. The tree keeps its names to itself. Fails as ReadXml does.
// Thread-safe: each thread parses with a context of its own, kept between
// its calls (see the definition for why).
[[nodiscard]] XmlDocumentPtr ReadXmlTree(std::string_view bytes, const XmlLimits& limits);

// `text` between double quotes, as messages quote what a document holds.
[[nodiscard]] std::string Quoted(std::string_view text);

}  // namespace pedidos::xml
