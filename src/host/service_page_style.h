// The style sheet and page opening shared by the HTML pages of the service
// description (service page, port type listing, the publisher's error page).
#pragma once

#include <string>
#include <string_view>

namespace pedidos {

// The style element: its rules inside an HTML comment, one rule per line, CR LF
// line ends. `page_margins` adds zero left, top and right margins to the body
// rule (the service page and the listing have them).
[[nodiscard]] std::string StyleSheet(bool page_margins);

// "<html><head>", `head_content` (already HTML), "</head>", the style sheet, CR
// LF and "<body>".
[[nodiscard]] std::string PageOpening(std::string_view head_content, bool page_margins);

// Appends `text` escaped for HTML text and attribute values.
void AppendHtml(std::string& out, std::string_view text);

}  // namespace pedidos
