// The two XML forms of data packets: a writer that builds the text directly,
// and a streaming reader on libxml2's SAX2 parser that refuses document type
// declarations (so no entity is ever declared, expanded or fetched), never
// touches the network, keeps libxml2's default limits on node sizes, and
// holds packets to the limits of data_packet.h in time and memory linear in
// the input. The elements and attributes are described in
// docs/data-packets.md.
#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii_text.h"
#include "common/xml_encoding.h"
#include "data/internal/data_packet_codec.h"

namespace pedidos::packet {
namespace {

using Kind = DbValue::Kind;

constexpr std::string_view kRowState = "RowState";
constexpr std::string_view kRowBlanks = "RowBlanks";
constexpr std::string_view kRowNulls = "RowNulls";

[[noreturn]] void Fail(const std::string& message) { throw EDataPacketError("XML data packet: " + message); }

// ---------------------------------------------------------------------------
// Writing

// A field name the XML forms can carry as a ROW attribute: an XML name other
// than those of a ROW's own attributes and of a namespace declaration, which
// the reader refuses.
bool IsXmlName(std::string_view name) {
  if (name.empty() || name == kRowState || name == kRowBlanks || name == kRowNulls || name == "xmlns") {
    return false;
  }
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

  // ` name="value"`, the value escaped; `what` names the value in messages
  // (see Describe).
  template <typename What>
  void Attribute(std::string_view name, std::string_view value, const What& what) {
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
            throw EDataPacketError(Describe(what) + " holds control character " + hex + ", which XML cannot carry");
          }
          out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  [[nodiscard]] std::vector<std::uint8_t> Take() { return out_.Take(); }
  [[nodiscard]] bool utf8() const { return utf8_; }

 private:
  bool utf8_;
  std::array<std::string, 128> upper_;
  PacketOutput out_;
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
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHexByte(text, static_cast<unsigned char>(c), kUpperHexDigits);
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
  // A changes record names only what changed: a field without an attribute
  // is unchanged, and a change to NULL is listed in RowNulls. Other records
  // list their blank fields in RowBlanks, a field without attribute and not
  // listed there being NULL.
  const bool changes = record.state == RecordState::kModified;
  const ValueStatus listed = changes ? ValueStatus::kNull : ValueStatus::kBlank;
  std::vector<std::int32_t> numbers;
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    if (record.values[f].status == listed) numbers.push_back(static_cast<std::int32_t>(f + 1));
  }
  if (!numbers.empty()) out.Attribute(changes ? kRowNulls : kRowBlanks, NumberList(numbers), "");
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    if (record.values[f].status != ValueStatus::kValue) continue;
    const PacketField& field = packet.fields[f];
    const DbValue& value = record.values[f].value;
    const auto what = [&] { return "Record " + std::to_string(index + 1) + ": field " + field.name; };
    out.Attribute(ShortName(field), value.kind() == Kind::kText ? value.text() : ValueText(field, value), what);
  }
  out.Raw("/>");
}

// ---------------------------------------------------------------------------
// Reading
//
// Three steps, each linear in the size of the input:
//  1. AsUtf8: the document as UTF-8. A byte-order mark is dropped; a document
//     in another encoding (UTF-16 by its mark, else the one its declaration
//     names) is converted with iconv, and libxml2 is told to ignore the
//     declaration's encoding.
//  2. MarkupScan: a scan of that text that refuses document type and
//     namespace declarations, an element with more than kMaxXmlAttributes
//     attributes and nesting deeper than kMaxXmlDepth. It must come before
//     libxml2 sees a start tag: libxml2 checks the attributes of a start tag
//     for duplicates by comparing every pair, before any callback could count
//     them. In UTF-8 the bytes of markup never occur inside a multi-byte
//     character, so the scan sees the markup libxml2 sees.
//  3. libxml2's SAX2 parser reads the text into a PacketBuilder, which builds
//     the packet element by element (no document tree is built) and applies
//     the limits on fields, records and values before it stores what goes
//     beyond them. The callbacks also hold libxml2's table of names (which
//     slows down with every name once it holds some 100 000, its hash table
//     having stopped growing) to kMaxXmlNames: between two callbacks only
//     the names of one start tag or processing instruction are added. The
//     parser pulls the text in small pieces through XmlPieceInput, which delivers
//     nothing more once anything has failed, and the first error (or
//     refusal) turns the callbacks off; so after a failure the parser reads
//     on over no more than the piece or two it holds, whatever the rest of
//     the input holds. Until the first error, libxml2 and the scan of step 2
//     see the same markup.

