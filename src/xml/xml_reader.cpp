#include "xml/xml_reader.h"

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <array>
#include <climits>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "xml/internal/xml_encoding.h"

namespace pedidos::xml {
namespace {

std::string_view View(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

[[noreturn]] void Refuse(XmlFaultKind kind, std::size_t line = 0, std::string element = {},
                         std::string detail = {}) {
  throw EXmlRefused(XmlFault{kind, line, std::move(element), std::move(detail)});
}

// ---------------------------------------------------------------------------
// Step 1: the document as UTF-8

std::string_view AsUtf8(std::string_view bytes, std::string& storage) {
  std::string_view text;
  try {
    // UTF-16 without a byte-order mark, told by the "<?" of its first four
    // bytes, as libxml2 tells it.
    if (bytes.starts_with(std::string_view("<\0?\0", 4))) {
      storage = ConvertedToUtf8(bytes, 0, "UTF-16LE");
      text = storage;
    } else if (bytes.starts_with(std::string_view("\0<\0?", 4))) {
      storage = ConvertedToUtf8(bytes, 0, "UTF-16BE");
      text = storage;
    } else {
      text = XmlDocumentAsUtf8(bytes, storage);
    }
  } catch (const EXmlEncodingError& error) {
    Refuse(XmlFaultKind::kEncoding, 0, {}, error.what());
  }
  // libxml2 chooses an encoding from the first four bytes even when told to
  // ignore the declared one (UCS-4 and EBCDIC have no byte-order mark).
  if (text.size() >= 4) {
    const xmlCharEncoding announced =
        xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(text.data()), 4);
    if (announced != XML_CHAR_ENCODING_NONE && announced != XML_CHAR_ENCODING_UTF8) {
      const char* name = xmlGetCharEncodingName(announced);
      Refuse(XmlFaultKind::kEncoding, 0, {},
             "unsupported encoding " + Quoted(name != nullptr ? name : "unknown"));
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Step 2: the scan of the markup

// libxml2's bound on an attribute value. The scan refuses a longer value
// itself: reading it, libxml2 may first run into its bound on the text it
// holds unread behind it, which names no cause ("internal error: Huge input
// lookup").
constexpr std::size_t kMaxAttributeValueBytes = XML_MAX_TEXT_LENGTH;

// The line of `text` that `position` lies on, counted as libxml2 counts
// lines (a carriage return alone ends one too).
std::size_t LineAt(std::string_view text, std::size_t position) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
      ++line;
  }
  return line;
}

// Ends a name or a tag's token.
constexpr std::array<bool, 256> kTagDelimiters = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view(" \t\n\r>/<=\"'"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The first of the characters `a` and `b` in `text` from `from` on, or
// npos. (string_view::find_first_of looks each character up in the set with
// a call of its own.)
std::size_t FindEither(std::string_view text, char a, char b, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return std::string_view::npos;
}

class MarkupScan {
 public:
  MarkupScan(std::string_view text, const XmlLimits& limits) : text_(text), limits_(limits) {}

  void Run() {
    const auto past = [&](std::size_t from, std::string_view terminator) {
      const std::size_t found = text_.find(terminator, from);
      return found == std::string_view::npos ? text_.size() : found + terminator.size();
    };
    std::size_t at = 0;
    while ((at = text_.find('<', at)) != std::string_view::npos) {
      const std::string_view rest = text_.substr(at);
      if (rest.starts_with("<!--")) {
        at = past(at + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        at = past(at + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        at = past(at + 2, "?>");
      } else if (rest.starts_with("<!DOCTYPE")) {
        Refuse(XmlFaultKind::kDocumentType);
      } else if (rest.starts_with("</") || rest.starts_with("<!")) {
        const std::size_t end = FindEither(text_, '<', '>', at + 2);
        at = end == std::string_view::npos ? text_.size() : text_[end] == '>' ? end + 1 : end;
      } else {
        at = StartTag(at);
      }
    }
  }

 private:
  // The name or other token at `at`, up to the next delimiter.
  [[nodiscard]] std::string_view Token(std::size_t at) const {
    std::size_t end = at;
    while (end < text_.size() && !kTagDelimiters[static_cast<unsigned char>(text_[end])]) ++end;
    return text_.substr(at, end - at);
  }

  // Scans the start tag at `at` and returns the position after it. Every
  // attribute libxml2 collects for a start tag (namespace declarations
  // included) has its own '=' outside quoted values, before the tag's
  // closing '>' and before the next '<' (a value cannot hold '<', and
  // libxml2 collects no attribute after the first fault in a tag); the scan
  // counts every such '='. For well-formed markup the count is exact.
  std::size_t StartTag(std::size_t at) {
    const std::string_view name = Token(at + 1);
    std::size_t i = at + 1 + name.size();
    std::size_t assignments = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '>') return i + 1;
      if (c == '<') return i;
      if (c == '"' || c == '\'') {
        const std::size_t close = FindEither(text_, c, '<', i + 1);
        if (close == std::string_view::npos) return text_.size();
        if (text_[close] == '<') return close;
        if (close - i - 1 > kMaxAttributeValueBytes)
          Refuse(XmlFaultKind::kAttributeValueTooLong, LineAt(text_, i));
        i = close + 1;
      } else if (c == '=') {
        if (++assignments > limits_.max_attributes) {
          Refuse(XmlFaultKind::kTooManyAttributes, LineAt(text_, at), std::string(name));
        }
        ++i;
      } else if (IsXmlSpace(c) || c == '/') {
        ++i;
      } else {
        const std::string_view attribute = Token(i);
        if (limits_.refuse_namespaces &&
            (attribute == "xmlns" || attribute.starts_with("xmlns:"))) {
          Refuse(XmlFaultKind::kNamespace, LineAt(text_, at), std::string(name));
        }
        i += attribute.empty() ? 1 : attribute.size();
      }
    }
    return i;
  }

  std::string_view text_;
  const XmlLimits& limits_;
};

// ---------------------------------------------------------------------------
// Step 3: libxml2

// What one read shares with the parser's callbacks, which find it in the
// parser's private pointer. `handler` is null when the parser builds a tree.
struct ReadState {
  ReadState(std::string_view document, const XmlLimits& read_limits, XmlHandler* read_handler)
      : input(document, read_limits.input_piece), limits(read_limits), handler(read_handler) {}

  XmlPieceInput input;
  const XmlLimits& limits;
  XmlHandler* handler;
  std::size_t depth = 0;
  std::size_t nodes = 0;
  // The first failure in document order: the parser's first error (once the
  // input is broken the parser reports what follows from it, so its last
  // error often hides the cause), a limit, or the handler's.
  std::exception_ptr failure;
};

ReadState& StateOf(void* context) {
  return *static_cast<ReadState*>(static_cast<xmlParserCtxt*>(context)->_private);
}

std::size_t LineOf(void* context) {
  const int line = xmlSAX2GetLineNumber(context);
  return line < 0 ? 0 : static_cast<std::size_t>(line);
}

// Keeps the first failure and stops the read: the callbacks go quiet and the
// input ends. The parser then finishes over what it holds and stops; its
// input is never freed under it, as xmlStopParser would from a callback deep
// in the parser.
void Stop(void* context, std::exception_ptr failure) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  ReadState& state = StateOf(parser);
  if (!state.failure) state.failure = std::move(failure);
  state.input.End();
  parser->disableSAX = 1;
}

// A document type declaration (which the scan already refuses) stops the
// parse before any entity can be declared.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  Stop(context,
       std::make_exception_ptr(EXmlRefused(XmlFault{XmlFaultKind::kDocumentType, 0, {}, {}})));
  xmlStopParser(static_cast<xmlParserCtxt*>(context));
}

// Counts `count` more nodes, and checks the table of names; throws
// EXmlRefused beyond the limits.
void Count(void* context, std::size_t count) {
  ReadState& state = StateOf(context);
  if (count > state.limits.max_nodes - state.nodes)
    Refuse(XmlFaultKind::kTooManyNodes, LineOf(context));
  state.nodes += count;
  xmlDict* names = static_cast<xmlParserCtxt*>(context)->dict;
  if (state.limits.max_names != std::numeric_limits<std::size_t>::max() &&
      static_cast<std::size_t>(xmlDictSize(names)) > state.limits.max_names) {
    Refuse(XmlFaultKind::kTooManyNames, LineOf(context));
  }
}

std::string PrefixedName(const xmlChar* prefix, const xmlChar* local_name) {
  return prefix == nullptr ? std::string(View(local_name))
                           : std::string(View(prefix)) + ":" + std::string(View(local_name));
}

// Once the input is used up, libxml2 still calls for more before nearly
// every token within its look-ahead (250 bytes) of the text's end, each time
// growing its buffer and calling the read callback for nothing. Without a
// read callback it looks no further than the bytes it holds, so the callback
// goes once nothing is left to read: only reads that would give nothing are
// saved. Checked at each start and end tag.
void DropSpentInput(void* context) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  xmlParserInput* input = parser->input;
  if (input != nullptr && input->buf != nullptr && input->buf->readcallback != nullptr &&
      parser->inputNr == 1 && StateOf(context).input.Exhausted()) {
    input->buf->readcallback = nullptr;
  }
}

