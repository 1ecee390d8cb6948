/*
 * Connects the web module's requests to the description publisher. Each entry point has ViewOf
 * copy the request into a plain view, gets a finished answer from the publisher and lets Answer
 * move it into the response. ServiceInfo lets exceptions through, while DispatchRequest turns them
 * into an HTML page.
 */
#include "host/wsdl_html_publish.h"

#include "host/host_error.h"
#include "host/wsdl_publish.h"

namespace pedidos {
namespace {

DescriptionRequest ViewOf(const TISAPIRequest& request) {
  DescriptionRequest view;
  view.path_info = std::string(request.PathInfo());
  view.host = request.Host();
  const std::int64_t port = request.ServerPort();
  // A negative port is replaced by 80; zero and above pass unchanged, so -1 becomes 80 and 8080
  // stays 8080.
  view.server_port = port < 0 ? 80 : port;
  view.script_name = request.ScriptName();
  view.intf = request.QueryField("intf");
  view.types = request.QueryField("types");
  return view;
}

// Taken by value so that the text can be moved into the response instead of copied.
void Answer(DescriptionAnswer answer, TISAPIResponse& response) {
  if (answer.status != response.StatusCode()) response.SetStatusCode(answer.status);
  response.content_type = std::move(answer.content_type);
  response.SetContent(std::move(answer.content));
}

}  // namespace

TWSDLHTMLPublish::TWSDLHTMLPublish(const HostServices& services)
    : TWebDispatchComponent(TMethodType::mtAny, "wsdl*"),
      publisher_(*services.registry,
                 {services.LibraryName(), PortFileOf(services.library_path),
                  services.settings.target_namespace, services.settings.types_namespace,
                  SettingIsTrue(services.settings.publish_location_as_secure),
                  PublicBaseUrlOf(services.settings)}) {}

void TWSDLHTMLPublish::ServiceInfo(const TWebActionItem&, TISAPIRequest& request,
                                   TISAPIResponse& response, bool& handled) {
  Answer(publisher_.ServiceInfo(ViewOf(request)), response);
  handled = true;
}

bool TWSDLHTMLPublish::DispatchRequest(TISAPIRequest& request, TISAPIResponse& response) {
  try {
    // The publisher finishes its answer before Answer touches the response, so an exception from
    // the publisher leaves nothing half written for the handlers below.
    Answer(publisher_.DispatchWsdl(ViewOf(request)), response);
  } catch (const std::exception& error) {
    response.content_type = "text/html";
    response.SetContent(PublisherErrorPage(error.what(), ExceptionClassName(error)));
  } catch (...) {
    response.content_type = "text/html";
    response.SetContent(UnknownErrorPage());
  }
  return true;
}

}  // namespace pedidos
