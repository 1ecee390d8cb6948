#include "host/wsdl_html_publish.h"

#include "host/host_error.h"

namespace pedidos {
namespace {

std::string PlaceholderPage(const std::string& library_name) {
  return "<html><head><title>" + library_name + "</title></head><body><h1>" + library_name +
         " - Service Info Page</h1>\r\n<p>The service description is not published yet.</p>"
         "</body></html>";
}

}  // namespace

TWSDLHTMLPublish::TWSDLHTMLPublish(const HostServices& services)
    : TWebDispatchComponent(TMethodType::mtAny, "wsdl*"),
      services_(services),
      target_namespace_(services.settings.target_namespace.empty()
                            ? std::string(kDefaultTargetNamespace)
                            : services.settings.target_namespace),
      placeholder_page_(PlaceholderPage(services.LibraryName())) {}

void TWSDLHTMLPublish::ServiceInfo(const TWebActionItem&, TISAPIRequest&,
                                   TISAPIResponse& response, bool& handled) {
  response.SetContent(placeholder_page_);
  handled = true;
}

bool TWSDLHTMLPublish::DispatchRequest(TISAPIRequest&, TISAPIResponse& response) {
  try {
    response.SetContent(placeholder_page_);
  } catch (const std::exception& error) {
    response.content_type = "text/html";
    response.SetContent("<html><head></head><body><h1>Error: " + std::string(error.what()) + "/" +
                        ExceptionClassName(error) + "</h1></body></html>");
  }
  return true;
}

}  // namespace pedidos
