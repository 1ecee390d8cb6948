/*
 * Turns SOAP message parts into typed call values, and call values back into XML elements. Reading
 * starts in ReadValue, which follows href references, charges what it visits to a shared budget
 * and picks a parser by the requested type; a variant takes its type from the XML and recurses for
 * arrays. Writing starts in WriteValue, which adds a child element to the given parent and
 * declares missing namespaces on the body. ElementIndex collects its ids at the first lookup, so
 * the tree must be complete by then. The number and date parsers throw EConvertError on text they
 * cannot read, while base64 decoding skips foreign characters.
 */
#include "soap/value_encoding.h"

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
#include "common/civil_date.h"
#include "soap/soap_dispatch.h"

namespace pedidos::soap_internal {
namespace {

// ---------------------------------------------------------------------------
// libxml2 access helpers.

std::string_view AsView(const xmlChar* text) {
  // A null pointer becomes an empty view, because constructing a string_view from null is
  // undefined. The view borrows libxml2's memory and ends with the node that owns it.
  return text == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(text));
}

// The length is lost here, so the view must be followed by a NUL wherever libxml2 reads the result
// as a C string.
const xmlChar* AsXml(std::string_view text) {
  return reinterpret_cast<const xmlChar*>(text.data());
}

// The namespace views here point at string literals, so they are NUL-terminated.
xmlAttr* FindAttribute(xmlNode* element, const char* name, std::string_view namespace_uri) {
  // A null namespace makes xmlHasNsProp look for an attribute without a namespace, so an empty URI
  // has to be turned into null first.
  return xmlHasNsProp(element, reinterpret_cast<const xmlChar*>(name),
                      namespace_uri.empty() ? nullptr : AsXml(namespace_uri));
}

// Walks the list by hand because xmlHasProp ignores namespaces and would let a prefixed attribute
// such as x:id pass for a plain id.
xmlAttr* FindPlainAttribute(xmlNode* element, const char* name) {
  for (xmlAttr* attribute = element->properties; attribute != nullptr;
       attribute = attribute->next) {
    // ns is null only for an attribute written without a prefix; a default namespace declaration
    // does not apply to attributes.
    if (attribute->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(attribute->name), name) == 0) {
      return attribute;
    }
  }
  return nullptr;
}

// libxml2 keeps an attribute's value as child nodes. One text node is copied directly; a value
// split by entity references is joined by xmlNodeListGetString, whose last argument of 1 asks for
// the entities to be substituted. XmlString releases that allocation.
std::string AttributeValue(const xmlAttr* attribute) {
  const xmlNode* child = attribute->children;
  if (child == nullptr) return {};
  if (child->next == nullptr && child->type == XML_TEXT_NODE) return std::string(AsView(child->content));
  XmlString text(xmlNodeListGetString(attribute->doc, attribute->children, 1));
  return std::string(AsView(text.get()));
}

// A missing attribute counts as false. The value is compared untrimmed, so "TRUE" and "1" set the
// flag but " true " does not.
bool IsTrueFlag(const xmlAttr* attribute) {
  if (attribute == nullptr) return false;
  const std::string value = AttributeValue(attribute);
  return value == "1" || EqualsIgnoreAsciiCase(value, "true");
}

// Looks at the explicit marks alone. Callers use this instead of IsNil where an element without
// children is still a value, as an empty SOAP-encoded array is.
bool IsMarkedNil(xmlNode* element) {
  return IsTrueFlag(FindAttribute(element, "nil", kXmlSchemaInstanceNamespace)) ||
         IsTrueFlag(FindAttribute(element, "NULL", kXmlSchemaInstanceNamespace));
}

// An element without children also counts as nil, unless it still carries a plain href. After
// Enter such an href is one that led nowhere, and that element is then read as empty text: for an
// integer part this means a conversion error and not a silent 0.
bool IsNil(xmlNode* element) {
  if (IsMarkedNil(element)) return true;
  return element->children == nullptr && FindPlainAttribute(element, "href") == nullptr;
}

// Counts elements only, so the whitespace text between indented children does not make a scalar
// look like an array.
std::size_t ElementChildCount(xmlNode* element) {
  std::size_t count = 0;
  for (xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Text of numbers.

[[noreturn]] void NotAnInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

// Parses the host's integer syntax into a value in [min, max]; hexadecimal digits
// may fill all bits of the type (hex_max), read as its two's complement pattern.
std::int64_t ParseIntegerSyntax(std::string_view text, std::int64_t min, std::int64_t max,
                                std::uint64_t hex_max, int hex_bits) {
  // Accepts an optional sign, then an optional hex mark ($, x or 0x), then at least one digit up
  // to the end of the text. Spaces are not skipped, so callers trim first.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Catches the empty text as well as a sign or hex mark with no digits after it, such as "-" or
  // "0x".
  if (i >= text.size()) NotAnInteger(text);
  std::uint64_t magnitude = 0;
  // The magnitude is collected unsigned, so the negative decimal limit must be one larger than
  // max. Negating min itself would overflow, hence -(min + 1) + 1: for 32 bits that is 2147483647
  // + 1 = 2147483648, which lets "-2147483648" through.
  const std::uint64_t limit =
      hex ? hex_max
          : (negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max));
  const unsigned base = hex ? 16 : 10;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      NotAnInteger(text);
    }
    // Tests before multiplying, so the magnitude cannot wrap. With limit 2147483647 and magnitude
    // 214748364, digit 7 gives (2147483640) / 10 = 214748364 and passes, while digit 8 gives
    // 214748363 and is refused.
    if (magnitude > (limit - digit) / base) NotAnInteger(text);
    magnitude = magnitude * base + digit;
  }
  std::int64_t value;
  if (hex) {
    // Reinterpret the full bit pattern of the target width.
    if (hex_bits == 32) {
      // The top bit becomes the sign: "$FFFFFFFF" read for 32 bits gives -1, and for 64 bits
      // 4294967295.
      value = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
    } else {
      value = static_cast<std::int64_t>(magnitude);
    }
    // Negated in unsigned arithmetic, where the smallest value wraps instead of being undefined.
    if (negative) value = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(value));
    // Negation can leave the 32-bit range, so the value is narrowed again: "-$80000000" becomes
    // 2147483648 and then -2147483648.
    if (hex_bits == 32) value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  } else {
    // Subtracting from 0 in unsigned arithmetic gives the right pattern even for a magnitude of
    // 2^63, which has no positive int64_t.
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  return value;
}