struct XmlFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

std::string_view View(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}


// ---------------------------------------------------------------------------
// Step 1: the document as UTF-8

// `bytes` as UTF-8, without byte-order mark: a view of `bytes`, or of
// `storage` when they had to be converted (see common/xml_encoding.h).
std::string_view AsUtf8(std::string_view bytes, std::string& storage) {
  try {
    return XmlDocumentAsUtf8(bytes, storage);
  } catch (const EXmlEncodingError& error) {
    Fail(error.what());
  }
}

// ---------------------------------------------------------------------------
// Step 2: the scan of the markup

// The line of `text` that `position` lies on, counted as libxml2 counts
// lines (a carriage return alone ends one too).
std::size_t LineAt(std::string_view text, std::size_t position) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

// "element <NAME>" for a short ASCII name, else "an element": the name comes
// from the document and travels in the message.
std::string ElementLabel(std::string_view name) {
  const bool printable = !name.empty() && name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                  c == '_' || c == '-' || c == '.' || c == ':';
                         });
  return printable ? "element <" + std::string(name) + ">" : std::string("an element");
}

// Ends a name or a tag's token.
constexpr std::array<bool, 256> kTagDelimiters = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view(" \t\n\r>/<=\"'")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsTagDelimiter(char c) { return kTagDelimiters[static_cast<unsigned char>(c)]; }

// The scan of one document (see the top of this section). Markup that is not
// well-formed is left for libxml2 to report, except that a malformed tag
// counts against the limits as written.
class MarkupScan {
 public:
  explicit MarkupScan(std::string_view text) : text_(text) {}

  void Run() {
    const auto past = [&](std::size_t from, std::string_view terminator) {
      const std::size_t found = text_.find(terminator, from);
      return found == std::string_view::npos ? text_.size() : found + terminator.size();
    };
    std::size_t at = 0;
    while ((at = text_.find('<', at)) != std::string_view::npos) {
      const std::string_view rest = text_.substr(at);
      if (rest.starts_with("<!--")) {
        at = past(at + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        at = past(at + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        at = past(at + 2, "?>");
      } else if (rest.starts_with("<!DOCTYPE")) {
        Fail("a document type declaration is not allowed");
      } else if (rest.starts_with("</")) {
        if (depth_ > 0) --depth_;
        const std::size_t end = text_.find_first_of("<>", at + 2);
        at = end == std::string_view::npos ? text_.size() : text_[end] == '>' ? end + 1 : end;
      } else {
        at = StartTag(at);
      }
    }
  }

 private:
  // The name or other token at `at`, up to the next delimiter.
  [[nodiscard]] std::string_view Token(std::size_t at) const {
    std::size_t end = at;
    while (end < text_.size() && !IsTagDelimiter(text_[end])) ++end;
    return text_.substr(at, end - at);
  }

  // Scans the start tag at `at` (a '<' that opens no comment, CDATA section,
  // processing instruction or end tag) and returns the position after it.
  // Every attribute libxml2 collects for a start tag has its own '=' before
  // the tag's closing '>' (outside quoted values) and before the next '<' (an
  // attribute value cannot hold '<', and libxml2 collects no attribute after
  // the first fault in a tag); the scan counts every such '='. For
  // well-formed markup the count is exact.
  std::size_t StartTag(std::size_t at) {
    const std::string_view name = Token(at + 1);
    std::size_t i = at + 1 + name.size();
    std::size_t assignments = 0;
    bool empty = false;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '>') {
        ++i;
        break;
      }
      if (c == '<') break;
      if (c == '/' && i + 1 < text_.size() && text_[i + 1] == '>') {
        empty = true;
        i += 2;
        break;
      }
      if (c == '"' || c == '\'') {
        const std::size_t close = text_.find_first_of(c == '"' ? std::string_view("\"<") : std::string_view("'<"), i + 1);
        if (close == std::string_view::npos) return text_.size();
        if (text_[close] == '<') return close;
        i = close + 1;
      } else if (c == '=') {
        if (++assignments > kMaxXmlAttributes) {
          FailAt(at, ElementLabel(name) + " has more than " + std::to_string(kMaxXmlAttributes) + " attributes");
        }
        ++i;
      } else if (IsXmlSpace(c) || c == '/') {
        ++i;
      } else {
        const std::string_view attribute = Token(i);
        if (attribute == "xmlns" || attribute.starts_with("xmlns:")) {
          FailAt(at, ElementLabel(name) + " declares a namespace, which data packets do not use");
        }
        i += attribute.size();
      }
    }
    if (!empty && ++depth_ > kMaxXmlDepth) {
      FailAt(at, ElementLabel(name) + " is nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
    }
    return i;
  }

  [[noreturn]] void FailAt(std::size_t at, const std::string& message) const {
    Fail("line " + std::to_string(LineAt(text_, at)) + ": " + message);
  }

  std::string_view text_;
  std::size_t depth_ = 0;
};

// ---------------------------------------------------------------------------
// Values as the XML forms spell them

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

// ---------------------------------------------------------------------------
// Step 3: the packet, element by element

// The attributes of a start tag as libxml2's SAX2 interface passes them: five
// pointers each (local name, prefix, namespace, value, end of the value).
class Attributes {
 public:
  Attributes(int count, const xmlChar** attributes)
      : count_(count < 0 ? 0 : static_cast<std::size_t>(count)), attributes_(attributes) {}

