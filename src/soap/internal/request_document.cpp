#include "soap/internal/request_document.h"

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/xml_encoding.h"

namespace pedidos::soap_internal {
namespace {

// Three steps, each linear in the size of the body:
//  1. AsUtf8: the body as UTF-8 (common/xml_encoding.h), so that the scan of
//     step 2 sees the markup libxml2 sees; libxml2 is told to ignore the
//     declared encoding, and a body whose first bytes would make libxml2
//     read it in another encoding all the same is refused.
//  2. ScanMarkup: refuses a document type declaration and a start tag with
//     too many attributes before libxml2 sees any of it, since libxml2
//     compares every pair of a start tag's attributes before any callback
//     could count them.
//  3. libxml2 builds the tree through SAX2 callbacks that count nesting and
//     nodes. It pulls the text in small pieces through XmlPieceInput, which
//     delivers nothing more once anything has failed, and the first error or
//     refusal turns the callbacks off; so after a failure the parser reads on
//     over no more than the piece or two it holds. By itself libxml2 reads on
//     after an error, one error (with its message formatted) per bad byte.
//     The bound on nodes bounds the tree, the values read from it, and the
//     work of libxml2's look-ups per node: of namespaces (a walk of the
//     declarations in scope), of names (its table of names stops growing its
//     hash table at 16384 buckets, so each name costs more once it holds some
//     100 000; the nodes bring in a few names each).

constexpr std::string_view kNoDocumentType =
    "Document type declarations are not allowed in SOAP messages";

// The parser pulls the text in pieces of this size, so that it holds little
// of the text that a failure makes it skip. Small pieces also let it shed
// what it has read: libxml2 drops the text behind it only when fewer than
// 500 bytes lie ahead, and refuses to hold more than 10 000 000 bytes
// ("Huge input lookup"); with larger pieces a body of large tokens (long
// attribute values or names, one after another) can keep it from ever
// dropping any.
constexpr std::size_t kInputPiece = 256;

// libxml2's bound on an attribute value. The scan refuses a longer value
// itself, in libxml2's words: reading it, libxml2 may first run into its
// bound on the text it holds unread behind it, which names no cause
// ("internal error: Huge input lookup").
constexpr std::size_t kMaxAttributeValueBytes = XML_MAX_TEXT_LENGTH;

// A thread's parser context is replaced once its table of names holds more
// names, or more bytes of names, than this. The table outlives the request
// (see ParseRequestDocument): requests with different names would otherwise
// grow it without end, and once its names take 10 000 000 bytes libxml2
// refuses every name it does not hold yet, in every later request on the
// thread.
constexpr int kMaxRetainedNames = 4096;
constexpr std::size_t kMaxRetainedNameBytes = 256 * 1024;

// ---------------------------------------------------------------------------
// Step 1: the body as UTF-8

std::string_view AsUtf8(std::string_view body, std::string& storage) {
  std::string_view text;
  try {
    // UTF-16 without a byte-order mark, told by the "<?" of its first four
    // bytes, as libxml2 tells it.
    if (body.starts_with(std::string_view("<\0?\0", 4))) {
      storage = ConvertedToUtf8(body, 0, "UTF-16LE");
      text = storage;
    } else if (body.starts_with(std::string_view("\0<\0?", 4))) {
      storage = ConvertedToUtf8(body, 0, "UTF-16BE");
      text = storage;
    } else {
      text = XmlDocumentAsUtf8(body, storage);
    }
  } catch (const EXmlEncodingError& error) {
    throw ERemotableException(std::string("SOAP request: ") + error.what());
  }
  // libxml2 chooses an encoding from the first four bytes even when told to
  // ignore the declared one (UCS-4 and EBCDIC have no byte-order mark).
  if (text.size() >= 4) {
    const xmlCharEncoding announced =
        xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(text.data()), 4);
    if (announced != XML_CHAR_ENCODING_NONE && announced != XML_CHAR_ENCODING_UTF8) {
      const char* name = xmlGetCharEncodingName(announced);
      throw ERemotableException("SOAP request: unsupported encoding \"" +
                                std::string(name != nullptr ? name : "unknown") + "\"");
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Step 2: the scan of the markup

// Scans the start tag at `at` (a '<' that opens no comment, CDATA section,
// processing instruction, declaration or end tag) and returns the position
// after it; refuses an attribute value longer than kMaxAttributeValueBytes. Every attribute libxml2
// collects for a start tag (namespace declarations included) has its own '=' outside quoted values,
// before the tag's closing '>' and before the next '<' (a value cannot hold '<', and libxml2
// collects no attribute after the first fault in a tag); the scan counts every such '='. For
// well-formed markup the count is exact.
std::size_t ScanStartTag(std::string_view text, std::size_t at, int max_attributes) {
  int assignments = 0;
  std::size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '>') return i + 1;
    if (c == '<') return i;
    if (c == '"' || c == '\'') {
      std::size_t close = i + 1;
      while (close < text.size() && text[close] != c && text[close] != '<') ++close;
      if (close == text.size()) return close;
      if (text[close] == '<') return close;
      if (close - i - 1 > kMaxAttributeValueBytes) {
        throw ERemotableException("AttValue length too long");
      }
      i = close + 1;
      continue;
    }
    if (c == '=' && ++assignments > max_attributes) {
      throw ERemotableException("XML element with more than " + std::to_string(max_attributes) +
                                " attributes");
    }
    ++i;
  }
  return i;
}

// Refuses a document type declaration, a start tag with more than
// `max_attributes` attributes and an attribute value libxml2 would refuse
// as too long, in document order. Comments, CDATA sections,
// processing instructions and end tags are skipped; markup that is not
// well-formed is left for libxml2 to report.
void ScanMarkup(std::string_view text, int max_attributes) {
  const auto past = [&](std::size_t from, std::string_view terminator) {
    const std::size_t found = text.find(terminator, from);
    return found == std::string_view::npos ? text.size() : found + terminator.size();
  };
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      at = past(at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      at = past(at + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      at = past(at + 2, "?>");
    } else if (rest.starts_with("<!DOCTYPE")) {
      throw ERemotableException(std::string(kNoDocumentType));
    } else if (rest.starts_with("</") || rest.starts_with("<!")) {
      at += 2;
      while (at < text.size() && text[at] != '>' && text[at] != '<') ++at;
      if (at < text.size() && text[at] == '>') ++at;
    } else {
      at = ScanStartTag(text, at, max_attributes);
    }
  }
}

// ---------------------------------------------------------------------------
// Step 3: libxml2

// What one read shares with the parser's callbacks, which find it in the
// parser's private pointer.
struct ReadState {
  ReadState(std::string_view document, const SoapLimits& request_limits)
      : input(document, kInputPiece), limits(request_limits) {}