// ---------------------------------------------------------------------------
// Dates: days since 1899-12-30.

constexpr std::int64_t kUnixEpochAsDays = 25569;  // 1970-01-01 as a day number
// Every day has this length here. Wall clocks are counted without daylight saving jumps; those
// enter only through LocalOffsetSeconds.
constexpr std::int64_t kMillisecondsPerDay = 86400000;

// A wall-clock time: a day after 1970-01-01 (negative before it) and the
// milliseconds into that day, kept apart so that no year the reader accepts
// overflows.
struct WallClock {
  // Counted from 1970-01-01, unlike the day numbers of the double form; kUnixEpochAsDays converts
  // between the two.
  std::int64_t day = 0;
  std::int64_t milliseconds = 0;  // 0..kMillisecondsPerDay - 1

  // The same clock `delta` milliseconds later (earlier when negative).
  [[nodiscard]] WallClock Plus(std::int64_t delta) const {
    std::int64_t ms = milliseconds + delta;
    std::int64_t carry = ms / kMillisecondsPerDay;
    ms %= kMillisecondsPerDay;
    // C++ division truncates toward zero, so a negative remainder borrows a day to keep
    // milliseconds in range. From 00:00:00, a delta of -1000 gives carry 0 and ms -1000, which
    // become the day before at 86399000.
    if (ms < 0) {
      ms += kMillisecondsPerDay;
      --carry;
    }
    return WallClock{day + carry, ms};
  }
};

// The host's offset from UTC, in seconds, at the instant its clock shows
// `local` (whole seconds), as the host's zone rules give it, seconds included.
// 0 when the host cannot convert that time.
long LocalOffsetSeconds(const WallClock& local) {
  // The calendar fields go through mktime, which applies the zone rules to find the instant, and
  // then through localtime_r, which reports the offset in force at that instant.
  const civil::CivilDate date = civil::CivilFromDays(local.day);
  const std::int64_t second_of_day = local.milliseconds / 1000;
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year - 1900);
  fields.tm_mon = date.month - 1;
  fields.tm_mday = date.day;
  fields.tm_hour = static_cast<int>(second_of_day / 3600);
  fields.tm_min = static_cast<int>(second_of_day / 60 % 60);
  fields.tm_sec = static_cast<int>(second_of_day % 60);
  // A negative value leaves it to mktime to decide whether daylight saving applies; 0 would claim
  // standard time for a summer date.
  fields.tm_isdst = -1;
  // mktime answers -1 both for failure and for the instant one second before
  // 1970; only a success sets the week day.
  fields.tm_wday = -1;
  const std::time_t instant = std::mktime(&fields);
  if (fields.tm_wday < 0) return 0;
  std::tm check{};
  // The offset is read from a second conversion because the tm passed to mktime is filled from a
  // local clock, while this one comes from the instant itself. tm_gmtoff is positive east of UTC.
  if (localtime_r(&instant, &check) == nullptr) return 0;
  return check.tm_gmtoff;
}

// An offset in seconds rounded to whole minutes, halves away from zero: the
// written form has no seconds.
long RoundedToMinutes(long offset_seconds) {
  // Rounding works on the magnitude so that both signs behave alike. For -03:06:28, which is
  // -11188 seconds, (11188 + 30) / 60 is 186 minutes, giving -11160 seconds or -03:06.
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  const long minutes = (magnitude + 30) / 60;
  return (offset_seconds < 0 ? -minutes : minutes) * 60;
}

// The year is needed on its own to decide whether a shifted clock still fits four digits.
[[nodiscard]] std::int64_t YearOf(const WallClock& clock) {
  return civil::CivilFromDays(clock.day).year;
}

[[noreturn]] void NotADate(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid dateTime value");
}

// ---------------------------------------------------------------------------
// XML type names known when reading.

enum class XmlTypeKind {
  // Also stands for the schema types that are not in the table, such as date; a variant of such a
  // type is read as plain text.
  kUnknown,
  kBoolean,
  kInteger32,
  // Kept apart from the other small integers because its variant type depends on whether the value
  // stands in an array.
  kUnsignedInt,
  kInteger64,
  kFloat,
  kDateTime,
  kString,
  kBase64,
  kVariant,
  kWideStringArray,
};

