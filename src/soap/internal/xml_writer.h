// XmlOutDocument: a small namespace-aware element tree for the documents the
// message layer writes (responses and faults), and its serialiser.
//
// Elements know the namespace declarations in scope, so writers can find the
// prefix bound to a namespace where an element goes and generate fresh prefixes
// ("NS1", "NS2", ... from a counter per document, skipping prefixes in scope).
// Serialisation is compact (no added white space), UTF-8 without byte-order mark,
// namespace declarations before the other attributes of an element, both in the
// order they were added. Characters that XML 1.0 does not allow, and bytes that are
// not UTF-8, are written as U+FFFD so that the output always stays well-formed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pedidos::soap_internal {

class XmlOutDocument;

class XmlOutElement {
 public:
  XmlOutElement(XmlOutDocument* document, XmlOutElement* parent, std::string qualified_name)
      : document_(document), parent_(parent), qualified_name_(std::move(qualified_name)) {}

  // Appends a child element named `qualified_name` ("prefix:local" or "local").
  XmlOutElement* AddElement(std::string qualified_name);
  // Appends character data (UTF-8); escaped when serialised.
  void AddText(std::string text);
  // Appends character data that `write` appends to the output, already
  // escaped, when the document is serialised; `size` is how many bytes it
  // appends (it sizes the output). Whatever `write` reads must stay alive
  // until then: this spares large text a copy held in the tree.
  void AddGeneratedText(std::size_t size, std::function<void(std::string& out)> write);
  void DeclareNamespace(std::string prefix, std::string uri);
  void SetAttribute(std::string qualified_name, std::string value);

  // The prefix bound to `uri` in scope here (declarations on this element and its
  // ancestors, nearer ones shadowing farther ones), or nullptr.
  [[nodiscard]] const std::string* PrefixOf(std::string_view uri) const;
  [[nodiscard]] bool IsPrefixBound(std::string_view prefix) const;
  // The prefix of this element's own name ("" when unqualified).
  [[nodiscard]] std::string_view Prefix() const;

  [[nodiscard]] XmlOutElement* Parent() const { return parent_; }
  [[nodiscard]] XmlOutDocument* Document() const { return document_; }

  void Serialize(std::string& out) const;
  // About the number of bytes Serialize appends (text counted unescaped).
  [[nodiscard]] std::size_t SizeEstimate() const;

 private:
  struct Child {
    XmlOutElement* element;  // null for text
    std::string text;
    // Generated text instead of `text` when set.
    std::function<void(std::string& out)> write;
    std::size_t written_size = 0;
  };

  XmlOutDocument* document_;
  XmlOutElement* parent_;
  std::string qualified_name_;
  std::vector<std::pair<std::string, std::string>> namespaces_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<Child> children_;
};

class XmlOutDocument {
 public:
  XmlOutDocument() = default;
  XmlOutDocument(const XmlOutDocument&) = delete;
  XmlOutDocument& operator=(const XmlOutDocument&) = delete;

  XmlOutElement* CreateRoot(std::string qualified_name);
  XmlOutElement* NewElement(XmlOutElement* parent, std::string qualified_name);

  // "NS" followed by the next counter value that is not bound at `where`.
  [[nodiscard]] std::string GeneratePrefix(const XmlOutElement& where);

  // The XML declaration (version 1.0, no encoding) and the document element.
  [[nodiscard]] std::string Serialize() const;

 private:
  std::deque<XmlOutElement> elements_;
  XmlOutElement* root_ = nullptr;
  int prefix_counter_ = 0;
};

}  // namespace pedidos::soap_internal
