/*
 * Writes XML as indented text, one element per line, two spaces per level. Open pushes the
 * element's name and Close pops it, so the stack gives both the indentation and the end tags. A
 * start tag's closing bracket is held back until the next call shows whether the element has
 * children.
 */
#include "host/internal/description_xml.h"

#include "common/xml_escape.h"

namespace pedidos {

IndentedXmlWriter::IndentedXmlWriter(std::string_view declaration) {
  out_.reserve(16384);
  out_.append(declaration);
}

// The line break comes first, so the first element starts on a new line after the declaration.
void IndentedXmlWriter::Indent(std::size_t depth) {
  out_.append("\r\n");
  out_.append(depth * 2, ' ');
}

void IndentedXmlWriter::EndPendingStartTag() {
  if (start_tag_pending_) {
    out_ += '>';
    start_tag_pending_ = false;
  }
}

void IndentedXmlWriter::StartTag(std::string_view name, const XmlAttribute* begin,
                                 const XmlAttribute* end) {
  // The parent's start tag must be completed before anything of the child is written.
  EndPendingStartTag();
  Indent(open_.size());
  out_ += '<';
  out_.append(name);
  for (const XmlAttribute* attribute = begin; attribute != end; ++attribute) {
    out_ += ' ';
    out_.append(attribute->name);
    out_.append("=\"");
    AppendXmlEscaped(out_, attribute->value, /*in_attribute=*/true);
    out_ += '"';
  }
  start_tag_pending_ = true;
}

void IndentedXmlWriter::Open(std::string_view name,
                             std::initializer_list<XmlAttribute> attributes) {
  StartTag(name, attributes.begin(), attributes.end());
  open_.emplace_back(name);
}

void IndentedXmlWriter::Open(std::string_view name, const std::vector<XmlAttribute>& attributes) {
  StartTag(name, attributes.data(), attributes.data() + attributes.size());
  open_.emplace_back(name);
}

// The element is never pushed, so it needs no Close.
void IndentedXmlWriter::Empty(std::string_view name,
                              std::initializer_list<XmlAttribute> attributes) {
  StartTag(name, attributes.begin(), attributes.end());
  out_.append("/>");
  start_tag_pending_ = false;
}

void IndentedXmlWriter::TextElement(std::string_view name, std::string_view text) {
  StartTag(name, nullptr, nullptr);
  if (text.empty()) {
    out_.append("/>");
  } else {
    out_ += '>';
    AppendXmlEscaped(out_, text, /*in_attribute=*/false);
    out_.append("</");
    out_.append(name);
    out_ += '>';
  }
  // The tag is already complete; a flag left set would add a stray bracket at the next element.
  start_tag_pending_ = false;
}

// An element without children collapses to "/>". With nothing open the call does nothing.
void IndentedXmlWriter::Close() {
  if (open_.empty()) return;
  if (start_tag_pending_) {
    out_.append("/>");
    start_tag_pending_ = false;
  } else {
    Indent(open_.size() - 1);
    out_.append("</");
    out_.append(open_.back());
    out_ += '>';
  }
  open_.pop_back();
}

// Closes what is still open and moves the text out, so it must be the last call.
std::string IndentedXmlWriter::Finish() {
  while (!open_.empty()) Close();
  return std::move(out_);
}

}  // namespace pedidos
