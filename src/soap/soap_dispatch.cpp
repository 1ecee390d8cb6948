#include "soap/soap_dispatch.h"

#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>

#include "common/ascii_text.h"
#include "soap/value_encoding.h"
#include "soap/xml_writer.h"

namespace pedidos {

ESoapHeaderException::ESoapHeaderException(std::string header_name)
    : ERemotableException("Soap header " + header_name +
                          " with attribute 'mustUnderstand' set to true was not handled"),
      header_name_(std::move(header_name)) {}

namespace {

using soap_internal::ElementIndex;
using soap_internal::XmlOutDocument;
using soap_internal::XmlOutElement;

constexpr std::string_view kRemotableExceptionNamespace = "urn:InvokeRegistry";

std::string_view AsView(const xmlChar* text) {
  return text == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(text));
}

// ---------------------------------------------------------------------------
// Hardened parsing.

struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using DocumentPtr = std::unique_ptr<xmlDoc, DocumentDeleter>;

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// What the parser callbacks learn while the document is read.
struct ParseGuard {
  int depth = 0;
  int max_depth = 0;
  std::optional<std::string> refusal;
  // The first error the parser reports. Once the input is broken the parser
  // reads on and reports what follows from it ("Extra content at the end of
  // the document"), so its last error often hides the cause.
  std::optional<std::string> first_error;
};

void Refuse(void* context, std::string reason) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  auto* guard = static_cast<ParseGuard*>(parser->_private);
  if (!guard->refusal) guard->refusal = std::move(reason);
  xmlStopParser(parser);
}

void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  Refuse(context, "Document type declarations are not allowed in SOAP messages");
}

void StartElement(void* context, const xmlChar* local_name, const xmlChar* prefix,
                  const xmlChar* uri, int namespace_count, const xmlChar** namespaces,
                  int attribute_count, int defaulted_count, const xmlChar** attributes) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  auto* guard = static_cast<ParseGuard*>(parser->_private);
  if (++guard->depth > guard->max_depth) {
    Refuse(context, "XML document nesting exceeds " + std::to_string(guard->max_depth) + " levels");
    return;
  }
  xmlSAX2StartElementNs(context, local_name, prefix, uri, namespace_count, namespaces,
                        attribute_count, defaulted_count, attributes);
}

void EndElement(void* context, const xmlChar* local_name, const xmlChar* prefix,
                const xmlChar* uri) {
  auto* guard = static_cast<ParseGuard*>(static_cast<xmlParserCtxt*>(context)->_private);
  --guard->depth;
  xmlSAX2EndElementNs(context, local_name, prefix, uri);
}

void RecordFirstError(void* context, xmlError* error) {
  auto* guard = static_cast<ParseGuard*>(static_cast<xmlParserCtxt*>(context)->_private);
  if (guard == nullptr || error == nullptr || error->level < XML_ERR_ERROR) return;
  if (!guard->first_error) guard->first_error = error->message != nullptr ? error->message : "";
}

void InitialiseLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// A linear look at the raw text that counts the attribute assignments of each start
// tag, so that an element with a huge attribute list is refused before the parser's
// quadratic duplicate check sees it. Comments, CDATA sections, processing
// instructions, declarations and end tags are skipped; malformed text is left for
// the parser to reject.
void CheckAttributeCounts(std::string_view text, int max_attributes) {
  const auto skip_past = [&](std::size_t from, std::string_view terminator) {
    const auto at = text.find(terminator, from);
    return at == std::string_view::npos ? text.size() : at + terminator.size();
  };
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_past(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_past(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_past(i + 2, "?>");
    } else if (rest.starts_with("<!") || rest.starts_with("</")) {
      i = skip_past(i + 2, ">");
    } else {
      int assignments = 0;
      char quote = 0;
      for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
          const auto end = text.find(quote, i);
          if (end == std::string_view::npos) return;
          i = end;
          quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++assignments > max_attributes) {
            throw ERemotableException("XML element with more than " +
                                      std::to_string(max_attributes) + " attributes");
          }
        } else if (c == '>' || c == '<') {
          break;
        }
      }
    }
  }
}

