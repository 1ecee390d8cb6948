// The two XML forms of data packets: a writer that builds the text directly,
// and a reader on libxml2 that refuses document type declarations (so no
// entity is ever declared, expanded or fetched), never touches the network
// and keeps libxml2's default limits on depth and node sizes. The elements
// and attributes are described in docs/data-packets.md.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/data_packet_codec.h"

namespace pedidos::packet {
namespace {

using Kind = DbValue::Kind;

constexpr std::string_view kRowState = "RowState";
constexpr std::string_view kRowBlanks = "RowBlanks";

[[noreturn]] void Fail(const std::string& message) { throw EDataPacketError("XML data packet: " + message); }

// ---------------------------------------------------------------------------
// Writing

bool IsXmlName(std::string_view name) {
  if (name.empty() || name == kRowState || name == kRowBlanks) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

class XmlWriter {
 public:
  XmlWriter(bool utf8, const AnsiCodePage& code_page) : utf8_(utf8) {
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::u16string unit = code_page.ToUtf16(byte);
      upper_[static_cast<std::size_t>(b - 0x80)] =
          utf8 ? code_page.ToUtf8(byte) : "&#" + std::to_string(unit.empty() ? 0 : unit[0]) + ";";
    }
  }

  void Raw(std::string_view text) { out_.append(text); }

  // ` name="value"`, the value escaped; `what` names the value in messages.
  void Attribute(std::string_view name, std::string_view value, const std::string& what) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) {
        out_.append(upper_[u - 0x80]);
        continue;
      }
      switch (c) {
        case '&': out_.append("&amp;"); break;
        case '<': out_.append("&lt;"); break;
        case '>': out_.append("&gt;"); break;
        case '"': out_.append("&quot;"); break;
        case '\t': out_.append("&#9;"); break;
        case '\n': out_.append("&#10;"); break;
        case '\r': out_.append("&#13;"); break;
        default:
          if (u < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", u);
            throw EDataPacketError(what + " holds control character " + hex + ", which XML cannot carry");
          }
          out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  [[nodiscard]] std::string Take() { return std::move(out_); }
  [[nodiscard]] bool utf8() const { return utf8_; }

 private:
  bool utf8_;
  std::array<std::string, 128> upper_;
  std::string out_;
};

std::string NumberList(const std::vector<std::int32_t>& numbers) {
  std::string text;
  for (std::int32_t n : numbers) {
    if (!text.empty()) text.push_back(' ');
    text += std::to_string(n);
  }
  return text;
}

std::string DateText(const DateValue& date) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", date.year, date.month, date.day);
  return buffer;
}

std::string TimeText(const TimeValue& time) {
  const std::uint32_t ms = time.fractions / (TimeValue::kPerSecond / 1000);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u%03u", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                ms % 1000);
  return buffer;
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    text.push_back(kDigits[u >> 4]);
    text.push_back(kDigits[u & 0xF]);
  }
  return text;
}

