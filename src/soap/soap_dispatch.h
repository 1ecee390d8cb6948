// SoapEndpoint, the SOAP message layer: turns the SOAPAction, path and body of
// one request to the SOAP endpoint into the bytes of a response or fault
// document.
//
// DispatchSoapCall binds the request to an interface and implementing class
// through the registry, reads the SOAP 1.1 envelope (RPC style, section 5
// encoding), has a fresh implementing object carry out the operation and writes
// the response. Binding errors are raised to the caller (the HTTP layer answers
// them with status 500); every later error is answered with a SOAP fault document
// (sent like a response, status 200).
//
// The request parser is hardened against hostile documents: no DTD (a document
// type declaration is refused before any entity is declared), no external
// entities, no network access, and the bounds of SoapLimits on the body's
// size, element nesting, attributes per element, nodes per request and
// variant array nesting. Reading a request costs time linear in its body and
// memory a small multiple of it, whatever the body holds: the first error or
// refusal ends the reading, and each refusal is a fault with a clear text
// (soap/internal/request_document.h lists them, in the order they are checked).
//
// Thread safety: DispatchSoapCall may run on many threads at once; each call owns
// its documents, call context and implementing object.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/ansi_text.h"
#include "common/settings.h"
#include "soap/invoke_registry.h"

namespace pedidos {

// A request that cannot be bound to an interface with an implementation. Raised by
// DispatchSoapCall; never answered by a fault of this layer.
class ESoapBindingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of the errors this layer raises while it reads a request or writes an
// answer; the message becomes the fault string.
class ERemotableException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An unhandled header entry whose mustUnderstand attribute is true; answered with
// the fault code SOAP-ENV:MustUnderstand.
class ESoapHeaderException : public ERemotableException {
 public:
  explicit ESoapHeaderException(std::string header_name);
  [[nodiscard]] const std::string& HeaderName() const { return header_name_; }

 private:
  std::string header_name_;
};

// Whether a request came as a plain XML document or as a multipart message with
// attachments; the HTTP layer chooses the form of the answer from it.
enum class SoapBindingKind { kPlainXml, kMultipart };

// The bounds on what one request may hold. A request beyond one is answered
// with a fault naming it:
//   "SOAP request of N bytes exceeds the limit of 16777216 bytes"
//   "XML document nesting exceeds 64 levels"
//   "XML element with more than 256 attributes"
//   "SOAP request with more than 10000 elements, attributes, comments,
//    processing instructions and CDATA sections"
//   "Variant array nesting exceeds 32 levels"
//   "SOAP request whose parts hold more than 16777216 bytes once their href
//    references are followed"
//   "SOAP request with more than 10000 elements and attributes once its href
//    references are followed"
//   "XML document nesting exceeds 64 levels once its href references are
//    followed"
//   "SOAP request whose href references form a cycle at "#id""
// The bounds on nodes, nesting and bytes hold for the values read as well as
// for the document: an element that several references name counts at each
// use, so that no small request reads as a large one.
struct SoapLimits {
  // Larger request bodies are refused unread. The parts of a request may not
  // hold more either once their href references are followed (without
  // references they cannot): parts referring to one large element would
  // otherwise each read it whole.
  std::size_t max_document_bytes = 16u * 1024u * 1024u;
  // Deepest element nesting accepted in a request (the Envelope is level 1).
  int max_element_depth = 64;
  // Most attributes (namespace declarations included) on one element; the parser's
  // duplicate check costs the square of this number.
  int max_attributes_per_element = 256;
  // Most nodes in one request: each element, attribute (namespace declarations
  // included), comment, processing instruction and CDATA section counts one;
  // text does not. A real call holds a few dozen (a data packet travels as the
  // text of one element). The bound holds the document tree (some hundreds of
  // bytes a node), the values read from it (the items of variant and
  // SOAP-encoded arrays are elements) and the parser's look-ups of names and
  // namespaces, however small the nodes are.
  int max_nodes = 10000;
  // Deepest nesting of variant arrays read from or written to a message.
  int max_variant_nesting = 32;
};

// Points where tests make the layer fail, to show that every path still answers.
enum class SoapStage { kWriteResponse, kWriteFault };

// What DispatchSoapCall needs besides the request: the registry, the code page of
// the service's ANSI text, the platform types namespace (VarArrayType and the
// platform's own types) and the limits. The registry and code page must outlive
// the calls.
struct SoapEndpoint {
  const TInvokableClassRegistry* registry = nullptr;
  const AnsiCodePage* code_page = nullptr;
  std::string types_namespace;
  SoapLimits limits;
  // Called at each stage when set; an exception it throws acts as a failure there.
  std::function<void(SoapStage)> fault_injection;
};

// The endpoint the service runs with: `registry`, the code page named by the
// setting AnsiCodePage and the types namespace of the settings, default limits.
// Fails with EAnsiTextError for an unknown code page name.
[[nodiscard]] SoapEndpoint MakeSoapEndpoint(const TInvokableClassRegistry& registry,
                                            const Settings& settings);

// Serves one SOAP request. On return `response_body` holds a complete response or
// fault document (UTF-8). Raises ESoapBindingError when the request cannot be
// bound; raises the error of a second failed fault write (which only a failing
// allocator or fault injection can cause). `binding_kind` is set to plain XML just
// before the operation is called; a fault written earlier keeps the given kind.
void DispatchSoapCall(const SoapEndpoint& endpoint, std::string_view path,
                      std::string_view soap_action, std::string_view request_body,
                      std::string& response_body, SoapBindingKind& binding_kind);

// The fault document for `message` (fault code SOAP-ENV:Server). Exposed for the
// HTTP layer's own binding-error answer and for tests.
[[nodiscard]] std::string WriteFault(const SoapEndpoint& endpoint, std::string_view message);

}  // namespace pedidos
