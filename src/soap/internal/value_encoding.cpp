#include "soap/internal/value_encoding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "common/ascii_text.h"
#include "common/base64.h"
#include "soap/internal/lexical_forms.h"
#include "soap/soap_dispatch.h"

namespace pedidos::soap_internal {
namespace {

// ---------------------------------------------------------------------------
// libxml2 access helpers.

std::string_view AsView(const xmlChar* text) {
  return text == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text));
}

const xmlChar* AsXml(std::string_view text) {
  return reinterpret_cast<const xmlChar*>(text.data());
}

// The namespace views here point at string literals, so they are NUL-terminated.
xmlAttr* FindAttribute(xmlNode* element, const char* name, std::string_view namespace_uri) {
  return xmlHasNsProp(element, reinterpret_cast<const xmlChar*>(name),
                      namespace_uri.empty() ? nullptr : AsXml(namespace_uri));
}

xmlAttr* FindPlainAttribute(xmlNode* element, const char* name) {
  for (xmlAttr* attribute = element->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (attribute->ns == nullptr &&
        std::strcmp(reinterpret_cast<const char*>(attribute->name), name) == 0) {
      return attribute;
    }
  }
  return nullptr;
}

std::string AttributeValue(const xmlAttr* attribute) {
  const xmlNode* child = attribute->children;
  if (child == nullptr) return {};
  if (child->next == nullptr && child->type == XML_TEXT_NODE)
    return std::string(AsView(child->content));
  XmlString text(xmlNodeListGetString(attribute->doc, attribute->children, 1));
  return std::string(AsView(text.get()));
}

bool IsTrueFlag(const xmlAttr* attribute) {
  if (attribute == nullptr) return false;
  const std::string value = AttributeValue(attribute);
  return value == "1" || EqualsIgnoreAsciiCase(value, "true");
}

bool IsMarkedNil(xmlNode* element) {
  return IsTrueFlag(FindAttribute(element, "nil", kXmlSchemaInstanceNamespace)) ||
         IsTrueFlag(FindAttribute(element, "NULL", kXmlSchemaInstanceNamespace));
}

bool IsNil(xmlNode* element) {
  if (IsMarkedNil(element)) return true;
  return element->children == nullptr && FindPlainAttribute(element, "href") == nullptr;
}