DocumentPtr ParseDocument(std::string_view body, const SoapLimits& limits) {
  if (body.size() > limits.max_document_bytes || body.size() > INT_MAX) {
    throw ERemotableException("SOAP request of " + std::to_string(body.size()) +
                              " bytes exceeds the limit of " +
                              std::to_string(limits.max_document_bytes) + " bytes");
  }
  // An empty body holds no document element at all.
  if (body.empty()) throw ERemotableException("Invalid SOAP request");
  CheckAttributeCounts(body, limits.max_attributes_per_element);
  InitialiseLibxml();
  // One parser context per thread, reused for every request of that thread.
  // A fresh context would create a dictionary of its own, and the document
  // would take a reference to it; libxml2 guards both, and the freeing, with
  // one process-wide lock, which many workers parsing at once queue on. With
  // XML_PARSE_NODICT the documents keep their names to themselves, so the
  // reused context carries nothing from one request to the next.
  thread_local std::unique_ptr<xmlParserCtxt, ParserContextDeleter> reusable(xmlNewParserCtxt());
  if (!reusable) throw ERemotableException("Cannot create the XML parser");
  xmlParserCtxt* parser = reusable.get();
  ParseGuard guard;
  guard.max_depth = limits.max_element_depth;
  xmlSAXHandler* sax = parser->sax;
  sax->internalSubset = RefuseDocumentType;
  sax->externalSubset = RefuseDocumentType;
  sax->startElementNs = StartElement;
  sax->endElementNs = EndElement;
  sax->serror = RecordFirstError;
  parser->_private = &guard;
  // No entity substitution, no DTD loading or validation, no network.
  DocumentPtr document(xmlCtxtReadMemory(
      parser, body.data(), static_cast<int>(body.size()), nullptr, nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT));
  parser->_private = nullptr;
  // The guard lives on this stack frame only.
  const bool well_formed = parser->wellFormed != 0 && document != nullptr;
  std::string message;
  if (!well_formed) {
    const char* last = parser->lastError.message;
    message = guard.first_error && !guard.first_error->empty() ? *guard.first_error
              : last != nullptr                                ? last
                                                               : "The request is not well-formed XML";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  }
  // Left as it is, the context would hold its input, a copy of the body, until
  // the thread's next request: up to the document limit on every worker.
  xmlCtxtReset(parser);
  if (guard.refusal) throw ERemotableException(*guard.refusal);
  if (!well_formed) throw ERemotableException(message);
  return document;
}

bool IsWhiteSpaceOnly(const xmlChar* text) {
  for (; text != nullptr && *text != 0; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  }
  return true;
}

// Drops text nodes that hold only white space and records every element with an
// "id" attribute. Depth is bounded by the parser's nesting limit.
void PrepareTree(xmlNode* element, ElementIndex& index) {
  for (xmlAttr* attribute = element->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (attribute->ns == nullptr && AsView(attribute->name) == "id") {
      soap_internal::XmlString value(xmlNodeListGetString(element->doc, attribute->children, 1));
      index.emplace("#" + std::string(AsView(value.get())), element);
      break;
    }
  }
  for (xmlNode* child = element->children; child != nullptr;) {
    xmlNode* next = child->next;
    if (child->type == XML_TEXT_NODE && IsWhiteSpaceOnly(child->content)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    } else if (child->type == XML_ELEMENT_NODE) {
      PrepareTree(child, index);
    }
    child = next;
  }
}

// ---------------------------------------------------------------------------
// Reading the request.

struct ParsedRequest {
  const OperationInfo* operation = nullptr;
  std::vector<CallSlot> arguments;
  std::vector<SoapHeader> headers;
};

bool IsElementNamed(const xmlNode* node, std::string_view local) {
  return node->type == XML_ELEMENT_NODE && AsView(node->name) == local;
}

void CheckEncodingStyle(xmlNode* element) {
  xmlAttr* style = xmlHasNsProp(element, reinterpret_cast<const xmlChar*>("encodingStyle"),
                                reinterpret_cast<const xmlChar*>(kSoapEnvelopeNamespace.data()));
  if (style == nullptr) return;
  soap_internal::XmlString value(xmlNodeListGetString(element->doc, style->children, 1));
  const std::string_view text = AsView(value.get());
  if (text != kSoapEncodingNamespace) {
    throw ERemotableException("Unsupported SOAP encodingStyle " + std::string(text));
  }
}

