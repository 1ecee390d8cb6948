/*
 * Builds the pages and documents that describe the service, from two entry points. ServiceInfo
 * gives the inspection document or the service page; DispatchWsdl chooses by the last two segments
 * of the path between the port type listing, a WSDL document, an error page and an empty answer.
 * Pages are assembled as strings from top to bottom, and names, addresses and documentation are
 * escaped through Html or AppendHtml on their way into the markup. The links on the service page
 * and the listing start from AddressBase, so both publish the same base address for the same
 * request.
 */
#include "host/description_publisher.h"

#include <optional>
#include <vector>

#include "common/ascii_text.h"
#include "host/internal/remotable_types.h"
#include "host/service_page_style.h"
#include "host/wsdl_publish.h"

namespace pedidos {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Returns an escaped copy for use inside concatenations. Text must pass through it exactly once:
// escaping a result again would show the reader the entities instead of the characters.
std::string Html(std::string_view text) {
  std::string out;
  AppendHtml(out, text);
  return out;
}

// The banner table of the service page and the listing.
std::string Banner(std::string_view library_name, std::string_view heading) {
  std::string out =
      "<table class=\"MainBkgnd\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
      "width=\"100%\">\r\n<tr><td>&nbsp;</td></tr>\r\n"
      "<tr><td align=\"center\" class=\"h1Style\">";
  AppendHtml(out, library_name);
  out.append(" - ");
  // The heading goes in as it stands, unlike the library name. Both callers pass a literal; text
  // from elsewhere would have to be escaped first.
  out.append(heading);
  out.append("</td></tr>\r\n</table>\r\n");
  return out;
}

constexpr std::string_view kEmptyRow = "<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n";

std::string XmlNameOf(const std::optional<SoapType>& type, std::string_view types_namespace) {
  if (!type) return "void";
  const std::optional<RemotableType> xml = XmlTypeOf(*type, types_namespace);
  return xml ? xml->xml_name : "????";
}

// The operations of an interface in the detail view: one row per operation
// with the result type and the parameter list.
void AppendOperationTable(std::string& out, const InterfaceInfo& info,
                          std::string_view types_namespace) {
  out.append("<table border=\"0\" cellpadding=\"1\" cellspacing=\"0\">\r\n");
  for (const OperationInfo& operation : info.operations) {
    out.append("<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">");
    AppendHtml(out, XmlNameOf(operation.result, types_namespace));
    out.append(" </td><td><span class=\"MethName\">");
    AppendHtml(out, operation.name);
    out.append("(</span>");
    for (std::size_t i = 0; i < operation.params.size(); ++i) {
      const ParamInfo& param = operation.params[i];
      if (i > 0) out.append("<span class=\"MethName\">, </span>");
      out.append("<span class=\"ParmName\">");
      AppendHtml(out, XmlNameOf(param.type, types_namespace));
      out.append("</span><span class=\"MethName\">&nbsp;");
      AppendHtml(out, param.name);
      out.append("</span>");
    }
    out.append("<span class=\"MethName\">)</span></td></tr>\r\n");
  }
  out.append("</table>\r\n");
}

}  // namespace

std::string BaseUrl(const DescriptionRequest& request, bool secure) {
  std::string url = secure ? "https://" : "http://";
  url += request.host;
  const std::int64_t default_port = secure ? 443 : 80;
  if (request.server_port != default_port && request.host.find(':') == std::string::npos) {
    url += ':';
    url += std::to_string(request.server_port);
  }
  url += request.script_name;
  return url;
}

std::string ForbiddenPage() {
  return "<html><head></head><body><h1>Forbidden (403)</h1><P>Access Forbidden</P></body></html>";
}

std::string InterfaceNotFoundPage(std::string_view name) {
  std::string page = "<html><head></head><body><h1>Error Encountered</h1><P>Interface ";
  AppendHtml(page, name);
  page.append(" not found</P></body></html>");
  return page;
}

std::string PublisherErrorPage(std::string_view message, std::string_view class_name) {
  // PageOpening leaves the body element open, so each page that begins with it must end with the
  // closing body and html tags itself.
  std::string page = PageOpening("", /*page_margins=*/false);
  page.append("<h1>Error: ");
  AppendHtml(page, message);
  page += '/';
  AppendHtml(page, class_name);
  page.append("</h1></body></html>");
  return page;
}

std::string UnknownErrorPage() {
  return PageOpening("", /*page_margins=*/false) + "<h1>Unknown Error</h1></body></html>";
}

// The target namespace is read from settings_, not from the parameter, which has been moved from
// by then. This relies on settings_ being declared before target_namespace_ in the class, since
// members are initialised in order of declaration.
DescriptionPublisher::DescriptionPublisher(const TInvokableClassRegistry& registry,
                                           DescriptionSettings settings)
    : registry_(registry),
      settings_(std::move(settings)),
      target_namespace_(settings_.target_namespace.empty() ? std::string(kDefaultTargetNamespace)
                                                           : settings_.target_namespace) {}

std::string DescriptionPublisher::AddressBase(const DescriptionRequest& request) const {
  // A configured base is returned unchanged, without port or script name, so it must already be
  // complete. Callers append paths that begin with a slash directly to it.
  if (!settings_.public_base_url.empty()) return settings_.public_base_url;
  return BaseUrl(request, settings_.secure);
}

DescriptionAnswer DescriptionPublisher::ServiceInfo(const DescriptionRequest& request) const {
  if (EqualsIgnoreAsciiCase(request.path_info, "/inspection.wsil")) {
    return {200, "text/xml", BuildInspectionDocument(registry_, AddressBase(request))};
  }
  return {200, "text/html", ServicePage(request)};
}

// Renders one of two views. Without a selected interface it lists all published ones with their
// operation names; with one it shows only that interface, with its namespace and full signatures.
// An empty or unknown "intf" selects nothing and so gives the full list, not an error.
std::string DescriptionPublisher::ServicePage(const DescriptionRequest& request) const {
  const std::string base_url = AddressBase(request);
  const std::string base = Html(base_url);
  // Only the exact value "1" asks for the type table. The result is finished markup and is later
  // appended without escaping.
  const std::string types = request.types == "1" ? TypeTable() : std::string();
  const std::vector<InvRegIntfEntry> published = PublishedInterfaces(registry_);
  // Points into `published`, and the loop below recognises the selected entry by its address. The
  // vector must therefore stay unchanged until the listing is complete.
  const InvRegIntfEntry* selected = nullptr;
  for (const InvRegIntfEntry& entry : published) {
    if (entry.info->name == request.intf) {
      selected = &entry;
      break;
    }
  }
  const std::string library = Html(settings_.library_name);

  std::string listing =
      "<table width=\"100%\" border=\"0\" cellpadding=\"1\" cellspacing=\"0\">\r\n"
      "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">";
  if (selected == nullptr) {
    listing += library + " - PortTypes:";
  } else {
    listing += "<a href=\"" + base + "\">" + library + "</a>&nbsp;&gt;&nbsp;<span class=\"Off\">" +
               Html(selected->info->name) + "</span>";
  }
  listing.append("</td></tr>\r\n");
  listing.append(kEmptyRow);

  for (const InvRegIntfEntry& entry : published) {
    if (selected != nullptr && selected != &entry) continue;
    const std::string name = Html(entry.info->name);
    listing.append("<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul><li>");
    if (selected == nullptr) {
      // The link leads back to this page with the interface's name as "intf", which the search
      // above compares exactly, case included.
      listing += "<a class=\"IntfName\" href=\"" + base + "?intf=" + name + "\">" + name + "</a>";
    } else {
      listing += "<span class=\"IntfName\">" + name + "</span>";
    }
    listing += " <span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" + base + "/wsdl/" + name +
               "\">WSDL</a><span class=\"WSDL\">]</span>";
    if (selected != nullptr) {
      listing += "&nbsp;<span class=\"Namespace\">(" + Html(entry.namespace_uri) + ")</span>";
    }
    listing.append(kCrLf);
    if (!entry.documentation.empty()) {
      listing +=
          "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td width=\"2%\">"
          "&nbsp;</td><td><span class=\"Tip\">" +
          Html(entry.documentation) + "</span></td></tr></table>\r\n";
    }
    if (selected == nullptr) {
      listing.append("<ul>\r\n");
      for (const OperationInfo& operation : entry.info->operations) {
        listing += "<li><span class=\"MethName\">" + Html(operation.name) + "</span></li>\r\n";
      }
      listing.append("</ul>\r\n");
    } else {
      AppendOperationTable(listing, *entry.info, settings_.types_namespace);
    }
    listing.append("</li></ul></td></tr>\r\n");
  }

  // The pointer to the inspection document closes the full list only; the detail view ends right
  // after its interface.
  if (selected == nullptr) {
    listing +=
        "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">"
        "WSIL:&nbsp;&nbsp;<span class=\"Tip\">Link to WS-Inspection document of Services "
        "<a href=\"" +
        base + "/inspection.wsil\">here</a></span></td></tr>\r\n";
    listing.append(kEmptyRow);
  }
  listing.append("</table>\r\n");

  std::string page = PageOpening(
      "<meta name=\"serviceInspection\" content=\"inspection.wsil\">"
      "<title>" +
          library + "</title>",
      /*page_margins=*/true);
  page.append(kCrLf);
  // Banner escapes the name itself, so it gets the raw setting and not `library`, which is escaped
  // already.
  page += Banner(settings_.library_name, "Service Info Page");
  page += listing;
  page += types;
  page.append("</body></html>");
  return page;
}

// Gives an empty string both when no types are registered and when collecting them fails with a
// standard exception. The service page then simply appears without the table, since it appends the
// result unconditionally.
std::string DescriptionPublisher::TypeTable() const {
  try {
    const std::vector<RemotableType> types = RegisteredRemotableTypes(settings_.types_namespace);
    if (types.empty()) return {};
    std::string table =
        "<a name=\"types\"></a>\r\n<h3 align=\"center\">Registered Types</h3>\r\n"
        "<table cellpadding=\"2\" cellspacing=\"1\" border=\"0\" align=\"center\">\r\n<tr>";
    for (const char* header : {"Type", "XML Name", "Namespace", "Class", "Address", "ExtName"}) {
      table += "<td class=\"TblHdr\">" + std::string(header) + "</td>";
    }
    table.append("</tr>\r\n");
    for (std::size_t i = 0; i < types.size(); ++i) {
      const RemotableType& type = types[i];
      // Rows alternate between two styles, beginning with TblRow1 for index 0.
      const std::string row_class = i % 2 == 0 ? "TblRow1" : "TblRow0";
      table += "<tr>";
      // The cells follow the order of the six headers above and must be changed together with
      // them. The "Address" column holds the row's position counted from 1, and "ExtName" repeats
      // the XML name.
      for (const std::string& cell :
           {type.type_name, type.xml_name, type.namespace_uri,
            type.class_name + " (" + type.kind + ")", std::to_string(i + 1), type.xml_name}) {
        table += "<td class=\"" + row_class + "\">" + Html(cell) + "</td>";
      }
      table.append("</tr>\r\n");
    }
    table.append("</table>\r\n");
    return table;
  } catch (const std::exception&) {
    return {};
  }
}

std::string DescriptionPublisher::PortTypeListing(const DescriptionRequest& request) const {
  std::string path(request.path_info);
  // Without the trailing slash, "/wsdl" and "/wsdl/" produce the same links: each row appends a
  // slash and the interface name, as in "/wsdl/IOrders", the form that DispatchWsdl resolves to a
  // document.
  if (!path.empty() && path.back() == '/') path.pop_back();
  const std::string link_base = Html(AddressBase(request) + path);
  std::string page = PageOpening("<title>" + Html(settings_.library_name) + "</title>",
                                 /*page_margins=*/true);
  page.append(kCrLf);
  page += Banner(settings_.library_name, "WebService Listing");
  page.append(
      "<center><br>\r\n<table border=\"1\" cellspacing=\"1\" cellpadding=\"2\">\r\n<tr>\r\n");
  for (const char* header : {"Port Type", "Namespace URI", "Documentation", "WSDL"}) {
    page += "<td class=\"TblHdr\">" + std::string(header) + "</td>\r\n";
  }
  page.append("</tr>\r\n");
  for (const InvRegIntfEntry& entry : PublishedInterfaces(registry_)) {
    const std::string name = Html(entry.info->name);
    page.append("<tr>\r\n");
    page += "<td class=\"TblRow\">" + name + "</td>\r\n";
    page += "<td class=\"TblRow\">" + Html(entry.namespace_uri) + "</td>\r\n";
    page += "<td class=\"TblRow\">" +
            (entry.documentation.empty() ? std::string("&nbsp;") : Html(entry.documentation)) +
            "</td>\r\n";
    page +=
        "<td class=\"TblRow\"><a href=\"" + link_base + "/" + name + "\">" + name + "</a></td>\r\n";
    page.append("</tr>\r\n");
  }
  page.append("</table>\r\n</center>\r\n</body></html>");
  return page;
}

// Looks only at the last two path segments, after dropping one trailing slash. "/wsdl/IOrders/"
// gives last = "IOrders" and before_last = "wsdl"; "/wsdl" gives last = "wsdl" and an empty
// before_last. The comparisons respect case. The views point into request.path_info, which must
// outlive them.
DescriptionAnswer DescriptionPublisher::DispatchWsdl(const DescriptionRequest& request) const {
  std::string_view path = request.path_info;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t last_slash = path.rfind('/');
  const std::string_view last =
      last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  std::string_view before_last;
  if (last_slash != std::string_view::npos) {
    const std::string_view head = path.substr(0, last_slash);
    const std::size_t slash = head.rfind('/');
    before_last = slash == std::string_view::npos ? head : head.substr(slash + 1);
  }

  // The fixed words are tested before any interface lookup, so "/wsdl/admin" is refused and
  // "/wsdl/wsdl" gives the listing, even if an interface had such a name.
  if (last == "wsdl") return {200, "text/html", PortTypeListing(request)};
  if (last == "admin") return {403, "text/html", ForbiddenPage()};
  if (before_last == "wsdl") {
    const std::string requested(last);
    const std::string base_url = AddressBase(request);
    const std::vector<WsdlPort> ports = PortsOf(settings_.port_file, requested, base_url);
    const std::optional<InvRegIntfEntry> entry = FindInterfaceByName(registry_, requested);
    // An unknown interface is answered with status 200 and an HTML page, so a client has to tell
    // it from a WSDL document by the content type.
    if (!entry) return {200, "text/html", InterfaceNotFoundPage(requested)};
    std::string document =
        BuildWsdlDocument(*entry, settings_.types_namespace, target_namespace_, ports);
    document.append(kCrLf);
    return {200, "text/xml", std::move(document)};
  }
  if (before_last == "admin") return {403, "text/html", ForbiddenPage()};
  // Any other path gets status 200 with neither content nor content type.
  return {200, "", ""};
}

}  // namespace pedidos