  [[nodiscard]] std::size_t size() const { return count_; }
  // A packet's names carry no prefix; a prefixed one matches none of them.
  [[nodiscard]] bool Prefixed(std::size_t i) const { return attributes_[5 * i + 1] != nullptr; }
  [[nodiscard]] std::string_view LocalName(std::size_t i) const { return View(attributes_[5 * i]); }
  // The local name as libxml2's table of names holds it: equal names are one
  // pointer.
  [[nodiscard]] const xmlChar* InternedName(std::size_t i) const { return attributes_[5 * i]; }
  [[nodiscard]] std::string Name(std::size_t i) const {
    return Prefixed(i) ? std::string(View(attributes_[5 * i + 1])) + ":" + std::string(LocalName(i))
                       : std::string(LocalName(i));
  }
  [[nodiscard]] std::string_view Value(std::size_t i) const {
    const xmlChar* begin = attributes_[5 * i + 3];
    const xmlChar* end = attributes_[5 * i + 4];
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }

 private:
  std::size_t count_;
  const xmlChar** attributes_;
};

struct FieldEntry {
  PacketField field;
  std::string attrname;  // as the document spells it, UTF-8
};

FieldEntry ReadField(const Attributes& attributes, std::size_t index, const AnsiCodePage& code_page) {
  const std::string number = "FIELD " + std::to_string(index + 1);
  FieldEntry entry;
  std::string_view fieldtype;
  std::string_view subtype;
  std::optional<std::string_view> width;
  std::optional<std::string_view> decimals;
  bool has_attrname = false;
  bool has_fieldtype = false;
  std::string full_name;
  std::vector<std::pair<std::string_view, std::string_view>> flags;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes.Prefixed(i)) continue;
    const std::string_view name = attributes.LocalName(i);
    const std::string_view value = attributes.Value(i);
    if (name == "attrname") {
      entry.attrname = std::string(value);
      has_attrname = true;
    } else if (name == "fieldtype") {
      fieldtype = value;
      has_fieldtype = true;
    } else if (name == kSubtype) {
      subtype = value;
    } else if (name == kWidth) {
      width = value;
    } else if (name == kDecimals) {
      decimals = value;
    } else if (name == kFieldName) {
      full_name = code_page.FromUtf8(value);
    } else if (name == kOrigin) {
      entry.field.origin = code_page.FromUtf8(value);
    } else if (name == "required" || name == "readonly" || name == "hidden" || name == kServerCalc ||
               name == kProvFlags) {
      flags.emplace_back(name, value);
    }
  }
  if (!has_attrname || entry.attrname.empty()) Fail(number + " has no attrname");
  entry.field.name = full_name.empty() ? code_page.FromUtf8(entry.attrname) : full_name;
  const std::string label = number + " (" + entry.field.name + ")";
  if (!has_fieldtype) Fail(label + " has no fieldtype");

  const std::string_view type_name = fieldtype == "fixed" ? std::string_view("fixedFMT") : fieldtype;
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

  const auto number_attribute = [&](std::string_view name, const std::optional<std::string_view>& text) {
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

void ReadParams(const Attributes& attributes, DataPacket& packet) {
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes.Prefixed(i)) continue;
    const std::string_view name = attributes.LocalName(i);
    const std::string_view value = attributes.Value(i);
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

// Where an element stands in the packet.
enum class Place : std::uint8_t { kRoot, kMetadata, kFields, kField, kParams, kRowdata, kRow, kOther };

// Builds the packet from the parser's start and end tags. Only the first
// METADATA and ROWDATA of DATAPACKET, the first FIELDS and PARAMS of that
// METADATA, the FIELD elements of those FIELDS and the ROW elements of that
// ROWDATA are read; every other element is skipped. METADATA must come before
// ROWDATA, since rows are read as they come. Fails with EDataPacketError.
class PacketBuilder {
 public:
  explicit PacketBuilder(const AnsiCodePage& code_page) : code_page_(code_page) {}

  // The parser's table of names, which the builder shares; set before the
  // parse starts.
  void UseNames(xmlDict* names) { names_ = names; }

  void Start(std::string_view name, bool prefixed, const Attributes& attributes) {
    const Place place = PlaceOf(name, prefixed);
    switch (place) {
      case Place::kField: AddField(attributes); break;
      case Place::kParams: ReadParams(attributes, packet_); break;
      case Place::kRow: AddRow(attributes); break;
      default: break;
    }
    open_.push_back(place);
  }

  void End() {
    const Place place = open_.back();
    open_.pop_back();
    switch (place) {
      case Place::kMetadata:
        if (!fields_seen_) Fail("no FIELDS element in METADATA");
        break;
      case Place::kFields: CheckFieldCount(field_elements_); break;
      case Place::kRowdata:
        CheckRecordCount(row_elements_);
        CheckValueCount(row_elements_, packet_.fields.size(), packet_.delta);
        break;
      default: break;
    }
  }

  // The packet, once the whole document has been read without fault.
  [[nodiscard]] DataPacket Finish() {
    if (!metadata_seen_) Fail("no METADATA element");
    return std::move(packet_);
  }

 private:
  Place PlaceOf(std::string_view name, bool prefixed) {
    if (open_.empty()) {
      if (prefixed || name != "DATAPACKET") Fail("root element is <" + std::string(name) + ">, expected <DATAPACKET>");
      return Place::kRoot;
    }
    if (prefixed) return Place::kOther;
    switch (open_.back()) {
      case Place::kRoot:
        if (name == "METADATA" && !metadata_seen_) {
          metadata_seen_ = true;
          return Place::kMetadata;
        }
        if (name == "ROWDATA" && !rowdata_seen_) {
          if (!metadata_seen_) Fail("no METADATA element before ROWDATA");
          rowdata_seen_ = true;
          return Place::kRowdata;
        }
        break;
      case Place::kMetadata:
        if (name == "FIELDS" && !fields_seen_) {
          fields_seen_ = true;
          return Place::kFields;
        }
        if (name == "PARAMS" && !params_seen_) {
          params_seen_ = true;
          return Place::kParams;
        }
        break;
      case Place::kFields:
        if (name == "FIELD") return Place::kField;
        break;
      case Place::kRowdata:
        if (name == "ROW") return Place::kRow;
        break;
      default: break;
    }
    return Place::kOther;
  }

  // FIELD elements beyond the limit are only counted, for the message at the
  // end of FIELDS.
  void AddField(const Attributes& attributes) {
    if (++field_elements_ > kMaxPacketFields) return;
    FieldEntry entry = ReadField(attributes, packet_.fields.size(), code_page_);
    const xmlChar* key = xmlDictLookup(names_, reinterpret_cast<const xmlChar*>(entry.attrname.data()),
                                       static_cast<int>(entry.attrname.size()));
    if (key == nullptr) throw std::bad_alloc();
    const auto at = std::lower_bound(by_attrname_.begin(), by_attrname_.end(), key, KeyBefore);
    if (at != by_attrname_.end() && at->first == key) {
      Fail("FIELD " + std::to_string(packet_.fields.size() + 1) + " repeats attrname " + Quoted(entry.attrname));
    }
    by_attrname_.emplace(at, key, packet_.fields.size());
    packet_.fields.push_back(std::move(entry.field));
  }

  using FieldKey = std::pair<const xmlChar*, std::size_t>;
  static bool KeyBefore(const FieldKey& entry, const xmlChar* key) { return std::less<const xmlChar*>()(entry.first, key); }

  // The number of the field a ROW attribute names, if any.
  [[nodiscard]] std::optional<std::size_t> FieldOf(const Attributes& attributes, std::size_t i) const {
    if (attributes.Prefixed(i)) return std::nullopt;
    const xmlChar* key = attributes.InternedName(i);
    const auto at = std::lower_bound(by_attrname_.begin(), by_attrname_.end(), key, KeyBefore);
    if (at == by_attrname_.end() || at->first != key) return std::nullopt;
    return at->second;
  }

  // ROW elements beyond the limits are only counted, for the message at the
  // end of ROWDATA.
  void AddRow(const Attributes& attributes) {
    ++row_elements_;
    const std::size_t width = packet_.fields.size() + (packet_.delta ? kErrorFieldCount : 0);
    if (row_elements_ > kMaxPacketRecords || row_elements_ * width > kMaxPacketValues ||
        (packet_.delta && row_elements_ > kMaxDeltaRecords)) {
      return;
    }
    packet_.records.push_back(ReadRow(attributes));
  }

  PacketRecord ReadRow(const Attributes& attributes) {
    const std::size_t index = packet_.records.size();
    const auto label = [index] { return "ROW " + std::to_string(index + 1); };
    const std::size_t field_count = packet_.fields.size();
    PacketRecord record;
    record.values.assign(field_count, PacketValue::Null());
    given_.assign(field_count, false);
    std::optional<std::vector<std::int32_t>> blanks;
    std::vector<std::int32_t> nulls;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      const std::string_view value = attributes.Value(i);
      const std::string_view name = attributes.Prefixed(i) ? std::string_view() : attributes.LocalName(i);
      if (name == kRowState) {
        const std::optional<std::int32_t> state = ParseInt32(value);
        if (!state || *state < 0 || *state > 255) Fail(label() + " has invalid RowState " + Quoted(value));
        record.state = static_cast<RecordState>(*state);
        continue;
      }
      if (name == kRowBlanks) {
        std::optional<std::vector<std::int32_t>> numbers = ParseList(value);
        if (!numbers) Fail(label() + " has invalid RowBlanks " + Quoted(value));
        blanks = std::move(numbers);
        continue;
      }
      if (name == kRowNulls) {
        std::optional<std::vector<std::int32_t>> numbers = ParseList(value);
        if (!numbers) Fail(label() + " has invalid RowNulls " + Quoted(value));
        nulls = std::move(*numbers);
        continue;
      }
      const std::optional<std::size_t> f = FieldOf(attributes, i);
      if (!f) Fail(label() + " has attribute " + Quoted(attributes.Name(i)) + ", which names no field");
      const PacketField& field = packet_.fields[*f];
      std::optional<DbValue> parsed = ParseValue(field, value, code_page_);
      if (!parsed) Fail(label() + " has invalid value " + Quoted(value) + " for field " + field.name);
      record.values[*f] = PacketValue::Of(std::move(*parsed));
      given_[*f] = true;
    }
    static const std::vector<std::int32_t> kNone;
    for (const std::int32_t number : blanks ? *blanks : kNone) {
      if (number < 1 || static_cast<std::size_t>(number) > field_count) {
        Fail(label() + " lists blank field " + std::to_string(number) + ", expected 1.." + std::to_string(field_count));
      }
      const auto f = static_cast<std::size_t>(number - 1);
      if (given_[f]) Fail(label() + " gives a value to blank field " + packet_.fields[f].name);
      record.values[f] = PacketValue::Blank();
    }
    // A field listed in RowNulls is NULL in a record of any state; it is
    // marked as given, so that the changes record below keeps it.
    for (const std::int32_t number : nulls) {
      if (number < 1 || static_cast<std::size_t>(number) > field_count) {
        Fail(label() + " lists NULL field " + std::to_string(number) + ", expected 1.." + std::to_string(field_count));
      }
      const auto f = static_cast<std::size_t>(number - 1);
      if (given_[f] && record.values[f].status == ValueStatus::kValue) {
        Fail(label() + " gives a value to NULL field " + packet_.fields[f].name);
      }
      if (record.values[f].status == ValueStatus::kBlank) {
        Fail(label() + " lists field " + packet_.fields[f].name + " as blank and as NULL");
      }
      given_[f] = true;
    }
    // In a changes record a field the row does not mention is unchanged;
    // one that lists its blank fields in RowBlanks is read by the rule of
    // the other records, so that such a row keeps the meaning it was
    // written with.
    if (record.state == RecordState::kModified && !blanks) {
      for (std::size_t f = 0; f < field_count; ++f) {
        if (!given_[f]) record.values[f] = PacketValue::Blank();
      }
    }
    return record;
  }

  const AnsiCodePage& code_page_;
  xmlDict* names_ = nullptr;
  DataPacket packet_;
  // The fields by attrname, sorted by the pointer that libxml2's table of
  // names holds for it (a ROW's attribute names come from that table): a
  // look-up compares pointers, never text a document could make long or
  // alike.
  std::vector<FieldKey> by_attrname_;
  std::vector<Place> open_;
  std::vector<bool> given_;  // per field: the current ROW gave it a value
  bool metadata_seen_ = false;
  bool fields_seen_ = false;
  bool params_seen_ = false;
  bool rowdata_seen_ = false;
  std::size_t field_elements_ = 0;
  std::size_t row_elements_ = 0;
};