void CheckHeader(xmlNode* header, std::vector<SoapHeader>& headers) {
  for (xmlNode* entry = header->children; entry != nullptr; entry = entry->next) {
    if (entry->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* attribute = entry->properties; attribute != nullptr;
         attribute = attribute->next) {
      if (attribute->ns != nullptr || AsView(attribute->name) != "mustUnderstand") continue;
      soap_internal::XmlString value(xmlNodeListGetString(entry->doc, attribute->children, 1));
      const std::string_view text = AsView(value.get());
      if (text == "1" || EqualsIgnoreAsciiCase(text, "true")) {
        throw ESoapHeaderException(std::string(AsView(entry->name)));
      }
    }
    headers.push_back({entry->ns != nullptr ? std::string(AsView(entry->ns->href)) : std::string(),
                       std::string(AsView(entry->name))});
  }
}

const OperationInfo& FindOperation(const InterfaceInfo& info, xmlNode* operation_element) {
  const std::string_view name = AsView(operation_element->name);
  std::size_t child_count = 0;
  for (xmlNode* child = operation_element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) ++child_count;
  }
  const OperationInfo* by_name = nullptr;
  const OperationInfo* by_count = nullptr;
  int named = 0;
  int counted = 0;
  for (const OperationInfo& operation : info.operations) {
    if (!EqualsIgnoreAsciiCase(operation.name, name)) continue;
    ++named;
    by_name = &operation;
    if (operation.params.size() == child_count) {
      ++counted;
      by_count = &operation;
    }
  }
  if (counted == 1) return *by_count;
  if (counted == 0 && named == 1) return *by_name;
  throw ERemotableException("No method named '" + std::string(name) +
                            "' is supported by interface '" + info.name + "'");
}

void ReadArguments(const SoapEndpoint& endpoint, const ElementIndex& index,
                   xmlNode* operation_element, ParsedRequest& request) {
  const soap_internal::ReadContext context{&index, endpoint.code_page, endpoint.types_namespace,
                                           endpoint.limits.max_variant_nesting};
  const auto& params = request.operation->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamInfo& param = params[i];
    const bool read = !(param.mode == ParamMode::kOut && param.type != SoapType::kOleVariant);
    if (!read) continue;
    for (xmlNode* part = operation_element->children; part != nullptr; part = part->next) {
      if (part->type != XML_ELEMENT_NODE || !EqualsIgnoreAsciiCase(AsView(part->name), param.name)) {
        continue;
      }
      CheckEncodingStyle(part);
      request.arguments[i] = soap_internal::ReadValue(context, part, param.type, true);
      break;
    }
  }
}

ParsedRequest ParseRequest(const SoapEndpoint& endpoint, const InterfaceInfo& info,
                           std::string_view body) {
  DocumentPtr document = ParseDocument(body, endpoint.limits);
  xmlNode* envelope = xmlDocGetRootElement(document.get());
  ElementIndex index;
  if (envelope != nullptr) PrepareTree(envelope, index);
  if (envelope == nullptr || AsView(envelope->name) != "Envelope" || envelope->ns == nullptr ||
      AsView(envelope->ns->href) != kSoapEnvelopeNamespace || envelope->children == nullptr) {
    throw ERemotableException("Invalid SOAP request");
  }
  ParsedRequest request;
  bool body_seen = false;
  for (xmlNode* child = envelope->children; child != nullptr; child = child->next) {
    if (IsElementNamed(child, "Header")) {
      CheckHeader(child, request.headers);
    } else if (IsElementNamed(child, "Body")) {
      if (body_seen) throw ERemotableException("Multiple body elements not supported");
      body_seen = true;
      CheckEncodingStyle(envelope);
      xmlNode* operation_element = child->children;
      while (operation_element != nullptr && operation_element->type != XML_ELEMENT_NODE) {
        operation_element = operation_element->next;
      }
      if (operation_element == nullptr) continue;
      CheckEncodingStyle(operation_element);
      request.operation = &FindOperation(info, operation_element);
      request.arguments.clear();
      for (const ParamInfo& param : request.operation->params) {
        request.arguments.push_back(EmptySlot(param.type));
      }
      ReadArguments(endpoint, index, operation_element, request);
    }
  }
  if (request.operation == nullptr) {
    throw ERemotableException("The SOAP request names no operation");
  }
  return request;
}

