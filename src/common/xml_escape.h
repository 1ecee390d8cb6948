// Escaping text for XML documents the service writes: character data and
// attribute values that always stay well-formed, whatever bytes they hold.
#pragma once

#include <string>
#include <string_view>

namespace pedidos {

// Appends `text` escaped as character data, or with `in_attribute` as an
// attribute value in double quotes: "&", "<", ">" and CR always become
// references; in attributes also '"', LF and TAB. Characters that XML 1.0
// does not allow, and bytes that are not UTF-8, become U+FFFD (a malformed
// sequence with its continuation bytes one replacement), so that the output
// is always well-formed. Printable ASCII is copied in runs.
void AppendXmlEscaped(std::string& out, std::string_view text, bool in_attribute);

}  // namespace pedidos
