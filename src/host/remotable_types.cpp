/*
 * Ties native type names to XML type names and namespaces, as one full list and as lookups by
 * SoapType. Both build their entries through the same two helpers, so the string array looks the
 * same in each. The lookups are separate switches and conditions kept in step by hand: a new
 * SoapType has to be considered in XmlTypeOf, XmlTypeNameOf and IsXmlSchemaType alike.
 */
#include "host/internal/remotable_types.h"

namespace pedidos {
namespace {

// The first three parameters share one type, so swapped arguments still compile: native name, XML
// name, kind. Fields not set here keep the defaults of RemotableType.
RemotableType Simple(std::string type_name, std::string xml_name, std::string kind,
                     std::string_view namespace_uri = kXmlSchema2001Namespace) {
  RemotableType type;
  type.type_name = std::move(type_name);
  type.xml_name = std::move(xml_name);
  type.namespace_uri = std::string(namespace_uri);
  type.kind = std::move(kind);
  return type;
}

// The array belongs to the caller's namespace, not to XML Schema, which is why the namespace has
// to be passed down to here.
RemotableType WideStringArray(std::string_view types_namespace) {
  RemotableType type =
      Simple("TWideStringDynArray", "TWideStringDynArray", "tkDynArray", types_namespace);
  type.shape = RemotableShape::kDynamicArray;
  type.element_xml_name = "string";
  type.dimensions = 1;
  return type;
}

}  // namespace

// Names repeat on both sides, so neither is a unique key: Int64 stands for long, unsignedLong and
// integer, while XML "string" belongs to both string and WideString. The list is built anew on
// each call and has 42 entries.
std::vector<RemotableType> RegisteredRemotableTypes(std::string_view types_namespace) {
  // The kind describes the native side, not the XML one: boolean is an enumeration here and
  // dateTime a float.
  std::vector<RemotableType> types = {
      Simple("Boolean", "boolean", "tkEnumeration"),  Simple("Shortint", "byte", "tkInteger"),
      Simple("Byte", "unsignedByte", "tkInteger"),    Simple("Smallint", "short", "tkInteger"),
      Simple("Word", "unsignedShort", "tkInteger"),   Simple("Integer", "int", "tkInteger"),
      Simple("Cardinal", "unsignedInt", "tkInteger"), Simple("Int64", "long", "tkInt64"),
      Simple("Int64", "unsignedLong", "tkInt64"),     Simple("Int64", "integer", "tkInt64"),
      Simple("Single", "float", "tkFloat"),           Simple("Double", "double", "tkFloat"),
      Simple("TDateTime", "dateTime", "tkFloat"),
  };
  for (const char* name : {"string",
                           "anyURI",
                           "ENTITY",
                           "ENTITIES",
                           "gDay",
                           "gMonth",
                           "gMonthDay",
                           "gYear",
                           "gYearMonth",
                           "ID",
                           "IDREF",
                           "IDREFS",
                           "language",
                           "Name",
                           "NMTOKEN",
                           "NMTOKENS",
                           "normalizedString",
                           "NOTATION",
                           "NCName",
                           "QName",
                           "token",
                           "lang"}) {
    types.push_back(Simple("string", name, "tkLString"));
  }
  types.push_back(Simple("WideString", "string", "tkWString"));
  types.push_back(Simple("TByteDynArray", "base64Binary", "tkDynArray"));
  // The one entry in the SOAP encoding namespace; its sibling base64Binary is in XML Schema, and
  // both lead to the same byte array type.
  types.push_back(Simple("TByteDynArray", "base64", "tkDynArray", kSoapEncodingUri));
  types.push_back(Simple("Variant", "anyType", "tkVariant"));
  types.push_back(Simple("Variant", "anySimpleType", "tkVariant"));
  types.push_back(Simple("Variant", "ur-type", "tkVariant"));
  types.push_back(WideStringArray(types_namespace));
  return types;
}

// Gives a single choice where the list has several: a variant becomes anyType, not anySimpleType
// or ur-type.
std::optional<RemotableType> XmlTypeOf(SoapType type, std::string_view types_namespace) {
  switch (type) {
    case SoapType::kString:
      return Simple("string", "string", "tkLString");
    case SoapType::kWideString:
      return Simple("WideString", "string", "tkWString");
    case SoapType::kInteger:
      return Simple("Integer", "int", "tkInteger");
    case SoapType::kBoolean:
      return Simple("Boolean", "boolean", "tkEnumeration");
    case SoapType::kOleVariant:
      return Simple("Variant", "anyType", "tkVariant");
    case SoapType::kWideStringDynArray:
      return WideStringArray(types_namespace);
    case SoapType::kStructure:
      // A structure has no fixed XML type here, so callers must handle the empty result.
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler that checks
  // switches can point out a missing case.
  return std::nullopt;
}

// Gives the same names as XmlTypeOf without building an entry; the views refer to literals. An
// empty name stands for a structure.
std::string_view XmlTypeNameOf(SoapType type) {
  switch (type) {
    case SoapType::kString:
    case SoapType::kWideString:
      return "string";
    case SoapType::kInteger:
      return "int";
    case SoapType::kBoolean:
      return "boolean";
    case SoapType::kOleVariant:
      return "anyType";
    case SoapType::kWideStringDynArray:
      return "TWideStringDynArray";
    case SoapType::kStructure:
      return {};
  }
  return {};
}

bool IsXmlSchemaType(SoapType type) {
  // Written as exclusions, so a new SoapType counts as a schema type until it is named here.
  return type != SoapType::kWideStringDynArray && type != SoapType::kStructure;
}

// Accepts three editions of the schema namespace. The comparison is exact: another letter case or
// a trailing slash does not match.
bool IsXmlSchemaNamespace(std::string_view uri) {
  return uri == "http://www.w3.org/2001/XMLSchema" ||
         uri == "http://www.w3.org/2000/10/XMLSchema" || uri == "http://www.w3.org/1999/XMLSchema";
}

}  // namespace pedidos