// ---------------------------------------------------------------------------
// Writing answers.

struct Envelope {
  XmlOutDocument document;
  XmlOutElement* body = nullptr;
};

void StartEnvelope(Envelope& envelope, bool with_encoding_style) {
  XmlOutElement* root = envelope.document.CreateRoot("SOAP-ENV:Envelope");
  root->DeclareNamespace("SOAP-ENV", std::string(kSoapEnvelopeNamespace));
  root->DeclareNamespace("xsd", std::string(kXmlSchemaNamespace));
  root->DeclareNamespace("xsi", std::string(kXmlSchemaInstanceNamespace));
  root->DeclareNamespace("SOAP-ENC", std::string(kSoapEncodingNamespace));
  envelope.body = root->AddElement("SOAP-ENV:Body");
  if (with_encoding_style) {
    envelope.body->SetAttribute("SOAP-ENV:encodingStyle", std::string(kSoapEncodingNamespace));
  }
}

std::string WriteResponse(const SoapEndpoint& endpoint, const InterfaceInfo& info,
                          const OperationInfo& operation, const std::vector<CallSlot>& arguments,
                          const CallSlot& result) {
  Envelope envelope;
  StartEnvelope(envelope, true);
  const soap_internal::WriteContext context{&envelope.document, envelope.body, endpoint.code_page,
                                            endpoint.types_namespace,
                                            endpoint.limits.max_variant_nesting};
  const std::string prefix = envelope.document.GeneratePrefix(*envelope.body);
  XmlOutElement* response = envelope.body->AddElement(prefix + ":" + operation.name + "Response");
  response->DeclareNamespace(prefix, endpoint.registry->NamespaceOfInterface(info.id));
  if (operation.result) {
    soap_internal::WriteValue(context, response, "return", *operation.result, result);
  }
  for (std::size_t i = 0; i < operation.params.size(); ++i) {
    const ParamInfo& param = operation.params[i];
    if (param.mode == ParamMode::kVar || param.mode == ParamMode::kOut) {
      soap_internal::WriteValue(context, response, param.name, param.type, arguments[i]);
    }
  }
  if (endpoint.fault_injection) endpoint.fault_injection(SoapStage::kWriteResponse);
  return envelope.document.Serialize();
}

// Fault strings come from exception messages, which are UTF-8 by convention; a
// message that is not (ANSI text from an implementation) is read in the code page.
std::string FaultText(const SoapEndpoint& endpoint, std::string_view message) {
  try {
    (void)Utf8ToUtf16(message);
    return std::string(message);
  } catch (const EAnsiTextError&) {
    return endpoint.code_page->ToUtf8(message);
  }
}

std::string BuildFault(const SoapEndpoint& endpoint, std::string_view message,
                       const std::string* must_understand_header) {
  Envelope envelope;
  StartEnvelope(envelope, false);
  XmlOutElement* fault = envelope.body->AddElement("SOAP-ENV:Fault");
  fault->AddElement("faultactor");
  fault->AddElement("faultcode")->AddText(must_understand_header != nullptr
                                              ? "SOAP-ENV:MustUnderstand"
                                              : "SOAP-ENV:Server");
  fault->AddElement("faultstring")->AddText(FaultText(endpoint, message));
  if (must_understand_header != nullptr) {
    XmlOutElement* detail = fault->AddElement("detail");
    const std::string prefix = envelope.document.GeneratePrefix(*detail);
    XmlOutElement* exception = detail->AddElement(prefix + ":ERemotableException");
    exception->DeclareNamespace(prefix, std::string(kRemotableExceptionNamespace));
    exception->SetAttribute("xsi:type", prefix + ":ERemotableException");
  }
  if (endpoint.fault_injection) endpoint.fault_injection(SoapStage::kWriteFault);
  return envelope.document.Serialize();
}