std::size_t ElementChildCount(xmlNode* element) {
  std::size_t count = 0;
  for (xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// XML type names known when reading.

enum class XmlTypeKind {
  kUnknown,
  kBoolean,
  kInteger32,
  kUnsignedInt,
  kInteger64,
  kFloat,
  kDateTime,
  kString,
  kBase64,
  kVariant,
  kWideStringArray,
};

XmlTypeKind ClassifyXmlType(std::string_view namespace_uri, std::string_view local,
                            std::string_view types_namespace) {
  if (namespace_uri == kSoapEncodingNamespace && local == "base64") return XmlTypeKind::kBase64;
  // The SOAP encoding defines a type for each simple type of XML Schema, of
  // the same name (soapenc:int, soapenc:string, ...), so that values can be
  // independent elements; they read like their namesakes.
  if (namespace_uri == kXmlSchemaNamespace || namespace_uri == kSoapEncodingNamespace) {
    static constexpr std::pair<std::string_view, XmlTypeKind> kSchemaTypes[] = {
        {"boolean", XmlTypeKind::kBoolean},
        {"byte", XmlTypeKind::kInteger32},
        {"unsignedByte", XmlTypeKind::kInteger32},
        {"short", XmlTypeKind::kInteger32},
        {"unsignedShort", XmlTypeKind::kInteger32},
        {"int", XmlTypeKind::kInteger32},
        {"unsignedInt", XmlTypeKind::kUnsignedInt},
        {"long", XmlTypeKind::kInteger64},
        {"unsignedLong", XmlTypeKind::kInteger64},
        {"integer", XmlTypeKind::kInteger64},
        {"float", XmlTypeKind::kFloat},
        {"double", XmlTypeKind::kFloat},
        {"dateTime", XmlTypeKind::kDateTime},
        {"string", XmlTypeKind::kString},
        {"anyURI", XmlTypeKind::kString},
        {"ENTITY", XmlTypeKind::kString},
        {"ENTITIES", XmlTypeKind::kString},
        {"gDay", XmlTypeKind::kString},
        {"gMonth", XmlTypeKind::kString},
        {"gMonthDay", XmlTypeKind::kString},
        {"gYear", XmlTypeKind::kString},
        {"gYearMonth", XmlTypeKind::kString},
        {"ID", XmlTypeKind::kString},
        {"IDREF", XmlTypeKind::kString},
        {"IDREFS", XmlTypeKind::kString},
        {"language", XmlTypeKind::kString},
        {"Name", XmlTypeKind::kString},
        {"NMTOKEN", XmlTypeKind::kString},
        {"NMTOKENS", XmlTypeKind::kString},
        {"normalizedString", XmlTypeKind::kString},
        {"NOTATION", XmlTypeKind::kString},
        {"NCName", XmlTypeKind::kString},
        {"QName", XmlTypeKind::kString},
        {"token", XmlTypeKind::kString},
        {"lang", XmlTypeKind::kString},
        {"base64Binary", XmlTypeKind::kBase64},
        {"bin.base64", XmlTypeKind::kBase64},
        {"anyType", XmlTypeKind::kVariant},
        {"anySimpleType", XmlTypeKind::kVariant},
        {"ur-type", XmlTypeKind::kVariant},
    };
    for (const auto& [name, kind] : kSchemaTypes) {
      if (name == local) return kind;
    }
    return XmlTypeKind::kUnknown;
  }
  if (namespace_uri == "urn:schemas-microsoft-com:datatypes" && local == "bin.base64") {
    return XmlTypeKind::kBase64;
  }
  if (namespace_uri == types_namespace && local == "TWideStringDynArray") {
    return XmlTypeKind::kWideStringArray;
  }
  return XmlTypeKind::kUnknown;
}

struct XmlTypeName {
  std::string namespace_uri;
  std::string local;
  bool from_attribute = false;
};

// The namespace `prefix` is bound to at `element`, or nullptr; as
// xmlSearchNs finds it, but with the work counted in the budget: the
// declarations in scope may be thousands, with long prefixes alike, and an
// element read through many references is resolved at each. A real request
// has a handful in scope; the first kUncountedDeclarations looked at cost no
// more than a few times the prefix, whose bytes the attribute already counted.
const xmlChar* NamespaceOfPrefix(const ReadContext& context, const xmlNode* element,
                                 const std::string& prefix) {
  constexpr int kUncountedDeclarations = 16;
  if (prefix == "xml") return XML_XML_NAMESPACE;
  int examined = 0;
  for (const xmlNode* node = element; node != nullptr && node->type == XML_ELEMENT_NODE;
       node = node->parent) {
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      // Comparing stops within the prefix and its terminating NUL.
      if (++examined > kUncountedDeclarations) context.budget->CountBytes(prefix.size() + 1);
      if (ns->prefix != nullptr &&
          std::strcmp(reinterpret_cast<const char*>(ns->prefix), prefix.c_str()) == 0) {
        return ns->href;
      }
    }
  }
  return nullptr;
}

// The type an element's type attribute names, or nullopt without one.
std::optional<XmlTypeName> DeclaredXmlType(const ReadContext& context, xmlNode* element) {
  xmlAttr* type = FindAttribute(element, "type", kXmlSchemaInstanceNamespace);
  if (type == nullptr) type = FindAttribute(element, "type", kXmlSchemaInstance1999Namespace);
  if (type == nullptr) type = FindAttribute(element, "type", kXmlSchemaInstance2000Namespace);
  if (type == nullptr) type = FindPlainAttribute(element, "type");
  if (type == nullptr) return std::nullopt;
  const std::string value = AttributeValue(type);
  const auto colon = value.find(':');
  if (colon == std::string::npos) {
    return XmlTypeName{
        element->ns != nullptr ? std::string(AsView(element->ns->href)) : std::string(), value,
        true};
  }
  const std::string prefix = value.substr(0, colon);
  const xmlChar* ns = NamespaceOfPrefix(context, element, prefix);
  return XmlTypeName{ns != nullptr ? std::string(AsView(ns)) : std::string(),
                     value.substr(colon + 1), true};
}

XmlTypeName ResolveXmlType(const ReadContext& context, xmlNode* element) {
  const std::string_view element_namespace =
      element->ns != nullptr ? AsView(element->ns->href) : std::string_view{};
  if (AsView(element->name) == "Array" && element_namespace == kSoapEncodingNamespace) {
    return {std::string(element_namespace), "Array", false};
  }
  if (std::optional<XmlTypeName> declared = DeclaredXmlType(context, element))
    return std::move(*declared);
  return {std::string(element_namespace), std::string(AsView(element->name)), false};
}

// An element that declares itself a SOAP-encoded array: its type attribute
// names the encoding's Array type (the prefix resolved through the
// declarations in scope, never compared as text), or it carries the
// encoding's arrayType attribute. Such an element is an array whatever the
// number of its children: that is how standard toolkits send a list of one
// entry, or of none.
bool IsSoapEncodedArray(const ReadContext& context, xmlNode* element) {
  if (FindAttribute(element, "arrayType", kSoapEncodingNamespace) != nullptr) return true;
  const std::optional<XmlTypeName> type = DeclaredXmlType(context, element);
  return type && type->local == "Array" && type->namespace_uri == kSoapEncodingNamespace;
}

bool HasVarArrayType(xmlNode* element, std::string_view types_namespace) {
  for (xmlAttr* attribute = element->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (AsView(attribute->name) != "VarArrayType") continue;
    if (attribute->ns == nullptr || AsView(attribute->ns->href) == types_namespace) return true;
  }
  return false;
}

// The text of `element` as ElementText gives it: a view of the content of
// its single text child when it has one (the usual case, and the one of
// large values, which a copy would double), else of `storage`. Counted in
// the budget.
std::string_view TextOf(const ReadContext& context, xmlNode* element, std::string& storage) {
  const xmlNode* child = element->children;
  std::string_view text;
  if (child != nullptr && child->next == nullptr && child->type == XML_TEXT_NODE) {
    text = AsView(child->content);
  } else {
    storage = ElementText(element);
    text = storage;
  }
  context.budget->CountBytes(text.size());
  return text;
}

// The elements being read, outermost first, each as found through its
// references, with the level the innermost is read at. Reading an element
// through a reference puts it at the level of the element that refers to it.
struct ReadPath {
  std::vector<const xmlNode*> elements;
  int depth = 0;
};

// `element` as found through its references, counted in the budget and
// checked against the path.
xmlNode* Enter(const ReadContext& context, xmlNode* element, const ReadPath& path) {
  xmlNode* found = ReferencedElement(context, element, path.elements);
  context.budget->CheckDepth(path.depth);
  context.budget->CountElement(found);
  return found;
}

OleVariant ReadVariantScalar(const ReadContext& context, xmlNode* element, bool in_array) {
  const XmlTypeName type = ResolveXmlType(context, element);
  std::string storage;
  const std::string_view text = TextOf(context, element, storage);
  switch (ClassifyXmlType(type.namespace_uri, type.local, context.types_namespace)) {
    case XmlTypeKind::kInteger32:
      return OleVariant::Integer(ParseInteger32(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kUnsignedInt:
      if (in_array) return OleVariant::LongWord(ParseUnsigned32(Trim(text, kControlsAndSpace)));
      return OleVariant::Integer(ParseInteger32(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kInteger64:
      return OleVariant::Int64(ParseInteger64(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kFloat:
      return OleVariant::Double(ParseFloat(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kDateTime:
      return OleVariant::Date(ParseDateTime(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kBase64:
      return OleVariant::ByteArray(Base64Decode(text));
    case XmlTypeKind::kBoolean:
      throw EVariantError("Type cannot be cast as Variant");
    case XmlTypeKind::kString:
      return OleVariant::WideString(Utf8ToUtf16(text));
    case XmlTypeKind::kUnknown:
    case XmlTypeKind::kVariant:
    case XmlTypeKind::kWideStringArray:
      break;
  }
  if (in_array && !type.from_attribute) {
    return OleVariant::WideString(Utf8ToUtf16(Trim(text, kControlsAndSpace)));
  }
  return OleVariant::WideString(Utf8ToUtf16(text));
}

// `element` has been entered (it is the last of `path`).
OleVariant ReadVariantArray(const ReadContext& context, xmlNode* element, int nesting,
                            ReadPath& path) {
  if (nesting > context.max_variant_nesting) {
    throw EVariantError("Variant array nesting exceeds " +
                        std::to_string(context.max_variant_nesting) + " levels");
  }
  std::vector<OleVariant> elements;
  ++path.depth;
  for (xmlNode* item = element->children; item != nullptr; item = item->next) {
    if (item->type != XML_ELEMENT_NODE) continue;
    xmlNode* child = Enter(context, item, path);
    if (IsSoapEncodedArray(context, child)) {
      if (IsMarkedNil(child)) {
        elements.push_back(OleVariant::Null());
      } else {
        path.elements.push_back(child);
        elements.push_back(ReadVariantArray(context, child, nesting + 1, path));
        path.elements.pop_back();
      }
    } else if (HasVarArrayType(child, context.types_namespace) || ElementChildCount(child) > 1) {
      path.elements.push_back(child);
      elements.push_back(ReadVariantArray(context, child, nesting + 1, path));
      path.elements.pop_back();
    } else if (IsNil(child)) {
      elements.push_back(OleVariant::Null());
    } else {
      elements.push_back(ReadVariantScalar(context, child, true));
    }
  }
  --path.depth;
  return OleVariant::VariantArray(std::move(elements));
}

// `element` has been entered (it is the last of `path`).
OleVariant ReadVariant(const ReadContext& context, xmlNode* element, ReadPath& path) {
  if (IsSoapEncodedArray(context, element) && !IsMarkedNil(element)) {
    return ReadVariantArray(context, element, 1, path);
  }
  if (IsNil(element)) return OleVariant::Null();
  if (ElementChildCount(element) > 1 || HasVarArrayType(element, context.types_namespace)) {
    return ReadVariantArray(context, element, 1, path);
  }
  return ReadVariantScalar(context, element, false);
}

// The level `element` lies at in its document (the root element is level 1).
int DocumentDepth(const xmlNode* element) {
  int depth = 0;
  for (const xmlNode* node = element; node != nullptr && node->type == XML_ELEMENT_NODE;
       node = node->parent) {
    ++depth;
  }
  return depth;
}

// ---------------------------------------------------------------------------
// Writing.

std::string TypeName(const WriteContext& context, const XmlOutElement& where,
                     std::string_view namespace_uri, std::string_view local) {
  const std::string* prefix = where.PrefixOf(namespace_uri);
  std::string qualified;
  if (prefix != nullptr) {
    qualified = *prefix;
  } else {
    qualified = context.document->GeneratePrefix(*context.body);
    context.body->DeclareNamespace(qualified, std::string(namespace_uri));
  }
  qualified += ':';
  qualified += local;
  return qualified;
}

XmlOutElement* AddTypedElement(const WriteContext& context, XmlOutElement* parent,
                               std::string_view name, std::string_view namespace_uri,
                               std::string_view local) {
  XmlOutElement* element = parent->AddElement(std::string(name));
  element->SetAttribute(TypeName(context, *element, kXmlSchemaInstanceNamespace, "type"),
                        TypeName(context, *element, namespace_uri, local));
  return element;
}

void AddSchemaTypedText(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                        std::string_view type, std::string text) {
  AddTypedElement(context, parent, name, kXmlSchemaNamespace, type)->AddText(std::move(text));
}

std::string ScalarText(const WriteContext& context, const OleVariant& value,
                       std::string_view& type);

// `lasting`: `value` stays alive until the document is serialised (the
// caller's own value, not a copy of an array element).
void WriteVariant(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                  const OleVariant& value, int depth, bool lasting);

void WriteVariantArray(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                       const OleVariant& value, int depth) {
  if (depth > context.max_variant_nesting) {
    throw EVariantError("Variant array nesting exceeds " +
                        std::to_string(context.max_variant_nesting) + " levels");
  }
  const VarArrayData& data = value.ArrayData();
  if (data.Size() == 0) throw EVariantError("Variant or safe array index out of bounds");
  // Unqualified, as every other part accessor and every "V": RPC-style
  // readers (Axis, .NET) find an answer's part by its unqualified name and
  // leave a qualified `NS1:Params` unread.
  XmlOutElement* container = parent->AddElement(std::string(name));
  // The SOAP encoding's own array typing, for readers that know arrays by
  // it: the elements are of any type (each "V" names its own), the
  // dimensions those of the array, row-major as the children are written.
  std::string dimensions;
  for (const VarArrayBound& bound : data.Bounds()) {
    if (!dimensions.empty()) dimensions += ',';
    dimensions += std::to_string(bound.count);
  }
  container->SetAttribute(TypeName(context, *container, kXmlSchemaInstanceNamespace, "type"),
                          TypeName(context, *container, kSoapEncodingNamespace, "Array"));
  container->SetAttribute(
      TypeName(context, *container, kSoapEncodingNamespace, "arrayType"),
      TypeName(context, *container, kXmlSchemaNamespace, "anyType") + "[" + dimensions + "]");
  const std::string array_type = std::to_string(value.Type());
  bool typed = false;
  const bool packed = data.ElementType() == kVarByte;
  for (std::size_t i = 0; i < data.Size(); ++i) {
    // A nested array is written where it is, not copied at every level.
    const OleVariant byte = packed ? data.At(i) : OleVariant();
    const OleVariant& element = packed ? byte : data.Element(i);
    if (!element.IsArray() || element.IsByteArray()) {
      WriteVariant(context, container, "V", element, depth, false);
    } else {
      WriteVariantArray(context, container, "V", element, depth + 1);
    }
    if (!typed) {
      container->SetAttribute(
          TypeName(context, *container, context.types_namespace, "VarArrayType"), array_type);
      typed = true;
    }
  }
}

void WriteVariant(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                  const OleVariant& value, int depth, bool lasting) {
  if (value.IsEmpty() || value.IsNull()) {
    XmlOutElement* element = parent->AddElement(std::string(name));
    element->SetAttribute(TypeName(context, *element, kXmlSchemaInstanceNamespace, "nil"), "true");
    return;
  }
  if (value.IsByteArray()) {
    const std::vector<std::uint8_t>& bytes = value.ArrayData().Bytes();
    if (!lasting || bytes.empty()) {
      AddSchemaTypedText(context, parent, name, "base64Binary", Base64Encode(bytes));
      return;
    }
    // A data packet of many megabytes goes into the document as it is
    // serialised, so that it is not also held as base64 text in the tree.
    // The escaped line break is what the CR LF of Base64Encode becomes.
    static constexpr std::string_view kLineBreak = "&#13;\n";
    AddTypedElement(context, parent, name, kXmlSchemaNamespace, "base64Binary")
        ->AddGeneratedText(Base64Size(bytes.size(), kLineBreak.size()),
                           [&bytes](std::string& out) { AppendBase64(out, bytes, kLineBreak); });
    return;
  }
  if (value.IsArray()) {
    WriteVariantArray(context, parent, name, value, depth + 1);
    return;
  }
  std::string_view type;
  std::string text = ScalarText(context, value, type);
  AddSchemaTypedText(context, parent, name, type, std::move(text));
}

// Text and XML Schema type of a scalar variant; fails for codes without a form.
std::string ScalarText(const WriteContext& context, const OleVariant& value,
                       std::string_view& type) {
  switch (value.Type()) {
    case kVarSmallint:
      type = "short";
      return std::to_string(value.AsInt64());
    case kVarInteger:
      type = "int";
      return std::to_string(value.AsInt64());
    case kVarSingle:
      type = "float";
      return FormatFloat(value.AsDouble());
    case kVarDouble:
      type = "double";
      return FormatFloat(value.AsDouble());
    case kVarCurrency:
      type = "double";
      return FormatFloat(value.AsDouble());
    case kVarDate:
      type = "dateTime";
      return FormatDateTime(value.AsDouble());
    case kVarOleStr:
      type = "string";
      return Utf16ToUtf8(value.AsWideString());
    case kVarBoolean:
      type = "boolean";
      return value.AsBoolean() ? "true" : "false";
    case kVarVariant: {
      const OleVariant& inner = value.BoxedValue();
      std::string text;
      if (!inner.IsEmpty() && !inner.IsNull()) {
        std::string_view inner_type;
        text = ScalarText(context, inner, inner_type);
      }
      type = "anyType";
      return text;
    }
    case kVarShortInt:
      type = "byte";
      return std::to_string(value.AsInt64());
    case kVarByte:
      type = "unsignedByte";
      return std::to_string(value.AsInt64());
    case kVarWord:
      type = "unsignedShort";
      return std::to_string(value.AsInt64());
    case kVarLongWord:
      type = "unsignedInt";
      return std::to_string(value.AsInt64());
    case kVarInt64:
      type = "long";
      return std::to_string(value.AsInt64());
    case kVarString:
      type = "string";
      return context.code_page->ToUtf8(value.AsAnsiString());
    case kVarDispatch:
      throw EVariantError("varDispatch type not supported");
    case kVarError:
      throw EVariantError("varError type not supported");
    default:
      throw EVariantError("Unsuppported variant type " + std::to_string(value.Type()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

xmlNode* ElementIndex::Find(std::string_view reference) const {
  if (!reference.starts_with('#')) return nullptr;
  const std::string_view id = reference.substr(1);
  if (!built_) {
    // Every element in document order, without recursion.
    for (xmlNode* element = root_; element != nullptr;) {
      if (element->type == XML_ELEMENT_NODE) {
        if (const xmlAttr* attribute = FindPlainAttribute(element, "id"); attribute != nullptr) {
          entries_.push_back(Entry{AttributeValue(attribute), element});
        }
      }
      if (element->type == XML_ELEMENT_NODE && element->children != nullptr) {
        element = element->children;
        continue;
      }
      while (element != nullptr && element != root_ && element->next == nullptr) {
        element = element->parent;
      }
      element = element == nullptr || element == root_ ? nullptr : element->next;
    }
    // Stable: of equal ids, the first in document order comes first.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.id < b.id; });
    built_ = true;
  }
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                      [](const Entry& entry, std::string_view wanted) {
                                        return std::string_view(entry.id) < wanted;
                                      });
  if (found == entries_.end() || found->id != id) return nullptr;
  return found->element;
}

void ReadBudget::CountElement(const xmlNode* element) {
  int count = 1;
  std::size_t bytes = 0;
  for (const xmlAttr* attribute = element->properties; attribute != nullptr;
       attribute = attribute->next) {
    ++count;
    for (const xmlNode* text = attribute->children; text != nullptr; text = text->next) {
      if (text->content != nullptr) {
        bytes += std::strlen(reinterpret_cast<const char*>(text->content));
      }
    }
  }
  if (count > max_nodes_ - nodes_) {
    throw ERemotableException("SOAP request with more than " + std::to_string(max_nodes_) +
                              " elements and attributes once its href references are followed");
  }
  nodes_ += count;
  // The values of its attributes (a type name, a flag, a reference) are read
  // and copied each time the element is: a long one that many references
  // name would otherwise buy work the bound on text never sees.
  CountBytes(bytes);
}

void ReadBudget::CountBytes(std::size_t bytes) {
  if (bytes > max_bytes_ - bytes_) {
    throw ERemotableException("SOAP request whose parts hold more than " +
                              std::to_string(max_bytes_) +
                              " bytes once their href references are followed");
  }
  bytes_ += bytes;
}

void ReadBudget::CheckDepth(int depth) const {
  if (depth > max_depth_) {
    throw ERemotableException("XML document nesting exceeds " + std::to_string(max_depth_) +
                              " levels once its href references are followed");
  }
}

std::string ElementText(xmlNode* element) {
  xmlNode* child = element->children;
  if (child == nullptr) return {};
  if (child->next == nullptr && child->type == XML_TEXT_NODE) {
    return std::string(AsView(child->content));
  }
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (!buffer) throw std::bad_alloc();
  for (; child != nullptr; child = child->next) {
    if (xmlNodeDump(buffer.get(), element->doc, child, 0, 0) < 0) throw std::bad_alloc();
  }
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

void WriteValue(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                SoapType type, const CallSlot& value) {
  switch (type) {
    case SoapType::kString:
      AddSchemaTypedText(context, parent, name, "string",
                         context.code_page->ToUtf8(std::get<std::string>(value)));
      return;
    case SoapType::kWideString:
      AddSchemaTypedText(context, parent, name, "string",
                         Utf16ToUtf8(std::get<std::u16string>(value)));
      return;
    case SoapType::kInteger:
      AddSchemaTypedText(context, parent, name, "int",
                         std::to_string(std::get<std::int32_t>(value)));
      return;
    case SoapType::kBoolean:
      AddSchemaTypedText(context, parent, name, "boolean",
                         std::get<bool>(value) ? "true" : "false");
      return;
    case SoapType::kOleVariant:
      WriteVariant(context, parent, name, std::get<OleVariant>(value), 0, true);
      return;
    case SoapType::kWideStringDynArray: {
      const auto& strings = std::get<TWideStringDynArray>(value);
      XmlOutElement* element =
          AddTypedElement(context, parent, name, kSoapEncodingNamespace, "Array");
      element->SetAttribute(TypeName(context, *element, kSoapEncodingNamespace, "arrayType"),
                            TypeName(context, *element, kXmlSchemaNamespace, "string") + "[" +
                                std::to_string(strings.size()) + "]");
      for (const auto& text : strings) element->AddElement("item")->AddText(Utf16ToUtf8(text));
      return;
    }
    case SoapType::kStructure:
      parent->AddElement(std::string(name));
      return;
  }
}

xmlNode* ReferencedElement(const ReadContext& context, xmlNode* element,
                           const std::vector<const xmlNode*>& path) {
  // The chain of references from `element`; each of its elements is
  // distinct, so it is no longer than the number of ids.
  std::vector<const xmlNode*> chain{element};
  while (xmlAttr* href = FindPlainAttribute(element, "href")) {
    const std::string reference = AttributeValue(href);
    xmlNode* found = context.index->Find(reference);
    if (found == nullptr) return element;
    // The elements found are counted with their attributes; the one the
    // chain starts from is counted only when no reference leads on from it,
    // so its reference is counted here.
    if (chain.size() == 1) context.budget->CountBytes(reference.size());
    if (std::find(chain.begin(), chain.end(), found) != chain.end() ||
        std::find(path.begin(), path.end(), found) != path.end()) {
      throw ERemotableException("SOAP request whose href references form a cycle at \"" +
                                reference + "\"");
    }
    context.budget->CountElement(found);
    chain.push_back(found);
    element = found;
  }
  return element;
}

CallSlot ReadValue(const ReadContext& context, xmlNode* part, SoapType type, bool read) {
  if (!read) return EmptySlot(type);
  ReadPath path;
  path.depth = DocumentDepth(part);
  xmlNode* element = Enter(context, part, path);
  path.elements.push_back(element);
  std::string storage;
  switch (type) {
    case SoapType::kString:
      return context.code_page->FromUtf8(TextOf(context, element, storage));
    case SoapType::kWideString:
      return Utf8ToUtf16(TextOf(context, element, storage));
    case SoapType::kInteger:
      if (IsNil(element)) return std::int32_t{0};
      return ParseInteger32(Trim(TextOf(context, element, storage), kControlsAndSpace));
    case SoapType::kBoolean: {
      if (IsNil(element)) return false;
      const std::string_view trimmed = Trim(TextOf(context, element, storage), kControlsAndSpace);
      if (trimmed == "1" || EqualsIgnoreAsciiCase(trimmed, "true")) return true;
      if (trimmed == "0" || EqualsIgnoreAsciiCase(trimmed, "false")) return false;
      throw EConvertError("'" + std::string(trimmed) + "' is not a valid boolean value");
    }
    case SoapType::kOleVariant:
      return ReadVariant(context, element, path);
    case SoapType::kWideStringDynArray: {
      TWideStringDynArray strings;
      ++path.depth;
      for (xmlNode* item = element->children; item != nullptr; item = item->next) {
        if (item->type != XML_ELEMENT_NODE) continue;
        xmlNode* child = Enter(context, item, path);
        std::string text;
        strings.push_back(Utf8ToUtf16(TextOf(context, child, text)));
      }
      return strings;
    }
    case SoapType::kStructure:
      break;
  }
  return std::monostate();
}

}  // namespace pedidos::soap_internal
