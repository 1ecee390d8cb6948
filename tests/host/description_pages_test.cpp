// The HTML side of the description and the routing under "/wsdl*": base URL,
// service page, port type listing, style sheet, fixed pages.
#include <gtest/gtest.h>

#include "common/settings.h"
#include "description_test_support.h"
#include "host/description_publisher.h"
#include "host/service_page_style.h"

namespace pedidos {
namespace {

using testing_support::XmlDoc;

DescriptionRequest Request(std::string path, std::string intf = {}, std::string types = {}) {
  DescriptionRequest request;
  request.path_info = std::move(path);
  request.host = "localhost";
  request.server_port = 8080;
  request.script_name = "/pedidos";
  request.intf = std::move(intf);
  request.types = std::move(types);
  return request;
}

// Moves on by one character after each hit, so overlapping matches count as well: "aa" occurs
// twice in "aaa". The loop ends when find() reports npos, which gives 0 for text without a match.
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Member order matters: registry_ is initialised first because the publisher's constructor gets
// *registry_, and it is destroyed last, so the registry outlives the publisher.
class DescriptionPublisherTest : public ::testing::Test {
 protected:
  std::unique_ptr<TInvokableClassRegistry> registry_ = testing_support::ServiceRegistry();
  // The third setting is the target namespace, as the test with urn:acme:pedidos shows, and the
  // fourth the namespace of the registered types, which comes back in the type table. The INI path
  // lies under a directory that should not exist, so no file on the machine should influence the
  // answers.
  DescriptionPublisher publisher_{
      *registry_,
      {"pedidos", "/nonexistent/pedidos_WSDLADMIN.INI", "", testing_support::kTestTypesNamespace}};
};

// The port is written only when the host brings none and it differs from the scheme's default, 80
// for http and 443 for https. So localhost with 8080 gets ":8080", while localhost:9000 keeps its
// own port and the server's 8080 is dropped.
TEST(BaseUrlTest, PortOnlyWhenNotDefaultAndNotInTheHost) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* script;
    bool secure;
    const char* url;
  };
  // Rows worth keeping when this changes: "localhost:80" stays as sent although 80 is the default,
  // and the bracketed IPv6 host must be seen to carry a port already, or 8080 would be appended
  // twice. The last three rows show that the flag chooses the scheme, not the port: 443 without it
  // still gives http, with ":443" written out.
  for (const Case& c : {
           Case{"localhost", 8080, "/pedidos", false, "http://localhost:8080/pedidos"},
           Case{"localhost", 80, "/pedidos", false, "http://localhost/pedidos"},
           Case{"localhost:9000", 8080, "", false, "http://localhost:9000"},
           Case{"localhost:80", 8080, "/x", false, "http://localhost:80/x"},
           Case{"[::1]:8080", 8080, "", false, "http://[::1]:8080"},
           Case{"example.org", 443, "/s", false, "http://example.org:443/s"},
           Case{"example.org", 443, "/s", true, "https://example.org/s"},
           Case{"example.org", 80, "/s", true, "https://example.org:80/s"},
       }) {
    // Just the three fields that form the address are set; path and query play no part in the base
    // URL.
    DescriptionRequest request;
    request.host = c.host;
    request.server_port = c.port;
    request.script_name = c.script;
    EXPECT_EQ(BaseUrl(request, c.secure), c.url) << c.host << " " << c.port;
  }
}

