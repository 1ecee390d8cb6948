// IndentedXmlWriter: a streaming writer for the indented XML documents of the
// service description (WSDL, WS-Inspection and schema documents).
//
// Elements are written as they are opened, one per line, indented two spaces per
// depth, lines separated by CR LF. Attributes (namespace declarations included) keep
// exactly the order in which they are given. An element without children is
// written as an empty-element tag; an element with only text keeps the text on
// its own line. Text and attribute values are escaped; characters that XML 1.0
// does not allow become U+FFFD, so the document always stays well-formed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pedidos {

struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

class IndentedXmlWriter {
 public:
  // `declaration` is written first, on its own line ("<?xml version=\"1.0\"?>").
  explicit IndentedXmlWriter(std::string_view declaration);

  void Open(std::string_view name, std::initializer_list<XmlAttribute> attributes = {});
  void Open(std::string_view name, const std::vector<XmlAttribute>& attributes);
  // An element without content.
  void Empty(std::string_view name, std::initializer_list<XmlAttribute> attributes = {});
  // An element holding only `text` (an empty text gives an empty-element tag).
  void TextElement(std::string_view name, std::string_view text);
  // Closes the innermost open element.
  void Close();

  // Closes every open element and hands back the document (no line end after
  // the last tag).
  [[nodiscard]] std::string Finish();

 private:
  void StartTag(std::string_view name, const XmlAttribute* begin, const XmlAttribute* end);
  void EndPendingStartTag();
  void Indent(std::size_t depth);

  std::string out_;
  std::vector<std::string> open_;
  // The last start tag still lacks its ">" (its element may stay empty).
  bool start_tag_pending_ = false;
};

}  // namespace pedidos
