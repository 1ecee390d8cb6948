/*
 * Carries one SOAP request from its binding to the bytes of its answer. The interface is bound
 * first, outside the try block, so a binding error reaches the caller, while later failures are
 * turned into fault documents. The request is then parsed into typed slots, one per declared
 * parameter. The operation's invoker reads and writes those slots in place, and the response takes
 * its var and out values from the same ones. The anonymous namespace holds the reading half, then
 * the writing half, and DispatchSoapCall joins them.
 */
#include "soap/soap_dispatch.h"

#include <libxml/tree.h>

#include <memory>
#include <vector>

#include "common/ascii_text.h"
#include "common/error_log.h"
#include "soap/internal/request_document.h"
#include "soap/internal/value_encoding.h"
#include "soap/internal/xml_writer.h"

namespace pedidos {

// The message becomes the fault string. The base class is initialised before the member, so the
// name is copied into the text before it is moved from.
ESoapHeaderException::ESoapHeaderException(std::string header_name)
    : ERemotableException("Soap header " + header_name +
                          " with attribute 'mustUnderstand' set to true was not handled"),
      header_name_(std::move(header_name)) {}

namespace {

using soap_internal::ElementIndex;
using soap_internal::XmlOutDocument;
using soap_internal::XmlOutElement;

// Namespace of the exception element that a header fault carries inside `detail`.
constexpr std::string_view kRemotableExceptionNamespace = "urn:InvokeRegistry";

// The view owns nothing: it is valid only while the tree or XmlString behind it lives. A null
// pointer reads as empty text, so callers can compare without a check of their own.
std::string_view AsView(const xmlChar* text) {
  return text == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text));
}

// ---------------------------------------------------------------------------
// Reading the request.

struct ParsedRequest {
  // Points into the operations of the InterfaceInfo that was searched, so it is valid only while
  // that record stays unchanged.
  const OperationInfo* operation = nullptr;
  // Slot i belongs to parameter i of `operation`; the invoker and WriteResponse both index by that
  // position.
  std::vector<CallSlot> arguments;
  std::vector<SoapHeader> headers;
};

// Compares the local name alone; the node's namespace is not looked at.
bool IsElementNamed(const xmlNode* node, std::string_view local) {
  return node->type == XML_ELEMENT_NODE && AsView(node->name) == local;
}

// An absent attribute is accepted. A present one must equal the section 5 encoding URI exactly, so
// a list of several URIs is refused. The namespace constant is handed to libxml2 as a C string, so
// it must stay null-terminated.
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

// No header entry is handled in this layer, so one that is found to demand understanding ends the
// request. The others are recorded by namespace and name only; their content is not kept.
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
    // An entry without a namespace is recorded with an empty one.
    headers.push_back({entry->ns != nullptr ? std::string(AsView(entry->ns->href)) : std::string(),
                       std::string(AsView(entry->name))});
  }
}

// Picks the overload by name, ignoring ASCII case, and then by the number of child elements. With
// overloads of 2 and 3 parameters, a request with 3 children gets the second one, and a request
// with 4 is refused.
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
  // Two overloads with the same fitting count leave `counted` at 2, so the call is refused as
  // ambiguous instead of guessed.
  if (counted == 1) return *by_count;
  // A name registered once is accepted whatever the count: given 1 child for 2 parameters, the
  // parameter without an element keeps its empty slot.
  if (counted == 0 && named == 1) return *by_name;
  throw ERemotableException("No method named '" + std::string(name) +
                            "' is supported by interface '" + info.name + "'");
}

// Matches parts to parameters by name, not by position. The first part with the name wins, parts
// that match no parameter are ignored, and a parameter without a part keeps the empty slot
// ParseRequest gave it. The slots must therefore exist before this runs.
void ReadArguments(const SoapEndpoint& endpoint, const ElementIndex& index,
                   xmlNode* operation_element, ParsedRequest& request) {
  // Parts may refer to one element through href, and arrays to others: the
  // budget bounds what reading them all may cost, whatever the references.
  soap_internal::ReadBudget budget(endpoint.limits.max_nodes, endpoint.limits.max_document_bytes,
                                   endpoint.limits.max_element_depth);
  // The context only points at the index and the budget. One budget serves the whole loop, so the
  // parts draw on a common allowance instead of each getting a full one.
  const soap_internal::ReadContext context{&index, endpoint.code_page, endpoint.types_namespace,
                                           endpoint.limits.max_variant_nesting, &budget};
  const auto& params = request.operation->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamInfo& param = params[i];
    // An out parameter is not read from the request and starts from its empty slot, except for a
    // variant one, whose incoming value is still read.
    const bool read = !(param.mode == ParamMode::kOut && param.type != SoapType::kOleVariant);
    if (!read) continue;
    for (xmlNode* part = operation_element->children; part != nullptr; part = part->next) {
      if (part->type != XML_ELEMENT_NODE ||
          !EqualsIgnoreAsciiCase(AsView(part->name), param.name)) {
        continue;
      }
      CheckEncodingStyle(part);
      request.arguments[i] = soap_internal::ReadValue(context, part, param.type, true);
      break;
    }
  }
}