std::string FloatText(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The text of a value that is not text (text is escaped by the writer).
std::string ValueText(const PacketField& field, const DbValue& value) {
  switch (value.kind()) {
    case Kind::kInteger: return std::to_string(value.integer());
    case Kind::kBoolean: return value.boolean() ? "TRUE" : "FALSE";
    case Kind::kFloat: return FloatText(value.floating());
    case Kind::kDecimal:
      return DbValue::Decimal(RescaleDecimal(value.decimal(), field.decimals).value_or(0), field.decimals).ToText();
    case Kind::kDate: return DateText(value.date());
    case Kind::kTime: return TimeText(value.time());
    case Kind::kTimestamp: return DateText(value.timestamp().date) + "T" + TimeText(value.timestamp().time);
    case Kind::kBytes: return HexText(value.bytes());
    default: return "";
  }
}

void WriteField(XmlWriter& out, std::size_t index, const PacketField& field) {
  const TypeInfo& info = *FindType(field.type);
  const std::string label = FieldLabel(index, field);
  const std::string_view attrname = ShortName(field);
  if (!IsXmlName(attrname)) {
    throw EDataPacketError(label + " has a name that XML cannot carry as an attribute name");
  }
  out.Raw("<FIELD");
  out.Attribute("attrname", attrname, label);
  out.Attribute("fieldtype", info.xml_name, label);
  if (!info.subtype.empty()) out.Attribute(kSubtype, info.subtype, label);
  if (info.kind == Kind::kText || info.kind == Kind::kBytes || info.kind == Kind::kDecimal) {
    out.Attribute(kWidth, std::to_string(field.width), label);
  }
  if (info.kind == Kind::kDecimal) out.Attribute(kDecimals, std::to_string(field.decimals), label);
  if (field.required) out.Attribute("required", "true", label);
  if (field.read_only) out.Attribute("readonly", "true", label);
  if (field.hidden) out.Attribute("hidden", "true", label);
  if (field.name.size() > kMaxShortFieldName) out.Attribute(kFieldName, field.name, label + " FIELDNAME");
  if (!field.origin.empty()) out.Attribute(kOrigin, field.origin, label + " ORIGIN");
  if (field.provider_flags != kDefaultProviderFlags) {
    out.Attribute(kProvFlags, std::to_string(field.provider_flags), label);
  }
  if (field.server_calc) out.Attribute(kServerCalc, "true", label);
  out.Raw("/>");
}

void WriteParams(XmlWriter& out, const DataPacket& packet) {
  out.Raw("<PARAMS");
  if (!packet.default_order.empty()) out.Attribute(kDefaultOrder, NumberList(packet.default_order), "");
  if (!packet.primary_key.empty()) out.Attribute(kPrimaryKey, NumberList(packet.primary_key), "");
  if (!packet.unique_key.empty()) out.Attribute(kUniqueKey, NumberList(packet.unique_key), "");
  if (packet.lcid) out.Attribute(kLcid, std::to_string(*packet.lcid), "");
  if (packet.delta) out.Attribute(kDatasetDelta, "1", "");
  if (!packet.change_log.empty()) out.Attribute(kChangeLog, NumberList(packet.change_log), "");
  out.Raw("/>");
}

void WriteRow(XmlWriter& out, const DataPacket& packet, std::size_t index) {
  const PacketRecord& record = packet.records[index];
  out.Raw("<ROW");
  if (record.state != RecordState::kUnmodified) {
    out.Attribute(kRowState, std::to_string(static_cast<int>(record.state)), "");
  }
  std::vector<std::int32_t> blanks;
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    if (record.values[f].status == ValueStatus::kBlank) blanks.push_back(static_cast<std::int32_t>(f + 1));
  }
  if (!blanks.empty()) out.Attribute(kRowBlanks, NumberList(blanks), "");
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    if (record.values[f].status != ValueStatus::kValue) continue;
    const PacketField& field = packet.fields[f];
    const DbValue& value = record.values[f].value;
    const std::string what = "Record " + std::to_string(index + 1) + ": field " + field.name;
    out.Attribute(ShortName(field), value.kind() == Kind::kText ? value.text() : ValueText(field, value), what);
  }
  out.Raw("/>");
}

// ---------------------------------------------------------------------------
// Reading

struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

std::string_view NameOf(const xmlChar* name) { return reinterpret_cast<const char*>(name); }

bool IsElement(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && NameOf(node->name) == name;
}

const xmlNode* FirstChild(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsElement(child, name)) return child;
  }
  return nullptr;
}

std::string AttributeValue(const xmlAttr* attribute) {
  const std::unique_ptr<xmlChar, XmlFree> value(
      xmlNodeListGetString(attribute->doc, attribute->children, 1));
  return value ? std::string(NameOf(value.get())) : std::string();
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  const std::optional<std::int64_t> value = ParseInteger(text);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::vector<std::int32_t>> ParseList(std::string_view text) {
  std::vector<std::int32_t> values;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::optional<std::int32_t> value = ParseInt32(text.substr(0, blank));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
    if (text.empty()) return std::nullopt;
  }
  return values;
}