// The parser pulls the text through XmlPieceInput in pieces of this size, so
// that it holds little of the text that a failure makes it skip.
constexpr std::size_t kInputPiece = 4096;

// What one read shares with the parser's callbacks, which find it in the
// parser's private pointer.
struct ReadState {
  ReadState(std::string_view document, const AnsiCodePage& code_page)
      : input(document, kInputPiece), builder(code_page) {}

  XmlPieceInput input;
  PacketBuilder builder;
  // The first failure in document order: the parser's first error (once the
  // input is broken the parser reports what follows from it, so its last
  // error often hides the cause) or the builder's.
  std::exception_ptr failure;
};

ReadState& StateOf(xmlParserCtxt* parser) { return *static_cast<ReadState*>(parser->_private); }

// Keeps the first failure and stops the read: the callbacks go quiet and the
// input ends. The parser then finishes over what it holds and stops; its
// input is never freed under it, as xmlStopParser would from a callback deep
// in the parser.
void Stop(xmlParserCtxt* parser, std::exception_ptr failure) {
  ReadState& state = StateOf(parser);
  if (!state.failure) state.failure = std::move(failure);
  state.input.End();
  parser->disableSAX = 1;
}

// A document type declaration (which MarkupScan already refuses) stops the
// parse before any entity can be declared.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  Stop(parser, std::make_exception_ptr(EDataPacketError("XML data packet: a document type declaration is not allowed")));
  xmlStopParser(parser);
}

