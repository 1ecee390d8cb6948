// TWMPedidos: the service's only web module. Every request the host accepts
// is handed to one instance, which routes it by method and path info:
//
//   1. action "DefaultHandler", any method, mask "/"   -> the service page
//   2. HTTPSoapDispatcher1, POST only, mask "/soap*"   -> the SOAP endpoint
//   3. WSDLHTMLPublish1, any method, mask "/wsdl*"     -> the description publisher
//   4. "DefaultHandler" again as the default action    -> the service page
//
// Masks match the whole path info, case ignored. An error that escapes a
// route becomes the module's error page with status 500.
//
// An instance is created once per module set and serves one request at a
// time; its routes and components are fixed after construction.
#pragma once

#include <array>
#include <vector>

#include "host/host_services.h"
#include "host/http_soap_dispatcher.h"
#include "host/module_pool.h"
#include "host/web_module.h"
#include "host/wsdl_html_publish.h"

namespace pedidos {

class TWMPedidos final : public TWebModule, public TWebDispatcher {
 public:
  static constexpr const char* kClassName = "TWMPedidos";

  // `services` must outlive the module.
  explicit TWMPedidos(const HostServices& services);

  // The module class that the module pool registers: TWMPedidos over
  // `services`, which must outlive every module made.
  [[nodiscard]] static TWebModuleClass ModuleClass(const HostServices& services);

  [[nodiscard]] TWebDispatcher* FindWebDispatcher() override { return this; }

  // Routes and answers the request; always handled (the default action takes
  // whatever no other route takes). Only an error while the error page itself
  // is sent propagates.
  bool HandleRequest(TISAPIRequest& request, TISAPIResponse& response) override;

  [[nodiscard]] const std::vector<TWebActionItem>& Actions() const { return actions_; }
  [[nodiscard]] THTTPSoapDispatcher& HTTPSoapDispatcher1() { return http_soap_dispatcher1_; }
  [[nodiscard]] TWSDLHTMLPublish& WSDLHTMLPublish1() { return wsdl_html_publish1_; }

 private:
  bool DispatchAction(TISAPIRequest& request, TISAPIResponse& response);
  void WebModule1DefaultHandlerAction(const TWebActionItem& sender, TISAPIRequest& request,
                                      TISAPIResponse& response, bool& handled);
  // The module's error page for `message`; sends it unless already sent.
  static void HandleException(std::string_view message, TISAPIRequest& request,
                              TISAPIResponse& response);

  // Fixed after construction, in creation order.
  THTTPSoapDispatcher http_soap_dispatcher1_;
  TWSDLHTMLPublish wsdl_html_publish1_;
  const std::array<TWebDispatchComponent*, 2> dispatch_components_;
  const std::vector<TWebActionItem> actions_;
};

}  // namespace pedidos