std::optional<bool> ParseBoolean(std::string_view text) {
  if (text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

std::optional<std::uint32_t> Digits(std::string_view text, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return value;
}

std::optional<DateValue> ParseDate(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 4, 2);
  const auto day = Digits(text, 6, 2);
  if (!year || !month || !day) return std::nullopt;
  const DateValue date{static_cast<std::int32_t>(*year), static_cast<std::int32_t>(*month),
                       static_cast<std::int32_t>(*day)};
  if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 ||
      DateOfPacketDay(PacketDay(date)) != date) {
    return std::nullopt;
  }
  return date;
}

// "HH:MM:SSmmm".
std::optional<TimeValue> ParseTime(std::string_view text) {
  if (text.size() != 11 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto hours = Digits(text, 0, 2);
  const auto minutes = Digits(text, 3, 2);
  const auto seconds = Digits(text, 6, 2);
  const auto ms = Digits(text, 8, 3);
  if (!hours || !minutes || !seconds || !ms || *hours > 23 || *minutes > 59 || *seconds > 59) return std::nullopt;
  return TimeValue{((*hours * 60 + *minutes) * 60 + *seconds) * TimeValue::kPerSecond +
                   *ms * (TimeValue::kPerSecond / 1000)};
}

std::optional<DecimalValue> ParseDecimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  std::int64_t magnitude = 0;
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      if (magnitude > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      magnitude = magnitude * 10 + (c - '0');
    }
  }
  if (fraction.size() > 63) return std::nullopt;
  return DecimalValue{negative ? -magnitude : magnitude, static_cast<std::int32_t>(fraction.size())};
}

