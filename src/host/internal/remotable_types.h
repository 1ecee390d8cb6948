// The remotable types the service's values use, as the description shows them:
// their XML names and namespaces, in registration order, and the XML type of
// each parameter and result type of the operation tables.
//
// A type known under several XML names has one registration per name; the first
// is the name it is written under. Everything here is a pure function of the
// platform types namespace, so any number of threads may call it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soap/invoke_registry.h"

namespace pedidos {

inline constexpr std::string_view kXmlSchema2001Namespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kSoapEncodingUri = "http://schemas.xmlsoap.org/soap/encoding/";

// What a registered type is made of, for the schema writer.
enum class RemotableShape { kSimple, kDynamicArray };

struct RemotableType {
  std::string type_name;      // "Integer", "TWideStringDynArray"
  std::string xml_name;       // "int"
  std::string namespace_uri;  // the XML Schema namespace, or another
  std::string class_name;     // empty for types that are not classes
  std::string kind;           // "tkInteger", "tkDynArray", ...
  RemotableShape shape = RemotableShape::kSimple;
  // For dynamic arrays: the element type (always in the XML Schema namespace
  // here) and the number of dimensions.
  std::string element_xml_name;
  int dimensions = 0;
};

// Every registration, in registration order; the only type outside the XML
// Schema and SOAP encoding namespaces is TWideStringDynArray in
// `types_namespace`.
[[nodiscard]] std::vector<RemotableType> RegisteredRemotableTypes(std::string_view types_namespace);

// The XML type of an operation table's type: its first registration. None for a
// type without XML name (the structured UDDI argument).
[[nodiscard]] std::optional<RemotableType> XmlTypeOf(SoapType type,
                                                     std::string_view types_namespace);

// The XML name of an operation table's type, as XmlTypeOf gives it, without
// building the record; empty for a type without XML name.
[[nodiscard]] std::string_view XmlTypeNameOf(SoapType type);
// Whether the type's XML name is in the XML Schema namespace (so a document
// needs no definition of it).
[[nodiscard]] bool IsXmlSchemaType(SoapType type);

// Whether `uri` is an XML Schema namespace (1999, 2000/10 or 2001), whose types
// need no definition in a document.
[[nodiscard]] bool IsXmlSchemaNamespace(std::string_view uri);

}  // namespace pedidos
