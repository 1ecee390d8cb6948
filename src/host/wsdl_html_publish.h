// TWSDLHTMLPublish: the description publisher of the web module. It answers
// every request under "/wsdl*" and, through ServiceInfo, the requests that
// reach the module's default action.
//
// For now both answers are a plain placeholder page naming the library; the
// service page, the port type listing, the WSDL and WS-Inspection documents
// will take their place. What they need is already at hand: the registry, the
// TargetNamespace setting and the library path in HostServices, and the
// request's host, server port, script name, path info and query fields.
//
// One publisher belongs to one web module and serves one request at a time.
#pragma once

#include <string>

#include "host/host_services.h"
#include "host/web_module.h"

namespace pedidos {

class TWSDLHTMLPublish final : public TWebDispatchComponent {
 public:
  // Placeholder used when the TargetNamespace setting is empty.
  static constexpr const char* kDefaultTargetNamespace = "http://example.org/pedidos/";

  // `services` must outlive the publisher.
  explicit TWSDLHTMLPublish(const HostServices& services);

  // The target namespace of the published documents.
  [[nodiscard]] const std::string& TargetNamespace() const { return target_namespace_; }

  // Placeholder page heading of the service page: "Service Info Page"; of
  // "/wsdl*": "WebService Listing".
  // Writes the service page into the response (status 200, "text/html") and
  // sets `handled`. Errors propagate to the module's error page.
  void ServiceInfo(const TWebActionItem& sender, TISAPIRequest& request, TISAPIResponse& response,
                   bool& handled);

  // Answers a "/wsdl*" request; always handled. Errors become the
  // publisher's own error page.
  bool DispatchRequest(TISAPIRequest& request, TISAPIResponse& response) override;

 private:
  // Fixed after construction.
  const HostServices& services_;
  const std::string target_namespace_;
  const std::string service_page_;
  const std::string listing_page_;
};

}  // namespace pedidos
