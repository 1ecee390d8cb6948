// The XML reading layer on its own: each refusal with the kind, line and
// element its callers word their messages from, the first failure winning,
// and the same document read by both entry points.
#include "xml/xml_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pedidos::xml {
namespace {

// Small enough that one-line documents can reach them: with a depth of 4, elements a, b, c and d
// may nest and a fifth level is refused.
XmlLimits Limits() {
  XmlLimits limits;
  limits.max_depth = 4;
  limits.max_attributes = 3;
  limits.max_nodes = 40;
  limits.max_names = 30;
  limits.refuse_namespaces = true;
  limits.input_piece = 16;
  return limits;
}

// Records the elements it sees; throws on an element named "stop".
class Recorder final : public XmlHandler {
 public:
  // The throw comes before the push, so a refused element leaves no entry. An element with
  // attributes is recorded as its local name followed by name=value pairs, such as "b y=2".
  void Start(const XmlStartTag& tag) override {
    if (tag.local_name() == "stop") throw std::invalid_argument("handler stop");
    std::string entry(tag.local_name());
    for (std::size_t i = 0; i < tag.size(); ++i)
      entry += " " + tag.Name(i) + "=" + std::string(tag.Value(i));
    seen.push_back(entry);
  }
  void End() override { seen.push_back("/"); }
  std::vector<std::string> seen;
};

std::string Repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Yields a different element name per round, which is what uses up the names limit: "<e" and "/>"
// with a count of 3 give e0, e1 and e2. Repeated keeps one name and so uses up only nodes.
std::string Numbered(const std::string& before, const std::string& after, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += before + std::to_string(i) + after;
  return out;
}

// "kind line element detail" of the refusal of `xml` by both entry points
// (which must agree), or "handler: ..." / "(read)".
std::string Outcome(const std::string& xml, XmlLimits limits = Limits()) {
  std::string sax;
  try {
    Recorder recorder;
    ReadXml(xml, limits, recorder);
    sax = "(read)";
  } catch (const EXmlRefused& refused) {
    // Empty fields keep their separating blanks, so a fault without element and detail ends in two
    // blanks. Expected joins its parts the same way, and the two must change together.
    const XmlFault& f = refused.fault();
    sax = std::to_string(static_cast<int>(f.kind)) + " " + std::to_string(f.line) + " " +
          f.element + " " + f.detail;
  } catch (const std::invalid_argument& error) {
    sax = std::string("handler: ") + error.what();
  }
  // The tree has no names limit and no handler to stop it.
  limits.max_names = XmlLimits().max_names;
  std::string tree;
  try {
    const XmlDocumentPtr document = ReadXmlTree(xml, limits);
    // A null document becomes a text that the first read cannot produce, so the comparison below
    // fails on it.
    tree = document ? "(read)" : "(null)";
  } catch (const EXmlRefused& refused) {
    const XmlFault& f = refused.fault();
    tree = std::to_string(static_cast<int>(f.kind)) + " " + std::to_string(f.line) + " " +
           f.element + " " + f.detail;
  }
  // These two outcomes belong to the first read alone. The tree read goes past a "stop" element
  // and may meet a later malformation, so comparing the two would report a false difference.
  if (sax.starts_with("handler") ||
      sax.starts_with(std::to_string(static_cast<int>(XmlFaultKind::kTooManyNames)))) {
    return sax;
  }
  EXPECT_EQ(sax, tree) << xml.substr(0, 200);
  return sax;
}

// ASCII `text` as UTF-16LE, without a byte-order mark.
std::string Utf16Le(std::string_view text) {
  std::string out;
  // The braces make a two-character string, the letter and a zero byte, so "<a" becomes 3C 00 61
  // 00. Parentheses would select the constructor that takes a count and a character.
  for (const char c : text) out += std::string{c, '\0'};
  return out;
}

std::string Expected(XmlFaultKind kind, std::size_t line, const std::string& element = "",
                     const std::string& detail = "") {
  return std::to_string(static_cast<int>(kind)) + " " + std::to_string(line) + " " + element + " " +
         detail;
}

TEST(XmlReaderTest, EachRefusalCarriesWhatItsCallersWordTheirMessagesFrom) {
  using K = XmlFaultKind;
  struct Case {
    const char* name;
    // Held as std::string because some documents contain zero bytes, at which a C string would
    // end.
    std::string xml;
    std::string outcome;
  };
  const Case cases[] = {
      {"at every limit", "<a x='1' y='2' z='3'><b><c><d/></c></b><!--c--><?p?></a>", "(read)"},
      {"one attribute too many, on line 2", "<a>\n<b w='1' x='2' y='3' z='4'/></a>",
       Expected(K::kTooManyAttributes, 2, "b")},
      {"a malformed tag counts as written", "<a><b w= x= y= z=></a>",
       Expected(K::kTooManyAttributes, 1, "b")},
      {"a namespace declaration", "<a><p:b xmlns:p='urn:x'/></a>",
       Expected(K::kNamespace, 1, "p:b")},
      {"nested one level too deep, on line 3", "<a>\n<b>\r\n<c><d><e/></d></c></b></a>",
       Expected(K::kTooDeep, 3, "e")},
      {"a document type declaration", "<!DOCTYPE a><a/>", Expected(K::kDocumentType, 0)},
      {"more nodes than allowed", "<a>" + Repeated("<b/>", 40) + "</a>",
       Expected(K::kTooManyNodes, 1)},
      {"a libxml2 error, with its words", "<a></b>",
       Expected(K::kMalformed, 1, "", "Opening and ending tag mismatch: a line 1 and b")},
      {"an undeclared prefix", "<a><p:b/></a>",
       Expected(K::kMalformed, 1, "", "Namespace prefix p on b is not defined")},
      {"an unknown encoding", "<?xml version='1.0' encoding='X-NONE'?><a/>",
       Expected(K::kEncoding, 0, "", "unsupported encoding \"X-NONE\"")},
      {"UCS-4 by its first bytes", std::string("\0\0\0<\0\0\0a\0\0\0/\0\0\0>", 16),
       Expected(K::kEncoding, 0, "", "unsupported encoding \"ISO-10646-UCS-4\"")},
      {"UTF-16 without its mark", Utf16Le("<?xml version='1.0'?><a/>"), "(read)"},
      // The first failure wins: the scan's before the parser's, the
      // parser's in document order.
      {"a malformation before too many attributes", "<a></b><c w='1' x='2' y='3' z='4'/>",
       Expected(K::kTooManyAttributes, 1, "c")},
      {"a malformation before deep nesting", "<a></b><b><c><d><e/></d></c></b></a>",
       Expected(K::kMalformed, 1, "", "Opening and ending tag mismatch: a line 1 and b")},
      {"deep nesting before a malformation", "<a><b><c><d><e/></d></c></b></a></x>",
       Expected(K::kTooDeep, 1, "e")},
      {"the handler's failure before a malformation", "<a><stop/></b>", "handler: handler stop"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.xml), c.outcome) << c.name;
}

TEST(XmlReaderTest, NamesBeyondTheLimitStopTheRead) {
  EXPECT_EQ(Outcome("<a>" + Numbered("<e", "/>", 25) + "</a>"), "(read)");
  EXPECT_EQ(Outcome("<a>\n" + Numbered("<e", "/>", 40) + "</a>"),
            Expected(XmlFaultKind::kTooManyNames, 2));
}

TEST(XmlReaderTest, TheHandlerSeesStartAndEndTagsWithTheirAttributesResolved) {
  Recorder recorder;
  ReadXml("<?xml version='1.0'?><a x='&lt;1&#65;'><b y=\"2\"/></a>", Limits(), recorder);
  // The entity and the character reference arrive decoded, as "<" and "A". The self-closing b
  // still gets its own end entry, hence two slashes, and the XML declaration leaves none.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"a x=<1A", "b y=2", "/", "/"}));
}

}  // namespace
}  // namespace pedidos::xml
