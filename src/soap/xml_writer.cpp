/*
 * Builds the element tree of an outgoing XML document and turns it into text in one recursive
 * pass. Writers start with CreateRoot, grow the tree through AddElement and the text calls, and
 * look up prefixes along the parent links. The document's deque owns the elements, so the raw
 * pointers between parent and child hold as long as the document lives. Serialize reserves room
 * from SizeEstimate, then has the elements append themselves to one string, passing attribute
 * values, namespace URIs and plain text through AppendEscaped. Names, prefixes and generated text
 * go out unchanged, so callers must supply them ready for XML.
 */
#include "soap/xml_writer.h"

#include <cstdint>

#include "common/utf8_text.h"

namespace pedidos::soap_internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at text[i] that encodes a character XML 1.0
// allows, or 0.
std::size_t ValidXmlSequence(std::string_view text, std::size_t i) {
  // Where char is signed, a byte such as 0xC3 would be negative without the cast and would take
  // the ASCII branch below.
  const auto first = static_cast<std::uint8_t>(text[i]);
  if (first < 0x80) {
    return (first >= 0x20 || first == 0x09 || first == 0x0A || first == 0x0D) ? 1 : 0;
  }
  const Utf8Character character = DecodeUtf8At(text, i);
  // These two code points have a regular UTF-8 form, but XML 1.0 leaves them out of its character
  // range.
  if (character.code == 0xFFFE || character.code == 0xFFFF) return 0;
  return character.length;
}

}  // namespace

// Printable ASCII that needs no escaping anywhere.
bool IsPlainAscii(char c) {
  // Bytes from 0x80 up fail one of the first two comparisons whether char is signed or not, so
  // multi-byte sequences go to the validating path.
  return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"';
}

// Copies runs of plain characters in one append and handles what stops a run singly: "a<b" gives
// "a", then "&lt;", then "b". A character the switch doesn't settle falls through to the UTF-8
// check.
void AppendEscaped(std::string& out, std::string_view text, bool in_attribute) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t plain = i;
    while (plain < text.size() && IsPlainAscii(text[plain])) ++plain;
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      if (i == text.size()) break;
    }
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      // A parser turns a literal carriage return into a line feed, so only the character reference
      // brings it back intact.
      case '\r':
        out += "&#13;";
        ++i;
        continue;
      case '"':
        out += in_attribute ? "&quot;" : "\"";
        ++i;
        continue;
      // In attribute values a parser normalises literal line feeds and tabs to spaces; in
      // character data they survive as they are.
      case '\n':
        out += in_attribute ? "&#10;" : "\n";
        ++i;
        continue;
      case '\t':
        out += in_attribute ? "&#9;" : "\t";
        ++i;
        continue;
      default:
        break;
    }
    const std::size_t length = ValidXmlSequence(text, i);
    // The loop below stops at the first byte that isn't a continuation byte, so "\xC3(" becomes
    // one U+FFFD followed by an intact "(".
    if (length == 0) {
      out += kReplacement;
      ++i;
      // Skip the continuation bytes of a malformed sequence as one replacement.
      while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0u) == 0x80u) ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
}

XmlOutElement* XmlOutElement::AddElement(std::string qualified_name) {
  XmlOutElement* child = document_->NewElement(this, std::move(qualified_name));
  children_.push_back({child, {}, {}, 0});
  return child;
}

void XmlOutElement::AddText(std::string text) {
  // Without a child entry, an element given nothing but empty text still closes as "/>".
  if (text.empty()) return;
  children_.push_back({nullptr, std::move(text), {}, 0});
}

void XmlOutElement::AddGeneratedText(std::size_t size, std::function<void(std::string& out)> write) {
  children_.push_back({nullptr, {}, std::move(write), size});
}

void XmlOutElement::DeclareNamespace(std::string prefix, std::string uri) {
  namespaces_.emplace_back(std::move(prefix), std::move(uri));
}

void XmlOutElement::SetAttribute(std::string qualified_name, std::string value) {
  // A repeated name replaces the value but keeps its first position; writing the attribute twice
  // would make the document ill-formed.
  for (auto& attribute : attributes_) {
    if (attribute.first == qualified_name) {
      attribute.second = std::move(value);
      return;
    }
  }
  attributes_.emplace_back(std::move(qualified_name), std::move(value));
}