std::optional<std::string> ParseHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::optional<DbValue> ParseValue(const PacketField& field, std::string_view text, const AnsiCodePage& code_page) {
  switch (FindType(field.type)->kind) {
    case Kind::kText: return DbValue::Text(code_page.FromUtf8(text));
    case Kind::kInteger:
      if (const auto value = ParseInteger(text)) return DbValue::Integer(*value);
      return std::nullopt;
    case Kind::kBoolean:
      if (const auto value = ParseBoolean(text)) return DbValue::Boolean(*value);
      return std::nullopt;
    case Kind::kFloat: {
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
      return DbValue::Float(value);
    }
    case Kind::kDecimal: {
      const std::optional<DecimalValue> value = ParseDecimal(text);
      if (!value) return std::nullopt;
      if (const auto scaled = RescaleDecimal(*value, field.decimals)) return DbValue::Decimal(*scaled, field.decimals);
      return DbValue::Decimal(value->unscaled, value->scale);  // validation reports the misfit
    }
    case Kind::kDate:
      if (const auto date = ParseDate(text)) return DbValue::Date(*date);
      return std::nullopt;
    case Kind::kTime:
      if (const auto time = ParseTime(text)) return DbValue::Time(*time);
      return std::nullopt;
    case Kind::kTimestamp: {
      if (text.size() != 20 || text[8] != 'T') return std::nullopt;
      const auto date = ParseDate(text.substr(0, 8));
      const auto time = ParseTime(text.substr(9));
      if (!date || !time) return std::nullopt;
      return DbValue::Timestamp(TimestampValue{*date, *time});
    }
    case Kind::kBytes:
      if (auto bytes = ParseHex(text)) return DbValue::Bytes(std::move(*bytes));
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

struct FieldEntry {
  PacketField field;
  std::string attrname;  // as the document spells it, UTF-8
};

FieldEntry ReadField(const xmlNode* node, std::size_t index, const AnsiCodePage& code_page) {
  const std::string number = "FIELD " + std::to_string(index + 1);
  FieldEntry entry;
  std::string fieldtype;
  std::string subtype;
  std::optional<std::string> width;
  std::optional<std::string> decimals;
  bool has_attrname = false;
  bool has_fieldtype = false;
  std::string full_name;
  std::vector<std::pair<std::string_view, std::string>> flags;
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    const std::string_view name = NameOf(a->name);
    std::string value = AttributeValue(a);
    if (name == "attrname") {
      entry.attrname = std::move(value);
      has_attrname = true;
    } else if (name == "fieldtype") {
      fieldtype = std::move(value);
      has_fieldtype = true;
    } else if (name == kSubtype) {
      subtype = std::move(value);
    } else if (name == kWidth) {
      width = std::move(value);
    } else if (name == kDecimals) {
      decimals = std::move(value);
    } else if (name == kFieldName) {
      full_name = code_page.FromUtf8(value);
    } else if (name == kOrigin) {
      entry.field.origin = code_page.FromUtf8(value);
    } else if (name == "required" || name == "readonly" || name == "hidden" || name == kServerCalc ||
               name == kProvFlags) {
      flags.emplace_back(name, std::move(value));
    }
  }
  if (!has_attrname || entry.attrname.empty()) Fail(number + " has no attrname");
  entry.field.name = full_name.empty() ? code_page.FromUtf8(entry.attrname) : full_name;
  const std::string label = number + " (" + entry.field.name + ")";
  if (!has_fieldtype) Fail(label + " has no fieldtype");

  const std::string_view type_name = fieldtype == "fixed" ? "fixedFMT" : std::string_view(fieldtype);
  const TypeInfo* match = nullptr;
  const TypeInfo* plain = nullptr;
  for (const TypeInfo& info : Types()) {
    if (info.xml_name != type_name) continue;
    if (info.subtype == subtype) match = &info;
    if (info.subtype.empty()) plain = &info;
  }
  if (match == nullptr) match = plain;
  if (match == nullptr) Fail(label + " has unknown fieldtype " + Quoted(fieldtype));
  entry.field.type = match->type;

  const auto number_attribute = [&](std::string_view name, const std::optional<std::string>& text) {
    if (!text) Fail(label + " has no " + std::string(name));
    const std::optional<std::int32_t> value = ParseInt32(*text);
    if (!value) Fail(label + " has invalid " + std::string(name) + " " + Quoted(*text));
    return *value;
  };
  if (match->kind == Kind::kText || match->kind == Kind::kBytes || match->kind == Kind::kDecimal) {
    entry.field.width = number_attribute(kWidth, width);
  }
  if (match->kind == Kind::kDecimal) {
    entry.field.decimals = decimals ? number_attribute(kDecimals, decimals) : 0;
  }
  for (const auto& [name, text] : flags) {
    if (name == kProvFlags) {
      const std::optional<std::int32_t> value = ParseInt32(text);
      if (!value) Fail(label + " has invalid PROVFLAGS " + Quoted(text));
      entry.field.provider_flags = *value;
      continue;
    }
    const std::optional<bool> value = ParseBoolean(text);
    if (!value) Fail(label + " has invalid " + std::string(name) + " " + Quoted(text));
    if (name == "required") entry.field.required = *value;
    if (name == "readonly") entry.field.read_only = *value;
    if (name == "hidden") entry.field.hidden = *value;
    if (name == kServerCalc) entry.field.server_calc = *value;
  }
  return entry;
}

void ReadParams(const xmlNode* node, DataPacket& packet) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    const std::string_view name = NameOf(a->name);
    const std::string value = AttributeValue(a);
    const auto list = [&]() {
      std::optional<std::vector<std::int32_t>> numbers = ParseList(value);
      if (!numbers) Fail("PARAMS has invalid " + std::string(name) + " " + Quoted(value));
      return std::move(*numbers);
    };
    if (name == kLcid) {
      const std::optional<std::int32_t> lcid = ParseInt32(value);
      if (!lcid) Fail("PARAMS has invalid LCID " + Quoted(value));
      packet.lcid = *lcid;
    } else if (name == kDatasetDelta) {
      if (value != "0" && value != "1") Fail("PARAMS has invalid DATASET_DELTA " + Quoted(value));
      packet.delta = value == "1";
    } else if (name == kDefaultOrder) {
      packet.default_order = list();
    } else if (name == kPrimaryKey) {
      packet.primary_key = list();
    } else if (name == kUniqueKey) {
      packet.unique_key = list();
    } else if (name == kChangeLog) {
      packet.change_log = list();
    }
  }
}

