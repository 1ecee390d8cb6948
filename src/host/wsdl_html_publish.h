// TWSDLHTMLPublish: the description publisher of the web module. It answers
// every request under "/wsdl*" (port type listing, WSDL documents, forbidden
// page, empty answer) and, through ServiceInfo, the requests that reach the
// module's default action (service page, WS-Inspection document). The
// documents themselves are DescriptionPublisher's; this component reads the
// request's path info, query fields, host, server port and script name into
// its view and writes the answer into the response.
//
// One publisher belongs to one web module and serves one request at a time.
#pragma once

#include <string>

#include "host/description_publisher.h"
#include "host/host_services.h"
#include "host/web_module.h"

namespace pedidos {

class TWSDLHTMLPublish final : public TWebDispatchComponent {
 public:
  // `services` must outlive the publisher.
  explicit TWSDLHTMLPublish(const HostServices& services);

  // The target namespace of the published documents (the setting, or the
  // placeholder kDefaultTargetNamespace when it is empty).
  [[nodiscard]] const std::string& TargetNamespace() const { return publisher_.TargetNamespace(); }

  // Writes the service page or the WS-Inspection document into the response
  // and sets `handled`. Errors propagate to the module's error page.
  void ServiceInfo(const TWebActionItem& sender, TISAPIRequest& request, TISAPIResponse& response,
                   bool& handled);

  // Answers a "/wsdl*" request; always handled. Errors become the
  // publisher's own error page.
  bool DispatchRequest(TISAPIRequest& request, TISAPIResponse& response) override;

 private:
  // Fixed after construction.
  const DescriptionPublisher publisher_;
};

}  // namespace pedidos