// Matches on the namespace URI and never on a prefix, since a sender is free to choose its
// prefixes. Names are compared case-sensitively.
XmlTypeKind ClassifyXmlType(std::string_view namespace_uri, std::string_view local,
                            std::string_view types_namespace) {
  // Comes before the table because this name belongs to the encoding namespace alone; the schema
  // namespace has base64Binary, which the table holds.
  if (namespace_uri == kSoapEncodingNamespace && local == "base64") return XmlTypeKind::kBase64;
  // The SOAP encoding defines a type for each simple type of XML Schema, of
  // the same name (soapenc:int, soapenc:string, ...), so that values can be
  // independent elements; they read like their namesakes.
  if (namespace_uri == kXmlSchemaNamespace || namespace_uri == kSoapEncodingNamespace) {
    static constexpr std::pair<std::string_view, XmlTypeKind> kSchemaTypes[] = {
        {"boolean", XmlTypeKind::kBoolean},       {"byte", XmlTypeKind::kInteger32},
        {"unsignedByte", XmlTypeKind::kInteger32}, {"short", XmlTypeKind::kInteger32},
        {"unsignedShort", XmlTypeKind::kInteger32}, {"int", XmlTypeKind::kInteger32},
        {"unsignedInt", XmlTypeKind::kUnsignedInt}, {"long", XmlTypeKind::kInteger64},
        {"unsignedLong", XmlTypeKind::kInteger64}, {"integer", XmlTypeKind::kInteger64},
        {"float", XmlTypeKind::kFloat},           {"double", XmlTypeKind::kFloat},
        {"dateTime", XmlTypeKind::kDateTime},     {"string", XmlTypeKind::kString},
        {"anyURI", XmlTypeKind::kString},         {"ENTITY", XmlTypeKind::kString},
        {"ENTITIES", XmlTypeKind::kString},       {"gDay", XmlTypeKind::kString},
        {"gMonth", XmlTypeKind::kString},         {"gMonthDay", XmlTypeKind::kString},
        {"gYear", XmlTypeKind::kString},          {"gYearMonth", XmlTypeKind::kString},
        {"ID", XmlTypeKind::kString},             {"IDREF", XmlTypeKind::kString},
        {"IDREFS", XmlTypeKind::kString},         {"language", XmlTypeKind::kString},
        {"Name", XmlTypeKind::kString},           {"NMTOKEN", XmlTypeKind::kString},
        {"NMTOKENS", XmlTypeKind::kString},       {"normalizedString", XmlTypeKind::kString},
        {"NOTATION", XmlTypeKind::kString},       {"NCName", XmlTypeKind::kString},
        {"QName", XmlTypeKind::kString},          {"token", XmlTypeKind::kString},
        {"lang", XmlTypeKind::kString},           {"base64Binary", XmlTypeKind::kBase64},
        {"bin.base64", XmlTypeKind::kBase64},     {"anyType", XmlTypeKind::kVariant},
        {"anySimpleType", XmlTypeKind::kVariant}, {"ur-type", XmlTypeKind::kVariant},
    };
    // A linear search is enough for a table of this size, and the table needs no particular order.
    for (const auto& [name, kind] : kSchemaTypes) {
      if (name == local) return kind;
    }
    return XmlTypeKind::kUnknown;
  }
  if (namespace_uri == "urn:schemas-microsoft-com:datatypes" && local == "bin.base64") {
    return XmlTypeKind::kBase64;
  }
  // The types namespace comes from the context, so this name is recognised only under the
  // namespace the caller works with.
  if (namespace_uri == types_namespace && local == "TWideStringDynArray") {
    return XmlTypeKind::kWideStringArray;
  }
  return XmlTypeKind::kUnknown;
}

struct XmlTypeName {
  std::string namespace_uri;
  std::string local;
  // True when a type attribute gave the name, false when the element's own name serves as its
  // type. ReadVariantScalar uses this to decide about trimming.
  bool from_attribute = false;
};

// The type an element's type attribute names, or nullopt without one.
std::optional<XmlTypeName> DeclaredXmlType(xmlNode* element) {
  // The current schema instance namespace is tried first, then the two older ones, then an
  // attribute without a namespace. The first match wins, so a plain type attribute is ignored when
  // a qualified one is present.
  xmlAttr* type = FindAttribute(element, "type", kXmlSchemaInstanceNamespace);
  if (type == nullptr) type = FindAttribute(element, "type", kXmlSchemaInstance1999Namespace);
  if (type == nullptr) type = FindAttribute(element, "type", kXmlSchemaInstance2000Namespace);
  if (type == nullptr) type = FindPlainAttribute(element, "type");
  if (type == nullptr) return std::nullopt;
  const std::string value = AttributeValue(type);
  const auto colon = value.find(':');
  if (colon == std::string::npos) {
    // A value without a prefix takes the namespace of the element itself, not the default
    // namespace in scope.
    return XmlTypeName{element->ns != nullptr ? std::string(AsView(element->ns->href)) : std::string(),
                       value, true};
  }
  const std::string prefix = value.substr(0, colon);
  // The prefix is resolved from this element outwards. For "xsd:int" the result holds the URI
  // bound to xsd and the local name "int"; an undeclared prefix yields an empty URI instead of an
  // error.
  xmlNs* ns = xmlSearchNs(element->doc, element, reinterpret_cast<const xmlChar*>(prefix.c_str()));
  return XmlTypeName{ns != nullptr ? std::string(AsView(ns->href)) : std::string(),
                     value.substr(colon + 1), true};
}

XmlTypeName ResolveXmlType(xmlNode* element) {
  const std::string_view element_namespace =
      element->ns != nullptr ? AsView(element->ns->href) : std::string_view{};
  // An encoding Array element keeps that name as its type even if it carries a type attribute, so
  // this test must come before the attribute is looked at.
  if (AsView(element->name) == "Array" && element_namespace == kSoapEncodingNamespace) {
    return {std::string(element_namespace), "Array", false};
  }
  if (std::optional<XmlTypeName> declared = DeclaredXmlType(element)) return std::move(*declared);
  // Without a type attribute the element's name acts as the type, which is how an independent
  // element such as soapenc:int is recognised.
  return {std::string(element_namespace), std::string(AsView(element->name)), false};
}

// An element that declares itself a SOAP-encoded array: its type attribute
// names the encoding's Array type (the prefix resolved through the
// declarations in scope, never compared as text), or it carries the
// encoding's arrayType attribute. Such an element is an array whatever the
// number of its children: that is how standard toolkits send a list of one
// entry, or of none.
bool IsSoapEncodedArray(xmlNode* element) {
  // The attribute alone is enough. It is tested first because it needs no type name to be parsed
  // or prefix resolved.
  if (FindAttribute(element, "arrayType", kSoapEncodingNamespace) != nullptr) return true;
  const std::optional<XmlTypeName> type = DeclaredXmlType(element);
  return type && type->local == "Array" && type->namespace_uri == kSoapEncodingNamespace;
}

// Recognises the mark that WriteVariantArray sets. The attribute counts with the types namespace
// or with none, and its value is not looked at.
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
  // The returned view is valid only while both the tree and the caller's storage live unchanged,
  // so storage must be declared outside the use of the view.
  const xmlNode* child = element->children;
  std::string_view text;
  if (child != nullptr && child->next == nullptr && child->type == XML_TEXT_NODE) {
    text = AsView(child->content);
  } else {
    storage = ElementText(element);
    text = storage;
  }
  // Charged on each call, not once per element: text that two references share is paid for twice,
  // because it is also copied into two results.
  context.budget->CountBytes(text.size());
  return text;
}