PacketRecord ReadRow(const xmlNode* node, std::size_t index, const DataPacket& packet,
                     const std::unordered_map<std::string, std::size_t>& by_attrname,
                     const AnsiCodePage& code_page) {
  const std::string label = "ROW " + std::to_string(index + 1);
  PacketRecord record;
  record.values.assign(packet.fields.size(), PacketValue::Null());
  std::vector<bool> given(packet.fields.size(), false);
  std::vector<std::int32_t> blanks;
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    const std::string_view name = NameOf(a->name);
    const std::string value = AttributeValue(a);
    if (name == kRowState) {
      const std::optional<std::int32_t> state = ParseInt32(value);
      if (!state || *state < 0 || *state > 255) Fail(label + " has invalid RowState " + Quoted(value));
      record.state = static_cast<RecordState>(*state);
      continue;
    }
    if (name == kRowBlanks) {
      std::optional<std::vector<std::int32_t>> numbers = ParseList(value);
      if (!numbers) Fail(label + " has invalid RowBlanks " + Quoted(value));
      blanks = std::move(*numbers);
      continue;
    }
    const auto found = by_attrname.find(std::string(name));
    if (found == by_attrname.end()) Fail(label + " has attribute " + Quoted(name) + ", which names no field");
    const PacketField& field = packet.fields[found->second];
    std::optional<DbValue> parsed = ParseValue(field, value, code_page);
    if (!parsed) Fail(label + " has invalid value " + Quoted(value) + " for field " + field.name);
    record.values[found->second] = PacketValue::Of(std::move(*parsed));
    given[found->second] = true;
  }
  for (const std::int32_t number : blanks) {
    if (number < 1 || static_cast<std::size_t>(number) > packet.fields.size()) {
      Fail(label + " lists blank field " + std::to_string(number) + ", expected 1.." +
           std::to_string(packet.fields.size()));
    }
    const auto f = static_cast<std::size_t>(number - 1);
    if (given[f]) Fail(label + " gives a value to blank field " + packet.fields[f].name);
    record.values[f] = PacketValue::Blank();
  }
  return record;
}

// Stops the parse at a document type declaration, before any entity can be
// declared.
// What the parse met, kept in the parser's private pointer.
struct XmlReadState {
  bool document_type = false;
  // The first error: once the input is broken the parser reads on and
  // reports what follows from it, so its last error often hides the cause.
  std::optional<std::string> first_error;
  int first_error_line = 0;
};

void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  static_cast<XmlReadState*>(parser->_private)->document_type = true;
  xmlStopParser(parser);
}

void RecordFirstError(void* context, xmlError* error) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  auto* state = parser != nullptr ? static_cast<XmlReadState*>(parser->_private) : nullptr;
  if (state == nullptr || error == nullptr || error->level < XML_ERR_ERROR || state->first_error) return;
  state->first_error = error->message != nullptr ? error->message : "";
  state->first_error_line = error->line;
}

void InitializeLibxml() {
  static const bool initialized = [] {
    xmlInitParser();
    return true;
  }();
  static_cast<void>(initialized);
}

}  // namespace

