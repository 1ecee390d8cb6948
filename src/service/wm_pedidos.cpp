#include "service/wm_pedidos.h"

#include <exception>
#include <memory>

#include "common/error_log.h"
#include "host/service_page_style.h"

namespace pedidos {

TWMPedidos::TWMPedidos(const HostServices& services)
    : http_soap_dispatcher1_(services.soap_endpoint,
                             TSoapConverterOptions{.return_success_for_fault = false,
                                                   .utf8_in_header = SettingIsTrue(
                                                       services.settings.charset_in_content_type)}),
      wsdl_html_publish1_(services),
      dispatch_components_{&http_soap_dispatcher1_, &wsdl_html_publish1_},
      actions_{TWebActionItem("DefaultHandler", /*is_default=*/true, /*enabled=*/true,
                              TMethodType::mtAny, "/",
                              [this](const TWebActionItem& sender, TISAPIRequest& request,
                                     TISAPIResponse& response, bool& handled) {
                                WebModule1DefaultHandlerAction(sender, request, response, handled);
                              })} {}

TWebModuleClass TWMPedidos::ModuleClass(const HostServices& services) {
  return {kClassName, [&services] { return std::make_unique<TWMPedidos>(services); }};
}

void TWMPedidos::WebModule1DefaultHandlerAction(const TWebActionItem& sender,
                                                TISAPIRequest& request, TISAPIResponse& response,
                                                bool& handled) {
  wsdl_html_publish1_.ServiceInfo(sender, request, response, handled);
}

bool TWMPedidos::DispatchAction(TISAPIRequest& request, TISAPIResponse& response) {
  // Nothing may be routed once an answer has gone out, so this counts as handled.
  if (response.Sent()) return true;
  const TWebActionItem* default_action = nullptr;
  for (const TWebActionItem& action : actions_) {
    if (action.Accepts(request) && action.Dispatch(request, response)) return true;
    // Remembered even when its mask did not match. For path "/other" the "/" mask fails and no
    // component takes it, so the last step calls Dispatch directly, without asking Accepts.
    if (action.Default()) default_action = &action;
  }
  for (TWebDispatchComponent* component : dispatch_components_) {
    if (component->Accepts(request) && component->DispatchRequest(request, response)) {
      return true;
    }
  }
  if (default_action != nullptr) return default_action->Dispatch(request, response);
  return false;
}

bool TWMPedidos::HandleRequest(TISAPIRequest& request, TISAPIResponse& response) {
  try {
    return DispatchAction(request, response);
  } catch (const std::exception& error) {
    LogCurrentException();
    HandleException(error.what(), request, response);
  } catch (...) {
    LogCurrentException();
    HandleException("", request, response);
  }
  return true;
}

void TWMPedidos::HandleException(std::string_view message, TISAPIRequest& request,
                                 TISAPIResponse& response) {
  std::string page = "<html><body><h1>Internal Application Error</h1>\r\n<p>";
  AppendHtml(page, message);
  page.append("\r\n<p><hr width=\"100%\"><i>");
  AppendHtml(page, request.PathInfo());
  page.append("</i></body></html>");
  response.SetContent(std::move(page));
  // An answer may already have been sent before the error; a second one must not follow it.
  if (!response.Sent()) {
    response.SetStatusCode(500);
    response.SendResponse();
  }
}

}  // namespace pedidos