void StartElement(void* context, const xmlChar* local_name, const xmlChar* prefix,
                  const xmlChar* uri, int namespace_count, const xmlChar** namespaces,
                  int attribute_count, int defaulted_count, const xmlChar** attributes) {
  ReadState& state = StateOf(context);
  DropSpentInput(context);
  try {
    if (++state.depth > state.limits.max_depth) {
      Refuse(XmlFaultKind::kTooDeep, LineOf(context), PrefixedName(prefix, local_name));
    }
    Count(context, 1 + static_cast<std::size_t>(namespace_count) +
                       static_cast<std::size_t>(attribute_count));
    if (state.handler != nullptr) {
      state.handler->Start(XmlStartTag(context, local_name, prefix, attribute_count, attributes));
    } else {
      xmlSAX2StartElementNs(context, local_name, prefix, uri, namespace_count, namespaces,
                            attribute_count, defaulted_count, attributes);
    }
  } catch (...) {
    Stop(context, std::current_exception());
  }
}

void EndElement(void* context, const xmlChar* local_name, const xmlChar* prefix,
                const xmlChar* uri) {
  ReadState& state = StateOf(context);
  --state.depth;
  DropSpentInput(context);
  try {
    if (state.handler != nullptr) {
      state.handler->End();
    } else {
      xmlSAX2EndElementNs(context, local_name, prefix, uri);
    }
  } catch (...) {
    Stop(context, std::current_exception());
  }
}