// Letter case counts for the fixed words but not for interface names: /WSDL gives the empty answer
// and /wsdl/Admin is looked up as an interface, while /wsdl/IFUNCOES finds Ifuncoes.
TEST_F(DescriptionPublisherTest, RoutesUnderWsdl) {
  // The kinds differ less in status than one might expect. Only kForbidden leaves 200: an unknown
  // interface is reported in the page text under status 200, and kEmpty is a 200 with neither
  // content type nor body.
  enum Kind { kListing, kDocument, kNotFound, kForbidden, kEmpty };
  struct Case {
    const char* path;
    Kind kind;
  };
  // Slashes are significant. One after a name is ignored, two give the empty answer, yet "/wsdl//"
  // ends in the not-found page. The rows with /x/ show that a closing "wsdl" or "admin" is still
  // recognised behind another segment, whereas "/wsdl/Ifuncoes/extra" is answered with nothing.
  const Case cases[] = {
      {"/wsdl", kListing},
      {"/wsdl/", kListing},
      {"/WSDL", kEmpty},
      {"/Wsdl/Ifuncoes", kEmpty},
      {"/wsdl/Ifuncoes", kDocument},
      {"/wsdl/Ifuncoes/", kDocument},
      {"/wsdl/ifuncoes", kDocument},
      {"/wsdl/IFUNCOES", kDocument},
      {"/wsdl/NoSuchIntf", kNotFound},
      {"/wsdl/Admin", kNotFound},
      {"/wsdl//", kNotFound},
      {"/wsdl/admin", kForbidden},
      {"/wsdl/admin/", kForbidden},
      {"/wsdl/admin/Ifuncoes", kForbidden},
      {"/wsdl/x/admin", kForbidden},
      {"/wsdl/x/wsdl", kListing},
      {"/wsdl/Ifuncoes/extra", kEmpty},
      {"/wsdlfoo", kEmpty},
      {"/wsdl.xml", kEmpty},
      {"/wsdl/Ifuncoes//", kEmpty},
  };
  for (const Case& c : cases) {
    const DescriptionAnswer answer = publisher_.DispatchWsdl(Request(c.path));
    switch (c.kind) {
      case kListing:
        EXPECT_EQ(answer.status, 200) << c.path;
        EXPECT_EQ(answer.content_type, "text/html") << c.path;
        EXPECT_NE(answer.content.find("pedidos - WebService Listing"), std::string::npos) << c.path;
        break;
      case kDocument:
        EXPECT_EQ(answer.status, 200) << c.path;
        EXPECT_EQ(answer.content_type, "text/xml") << c.path;
        EXPECT_TRUE(XmlDoc(answer.content).Ok()) << c.path;
        // The definitions take the registered spelling, whatever the path used: /wsdl/IFUNCOES
        // also yields "Ifuncoesservice".
        EXPECT_EQ(XmlDoc(answer.content).Value("/w:definitions/@name"), "Ifuncoesservice");
        // 16 is the 14 characters of the closing tag plus CR and LF. With a shorter body the
        // subtraction would wrap round and substr() would throw, which also fails the test.
        EXPECT_EQ(answer.content.substr(answer.content.size() - 16), "</definitions>\r\n");
        break;
      case kNotFound:
        EXPECT_EQ(answer.status, 200) << c.path;
        EXPECT_EQ(answer.content_type, "text/html") << c.path;
        // Position 0 means that the page begins with this text. The rest holds the requested name
        // and is compared in full in NotFoundPageShowsTheNameAsText.
        EXPECT_EQ(answer.content.find("<html><head></head><body><h1>Error Encountered</h1>"), 0u)
            << c.path;
        break;
      case kForbidden:
        EXPECT_EQ(answer.status, 403) << c.path;
        EXPECT_EQ(answer.content_type, "text/html") << c.path;
        EXPECT_EQ(answer.content,
                  "<html><head></head><body><h1>Forbidden (403)</h1><P>Access Forbidden</P>"
                  "</body></html>")
            << c.path;
        break;
      case kEmpty:
        EXPECT_EQ(answer.status, 200) << c.path;
        EXPECT_EQ(answer.content_type, "") << c.path;
        EXPECT_EQ(answer.content, "") << c.path;
        break;
    }
  }
}

// Two spellings meet in one document. Port name and address repeat the name as requested, while
// the port type keeps the registered one: /wsdl/ifuncoes gives "ifuncoesPort" and
// .../soap/ifuncoes, but port type "Ifuncoes".
TEST_F(DescriptionPublisherTest, RequestedNameNamesTheDefaultPort) {
  for (const char* name : {"Ifuncoes", "ifuncoes"}) {
    const DescriptionAnswer answer = publisher_.DispatchWsdl(Request(std::string("/wsdl/") + name));
    const XmlDoc doc(answer.content);
    // Value() returns text only when exactly one node matches and "<n nodes>" otherwise, so these
    // comparisons also prove that there is a single port, address and port type.
    EXPECT_EQ(doc.Value("//w:port/@name"), std::string(name) + "Port");
    EXPECT_EQ(doc.Value("//s:address/@location"),
              std::string("http://localhost:8080/pedidos/soap/") + name);
    EXPECT_EQ(doc.Value("//w:portType/@name"), "Ifuncoes");
  }
}