// The libxml2 tree is freed when this function returns, so nothing kept in the request may point
// into it; header names are copied into strings for that reason.
ParsedRequest ParseRequest(const SoapEndpoint& endpoint, const InterfaceInfo& info,
                           std::string_view body) {
  const soap_internal::DocumentPtr document =
      soap_internal::ParseRequestDocument(body, endpoint.limits);
  xmlNode* envelope = xmlDocGetRootElement(document.get());
  const ElementIndex index(envelope);
  // The null test must come first, since the later tests read through the pointer. An envelope
  // without any child node is refused here too.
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
      // Checked only once the body is reached, so a refused header entry that stands before the
      // body is reported ahead of an unsupported encoding.
      CheckEncodingStyle(envelope);
      xmlNode* operation_element = child->children;
      while (operation_element != nullptr && operation_element->type != XML_ELEMENT_NODE) {
        operation_element = operation_element->next;
      }
      // A body without an element leaves `operation` null, which the test after the loop turns
      // into a fault.
      if (operation_element == nullptr) continue;
      CheckEncodingStyle(operation_element);
      request.operation = &FindOperation(info, operation_element);
      request.arguments.clear();
      for (const ParamInfo& param : request.operation->params) {
        // Each slot starts out as an empty value of its declared type. The invoker fetches
        // arguments with std::get, which throws when the slot holds another type, so a parameter
        // missing from the request still needs the right alternative.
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
  // Not owned here; null until StartEnvelope sets it.
  XmlOutElement* body = nullptr;
};

// Responses declare the section 5 encoding on the body; faults are written without it.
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

// Writes the result first as `return`, then the var and out parameters in declaration order. The
// wrapper is named after the registered operation, not the request's spelling: a call to
// "alterarstatuspedido" is answered with "AlterarStatusPedidoResponse".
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
      // The invoker passes var and out parameters by reference into these slots, so they now hold
      // what the operation left there.
      soap_internal::WriteValue(context, response, param.name, param.type, arguments[i]);
    }
  }
  if (endpoint.fault_injection) endpoint.fault_injection(SoapStage::kWriteResponse);
  return envelope.document.Serialize();
}

// Fault strings come from exception messages, which are UTF-8 by convention; a
// message that is not (ANSI text from an implementation) is read in the code page.
std::string FaultText(const SoapEndpoint& endpoint, std::string_view message) {
  // The conversion serves only as a validity test: its result is dropped, and the exception it
  // throws selects the code page reading.
  try {
    (void)Utf8ToUtf16(message);
    return std::string(message);
  } catch (const EAnsiTextError&) {
    return endpoint.code_page->ToUtf8(message);
  }
}

// Only whether `must_understand_header` is null matters here: it selects the fault code and the
// detail entry. The header's name reaches the client through `message`.
std::string BuildFault(const SoapEndpoint& endpoint, std::string_view message,
                       const std::string* must_understand_header) {
  Envelope envelope;
  StartEnvelope(envelope, false);
  XmlOutElement* fault = envelope.body->AddElement("SOAP-ENV:Fault");
  fault->AddElement("faultactor");
  fault->AddElement("faultcode")
      ->AddText(must_understand_header != nullptr ? "SOAP-ENV:MustUnderstand" : "SOAP-ENV:Server");
  fault->AddElement("faultstring")->AddText(FaultText(endpoint, message));
  // Every fault carries `detail`, empty unless it is the header fault: a fault
  // without it says the body was not what failed, which .NET-style clients
  // raise as a header fault (SoapHeaderException) for any failure of a call.
  XmlOutElement* detail = fault->AddElement("detail");
  if (must_understand_header != nullptr) {
    const std::string prefix = envelope.document.GeneratePrefix(*detail);
    XmlOutElement* exception = detail->AddElement(prefix + ":ERemotableException");
    exception->DeclareNamespace(prefix, std::string(kRemotableExceptionNamespace));
    // The type value uses the generated prefix, so it resolves only because that prefix is
    // declared on this same element.
    exception->SetAttribute("xsi:type", prefix + ":ERemotableException");
  }
  if (endpoint.fault_injection) endpoint.fault_injection(SoapStage::kWriteFault);
  return envelope.document.Serialize();
}