// Counts a node that is not an element; in a tree it is added.
template <typename Add>
void Other(void* context, const Add& add) {
  try {
    Count(context, 1);
    if (StateOf(context).handler == nullptr) add();
  } catch (...) {
    Stop(context, std::current_exception());
  }
}

void Comment(void* context, const xmlChar* text) {
  Other(context, [&] { xmlSAX2Comment(context, text); });
}

void ProcessingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
  Other(context, [&] { xmlSAX2ProcessingInstruction(context, target, data); });
}

void CdataBlock(void* context, const xmlChar* text, int length) {
  Other(context, [&] { xmlSAX2CDataBlock(context, text, length); });
}

// libxml2 refuses to make a text node longer than 10 000 000 bytes unless it
// may build huge nodes. A tree's character data is bounded by the document
// instead, so that a value as large as the document admits reaches it
// whole, with or without line breaks. XML_PARSE_HUGE is on only while the
// text is added: the parser's own limits (on names, attribute values,
// comments) keep their defaults.
void Characters(void* context, const xmlChar* text, int length) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  const int options = parser->options;
  parser->options |= XML_PARSE_HUGE;
  xmlSAX2Characters(context, text, length);
  parser->options = options;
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
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  const std::size_t line = error->line < 0 ? 0 : static_cast<std::size_t>(error->line);
  Stop(parser, std::make_exception_ptr(
                   EXmlRefused(XmlFault{XmlFaultKind::kMalformed, line, {}, std::move(message)})));
}

void InitialiseLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void UseCallbacks(xmlSAXHandler& sax, bool tree) {
  sax.initialized = XML_SAX2_MAGIC;
  sax.internalSubset = RefuseDocumentType;
  sax.externalSubset = RefuseDocumentType;
  sax.startElementNs = StartElement;
  sax.endElementNs = EndElement;
  sax.comment = Comment;
  sax.processingInstruction = ProcessingInstruction;
  sax.cdataBlock = CdataBlock;
  sax.characters = tree ? Characters : nullptr;
  sax.ignorableWhitespace = tree ? Characters : nullptr;
  sax.serror = RecordError;
}

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// The text, scanned and ready for the parser.
std::string_view Prepare(std::string_view bytes, const XmlLimits& limits, std::string& storage) {
  if (bytes.size() > INT_MAX) throw std::length_error("XML document too large for libxml2");
  const std::string_view text = AsUtf8(bytes, storage);
  MarkupScan(text, limits).Run();
  InitialiseLibxml();
  return text;
}

}  // namespace

EXmlRefused::EXmlRefused(XmlFault fault)
    : std::runtime_error("XML document refused"), fault_(std::move(fault)) {}

XmlStartTag::XmlStartTag(void* parser, const unsigned char* local_name, const unsigned char* prefix,
                         int attribute_count, const unsigned char** attributes)
    : parser_(parser),
      local_name_(local_name),
      prefix_(prefix),
      count_(attribute_count < 0 ? 0 : static_cast<std::size_t>(attribute_count)),
      attributes_(attributes) {}

std::string_view XmlStartTag::local_name() const { return View(local_name_); }

std::string_view XmlStartTag::LocalName(std::size_t i) const { return View(attributes_[5 * i]); }

std::string XmlStartTag::Name(std::size_t i) const {
  return PrefixedName(attributes_[5 * i + 1], attributes_[5 * i]);
}