TEST_F(DescriptionPublisherTest, TargetNamespaceSettingOrPlaceholder) {
  EXPECT_EQ(publisher_.TargetNamespace(), "http://example.org/pedidos/");
  // A second publisher on the fixture's registry: the namespace belongs to the publisher's
  // settings, not to the registrations, so both can exist side by side with different values.
  DescriptionPublisher configured(*registry_, {"pedidos", "", "urn:acme:pedidos", ""});
  const XmlDoc doc(configured.DispatchWsdl(Request("/wsdl/Ifuncoes")).content);
  EXPECT_EQ(doc.Value("/w:definitions/@targetNamespace"), "urn:acme:pedidos");
}

TEST_F(DescriptionPublisherTest, NotFoundPageShowsTheNameAsText) {
  EXPECT_EQ(publisher_.DispatchWsdl(Request("/wsdl/NoSuchIntf")).content,
            "<html><head></head><body><h1>Error Encountered</h1><P>Interface NoSuchIntf not "
            "found</P></body></html>");
  // Calls the page builder directly, with characters that have a meaning in HTML. The ampersand
  // has to be replaced before or together with the angle brackets; done last, it would turn "&lt;"
  // into "&amp;lt;" and the comparison would fail.
  EXPECT_EQ(InterfaceNotFoundPage("<script>&"),
            "<html><head></head><body><h1>Error Encountered</h1><P>Interface "
            "&lt;script&gt;&amp; not found</P></body></html>");
}

// Both pages use the style sheet without the margin settings, unlike the service page and the
// listing, which use StyleSheet(true). The two arguments of PublisherErrorPage are joined by a
// slash in the heading.
TEST(ErrorPageTest, StyleSheetNoTitleAndTheError) {
  const std::string style = StyleSheet(false);
  EXPECT_EQ(PublisherErrorPage("Out of memory", "std::bad_alloc"),
            "<html><head></head>" + style +
                "\r\n<body><h1>Error: Out of memory/std::bad_alloc"
                "</h1></body></html>");
  EXPECT_EQ(UnknownErrorPage(),
            "<html><head></head>" + style + "\r\n<body><h1>Unknown Error</h1></body></html>");
}

TEST(StyleSheetTest, RulesInOrderOnePerLine) {
  // Shared by the rules that spell the font list in this way. The .Tip rule writes a space before
  // its colons and therefore has its own copy below.
  const std::string family = "font-family: Verdana, Arial, Helvetica, sans-serif;";
  // Compared byte for byte, so uneven spacing such as "background-color :" or
  // "bold;text-decoration" is part of the expected text and must not be tidied on one side alone.
  const std::string expected =
      "<style type=\"text/css\">\r\n<!--\r\n"
      "body { " +
      family +
      " font-size: 9pt; }\r\n"
      "h1 { color: #333333; font-size: 18pt; font-style: normal; font-weight: bold; }\r\n"
      "h2 { color: #333333; font-size: 14pt; font-style: normal; font-weight: bold; }\r\n"
      "h3 { color: #333333; font-size: 12pt; font-style: normal; font-weight: bold; }\r\n"
      ".h1Style { color: #333333; font-size: 18pt; font-style: normal; font-weight: bold; }\r\n"
      ".TblRow { color: #333333; " +
      family +
      " font-size: 10pt; font-weight: normal; }\r\n"
      ".TblRow1 { color: #333333; background-color: #f5f5dc; " +
      family +
      " font-size: 9pt; font-weight: normal; }\r\n"
      ".TblRow0 { color: #333333; background-color: #d9d4aa; " +
      family +
      " font-size: 9pt; font-weight: normal; }\r\n"
      ".TblHdr { color: #CCCC99; background-color: #333333; " +
      family +
      " font-size: 10pt; font-weight: bold; text-align: center; }\r\n"
      ".IntfName { color: #660000; " +
      family +
      " font-size: 10pt; font-weight: bold; }\r\n"
      ".MethName { color: #333333; " +
      family +
      " font-size: 8pt; font-weight: bold; text-decoration: none; }\r\n"
      ".ParmName { color: #333333; " +
      family +
      " font-size: 8pt; text-decoration: none; }\r\n"
      ".Namespace { color: #333333; " +
      family +
      " font-size: 9pt; font-style: italic; }\r\n"
      ".WSDL { color: #990000; " +
      family +
      " font-size: 8pt; font-weight: bold; }\r\n"
      ".MainBkgnd { background-color : #d9d4aa; }\r\n"
      ".Info { " +
      family +
      " font-size: 12pt; font-weight: bold; }\r\n"
      ".NavBar { color: #660000; background-color: #f5f5dc; " +
      family +
      " font-size: 8pt; font-weight: bold;text-decoration: none; }\r\n"
      ".Off { color: #A0A0A0; }\r\n"
      ".Tip { color: #666666; font-family : Verdana, Arial, Helvetica, sans-serif; "
      "font-weight : normal; font-size : 9pt; }\r\n"
      "-->\r\n</style>";
  EXPECT_EQ(StyleSheet(false), expected);
  std::string with_margins = expected;
  // find() stops at the first "9pt; }", which closes the body rule. Those 6 characters are
  // exchanged for the same size, three margins and a new closing brace, so the comparison below
  // also shows that the flag changes no other rule.
  with_margins.replace(with_margins.find("9pt; }"), 6,
                       "9pt; margin-left: 0px; margin-top: 0px; margin-right: 0px; }");
  EXPECT_EQ(StyleSheet(true), with_margins);
}