// Fails once the parser's table of names holds more than kMaxXmlNames.
void CheckNames(xmlParserCtxt* parser) {
  if (static_cast<std::size_t>(xmlDictSize(parser->dict)) > kMaxXmlNames) {
    Fail("line " + std::to_string(xmlSAX2GetLineNumber(parser)) + ": more than " + std::to_string(kMaxXmlNames) +
         " different names of elements, attributes and processing instructions");
  }
}

void StartElement(void* context, const xmlChar* local_name, const xmlChar* prefix, const xmlChar*, int,
                  const xmlChar**, int attribute_count, int, const xmlChar** attributes) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  try {
    CheckNames(parser);
    StateOf(parser).builder.Start(View(local_name), prefix != nullptr, Attributes(attribute_count, attributes));
  } catch (...) {
    Stop(parser, std::current_exception());
  }
}

void ProcessingInstruction(void* context, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  try {
    CheckNames(parser);
  } catch (...) {
    Stop(parser, std::current_exception());
  }
}

void EndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  try {
    StateOf(parser).builder.End();
  } catch (...) {
    Stop(parser, std::current_exception());
  }
}

// Every error stops the read, namespace errors included, which libxml2 by
// itself would read on past.
void RecordError(void* context, xmlError* error) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  if (parser == nullptr || parser->_private == nullptr || error == nullptr || error->level < XML_ERR_ERROR) return;
  if (StateOf(parser).failure) return;
  std::string message = error->message != nullptr && *error->message != '\0' ? error->message : "not well-formed";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  Stop(parser, std::make_exception_ptr(EDataPacketError("Malformed XML data packet (line " +
                                                        std::to_string(error->line) + "): " + message)));
}