// A failure while the fault is written is answered once more, from scratch, with a
// fault for that failure; a second failure propagates.
std::string AnswerWithFault(const SoapEndpoint& endpoint, std::string_view message,
                            const std::string* must_understand_header) {
  std::string retry_message;
  try {
    return BuildFault(endpoint, message, must_understand_header);
  } catch (const std::exception& error) {
    retry_message = error.what();
  } catch (...) {
    retry_message = "Unknown error while writing a SOAP fault";
  }
  return BuildFault(endpoint, retry_message, nullptr);
}

InterfaceLookup Bind(const TInvokableClassRegistry& registry, std::string_view path,
                     std::string_view soap_action) {
  const auto no_class = [](const InterfaceLookup& lookup, std::string_view source) {
    const std::string name = lookup.info != nullptr
                                 ? lookup.info->unit_name + "." + lookup.info->name
                                 : std::string("(Unknown)");
    return ESoapBindingError("No invokable class registered that implements interface " + name +
                             " of (soap action/path) " + std::string(source));
  };
  if (!soap_action.empty() && soap_action != "\"\"") {
    InterfaceLookup lookup = registry.LookupByAction(soap_action);
    if (!lookup.found) {
      throw ESoapBindingError("No interface  registered for soap action '" +
                              std::string(soap_action) + "'");
    }
    if (lookup.implementation == nullptr) throw no_class(lookup, soap_action);
    return lookup;
  }
  InterfaceLookup lookup = registry.LookupByPath(path);
  if (!lookup.found) {
    throw ESoapBindingError("No interface  registered for URL '" + std::string(path) + "'");
  }
  if (lookup.implementation == nullptr) throw no_class(lookup, path);
  return lookup;
}

}  // namespace

SoapEndpoint MakeSoapEndpoint(const TInvokableClassRegistry& registry, const Settings& settings) {
  SoapEndpoint endpoint;
  endpoint.registry = &registry;
  endpoint.code_page = &AnsiCodePage::ForName(settings.ansi_code_page);
  endpoint.types_namespace = settings.types_namespace;
  return endpoint;
}

std::string WriteFault(const SoapEndpoint& endpoint, std::string_view message) {
  return AnswerWithFault(endpoint, message, nullptr);
}

void DispatchSoapCall(const SoapEndpoint& endpoint, std::string_view path,
                      std::string_view soap_action, std::string_view request_body,
                      std::string& response_body, SoapBindingKind& binding_kind) {
  const InterfaceLookup binding = Bind(*endpoint.registry, path, soap_action);
  const InterfaceInfo& info = *binding.info;
  // Released when the call ends, after its response or fault has been written.
  std::shared_ptr<TInvokableClass> object;
  std::vector<SoapHeader> incoming_headers;
  std::vector<SoapHeader> outgoing_headers;
  try {
    ParsedRequest request = ParseRequest(endpoint, info, request_body);
    incoming_headers = std::move(request.headers);
    object = endpoint.registry->NewImplementation(binding.implementation);
    if (!object) throw ERemotableException("No class registered for invokable interface " + info.name);
    object->SetSoapHeaders(&incoming_headers, &outgoing_headers);
    binding_kind = SoapBindingKind::kPlainXml;
    void* intf = object->GetInterface(info.id);
    if (intf == nullptr) {
      throw ERemotableException("Class " + binding.implementation->name +
                                " does not implement interface GUID " + info.id.ToString());
    }
    CallSlot result = request.operation->result ? EmptySlot(*request.operation->result)
                                                : CallSlot(std::monostate());
    request.operation->invoke(intf, request.arguments, result);
    incoming_headers.clear();
    object->SetSoapHeaders(nullptr, nullptr);
    response_body = WriteResponse(endpoint, info, *request.operation, request.arguments, result);
  } catch (const ESoapHeaderException& error) {
    response_body = AnswerWithFault(endpoint, error.what(), &error.HeaderName());
  } catch (const std::exception& error) {
    response_body = AnswerWithFault(endpoint, error.what(), nullptr);
  } catch (...) {
    response_body = AnswerWithFault(endpoint, "Unknown error", nullptr);
  }
  if (object) object->SetSoapHeaders(nullptr, nullptr);
}

}  // namespace pedidos