TEST_F(DescriptionPublisherTest, ServicePageOverview) {
  const DescriptionAnswer answer = publisher_.ServiceInfo(Request("/"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/html");
  const std::string& page = answer.content;
  // rfind() with position 0 tries the match at the start of the page only, so a result of 0 means
  // "begins with". The meta element names the inspection document by a relative address.
  EXPECT_EQ(page.rfind("<html><head><meta name=\"serviceInspection\" content=\"inspection.wsil\">"
                       "<title>pedidos</title></head>" +
                           StyleSheet(true) + "\r\n<body>",
                       0),
            0u);
  EXPECT_NE(page.find("<td align=\"center\" class=\"h1Style\">pedidos - Service Info Page</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<td width=\"99%\" class=\"Info\">pedidos - PortTypes:</td>"),
            std::string::npos);
  const std::string base = "http://localhost:8080/pedidos";
  // Holds the position of the last link found. Each further link must lie behind it, which turns
  // the order of the names below into part of the test.
  std::size_t previous = 0;
  // Sorted without regard to case: Ifuncoes stands before IWSDLPublish, although a plain byte
  // comparison would put the capital W before the small f.
  for (const char* name :
       {"IAppServer", "IAppServerSOAP", "IDMPedidos", "Ifuncoes", "IWSDLPublish"}) {
    // Every port type has two links: the name leads to the detail view through ?intf=, and the
    // bracketed WSDL to the document under /wsdl/.
    const std::string link = "<a class=\"IntfName\" href=\"" + base + "?intf=" + name + "\">" +
                             name + "</a> <span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" +
                             base + "/wsdl/" + name + "\">WSDL</a><span class=\"WSDL\">]</span>";
    const std::size_t at = page.find(link);
    // Stops the test at a missing link. Otherwise npos, the largest value, would pass as "behind
    // the previous one" and make every later name look out of order.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name << " out of order";
    previous = at;
  }
  // InquireSoap is a registered port type, and IWSDLPublish reports it in its list, but the pages
  // leave it out.
  EXPECT_EQ(page.find("InquireSoap"), std::string::npos);
  EXPECT_NE(page.find("<li><span class=\"MethName\">MontaPedidos</span></li>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"Tip\">Lists all the PortTypes published by this Service"
                      "</span>"),
            std::string::npos);
  EXPECT_NE(page.find("WSIL:&nbsp;&nbsp;<span class=\"Tip\">Link to WS-Inspection document of "
                      "Services <a href=\"" +
                      base + "/inspection.wsil\">here</a></span>"),
            std::string::npos);
  EXPECT_EQ(page.find("Registered Types"), std::string::npos);
  // 14 characters are the two closing tags, 7 each, so nothing may follow them, not even a line
  // break.
  EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
}

// The intf parameter switches the service page from the overview to a single port type, and only
// when it matches a shown name exactly, case included. This is stricter than the lookup under
// /wsdl/, which accepts any case.
TEST_F(DescriptionPublisherTest, ServicePageDetailOnlyForTheExactName) {
  const std::string detail = publisher_.ServiceInfo(Request("/", "Ifuncoes")).content;
  const std::string base = "http://localhost:8080/pedidos";
  EXPECT_NE(detail.find("<a href=\"" + base +
                        "\">pedidos</a>&nbsp;&gt;&nbsp;<span class=\"Off\">"
                        "Ifuncoes</span>"),
            std::string::npos);
  EXPECT_NE(detail.find("<span class=\"IntfName\">Ifuncoes</span> <span class=\"WSDL\">[</span>"
                        "<a class=\"WSDL\" href=\"" +
                        base +
                        "/wsdl/Ifuncoes\">WSDL</a>"
                        "<span class=\"WSDL\">]</span>&nbsp;<span class=\"Namespace\">"
                        "(urn:funcoesIntf-Ifuncoes)</span>"),
            std::string::npos);
  // The detail view replaces the overview: other port types and the link to the inspection
  // document are gone.
  EXPECT_EQ(detail.find("IDMPedidos"), std::string::npos);
  EXPECT_EQ(detail.find("WSIL:"), std::string::npos);
  // A method without parameters still gets two spans, one for the name with the opening bracket
  // and one for the closing bracket.
  EXPECT_NE(detail.find("<td class=\"ParmName\">string </td><td><span class=\"MethName\">"
                        "MontaPedidos(</span><span class=\"MethName\">)</span></td>"),
            std::string::npos);
  // Each parameter is a type span followed by a name span that starts with a non-breaking space,
  // and the separating comma has a span of its own. A change to this nesting shows up here, since
  // the whole signature is one search text.
  EXPECT_NE(
      detail.find(
          "<td class=\"ParmName\">boolean </td><td><span class=\"MethName\">"
          "IdentificaFornecedor(</span>"
          "<span class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;Usuario</span>"
          "<span class=\"MethName\">, </span>"
          "<span class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;Senha</span>"
          "<span class=\"MethName\">, </span>"
          "<span class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;Codigo</span>"
          "<span class=\"MethName\">, </span>"
          "<span class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;Nome</span>"
          "<span class=\"MethName\">)</span></td>"),
      std::string::npos);

  // This interface covers the two result forms missing above: a registered array type, shown by
  // its type name, and a method without a result, shown as void.
  const std::string module = publisher_.ServiceInfo(Request("/", "IDMPedidos")).content;
  EXPECT_NE(module.find("<td class=\"ParmName\">TWideStringDynArray </td><td><span "
                        "class=\"MethName\">SAS_GetProviderNames(</span>"),
            std::string::npos);
  EXPECT_NE(module.find("<td class=\"ParmName\">void </td><td><span class=\"MethName\">"
                        "SAS_Execute(</span>"),
            std::string::npos);

  // Wrong case, a port type hidden from the pages and an unknown name are treated alike: the
  // answer is the overview, not an error.
  for (const char* other : {"IFUNCOES", "ifuncoes", "InquireSoap", "x"}) {
    const std::string overview = publisher_.ServiceInfo(Request("/", other)).content;
    EXPECT_NE(overview.find("pedidos - PortTypes:"), std::string::npos) << other;
    // One hit for each of the five name links. The style sheet does not disturb the count, because
    // it writes the rule as ".IntfName" without the class attribute.
    EXPECT_EQ(Count(overview, "class=\"IntfName\""), 5u) << other;
  }
}

TEST_F(DescriptionPublisherTest, TypeTableWithTypesOne) {
  // Only the value "1" asks for the table; "true" is ignored.
  EXPECT_EQ(publisher_.ServiceInfo(Request("/", "", "true")).content.find("Registered Types"),
            std::string::npos);
  const std::string page = publisher_.ServiceInfo(Request("/", "", "1")).content;
  const std::size_t anchor = page.find("<a name=\"types\"></a>");
  ASSERT_NE(anchor, std::string::npos);
  // The table follows the inspection link. A page without that link fails too, as no position is
  // greater than npos.
  EXPECT_GT(anchor, page.find("WSIL:"));
  EXPECT_NE(page.find("<h3 align=\"center\">Registered Types</h3>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td class=\"TblHdr\">Type</td><td class=\"TblHdr\">XML Name</td>"
                      "<td class=\"TblHdr\">Namespace</td><td class=\"TblHdr\">Class</td>"
                      "<td class=\"TblHdr\">Address</td><td class=\"TblHdr\">ExtName</td></tr>"),
            std::string::npos);
  // The Address column holds the running number of the registration, here 1. Row styles alternate
  // with that number: 1 is odd and uses TblRow1, 42 is even and uses TblRow0.
  EXPECT_NE(page.find("<tr><td class=\"TblRow1\">Boolean</td><td class=\"TblRow1\">boolean</td>"
                      "<td class=\"TblRow1\">http://www.w3.org/2001/XMLSchema</td>"
                      "<td class=\"TblRow1\"> (tkEnumeration)</td><td class=\"TblRow1\">1</td>"
                      "<td class=\"TblRow1\">boolean</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td class=\"TblRow0\">Shortint</td>"), std::string::npos);
  // The 42nd and last registration.
  EXPECT_NE(page.find("<tr><td class=\"TblRow0\">TWideStringDynArray</td>"
                      "<td class=\"TblRow0\">TWideStringDynArray</td>"
                      "<td class=\"TblRow0\">urn:example.org:pedidos-types</td>"
                      "<td class=\"TblRow0\"> (tkDynArray)</td><td class=\"TblRow0\">42</td>"),
            std::string::npos);
  // The detail view carries the table too.
  EXPECT_NE(publisher_.ServiceInfo(Request("/", "Ifuncoes", "1")).content.find("Registered Types"),
            std::string::npos);
}

TEST_F(DescriptionPublisherTest, InspectionDocumentThroughServiceInfo) {
  // Unlike /wsdl, this path is matched without regard to case. It has to be the whole path,
  // though: with /x in front, ServiceInfo falls back to its HTML page, as the last check shows.
  for (const char* path : {"/inspection.wsil", "/INSPECTION.WSIL"}) {
    const DescriptionAnswer answer = publisher_.ServiceInfo(Request(path));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/xml") << path;
    // Index 3 is the fourth reference, Ifuncoes, in the same order as on the service page. at()
    // throws if there are fewer, so a short or unreadable document fails here as well.
    EXPECT_EQ(XmlDoc(answer.content).Values("//i:description/@location").at(3),
              "http://localhost:8080/pedidos/wsdl/Ifuncoes");
  }
  EXPECT_EQ(publisher_.ServiceInfo(Request("/x/inspection.wsil")).content_type, "text/html");
}

TEST_F(DescriptionPublisherTest, PortTypeListing) {
  const std::string page = publisher_.DispatchWsdl(Request("/wsdl/")).content;
  // The head has the title only; the meta element for the inspection document belongs to the
  // service page.
  EXPECT_EQ(page.rfind("<html><head><title>pedidos</title></head>" + StyleSheet(true) +
                           "\r\n<body>\r\n<table class=\"MainBkgnd\"",
                       0),
            0u);
  // Line breaks are CRLF and part of the comparison. The search text runs from the heading through
  // the complete header row, so no column can be added or moved unnoticed.
  EXPECT_NE(page.find("pedidos - WebService Listing</td></tr>\r\n</table>\r\n<center><br>\r\n"
                      "<table border=\"1\" cellspacing=\"1\" cellpadding=\"2\">\r\n<tr>\r\n"
                      "<td class=\"TblHdr\">Port Type</td>\r\n"
                      "<td class=\"TblHdr\">Namespace URI</td>\r\n"
                      "<td class=\"TblHdr\">Documentation</td>\r\n"
                      "<td class=\"TblHdr\">WSDL</td>\r\n</tr>\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("<tr>\r\n<td class=\"TblRow\">Ifuncoes</td>\r\n"
                      "<td class=\"TblRow\">urn:funcoesIntf-Ifuncoes</td>\r\n"
                      "<td class=\"TblRow\">&nbsp;</td>\r\n"
                      "<td class=\"TblRow\"><a href=\"http://localhost:8080/pedidos/wsdl/"
                      "Ifuncoes\">Ifuncoes</a></td>\r\n</tr>\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"TblRow\">Lists all the PortTypes published by this Service"
                      "</td>"),
            std::string::npos);
  // Only the last cell of a row holds a link, so this counts rows: five, with the hidden port type
  // left out here too.
  EXPECT_EQ(Count(page, "<td class=\"TblRow\"><a href="), 5u);
  EXPECT_LT(page.find(">IDMPedidos</a>"), page.find(">IWSDLPublish</a>"));
  // The 35 characters are "</table>" and "</center>" with their CRLFs, 10 and 11, and the 14 of
  // the closing tags.
  EXPECT_EQ(page.substr(page.size() - 35), "</table>\r\n</center>\r\n</body></html>");
}

TEST_F(DescriptionPublisherTest, HostHeaderCannotInjectMarkup) {
  DescriptionRequest request = Request("/");
  // The quote would end an href attribute and the bracket its tag if the host were copied
  // unchanged. It contains no colon, so the port 8080 is still appended behind it.
  request.host = "evil\"><script>x</script>";
  const std::string page = publisher_.ServiceInfo(request).content;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("http://evil&quot;&gt;&lt;script&gt;x&lt;/script&gt;:8080/pedidos"),
            std::string::npos);
  // The same host now goes into the two XML documents, where an unescaped bracket or quote would
  // break the parse. Ok() is therefore enough and no exact text is needed.
  request.path_info = "/wsdl/Ifuncoes";
  EXPECT_TRUE(XmlDoc(publisher_.DispatchWsdl(request).content).Ok());
  request.path_info = "/inspection.wsil";
  EXPECT_TRUE(XmlDoc(publisher_.ServiceInfo(request).content).Ok());
}

}  // namespace
}  // namespace pedidos