void InitializeLibxml() {
  static const bool initialized = [] {
    xmlInitParser();
    return true;
  }();
  static_cast<void>(initialized);
}

}  // namespace

std::vector<std::uint8_t> WriteXml(const DataPacket& packet, bool utf8, const AnsiCodePage& code_page) {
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
  std::string converted;
  const std::string_view text = AsUtf8(bytes, converted);
  MarkupScan(text).Run();
  InitializeLibxml();
  ReadState state(text, code_page);
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.internalSubset = RefuseDocumentType;
  sax.startElementNs = StartElement;
  sax.endElementNs = EndElement;
  sax.processingInstruction = ProcessingInstruction;
  sax.serror = RecordError;
  const std::unique_ptr<xmlParserCtxt, XmlFree> parser(
      xmlCreateIOParserCtxt(&sax, nullptr, XmlPieceInput::Read, nullptr, &state.input, XML_CHAR_ENCODING_NONE));
  if (!parser) throw std::bad_alloc();
  // NOENT: attribute values come with their references replaced. Since a
  // document type declaration is refused, no entity is ever declared, so that
  // replaces only character references and the five predefined entities. No
  // DTDLOAD, DTDATTR, XINCLUDE or HUGE: nothing is fetched and libxml2's
  // limits on names and values stay in force. IGNORE_ENC: the text is UTF-8
  // whatever its declaration says (AsUtf8 has honoured it).
  xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOENT |
                                      XML_PARSE_IGNORE_ENC);
  parser->_private = &state;
  state.builder.UseNames(parser->dict);
  xmlParseDocument(parser.get());
  // No callback builds a document; freed in case libxml2 made one anyway.
  if (parser->myDoc != nullptr) {
    xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
  }
  try {
    if (state.failure) std::rethrow_exception(state.failure);
    if (parser->wellFormed == 0) {
      const xmlError* error = xmlCtxtGetLastError(parser.get());
      throw EDataPacketError("Malformed XML data packet (line " + std::to_string(error != nullptr ? error->line : 0) +
                             "): not well-formed");
    }
    return state.builder.Finish();
  } catch (const EAnsiTextError& error) {
    Fail(error.what());
  }
}

}  // namespace pedidos::packet