  XmlPieceInput input;
  const SoapLimits& limits;
  int depth = 0;
  int nodes = 0;
  // The first failure in document order: the parser's first error (once the
  // input is broken the parser reports what follows from it, so its last
  // error often hides the cause) or a limit.
  std::optional<std::string> failure;
};

ReadState& StateOf(xmlParserCtxt* parser) { return *static_cast<ReadState*>(parser->_private); }

// Keeps the first failure and stops the read: the callbacks go quiet and the
// input ends. The parser then finishes over what it holds and stops; its
// input is never freed under it, as xmlStopParser would from a callback deep
// in the parser.
void Stop(xmlParserCtxt* parser, std::string message) {
  ReadState& state = StateOf(parser);
  if (!state.failure) state.failure = std::move(message);
  state.input.End();
  parser->disableSAX = 1;
}

// A document type declaration (which ScanMarkup already refuses) stops the
// parse before any entity can be declared.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  Stop(parser, std::string(kNoDocumentType));
  xmlStopParser(parser);
}

// Counts `count` more nodes; false, with the read stopped, beyond the limit.
bool CountNodes(xmlParserCtxt* parser, int count) {
  ReadState& state = StateOf(parser);
  if (count > state.limits.max_nodes - state.nodes) {
    Stop(parser, "SOAP request with more than " + std::to_string(state.limits.max_nodes) +
                     " elements, attributes, comments, processing instructions and CDATA sections");
    return false;
  }
  state.nodes += count;
  return true;
}

void StartElement(void* context, const xmlChar* local_name, const xmlChar* prefix,
                  const xmlChar* uri, int namespace_count, const xmlChar** namespaces,
                  int attribute_count, int defaulted_count, const xmlChar** attributes) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  ReadState& state = StateOf(parser);
  if (++state.depth > state.limits.max_element_depth) {
    Stop(parser, "XML document nesting exceeds " + std::to_string(state.limits.max_element_depth) +
                     " levels");
    return;
  }
  if (!CountNodes(parser, 1 + namespace_count + attribute_count)) return;
  xmlSAX2StartElementNs(context, local_name, prefix, uri, namespace_count, namespaces,
                        attribute_count, defaulted_count, attributes);
}

void EndElement(void* context, const xmlChar* local_name, const xmlChar* prefix,
                const xmlChar* uri) {
  --StateOf(static_cast<xmlParserCtxt*>(context)).depth;
  xmlSAX2EndElementNs(context, local_name, prefix, uri);
}

// libxml2 refuses to make a text node longer than 10 000 000 bytes unless it
// may build huge nodes. Character data is bounded by the body instead, so
// that a data packet as large as the body admits reaches its part whole,
// with or without line breaks. XML_PARSE_HUGE is on only while the text is
// added: the parser's own limits (on names, attribute values, comments) keep
// their defaults.
void Characters(void* context, const xmlChar* text, int length) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  const int options = parser->options;
  parser->options |= XML_PARSE_HUGE;
  xmlSAX2Characters(context, text, length);
  parser->options = options;
}