const std::string* XmlOutElement::PrefixOf(std::string_view uri) const {
  // Prefixes already seen nearer to this element hide the same prefix farther out. If this element
  // binds NS1 to "b" and its parent binds NS1 to "a", a search for "a" skips the parent's NS1. The
  // pointer returned refers into an element's namespace list, so a later DeclareNamespace on that
  // element can invalidate it.
  std::vector<const std::string*> shadowed;
  for (const XmlOutElement* element = this; element != nullptr; element = element->parent_) {
    for (const auto& [prefix, bound_uri] : element->namespaces_) {
      bool hidden = false;
      for (const std::string* nearer : shadowed) hidden = hidden || *nearer == prefix;
      if (!hidden && bound_uri == uri) return &prefix;
      shadowed.push_back(&prefix);
    }
  }
  return nullptr;
}

bool XmlOutElement::IsPrefixBound(std::string_view prefix) const {
  for (const XmlOutElement* element = this; element != nullptr; element = element->parent_) {
    for (const auto& declaration : element->namespaces_) {
      if (declaration.first == prefix) return true;
    }
  }
  return false;
}

std::string_view XmlOutElement::Prefix() const {
  const auto colon = qualified_name_.find(':');
  if (colon == std::string::npos) return {};
  return std::string_view(qualified_name_).substr(0, colon);
}

void XmlOutElement::Serialize(std::string& out) const {
  out += '<';
  out += qualified_name_;
  for (const auto& [prefix, uri] : namespaces_) {
    out += " xmlns:";
    out += prefix;
    out += "=\"";
    AppendEscaped(out, uri, true);
    out += '"';
  }
  for (const auto& [name, value] : attributes_) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  }
  if (children_.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const Child& child : children_) {
    if (child.element != nullptr) {
      child.element->Serialize(out);
    } else if (child.write) {
      child.write(out);
    } else {
      AppendEscaped(out, child.text, false);
    }
  }
  out += "</";
  out += qualified_name_;
  out += '>';
}

std::size_t XmlOutElement::SizeEstimate() const {
  // The constants count the markup: "<a></a>" is 2 * 1 + 5 = 7 bytes, a declaration adds 10 for "
  // xmlns:", the equals sign and two quotes, and an attribute adds 4.
  std::size_t size = 2 * qualified_name_.size() + 5;
  for (const auto& [prefix, uri] : namespaces_) size += prefix.size() + uri.size() + 10;
  for (const auto& [name, value] : attributes_) size += name.size() + value.size() + 4;
  for (const Child& child : children_) {
    size += child.element != nullptr ? child.element->SizeEstimate()
            : child.write            ? child.written_size
                                     : child.text.size();
  }
  return size;
}

XmlOutElement* XmlOutDocument::CreateRoot(std::string qualified_name) {
  root_ = NewElement(nullptr, std::move(qualified_name));
  return root_;
}

XmlOutElement* XmlOutDocument::NewElement(XmlOutElement* parent, std::string qualified_name) {
  // Appending to a deque leaves references to its existing elements valid, which the stored parent
  // and child pointers depend on.
  return &elements_.emplace_back(this, parent, std::move(qualified_name));
}

std::string XmlOutDocument::GeneratePrefix(const XmlOutElement& where) {
  for (;;) {
    // The counter runs on across calls, so a generated prefix isn't handed out twice in one
    // document, even for unrelated branches.
    std::string prefix = "NS" + std::to_string(++prefix_counter_);
    if (!where.IsPrefixBound(prefix)) return prefix;
  }
}

std::string XmlOutDocument::Serialize() const {
  constexpr std::string_view kDeclaration = "<?xml version=\"1.0\"?>\n";
  std::string out;
  // Sized once, so that a large document is not copied as it grows.
  out.reserve(kDeclaration.size() + (root_ != nullptr ? root_->SizeEstimate() : 0) + 256);
  out += kDeclaration;
  if (root_ != nullptr) root_->Serialize(out);
  return out;
}

}  // namespace pedidos::soap_internal
