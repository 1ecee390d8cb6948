#include "host/wsdl_html_publish.h"

#include "host/host_error.h"

namespace pedidos {
namespace {

// The plain pages that stand in for the service page and the listing.
std::string PlaceholderPage(const std::string& library_name, const char* heading) {
  return "<html><head><title>" + library_name + "</title></head><body><h1>" + library_name +
         " - " + heading +
         "</h1>\r\n<p>The service description is not published yet.</p></body></html>";
}

}  // namespace

TWSDLHTMLPublish::TWSDLHTMLPublish(const HostServices& services)
    : TWebDispatchComponent(TMethodType::mtAny, "wsdl*"),
      services_(services),
      target_namespace_(services.settings.target_namespace.empty()
                            ? std::string(kDefaultTargetNamespace)
                            : services.settings.target_namespace),
      service_page_(PlaceholderPage(services.LibraryName(), "Service Info Page")),
      listing_page_(PlaceholderPage(services.LibraryName(), "WebService Listing")) {}

void TWSDLHTMLPublish::ServiceInfo(const TWebActionItem&, TISAPIRequest&,
                                   TISAPIResponse& response, bool& handled) {
  response.SetContent(service_page_);
  handled = true;
}

bool TWSDLHTMLPublish::DispatchRequest(TISAPIRequest&, TISAPIResponse& response) {
  try {
    response.SetContent(listing_page_);
  } catch (const std::exception& error) {
    response.content_type = "text/html";
    response.SetContent("<html><head></head><body><h1>Error: " + std::string(error.what()) + "/" +
                        ExceptionClassName(error) + "</h1></body></html>");
  }
  return true;
}

}  // namespace pedidos