std::string_view XmlStartTag::Value(std::size_t i) const {
  const xmlChar* begin = attributes_[5 * i + 3];
  const xmlChar* end = attributes_[5 * i + 4];
  return std::string_view(reinterpret_cast<const char*>(begin),
                          static_cast<std::size_t>(end - begin));
}

XmlNameKey XmlStartTag::Intern(std::string_view name) const {
  const xmlChar* key =
      xmlDictLookup(static_cast<xmlParserCtxt*>(parser_)->dict,
                    reinterpret_cast<const xmlChar*>(name.data()), static_cast<int>(name.size()));
  if (key == nullptr) throw std::bad_alloc();
  return key;
}

void XmlDocumentDeleter::operator()(_xmlDoc* document) const { xmlFreeDoc(document); }

void ReadXml(std::string_view bytes, const XmlLimits& limits, XmlHandler& handler) {
  std::string converted;
  const std::string_view text = Prepare(bytes, limits, converted);
  ReadState state(text, limits, &handler);
  xmlSAXHandler sax{};
  UseCallbacks(sax, false);
  const std::unique_ptr<xmlParserCtxt, ParserContextDeleter> parser(xmlCreateIOParserCtxt(
      &sax, nullptr, XmlPieceInput::Read, nullptr, &state.input, XML_CHAR_ENCODING_NONE));
  if (!parser) throw std::bad_alloc();
  // NOENT: attribute values come with their references replaced. Since a
  // document type declaration is refused, no entity is ever declared, so that
  // replaces only character references and the five predefined entities. No
  // DTDLOAD, DTDATTR, XINCLUDE or HUGE: nothing is fetched and libxml2's
  // limits on names and values stay in force. IGNORE_ENC: the text is UTF-8
  // whatever its declaration says (AsUtf8 has honoured it).
  xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                      XML_PARSE_NOENT | XML_PARSE_IGNORE_ENC);
  parser->_private = &state;
  xmlParseDocument(parser.get());
  // No callback builds a document; freed in case libxml2 made one anyway.
  if (parser->myDoc != nullptr) {
    xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
  }
  if (state.failure) std::rethrow_exception(state.failure);
  if (parser->wellFormed == 0) {
    const xmlError* error = xmlCtxtGetLastError(parser.get());
    Refuse(XmlFaultKind::kMalformed,
           error != nullptr && error->line > 0 ? static_cast<std::size_t>(error->line) : 0);
  }
}

XmlDocumentPtr ReadXmlTree(std::string_view bytes, const XmlLimits& limits) {
  std::string converted;
  const std::string_view text = Prepare(bytes, limits, converted);
  // One parser context per thread, reused for every document of that
  // thread. A fresh context would create a table of names of its own, and
  // the document would take a reference to it; libxml2 guards both, and the
  // freeing, with one process-wide lock, which many workers parsing at once
  // queue on. With XML_PARSE_NODICT the documents keep their names to
  // themselves, so the reused context carries nothing from one document to
  // the next but its table of names, which kMaxRetainedNames and
  // kMaxRetainedNameBytes bound: documents with different names would
  // otherwise grow it without end, and once its names take 10 000 000 bytes
  // libxml2 refuses every name it does not hold yet, in every later document
  // on the thread.
  constexpr int kMaxRetainedNames = 4096;
  constexpr std::size_t kMaxRetainedNameBytes = 256 * 1024;
  thread_local std::unique_ptr<xmlParserCtxt, ParserContextDeleter> reusable;
  if (!reusable) reusable.reset(xmlNewParserCtxt());
  if (!reusable) throw std::bad_alloc();
  xmlParserCtxt* parser = reusable.get();
  ReadState state(text, limits, nullptr);
  UseCallbacks(*parser->sax, true);
  parser->_private = &state;
  // No entity substitution, no DTD loading or validation, no network.
  // IGNORE_ENC: the text is UTF-8 whatever its declaration says (AsUtf8 has
  // honoured it).
  XmlDocumentPtr document(xmlCtxtReadIO(parser, XmlPieceInput::Read, nullptr, &state.input, nullptr,
                                        nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                            XML_PARSE_NODICT | XML_PARSE_IGNORE_ENC));
  // The state lives on this stack frame only.
  parser->_private = nullptr;
  const bool well_formed = parser->wellFormed != 0;
  // Left as it is, the context would hold its input until the thread's next
  // document.
  xmlCtxtReset(parser);
  if (xmlDictSize(parser->dict) > kMaxRetainedNames ||
      xmlDictGetUsage(parser->dict) > kMaxRetainedNameBytes) {
    reusable.reset();
  }
  if (state.failure) std::rethrow_exception(state.failure);
  if (!well_formed || document == nullptr) Refuse(XmlFaultKind::kMalformed);
  return document;
}

}  // namespace pedidos::xml