// The elements being read, outermost first, each as found through its
// references, with the level the innermost is read at. Reading an element
// through a reference puts it at the level of the element that refers to it.
struct ReadPath {
  // Holds ancestors only. An element is removed once its children are read, so two siblings may
  // refer to the same element, while an element that refers back to one it lies in is caught as a
  // cycle.
  std::vector<const xmlNode*> elements;
  int depth = 0;
};

// `element` as found through its references, counted in the budget and
// checked against the path.
xmlNode* Enter(const ReadContext& context, xmlNode* element, const ReadPath& path) {
  // The depth check uses the level of the referring element, so a chain of nested references is
  // limited even when each target lies near the root of the document. The caller pushes the result
  // on the path before it descends into it.
  xmlNode* found = ReferencedElement(context, element, path.elements);
  context.budget->CheckDepth(path.depth);
  context.budget->CountElement(found);
  return found;
}

OleVariant ReadVariantScalar(const ReadContext& context, xmlNode* element, bool in_array) {
  const XmlTypeName type = ResolveXmlType(element);
  std::string storage;
  // The text is fetched, and so charged to the budget, before the type is known. Every branch
  // below then works on this view without another copy of the source.
  const std::string_view text = TextOf(context, element, storage);
  switch (ClassifyXmlType(type.namespace_uri, type.local, context.types_namespace)) {
    case XmlTypeKind::kInteger32:
      return OleVariant::Integer(ParseInteger32(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kUnsignedInt:
      // In an array the value keeps its unsigned range as a LongWord. Outside one it becomes an
      // Integer, so decimal 3000000000 is accepted only as an array element.
      if (in_array) return OleVariant::LongWord(ParseUnsigned32(Trim(text, kControlsAndSpace)));
      return OleVariant::Integer(ParseInteger32(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kInteger64:
      return OleVariant::Int64(ParseInteger64(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kFloat:
      return OleVariant::Double(ParseFloat(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kDateTime:
      return OleVariant::Date(ParseDateTime(Trim(text, kControlsAndSpace)));
    case XmlTypeKind::kBase64:
      // Not trimmed, because the decoder skips whitespace by itself.
      return OleVariant::ByteArray(Base64Decode(text));
    case XmlTypeKind::kBoolean:
      throw EVariantError("Type cannot be cast as Variant");
    case XmlTypeKind::kString:
      return OleVariant::WideString(Utf8ToUtf16(text));
    case XmlTypeKind::kUnknown:
    case XmlTypeKind::kVariant:
    case XmlTypeKind::kWideStringArray:
      // These kinds have no scalar form of their own and fall through to the text handling below.
      break;
  }
  // An array element without a type attribute loses its surrounding control characters and spaces.
  // One that declares a type, even an unknown one, keeps its text as sent.
  if (in_array && !type.from_attribute) {
    return OleVariant::WideString(Utf8ToUtf16(Trim(text, kControlsAndSpace)));
  }
  return OleVariant::WideString(Utf8ToUtf16(text));
}

// `element` has been entered (it is the last of `path`).
OleVariant ReadVariantArray(const ReadContext& context, xmlNode* element, int nesting,
                            ReadPath& path) {
  // nesting counts array levels from 1 and is separate from path.depth, which counts XML levels.
  // Both bounds also limit the recursion of this method.
  if (nesting > context.max_variant_nesting) {
    throw EVariantError("Variant array nesting exceeds " +
                        std::to_string(context.max_variant_nesting) + " levels");
  }
  std::vector<OleVariant> elements;
  // The children lie one level below the array. The matching decrement is skipped when an
  // exception leaves, which does no harm as the path belongs to the failed ReadValue call.
  ++path.depth;
  for (xmlNode* item = element->children; item != nullptr; item = item->next) {
    if (item->type != XML_ELEMENT_NODE) continue;
    xmlNode* child = Enter(context, item, path);
    // Tested before the nil and child-count rules: an encoded array with one child would otherwise
    // be read as a scalar, and one with none as Null.
    if (IsSoapEncodedArray(child)) {
      if (IsMarkedNil(child)) {
        elements.push_back(OleVariant::Null());
      } else {
        // The array goes on the path only while its own children are read, so that a reference
        // from inside it back to it is recognised.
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
  // Restores the level for the caller, which goes on with the siblings of this array.
  --path.depth;
  return OleVariant::VariantArray(std::move(elements));
}

// `element` has been entered (it is the last of `path`).
OleVariant ReadVariant(const ReadContext& context, xmlNode* element, ReadPath& path) {
  // An encoded array goes first because IsNil would answer true for one without children, turning
  // an empty list into Null. An explicit nil mark still wins.
  if (IsSoapEncodedArray(element) && !IsMarkedNil(element)) {
    return ReadVariantArray(context, element, 1, path);
  }
  // Comes before the mark and child count, so at this level a nil element gives Null even if it
  // carries VarArrayType.
  if (IsNil(element)) return OleVariant::Null();
  if (ElementChildCount(element) > 1 || HasVarArrayType(element, context.types_namespace)) {
    return ReadVariantArray(context, element, 1, path);
  }
  return ReadVariantScalar(context, element, false);
}

// The level `element` lies at in its document (the root element is level 1).
int DocumentDepth(const xmlNode* element) {
  int depth = 0;
  // Stops at the document node, which is the root element's parent but not an element, so the root
  // yields 1.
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
  // Uses a prefix the target element already knows. Otherwise a new one is declared on the body,
  // whose declarations are in scope for all elements inside it; where must therefore lie within
  // the body.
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
  // The element is added first because the prefixes are looked up from its own position in the
  // tree.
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
  // Top-level arrays arrive with depth 1, since WriteVariant adds one to the 0 it gets from
  // WriteValue. The limit is the counterpart of the one in ReadVariantArray.
  if (depth > context.max_variant_nesting) {
    throw EVariantError("Variant array nesting exceeds " +
                        std::to_string(context.max_variant_nesting) + " levels");
  }
  const VarArrayData& data = value.ArrayData();
  // An empty array is refused before anything is added, so no half-written container is left in
  // the tree.
  if (data.Size() == 0) throw EVariantError("Variant or safe array index out of bounds");
  // Unqualified, as every other part accessor and every "V": RPC-style
  // readers (Axis, .NET) find an answer's part by its unqualified name and
  // leave a qualified `NS1:Params` unread.
  XmlOutElement* container = parent->AddElement(std::string(name));
  // The SOAP encoding's own array typing, for readers that know arrays by
  // it: the elements are of any type (each "V" names its own), the
  // dimensions those of the array, row-major as the children are written.
  std::string dimensions;
  // One count for each dimension, joined by commas: a 2 by 3 array gives "2,3" and so an arrayType
  // ending in anyType[2,3]. Lower bounds are not written.
  for (const VarArrayBound& bound : data.Bounds()) {
    if (!dimensions.empty()) dimensions += ',';
    dimensions += std::to_string(bound.count);
  }
  container->SetAttribute(TypeName(context, *container, kXmlSchemaInstanceNamespace, "type"),
                          TypeName(context, *container, kSoapEncodingNamespace, "Array"));
  container->SetAttribute(TypeName(context, *container, kSoapEncodingNamespace, "arrayType"),
                          TypeName(context, *container, kXmlSchemaNamespace, "anyType") + "[" +
                              dimensions + "]");
  const std::string array_type = std::to_string(value.Type());
  bool typed = false;
  // Byte elements are stored packed and not as variants, so there is no OleVariant to refer to and
  // At builds one for each index. Other element types are used by reference.
  const bool packed = data.ElementType() == kVarByte;
  for (std::size_t i = 0; i < data.Size(); ++i) {
    // A nested array is written where it is, not copied at every level.
    const OleVariant byte = packed ? data.At(i) : OleVariant();
    const OleVariant& element = packed ? byte : data.Element(i);
    // A byte array counts as a scalar here: it becomes one base64 element and does not add a
    // nesting level.
    if (!element.IsArray() || element.IsByteArray()) {
      // Passing false matters because a packed element is a local of this loop; text generated
      // later would refer to something already gone.
      WriteVariant(context, container, "V", element, depth, false);
    } else {
      WriteVariantArray(context, container, "V", element, depth + 1);
    }
    // Done once, after the first element: namespaces that element needs get their generated
    // prefixes before the types namespace does. The earlier size check ensures the loop runs and
    // the mark is set.
    if (!typed) {
      container->SetAttribute(TypeName(context, *container, context.types_namespace, "VarArrayType"),
                              array_type);
      typed = true;
    }
  }
}

void WriteVariant(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                  const OleVariant& value, int depth, bool lasting) {
  // Empty and Null are written alike, as an element with nil set and no type, so a reader cannot
  // tell them apart and gets Null for both.
  if (value.IsEmpty() || value.IsNull()) {
    XmlOutElement* element = parent->AddElement(std::string(name));
    element->SetAttribute(TypeName(context, *element, kXmlSchemaInstanceNamespace, "nil"), "true");
    return;
  }
  // Must precede the general array case, since a byte array is an array too and would otherwise be
  // written one element per byte.
  if (value.IsByteArray()) {
    const std::vector<std::uint8_t>& bytes = value.ArrayData().Bytes();
    // The short way encodes at once into the tree. It is required for values that may not outlive
    // the call, and an empty array has nothing worth deferring.
    if (!lasting || bytes.empty()) {
      AddSchemaTypedText(context, parent, name, "base64Binary", Base64Encode(bytes));
      return;
    }
    // A data packet of many megabytes goes into the document as it is
    // serialised, so that it is not also held as base64 text in the tree.
    // The escaped line break is what the CR LF of Base64Encode becomes.
    static constexpr std::string_view kLineBreak = "&#13;\n";
    // The length is promised before the text exists, so Base64Size and AppendBase64 must agree
    // exactly and use the same line break. The callback holds a reference to the bytes, not a
    // copy.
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
  // The returned text and the type set through the reference belong together. The type views are
  // string literals, so they stay valid after the call.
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
    // Currency has no schema type of its own here and goes out as a double, so it is read back as
    // a Double.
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
    // The inner value supplies the text but its type name is dropped: a boxed integer 5 is written
    // as "5" with type anyType. An empty or null inner value gives empty text.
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
      // An ANSI string is bytes in some code page, so it needs the context's converter, unlike the
      // UTF-16 strings above.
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
  // Only references into this document are looked up. Anything else returns null, just as an
  // unknown id does.
  if (!reference.starts_with('#')) return nullptr;
  const std::string_view id = reference.substr(1);
  // The index is built once and kept, although the method is const. Ids added to the tree after
  // the first call are not seen.
  if (!built_) {
    // Every element in document order, without recursion.
    for (xmlNode* element = root_; element != nullptr;) {
      if (element->type == XML_ELEMENT_NODE) {
        if (const xmlAttr* attribute = FindPlainAttribute(element, "id"); attribute != nullptr) {
          entries_.push_back(Entry{AttributeValue(attribute), element});
        }
      }
      // Only elements are descended into. The children pointer of an entity reference leads to the
      // entity's declaration, and following it would take the walk out of this tree.
      if (element->type == XML_ELEMENT_NODE && element->children != nullptr) {
        element = element->children;
        continue;
      }
      // With no way down, climbs until a node has a next sibling or the root is reached. The
      // root's own siblings are never visited, which is what ends the loop.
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
  // lower_bound gives the place where the id would stand, so equality still has to be checked. For
  // duplicate ids it lands on the first entry.
  if (found == entries_.end() || found->id != id) return nullptr;
  return found->element;
}

void ReadBudget::CountElement(const xmlNode* element) {
  // An element costs one plus its number of attributes. Namespace declarations are kept in a
  // separate list by libxml2 and are not counted.
  int count = 1;
  for (const xmlAttr* attribute = element->properties; attribute != nullptr;
       attribute = attribute->next) {
    ++count;
  }
  // Compares with what is left instead of adding first, so the sum cannot overflow. The total
  // changes only when the element fits.
  if (count > max_nodes_ - nodes_) {
    throw ERemotableException("SOAP request with more than " + std::to_string(max_nodes_) +
                              " elements and attributes once its href references are followed");
  }
  nodes_ += count;
}

void ReadBudget::CountBytes(std::size_t bytes) {
  // bytes_ never exceeds max_bytes_, so this unsigned subtraction cannot wrap, whereas bytes_ +
  // bytes could for a very large argument.
  if (bytes > max_bytes_ - bytes_) {
    throw ERemotableException("SOAP request whose parts hold more than " +
                              std::to_string(max_bytes_) +
                              " bytes once their href references are followed");
  }
  bytes_ += bytes;
}

// Keeps no count of its own: the caller passes the current level, and a depth equal to the maximum
// is still accepted.
void ReadBudget::CheckDepth(int depth) const {
  if (depth > max_depth_) {
    throw ERemotableException("XML document nesting exceeds " + std::to_string(max_depth_) +
                              " levels once its href references are followed");
  }
}

std::string ElementText(xmlNode* element) {
  xmlNode* child = element->children;
  if (child == nullptr) return {};
  // Plain text is returned with its entities already resolved.
  if (child->next == nullptr && child->type == XML_TEXT_NODE) {
    return std::string(AsView(child->content));
  }
  // The buffer is owned from its creation on, so it is freed on the throwing paths too.
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (!buffer) throw std::bad_alloc();
  for (; child != nullptr; child = child->next) {
    // Mixed content is serialised child by child and joined, so an element holding <a>1</a><b/>
    // gives just that markup. The element's own tags are not part of it.
    if (xmlNodeDump(buffer.get(), element->doc, child, 0, 0) < 0) throw std::bad_alloc();
  }
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

std::size_t Base64Size(std::size_t byte_count, std::size_t line_break_size) {
  // Each started group of three bytes gives four characters, and each full line of 76 characters
  // is followed by a break, even the last one. With a six-character break, 57 bytes give 76 + 6 =
  // 82, while 56 bytes give 76 + 6 as well and 54 bytes just 72.
  const std::size_t chars = (byte_count + 2) / 3 * 4;
  return chars + chars / 76 * line_break_size;
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes,
                  std::string_view line_break) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Reserves the final size at once, so that a large value does not make the string grow, and be
  // copied, several times.
  out.reserve(out.size() + Base64Size(bytes.size(), line_break.size()));
  std::size_t line = 0;
  const auto put = [&](char c) {
    out += c;
    // The break follows the 76th character immediately, without waiting for a 77th. Base64Size
    // relies on this when it counts a break for a final full line.
    if (++line == 76) {
      out += line_break;
      line = 0;
    }
  };
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for an empty or one-byte input.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                bytes[i + 2];
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    put(kAlphabet[(group >> 6) & 63]);
    put(kAlphabet[group & 63]);
  }
  // One or two bytes are left over; missing bits are zero and missing characters become '='. The
  // single byte 77 gives 19 and 16, so "TQ==".
  if (i < bytes.size()) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    const bool two = i + 1 < bytes.size();
    if (two) group |= std::uint32_t{bytes[i + 1]} << 8;
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    put(two ? kAlphabet[(group >> 6) & 63] : '=');
    put('=');
  }
}

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  AppendBase64(out, bytes, "\r\n");
  return out;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Only an estimate that avoids regrowth; the vector still grows if unpadded input needs a few
  // bytes more.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      // Line breaks, spaces and '=' all end up here. Padding is thus not checked, and the number
      // of characters left at the end tells how many bytes remain.
      continue;
    }
    // Six bits are appended for each character, so four of them fill exactly the 24 bits of three
    // bytes.
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Two characters carry 12 bits, of which the upper 8 are the byte: "TQ" gives 19 * 64 + 16 =
  // 1232, and 1232 >> 4 is 77. Three carry 18 bits, enough for two bytes. A single leftover
  // character holds too few bits and is dropped.
  if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

std::int32_t ParseInteger32(std::string_view text) {
  // The cast loses nothing, as the parser has already limited the value to 32 bits.
  return static_cast<std::int32_t>(ParseIntegerSyntax(
      text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
      0xFFFFFFFFu, 32));
}

std::int64_t ParseInteger64(std::string_view text) {
  return ParseIntegerSyntax(text, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::uint64_t>::max(), 64);
}

std::uint32_t ParseUnsigned32(std::string_view text) {
  // Parsed as 64 bits so that 4294967295 fits and "$FFFFFFFF" is not taken as -1. The range check
  // then refuses negative and larger values.
  const std::int64_t value = ParseInteger64(text);
  if (value < 0 || value > std::int64_t{0xFFFFFFFF}) NotAnInteger(text);
  return static_cast<std::uint32_t>(value);
}

std::string FormatFloat(double value) {
  // The special values are handled first because XML Schema spells them NaN, INF and -INF, which
  // is not what printf writes.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buffer[40];
  // Fifteen significant digits hide binary noise, so 0.1 + 0.2 is written as 0.3. The longest
  // result, with sign, point and a three-digit exponent, is well within the buffer.
  const int length = std::snprintf(buffer, sizeof buffer, "%.15G", value);
  std::string text(buffer, static_cast<std::size_t>(length));
  // "1.5E-07" becomes "1.5E-7", "1E+20" becomes "1E20".
  const auto e = text.find('E');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "E" + sign + exponent;
  }
  return text;
}

double ParseFloat(std::string_view text) {
  if (EqualsIgnoreAsciiCase(text, "NaN")) return std::numeric_limits<double>::quiet_NaN();
  if (EqualsIgnoreAsciiCase(text, "INF")) return std::numeric_limits<double>::infinity();
  if (EqualsIgnoreAsciiCase(text, "-INF")) return -std::numeric_limits<double>::infinity();
  // from_chars accepts no leading plus, so it is removed first. It ignores the locale, so the
  // decimal separator is a point on every host.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars also understands words such as infinity; looking at the first character keeps a
  // bare word from being taken as a number.
  const bool plain = !digits.empty() && (digits.front() == '-' || digits.front() == '.' ||
                                         (digits.front() >= '0' && digits.front() <= '9'));
  double value = 0;
  if (plain) {
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value,
                        std::chars_format::general);
    // The whole text must be used up, so "1.5x" fails. A number too large for a double, such as
    // 1E999, reports an error and fails as well.
    if (error == std::errc() && end == digits.data() + digits.size()) return value;
  }
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

std::string FormatDateTime(double days) {
  // The whole part is the day and the fraction is the time, counted forward in the day even for
  // negative values: -1.25 is day -1, 1899-12-29, at 06:00.
  const double date_part = std::trunc(days);
  const double fraction = std::fabs(days - date_part);
  auto milliseconds = static_cast<std::int64_t>(std::llround(fraction * 86400000.0));
  // Rounding can reach a full day, as for a fraction of 0.999999999. Capping at 23:59:59.999 keeps
  // the clock within its day.
  if (milliseconds >= kMillisecondsPerDay) milliseconds = kMillisecondsPerDay - 1;
  const WallClock local{static_cast<std::int64_t>(date_part) - kUnixEpochAsDays, milliseconds};
  // The text must name the instant the value denotes. The host's offset may
  // have seconds (local mean time before a zone adopted standard time, e.g.
  // -03:06:28) that the written form cannot carry: the offset is written
  // rounded to minutes and the clock moved by the same few seconds, so that
  // clock minus offset stays the instant.
  const long offset = LocalOffsetSeconds(local);
  // For an offset of -11188 seconds the written one is -11160, so the clock moves forward by 28
  // seconds and the instant stays the same.
  long written_offset = RoundedToMinutes(offset);
  WallClock written = local.Plus((written_offset - offset) * std::int64_t{1000});
  if (const std::int64_t year = YearOf(written); year < 1 || year > 9999) {
    // A local clock outside the four-digit years (0001-01-01T00:00:00Z west
    // of UTC falls in year 0): the same instant in UTC.
    written = local.Plus(-offset * std::int64_t{1000});
    // A zero offset makes the text end in Z below, which matches the clock just moved to UTC.
    written_offset = 0;
  }
  const civil::CivilDate date = civil::CivilFromDays(written.day);
  const std::int64_t ms = written.milliseconds;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%04lld-%02d-%02dT%02lld:%02lld:%02lld.%03lld",
                date.year < 0 ? "-" : "",
                static_cast<long long>(date.year < 0 ? -date.year : date.year), date.month,
                date.day, static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  std::string text = buffer;
  if (written_offset == 0) {
    text += 'Z';
  } else {
    // The sign is written separately, since dividing a negative offset would put a minus into both
    // parts. For -11160 this gives 3 and 186 % 60 = 6, hence "-03:06".
    const long magnitude = written_offset < 0 ? -written_offset : written_offset;
    std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", written_offset < 0 ? '-' : '+',
                  magnitude / 3600, magnitude / 60 % 60);
    text += buffer;
  }
  return text;
}

double ParseDateTime(std::string_view text) {
  std::size_t i = 0;
  // Takes digits up to the maximum and fails below the minimum. Surplus digits are left in place,
  // so the check that follows rejects them.
  const auto number = [&](std::size_t min_digits, std::size_t max_digits) {
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (i < text.size() && digits < max_digits && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits < min_digits) NotADate(text);
    return value;
  };
  const auto expect = [&](char c) {
    if (i >= text.size() || text[i] != c) NotADate(text);
    ++i;
  };
  bool negative_year = false;
  if (i < text.size() && text[i] == '-') {
    negative_year = true;
    ++i;
  }
  // Years may be longer than four digits. The limit of nine keeps every later product of days and
  // seconds far inside 64 bits.
  std::int64_t year = number(4, 9);
  if (negative_year) year = -year;
  expect('-');
  const std::int64_t month = number(2, 2);
  expect('-');
  const std::int64_t day = number(2, 2);
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  double fraction = 0;
  // The time is optional: a bare date means midnight, and a zone may still follow it.
  if (i < text.size() && text[i] == 'T') {
    ++i;
    hour = number(2, 2);
    expect(':');
    minute = number(2, 2);
    expect(':');
    second = number(2, 2);
    if (i < text.size() && text[i] == '.') {
      ++i;
      double scale = 0.1;
      std::size_t digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Digits are added by weight, so ".25" is 2 * 0.1 + 5 * 0.01. There is no limit on their
        // number, but a point without a digit after it is an error.
        fraction += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        ++digits;
      }
      if (digits == 0) NotADate(text);
    }
  }
  // Without a zone the clock is taken as the host's local time and used unchanged.
  bool zoned = false;
  std::int64_t offset_seconds = 0;
  if (i < text.size() && text[i] == 'Z') {
    zoned = true;
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const bool west = text[i] == '-';
    ++i;
    const std::int64_t offset_hours = number(2, 2);
    expect(':');
    const std::int64_t offset_minutes = number(2, 2);
    // Zones run from -14:00 to +14:00.
    if (offset_minutes > 59 || offset_hours * 60 + offset_minutes > 14 * 60) NotADate(text);
    zoned = true;
    // Positive east of UTC and subtracted later: 12:00 at -03:00 has -10800, so the instant is
    // 12:00 + 3 hours, 15:00 UTC.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (west ? -1 : 1);
  }
  // Only days that exist, and times of a day without leap seconds: a value
  // that names no moment fails rather than being carried into another day
  // or minute. 24:00:00 is the first moment of the next day; no later time
  // of hour 24 exists. There is no year 0000.
  const bool end_of_day = hour == 24 && minute == 0 && second == 0 && fraction == 0;
  // Ranges are checked only once everything is read. Text left over after the zone fails here too.
  if (i != text.size() || year == 0 ||
      !civil::IsValidDate(year, static_cast<int>(month), static_cast<int>(day)) ||
      (hour > 23 && !end_of_day) || minute > 59 || second > 59) {
    NotADate(text);
  }
  std::int64_t days = civil::DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  std::int64_t seconds_of_day = hour * 3600 + minute * 60 + second;
  if (end_of_day) {
    // For example, 2024-02-29T24:00:00 becomes 2024-03-01 at 00:00:00. The addition is made on the
    // day number, so month and year ends need no special care.
    ++days;
    seconds_of_day = 0;
  }
  if (zoned) {
    // Move the instant to the host's local wall clock.
    const std::int64_t utc = days * 86400 + seconds_of_day - offset_seconds;
    const auto instant = static_cast<std::time_t>(utc);
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr) NotADate(text);
    // The local day may differ from the written one. The fraction of a second is not part of this
    // conversion and is added unchanged afterwards.
    days = civil::DaysFromCivil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1,
                                local.tm_mday);
    seconds_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  }
  // Noon on 1970-01-01 gives 25569 + 0.5. For 1899-12-29 at 06:00 the day number is -1 and the
  // time is subtracted, giving -1.25, the form FormatDateTime takes apart.
  const double time = (static_cast<double>(seconds_of_day) + fraction) / 86400.0;
  const double day_number = static_cast<double>(days + kUnixEpochAsDays);
  // Days before 1899-12-30 keep the time as a positive fraction after the sign.
  return day_number >= 0 ? day_number + time : day_number - time;
}

void WriteValue(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                SoapType type, const CallSlot& value) {
  // The slot must hold the alternative that belongs to type; std::get throws bad_variant_access
  // otherwise.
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
      // Nesting starts at 0, and true promises that the caller's slot outlives serialisation,
      // because a byte array in it may be encoded only then.
      WriteVariant(context, parent, name, std::get<OleVariant>(value), 0, true);
      return;
    case SoapType::kWideStringDynArray: {
      const auto& strings = std::get<TWideStringDynArray>(value);
      XmlOutElement* element =
          AddTypedElement(context, parent, name, kSoapEncodingNamespace, "Array");
      element->SetAttribute(TypeName(context, *element, kSoapEncodingNamespace, "arrayType"),
                            TypeName(context, *element, kXmlSchemaNamespace, "string") + "[" +
                                std::to_string(strings.size()) + "]");
      // The items carry no type of their own, as arrayType already names it. An empty list gives
      // string[0] and no items, which still says that it is an array.
      for (const auto& text : strings) element->AddElement("item")->AddText(Utf16ToUtf8(text));
      return;
    }
    case SoapType::kStructure:
      // A structure is written as an empty element with neither type nor content.
      parent->AddElement(std::string(name));
      return;
  }
}

xmlNode* ReferencedElement(const ReadContext& context, xmlNode* element,
                           const std::vector<const xmlNode*>& path) {
  // The chain of references from `element`; each of its elements is
  // distinct, so it is no longer than the number of ids.
  std::vector<const xmlNode*> chain{element};
  // Follows references until an element without href is reached, since a target may itself refer
  // onward.
  while (xmlAttr* href = FindPlainAttribute(element, "href")) {
    const std::string reference = AttributeValue(href);
    xmlNode* found = context.index->Find(reference);
    // A reference that leads nowhere is no error: the referring element is returned with its href
    // still set, and IsNil relies on that.
    if (found == nullptr) return element;
    // The chain catches references that circle among themselves, and the path catches one that
    // points to an element now being read, which would otherwise recurse without end.
    if (std::find(chain.begin(), chain.end(), found) != chain.end() ||
        std::find(path.begin(), path.end(), found) != path.end()) {
      throw ERemotableException("SOAP request whose href references form a cycle at \"" +
                                reference + "\"");
    }
    // Each hop is charged, so long chains followed again and again use up the budget.
    context.budget->CountElement(found);
    chain.push_back(found);
    element = found;
  }
  return element;
}

CallSlot ReadValue(const ReadContext& context, xmlNode* part, SoapType type, bool read) {
  if (!read) return EmptySlot(type);
  ReadPath path;
  // Starts at the part's real level, so that the depth limit counts the elements around it as
  // well.
  path.depth = DocumentDepth(part);
  xmlNode* element = Enter(context, part, path);
  // From here on a child that refers back to this element is reported as a cycle.
  path.elements.push_back(element);
  std::string storage;
  switch (type) {
    case SoapType::kString:
      return context.code_page->FromUtf8(TextOf(context, element, storage));
    case SoapType::kWideString:
      return Utf8ToUtf16(TextOf(context, element, storage));
    case SoapType::kInteger:
      // An empty or nil element gives 0. One that holds only whitespace is not nil, is trimmed to
      // nothing and fails in the parser.
      if (IsNil(element)) return std::int32_t{0};
      return ParseInteger32(Trim(TextOf(context, element, storage), kControlsAndSpace));
    case SoapType::kBoolean: {
      if (IsNil(element)) return false;
      const std::string_view trimmed =
          Trim(TextOf(context, element, storage), kControlsAndSpace);
      if (trimmed == "1" || EqualsIgnoreAsciiCase(trimmed, "true")) return true;
      if (trimmed == "0" || EqualsIgnoreAsciiCase(trimmed, "false")) return false;
      // Anything but the four accepted spellings is an error, unlike in IsTrueFlag, where it
      // simply means false.
      throw EConvertError("'" + std::string(trimmed) + "' is not a valid boolean value");
    }
    case SoapType::kOleVariant:
      return ReadVariant(context, element, path);
    case SoapType::kWideStringDynArray: {
      TWideStringDynArray strings;
      ++path.depth;
      // Any child element counts as an entry, whatever its name. Its text is neither trimmed nor
      // checked for nil, so an empty item becomes an empty string and positions are kept.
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
  // A structure yields an empty slot, though its element was still counted and checked by Enter.
  return std::monostate();
}

}  // namespace pedidos::soap_internal