namespace pedidos {
namespace {

// Behind a TLS-terminating proxy every published address is an https one:
// the page's links, the WSDL's port and the WS-Inspection references.
TEST(SecurePublishingTest, EveryPublishedAddressIsHttpsWhenSet) {
  // Declared before the publisher, which is constructed from it, so that it is also destroyed
  // after it.
  const auto registry = testing_support::ServiceRegistry();
  const DescriptionPublisher publisher(*registry,
                                       {"pedidos", "/nonexistent/pedidos_WSDLADMIN.INI", "",
                                        testing_support::kTestTypesNamespace, /*secure=*/true});
  DescriptionRequest request = Request("/");
  request.host = "proxy.example.org";
  // 443 is the default for https, so no port may appear in the addresses. The flag in the settings
  // alone makes them https; the request has no field set for the scheme.
  request.server_port = 443;
  request.script_name = "";
  const std::string page = publisher.ServiceInfo(request).content;
  EXPECT_NE(page.find("href=\"https://proxy.example.org/wsdl/Ifuncoes\""), std::string::npos);
  EXPECT_EQ(page.find("http://proxy.example.org"), std::string::npos);
  request.path_info = "/wsdl/Ifuncoes";
  const std::string wsdl = publisher.DispatchWsdl(request).content;
  EXPECT_NE(wsdl.find("location=\"https://proxy.example.org/soap/Ifuncoes\""), std::string::npos);
  request.path_info = "/inspection.wsil";
  const std::string wsil = publisher.ServiceInfo(request).content;
  EXPECT_NE(wsil.find("https://proxy.example.org/wsdl/Ifuncoes"), std::string::npos);
  EXPECT_EQ(wsil.find("http://proxy.example.org"), std::string::npos);
}

// Case and surrounding blanks are ignored, but the word must match as a whole: " True " counts as
// set, "truth" does not.
TEST(SecurePublishingTest, SettingValues) {
  for (const char* yes : {"True", "true", "YES", "on", "1", " True "})
    EXPECT_TRUE(SettingIsTrue(yes)) << yes;
  for (const char* no : {"False", "", "0", "no", "truth"}) EXPECT_FALSE(SettingIsTrue(no)) << no;
}

}  // namespace
}  // namespace pedidos