std::string WriteXml(const DataPacket& packet, bool utf8, const AnsiCodePage& code_page) {
  XmlWriter out(utf8, code_page);
  out.Raw(utf8 ? R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
               : R"(<?xml version="1.0" standalone="yes"?>)");
  out.Raw(R"(<DATAPACKET Version="2.0"><METADATA>)");
  if (packet.fields.empty()) {
    out.Raw("<FIELDS/>");
  } else {
    out.Raw("<FIELDS>");
    for (std::size_t f = 0; f < packet.fields.size(); ++f) WriteField(out, f, packet.fields[f]);
    out.Raw("</FIELDS>");
  }
  WriteParams(out, packet);
  out.Raw("</METADATA>");
  if (packet.records.empty()) {
    out.Raw("<ROWDATA/>");
  } else {
    out.Raw("<ROWDATA>");
    for (std::size_t r = 0; r < packet.records.size(); ++r) WriteRow(out, packet, r);
    out.Raw("</ROWDATA>");
  }
  out.Raw("</DATAPACKET>");
  return out.Take();
}

DataPacket ReadXml(std::string_view bytes, const AnsiCodePage& code_page) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) Fail("too large");
  InitializeLibxml();
  const std::unique_ptr<xmlParserCtxt, XmlFree> parser(
      xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!parser) throw std::bad_alloc();
  // No XML_PARSE_NOENT, DTDLOAD, DTDATTR, XINCLUDE or HUGE: nothing is
  // substituted or fetched and libxml2's limits stay in force.
  xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  XmlReadState state;
  parser->_private = &state;
  parser->sax->internalSubset = RefuseDocumentType;
  parser->sax->serror = RecordFirstError;
  xmlParseDocument(parser.get());
  const std::unique_ptr<xmlDoc, XmlFree> doc(parser->myDoc);
  parser->myDoc = nullptr;
  if (state.document_type) Fail("a document type declaration is not allowed");
  if (!doc || parser->wellFormed == 0) {
    const xmlError* error = xmlCtxtGetLastError(parser.get());
    std::string message = state.first_error && !state.first_error->empty() ? *state.first_error
                          : error != nullptr && error->message != nullptr ? error->message
                                                                          : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    const int line = state.first_error ? state.first_error_line : error != nullptr ? error->line : 0;
    throw EDataPacketError("Malformed XML data packet (line " + std::to_string(line) + "): " + message);
  }

  try {
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !IsElement(root, "DATAPACKET")) {
      Fail("root element is " + (root == nullptr ? std::string("missing") : "<" + std::string(NameOf(root->name)) + ">") +
           ", expected <DATAPACKET>");
    }
    const xmlNode* metadata = FirstChild(root, "METADATA");
    if (metadata == nullptr) Fail("no METADATA element");
    const xmlNode* fields = FirstChild(metadata, "FIELDS");
    if (fields == nullptr) Fail("no FIELDS element in METADATA");

    DataPacket packet;
    std::unordered_map<std::string, std::size_t> by_attrname;
    for (const xmlNode* node = fields->children; node != nullptr; node = node->next) {
      if (!IsElement(node, "FIELD")) continue;
      FieldEntry entry = ReadField(node, packet.fields.size(), code_page);
      if (!by_attrname.emplace(entry.attrname, packet.fields.size()).second) {
        Fail("FIELD " + std::to_string(packet.fields.size() + 1) + " repeats attrname " + Quoted(entry.attrname));
      }
      packet.fields.push_back(std::move(entry.field));
    }
    if (const xmlNode* params = FirstChild(metadata, "PARAMS")) ReadParams(params, packet);
    if (const xmlNode* rowdata = FirstChild(root, "ROWDATA")) {
      for (const xmlNode* node = rowdata->children; node != nullptr; node = node->next) {
        if (!IsElement(node, "ROW")) continue;
        packet.records.push_back(ReadRow(node, packet.records.size(), packet, by_attrname, code_page));
      }
    }
    return packet;
  } catch (const EAnsiTextError& error) {
    Fail(error.what());
  }
}

}  // namespace pedidos::packet