// A failure while the fault is written is answered once more, from scratch, with a
// fault for that failure; a second failure propagates.
std::string AnswerWithFault(const SoapEndpoint& endpoint, std::string_view message,
                            const std::string* must_understand_header) {
  // Declared outside the try block because the exception's own text dies with its handler. The
  // retry also runs after the handler, so nothing here catches its failure.
  std::string retry_message;
  try {
    return BuildFault(endpoint, message, must_understand_header);
  } catch (const std::exception& error) {
    retry_message = error.what();
  } catch (...) {
    retry_message = "Unknown error while writing a SOAP fault";
  }
  // The retry reports the writing failure, so it carries the Server code even when the first
  // attempt was a header fault.
  return BuildFault(endpoint, retry_message, nullptr);
}

// A given SOAPAction decides alone: if it is unknown, the path is not tried. An interface that is
// found but has no implementing class is a separate error, which names the interface where its
// record is available.
InterfaceLookup Bind(const TInvokableClassRegistry& registry, std::string_view path,
                     std::string_view soap_action) {
  const auto no_class = [](const InterfaceLookup& lookup, std::string_view source) {
    const std::string name = lookup.info != nullptr
                                 ? lookup.info->unit_name + "." + lookup.info->name
                                 : std::string("(Unknown)");
    return ESoapBindingError("No invokable class registered that implements interface " + name +
                             " of (soap action/path) " + std::string(source));
  };
  // A header holding just a pair of quotes counts as no action, and the path is used.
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

// Goes through AnswerWithFault, so this fault gets the same second attempt as those of a
// dispatched call.
std::string WriteFault(const SoapEndpoint& endpoint, std::string_view message) {
  return AnswerWithFault(endpoint, message, nullptr);
}

void DispatchSoapCall(const SoapEndpoint& endpoint, std::string_view path,
                      std::string_view soap_action, std::string_view request_body,
                      std::string& response_body, SoapBindingKind& binding_kind) {
  // Kept outside the try block so that ESoapBindingError leaves this function instead of becoming
  // a fault.
  const InterfaceLookup binding = Bind(*endpoint.registry, path, soap_action);
  const InterfaceInfo& info = *binding.info;
  // Released when the call ends, after its response or fault has been written.
  std::shared_ptr<TInvokableClass> object;
  // Both lists are declared after `object` and so are destroyed before it, while the object holds
  // their addresses. That is why the pointers are reset before the function returns.
  std::vector<SoapHeader> incoming_headers;
  std::vector<SoapHeader> outgoing_headers;
  try {
    // Only the interface is known at this point; the operation's name is added once parsing has
    // found it.
    SetRequestOperation(info.name);
    ParsedRequest request = ParseRequest(endpoint, info, request_body);
    SetRequestOperation(info.name + "." + request.operation->name);
    incoming_headers = std::move(request.headers);
    object = endpoint.registry->NewImplementation(binding.implementation);
    if (!object)
      throw ERemotableException("No class registered for invokable interface " + info.name);
    object->SetSoapHeaders(&incoming_headers, &outgoing_headers);
    binding_kind = SoapBindingKind::kPlainXml;
    // The invoker casts this untyped pointer straight to the interface type, so it must be the one
    // obtained for `info.id`, not the address of the object itself.
    void* intf = object->GetInterface(info.id);
    if (intf == nullptr) {
      throw ERemotableException("Class " + binding.implementation->name +
                                " does not implement interface GUID " + info.id.ToString());
    }
    // The result slot starts as an empty value of the declared type, or as std::monostate for an
    // operation that returns nothing.
    CallSlot result = request.operation->result ? EmptySlot(*request.operation->result)
                                                : CallSlot(std::monostate());
    request.operation->invoke(intf, request.arguments, result);
    incoming_headers.clear();
    object->SetSoapHeaders(nullptr, nullptr);
    // Assigned only once the whole document has been serialised; a failure while writing it lands
    // in the handlers below, and the answer is a fault instead of a partial response.
    response_body = WriteResponse(endpoint, info, *request.operation, request.arguments, result);
  } catch (const ESoapHeaderException& error) {
    // This handler must stay ahead of the std::exception one, which would also match and would
    // lose the MustUnderstand code.
    LogCurrentException();
    response_body = AnswerWithFault(endpoint, error.what(), &error.HeaderName());
  } catch (const std::exception& error) {
    LogCurrentException();
    response_body = AnswerWithFault(endpoint, error.what(), nullptr);
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception; they carry no message to
    // pass on.
    LogCurrentException();
    response_body = AnswerWithFault(endpoint, "Unknown error", nullptr);
  }
  // Needed after a fault, where the reset inside the try block may have been skipped; after a
  // success it merely repeats it.
  if (object) object->SetSoapHeaders(nullptr, nullptr);
}

}  // namespace pedidos
