/*
 * Builds an element tree in memory and turns it into XML text. The document owns every element,
 * while elements refer to their parent and children by plain pointers, so the document must
 * outlive any use of them. Prefix look-ups climb the parent links towards the root; sizing and
 * writing descend through the child lists from it. Content is attached first and the document
 * serialised afterwards, when generated text is finally produced.
 */
#include "soap/internal/xml_writer.h"

#include "common/xml_escape.h"

namespace pedidos::soap_internal {

XmlOutElement* XmlOutElement::AddElement(std::string qualified_name) {
  XmlOutElement* child = document_->NewElement(this, std::move(qualified_name));
  // Only this entry makes the child part of the output: NewElement sets the parent link but leaves
  // the parent's child list alone.
  children_.push_back({child, {}, {}, 0});
  return child;
}

void XmlOutElement::AddText(std::string text) {
  // An empty entry would still count as a child, and Serialize would then write "<a></a>" instead
  // of "<a/>".
  if (text.empty()) return;
  children_.push_back({nullptr, std::move(text), {}, 0});
}

void XmlOutElement::AddGeneratedText(std::size_t size,
                                     std::function<void(std::string& out)> write) {
  children_.push_back({nullptr, {}, std::move(write), size});
}

// Appends without looking for an earlier declaration, so a prefix may be declared once per
// element: a repeated xmlns attribute is not well-formed XML.
void XmlOutElement::DeclareNamespace(std::string prefix, std::string uri) {
  namespaces_.emplace_back(std::move(prefix), std::move(uri));
}

void XmlOutElement::SetAttribute(std::string qualified_name, std::string value) {
  // Replacing the value in place keeps the attribute's position and never writes a name twice.
  for (auto& attribute : attributes_) {
    if (attribute.first == qualified_name) {
      attribute.second = std::move(value);
      return;
    }
  }
  attributes_.emplace_back(std::move(qualified_name), std::move(value));
}

const std::string* XmlOutElement::PrefixOf(std::string_view uri) const {
  // Prefixes met so far, nearest first. If the root binds "a" to one namespace and an inner
  // element rebinds "a" to another, a search for the root's namespace from inside must pass over
  // the root's "a", since a name written with it there would resolve to the inner binding.
  std::vector<const std::string*> shadowed;
  for (const XmlOutElement* element = this; element != nullptr; element = element->parent_) {
    for (const auto& [prefix, bound_uri] : element->namespaces_) {
      bool hidden = false;
      for (const std::string* nearer : shadowed) hidden = hidden || *nearer == prefix;
      // Points into the declaring element's list, so a later DeclareNamespace on that element may
      // invalidate it.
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
    AppendXmlEscaped(out, uri, true);
    out += '"';
  }
  for (const auto& [name, value] : attributes_) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendXmlEscaped(out, value, true);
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
      AppendXmlEscaped(out, child.text, false);
    }
  }
  out += "</";
  out += qualified_name_;
  out += '>';
}

std::size_t XmlOutElement::SizeEstimate() const {
  // The 5 counts the punctuation of "<a>" and "</a>"; below, 10 covers " xmlns:" with the equals
  // sign and quotes, and 4 the space, equals sign and quotes of an attribute. Escaping can make
  // the real text longer.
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
  // A deque does not move its elements when it grows at the end, which keeps the pointers handed
  // out earlier valid.
  return &elements_.emplace_back(this, parent, std::move(qualified_name));
}

std::string XmlOutDocument::GeneratePrefix(const XmlOutElement& where) {
  for (;;) {
    // The counter never goes back, so a prefix generated for one branch is not generated again for
    // another. The caller still has to declare the prefix returned.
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
