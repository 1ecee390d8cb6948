// THTTPSoapDispatcher: the HTTP side of the SOAP endpoint.
//
// For a POST under "/soap*" it reads the SOAPAction (the header lookup of
// "SOAPAction", then the server variable HTTP_SOAPACTION, passed on exactly as
// received) and the whole body (the pre-read part, then ReadClient until the
// content length is reached or, without a length, a read gives nothing; a body
// that breaks off before its end is answered with a fault and never
// dispatched), takes the root part of
// a multipart/related request as the envelope, and has DispatchSoapCall
// answer. The response or fault envelope goes out with status 200 and
// "text/xml", or "text/xml; charset="utf-8"" with utf8_in_header (or as the
// root part of a multipart answer, which names it so). A call that cannot
// be bound to an interface is answered with a one-line fault document and
// status 500.
//
// One dispatcher belongs to one web module and serves one request at a time.
#pragma once

#include <string>
#include <string_view>

#include "host/web_module.h"
#include "soap/soap_dispatch.h"

namespace pedidos {

// The invoker's options that bear on HTTP. The service runs with the first
// off and the second as the setting CharsetInContentType says (on by
// default).
struct TSoapConverterOptions {
  // Faults of binding errors with status 200 instead of 500.
  bool return_success_for_fault = false;
  // Content type "text/xml; charset="utf-8"" instead of "text/xml".
  bool utf8_in_header = false;
};

// The fixed multipart framing of MIME answers.
inline constexpr std::string_view kMimeBoundary = "MIME_boundary_pedidos_7d1a9c2e";
inline constexpr std::string_view kMimeRootContentId = "<soap-envelope@pedidos>";
inline constexpr std::string_view kMimeRootLocation = "soap-envelope.xml";

// The one-line fault document of a binding error: the message as XML
// character data (ampersand, less-than and greater-than escaped), UTF-8. A
// message that is not valid UTF-8 is read as Latin-1; characters that XML
// does not allow become '?'. It ends with an empty `detail`, as every fault
// of a call does: without one, .NET-style clients take it for a header fault.
[[nodiscard]] std::string BindingFaultDocument(std::string_view message);

class THTTPSoapDispatcher final : public TWebDispatchComponent {
 public:
  // `endpoint` must outlive the dispatcher.
  explicit THTTPSoapDispatcher(const SoapEndpoint& endpoint, TSoapConverterOptions options = {});

  [[nodiscard]] const TSoapConverterOptions& ConverterOptions() const { return options_; }

  // Answers the request; always handled. Only errors of the answer itself
  // (which only a failing allocator can cause) propagate.
  bool DispatchRequest(TISAPIRequest& request, TISAPIResponse& response) override;

 private:
  [[nodiscard]] std::string_view XmlContentType() const;
  void AnswerBindingError(TISAPIResponse& response, std::string_view message, bool mime) const;
  // The fault for a body that broke off before its end; the call is not made.
  void AnswerIncompleteBody(TISAPIResponse& response, std::string_view message, bool mime) const;

  // Fixed after construction.
  const SoapEndpoint& endpoint_;
  const TSoapConverterOptions options_;
};

}  // namespace pedidos