void Comment(void* context, const xmlChar* text) {
  if (CountNodes(static_cast<xmlParserCtxt*>(context), 1)) xmlSAX2Comment(context, text);
}

void ProcessingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
  if (CountNodes(static_cast<xmlParserCtxt*>(context), 1))
    xmlSAX2ProcessingInstruction(context, target, data);
}

void CdataBlock(void* context, const xmlChar* text, int length) {
  if (CountNodes(static_cast<xmlParserCtxt*>(context), 1)) xmlSAX2CDataBlock(context, text, length);
}

// Every error stops the read, namespace errors included, which libxml2 by
// itself would read on past.
void RecordError(void* context, xmlError* error) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  if (parser == nullptr || parser->_private == nullptr || error == nullptr ||
      error->level < XML_ERR_ERROR)
    return;
  if (StateOf(parser).failure) return;
  std::string message = error->message != nullptr ? error->message : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty()) message = "The request is not well-formed XML";
  Stop(parser, std::move(message));
}

void InitialiseLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

bool IsWhiteSpaceOnly(const xmlChar* text) {
  for (; text != nullptr && *text != 0; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  }
  return true;
}

// Drops the text nodes that hold only white space. Depth is bounded by the
// nesting limit.
void RemoveBlankText(xmlNode* element) {
  for (xmlNode* child = element->children; child != nullptr;) {
    xmlNode* next = child->next;
    if (child->type == XML_TEXT_NODE && IsWhiteSpaceOnly(child->content)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    } else if (child->type == XML_ELEMENT_NODE) {
      RemoveBlankText(child);
    }
    child = next;
  }
}

}  // namespace

DocumentPtr ParseRequestDocument(std::string_view body, const SoapLimits& limits) {
  if (body.size() > limits.max_document_bytes || body.size() > INT_MAX) {
    throw ERemotableException("SOAP request of " + std::to_string(body.size()) +
                              " bytes exceeds the limit of " +
                              std::to_string(limits.max_document_bytes) + " bytes");
  }
  // An empty body holds no document element at all.
  if (body.empty()) throw ERemotableException("Invalid SOAP request");
  std::string converted;
  const std::string_view text = AsUtf8(body, converted);
  ScanMarkup(text, limits.max_attributes_per_element);
  InitialiseLibxml();
  // One parser context per thread, reused for every request of that thread.
  // A fresh context would create a dictionary of its own, and the document
  // would take a reference to it; libxml2 guards both, and the freeing, with
  // one process-wide lock, which many workers parsing at once queue on. With
  // XML_PARSE_NODICT the documents keep their names to themselves, so the
  // reused context carries nothing from one request to the next but its
  // table of names, which kMaxRetainedNames and kMaxRetainedNameBytes bound.
  thread_local std::unique_ptr<xmlParserCtxt, ParserContextDeleter> reusable;
  if (!reusable) reusable.reset(xmlNewParserCtxt());
  if (!reusable) throw ERemotableException("Cannot create the XML parser");
  xmlParserCtxt* parser = reusable.get();
  ReadState state(text, limits);
  xmlSAXHandler* sax = parser->sax;
  sax->internalSubset = RefuseDocumentType;
  sax->externalSubset = RefuseDocumentType;
  sax->startElementNs = StartElement;
  sax->endElementNs = EndElement;
  sax->characters = Characters;
  sax->ignorableWhitespace = Characters;
  sax->comment = Comment;
  sax->processingInstruction = ProcessingInstruction;
  sax->cdataBlock = CdataBlock;
  sax->serror = RecordError;
  parser->_private = &state;
  // No entity substitution, no DTD loading or validation, no network.
  // IGNORE_ENC: the text is UTF-8 whatever its declaration says (AsUtf8 has
  // honoured it).
  DocumentPtr document(xmlCtxtReadIO(parser, XmlPieceInput::Read, nullptr, &state.input, nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                         XML_PARSE_NODICT | XML_PARSE_IGNORE_ENC));
  // The state lives on this stack frame only.
  parser->_private = nullptr;
  const bool well_formed = parser->wellFormed != 0;
  // Left as it is, the context would hold its input until the thread's next
  // request.
  xmlCtxtReset(parser);
  if (xmlDictSize(parser->dict) > kMaxRetainedNames ||
      xmlDictGetUsage(parser->dict) > kMaxRetainedNameBytes) {
    reusable.reset();
  }
  if (state.failure) throw ERemotableException(*state.failure);
  if (!well_formed || document == nullptr)
    throw ERemotableException("The request is not well-formed XML");
  if (xmlNode* root = xmlDocGetRootElement(document.get())) RemoveBlankText(root);
  return document;
}

}  // namespace pedidos::soap_internal
