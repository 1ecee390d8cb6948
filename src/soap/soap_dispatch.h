// The SOAP message layer: turns the SOAPAction, path and body of one request to the
// SOAP endpoint into the bytes of a response or fault document.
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
// entities, no network access, and bounds on document size, element nesting,
// attributes per element and variant array nesting. Each refusal is a fault with a clear text.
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

struct SoapLimits {
  // Larger request bodies are refused unread.
  std::size_t max_document_bytes = 16u * 1024u * 1024u;
  // Deepest element nesting accepted in a request (the Envelope is level 1).
  int max_element_depth = 64;
  // Most attributes (namespace declarations included) on one element; the parser's
  // duplicate check costs the square of this number.
  int max_attributes_per_element = 256;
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
