/*
 * Builds the fixed start of an HTML page as one string. PageOpening puts the caller's head content
 * first and then the sheet from StyleSheet, which passes the body rule, the headings and the class
 * table through AppendRule in that order. The functions share only constants and return a fresh
 * string, so no order of calls is needed. Head content goes out as given, so text from elsewhere
 * has to pass through AppendHtml first, and the caller still has to close the body and html
 * elements.
 */
#include "host/service_page_style.h"

#include "common/xml_escape.h"

namespace pedidos {
namespace {

constexpr std::string_view kFamily = "font-family: Verdana, Arial, Helvetica, sans-serif;";

// The pieces are joined in field order with single spaces and nothing else, so each non-empty
// piece must end in its own semicolon.
struct StyleRule {
  std::string_view selector;
  std::string_view before_family;  // declarations ahead of the font family, if any
  bool family;
  std::string_view after_family;
};

// The size placed between these two must bring its semicolon, because the tail starts with only a
// space: "18pt;" gives "font-size: 18pt; font-style: normal;".
constexpr std::string_view kHeading = "color: #333333; font-size: ";
constexpr std::string_view kHeadingTail = " font-style: normal; font-weight: bold;";

// Every rule after "body" and the three headings, in page order.
constexpr StyleRule kClassRules[] = {
    {".h1Style", "color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;", false,
     ""},
    {".TblRow", "color: #333333;", true, "font-size: 10pt; font-weight: normal;"},
    {".TblRow1", "color: #333333; background-color: #f5f5dc;", true,
     "font-size: 9pt; font-weight: normal;"},
    {".TblRow0", "color: #333333; background-color: #d9d4aa;", true,
     "font-size: 9pt; font-weight: normal;"},
    {".TblHdr", "color: #CCCC99; background-color: #333333;", true,
     "font-size: 10pt; font-weight: bold; text-align: center;"},
    {".IntfName", "color: #660000;", true, "font-size: 10pt; font-weight: bold;"},
    {".MethName", "color: #333333;", true,
     "font-size: 8pt; font-weight: bold; text-decoration: none;"},
    {".ParmName", "color: #333333;", true, "font-size: 8pt; text-decoration: none;"},
    {".Namespace", "color: #333333;", true, "font-size: 9pt; font-style: italic;"},
    {".WSDL", "color: #990000;", true, "font-size: 8pt; font-weight: bold;"},
    {".MainBkgnd", "background-color : #d9d4aa;", false, ""},
    {".Info", "", true, "font-size: 12pt; font-weight: bold;"},
    {".NavBar", "color: #660000; background-color: #f5f5dc;", true,
     "font-size: 8pt; font-weight: bold;text-decoration: none;"},
    {".Off", "color: #A0A0A0;", false, ""},
    {".Tip",
     "color: #666666; font-family : Verdana, Arial, Helvetica, sans-serif; font-weight : normal; "
     "font-size : 9pt;",
     false, ""},
};

void AppendRule(std::string& out, std::string_view selector, std::string_view declarations) {
  out.append(selector);
  out.append(" { ");
  out.append(declarations);
  out.append(" }\r\n");
}

}  // namespace

std::string StyleSheet(bool page_margins) {
  std::string out = "<style type=\"text/css\">\r\n<!--\r\n";
  std::string body = std::string(kFamily) + " font-size: 9pt;";
  // Both additions begin with a space because the text before them ends in a semicolon.
  if (page_margins) body += " margin-left: 0px; margin-top: 0px; margin-right: 0px;";
  AppendRule(out, "body", body);
  for (const auto& [selector, size] : {std::pair<std::string_view, std::string_view>{"h1", "18pt;"},
                                       {"h2", "14pt;"},
                                       {"h3", "12pt;"}}) {
    AppendRule(out, selector,
               std::string(kHeading) + std::string(size) + std::string(kHeadingTail));
  }
  for (const StyleRule& rule : kClassRules) {
    std::string declarations(rule.before_family);
    if (rule.family) {
      // The space only separates pieces: ".Info" has nothing ahead of the family, so its
      // declarations start directly with "font-family".
      if (!declarations.empty()) declarations += ' ';
      declarations.append(kFamily);
    }
    if (!rule.after_family.empty()) {
      declarations += ' ';
      declarations.append(rule.after_family);
    }
    AppendRule(out, rule.selector, declarations);
  }
  out.append("-->\r\n</style>");
  return out;
}

std::string PageOpening(std::string_view head_content, bool page_margins) {
  std::string out = "<html><head>";
  out.append(head_content);
  out.append("</head>");
  out.append(StyleSheet(page_margins));
  out.append("\r\n<body>");
  return out;
}

void AppendHtml(std::string& out, std::string_view text) {
  // Attribute mode is used for plain text too, so callers need not say where the text will stand.
  AppendXmlEscaped(out, text, /*in_attribute=*/true);
}

}  // namespace pedidos
