// The XML forms of data packets, written: the text is built directly, each
// value escaped as it is appended: DATAPACKET with METADATA (FIELDS, then
// PARAMS) and ROWDATA, one ROW per record with its RowState and its values as
// attributes named after the fields.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "packets/internal/data_packet_codec.h"
#include "packets/internal/xml_packet_text.h"

namespace pedidos::packet {
namespace {

using Kind = DbValue::Kind;

// A field name the XML forms can carry as a ROW attribute: an XML name other
// than those of a ROW's own attributes and of a namespace declaration, which
// the reader refuses.
bool IsXmlName(std::string_view name) {
  if (name.empty() || name == kRowState || name == kRowBlanks || name == kRowNulls ||
      name == "xmlns") {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    // Digits, '-' and '.' may follow but not lead: "ITEM_2" passes, "2ND" does not. Colons, blanks
    // and bytes from 0x80 up are refused at every position.
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

// Builds the document in memory. Raw appends markup as it stands, while Attribute escapes values
// held in the ANSI code page. How bytes from 0x80 up are spelled is settled once, in the
// constructor, so no code page conversion is needed per value.
class XmlWriter {
 public:
  XmlWriter(bool utf8, const AnsiCodePage& code_page) : utf8_(utf8) {
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::u16string unit = code_page.ToUtf16(byte);
      // In the UTF-8 form each upper byte maps to its UTF-8 sequence, otherwise to a decimal
      // character reference. Under Windows-1252, byte 0xE9 is U+00E9 and so gets reference number
      // 233, which keeps the output plain ASCII.
      upper_[static_cast<std::size_t>(b - 0x80)] =
          utf8 ? code_page.ToUtf8(byte) : "&#" + std::to_string(unit.empty() ? 0 : unit[0]) + ";";
    }
  }

  // Nothing is escaped here, so pass only fixed markup, not field names or values.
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
      // The table is looked up with the unsigned value; a signed char would give a negative index.
      if (u >= 0x80) {
        out_.append(upper_[u - 0x80]);
        continue;
      }
      switch (c) {
        case '&':
          out_.append("&amp;");
          break;
        case '<':
          out_.append("&lt;");
          break;
        case '>':
          out_.append("&gt;");
          break;
        case '"':
          out_.append("&quot;");
          break;
        // Tab, line feed and carriage return are written as references because an XML parser turns
        // the literal characters in an attribute value into blanks.
        case '\t':
          out_.append("&#9;");
          break;
        case '\n':
          out_.append("&#10;");
          break;
        case '\r':
          out_.append("&#13;");
          break;
        default:
          // XML 1.0 forbids the remaining control characters even as references, so the whole
          // write fails. `what` is turned into text only here.
          if (u < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", u);
            throw EDataPacketError(Describe(what) + " holds control character " + hex +
                                   ", which XML cannot carry");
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
  // Indexed by the byte less 0x80, so the 128 entries cover 0x80 to 0xFF.
  std::array<std::string, 128> upper_;
  PacketOutput out_;
};

// The field's type must be known to FindType, whose result is used unchecked. Apart from name and
// type, attributes depend on the kind of the field or are left out when they would only state the
// default.
void WriteField(XmlWriter& out, std::size_t index, const PacketField& field) {
  const TypeInfo& info = *FindType(field.type);
  const std::string label = FieldLabel(index, field);
  const std::string_view attrname = ShortName(field);
  // WriteRow uses the same short name as the attribute name for this field's values, so a bad name
  // is stopped here, before any row is written.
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
  // attrname carries only the short name, so a name beyond the limit is also written in full.
  if (field.name.size() > kMaxShortFieldName)
    out.Attribute(kFieldName, field.name, label + " FIELDNAME");
  if (!field.origin.empty()) out.Attribute(kOrigin, field.origin, label + " ORIGIN");
  if (field.provider_flags != kDefaultProviderFlags) {
    out.Attribute(kProvFlags, std::to_string(field.provider_flags), label);
  }
  if (field.server_calc) out.Attribute(kServerCalc, "true", label);
  out.Raw("/>");
}

// The element is written even when it has no attributes. The descriptions are empty because these
// values consist of digits, signs and blanks, which cannot trigger the control character error.
void WriteParams(XmlWriter& out, const DataPacket& packet) {
  out.Raw("<PARAMS");
  if (!packet.default_order.empty())
    out.Attribute(kDefaultOrder, NumberList(packet.default_order), "");
  if (!packet.primary_key.empty()) out.Attribute(kPrimaryKey, NumberList(packet.primary_key), "");
  if (!packet.unique_key.empty()) out.Attribute(kUniqueKey, NumberList(packet.unique_key), "");
  // Tests whether an lcid is present, not its value, so an lcid of 0 is written as well.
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
  // The same status means different things by record: in a modified one the nulls need listing, in
  // others the blanks. The status not listed is the one a missing attribute stands for.
  const ValueStatus listed = changes ? ValueStatus::kNull : ValueStatus::kBlank;
  std::vector<std::int32_t> numbers;
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    // Field numbers count from 1: blanks at indexes 0 and 2 give "1 3".
    if (record.values[f].status == listed) numbers.push_back(static_cast<std::int32_t>(f + 1));
  }
  if (!numbers.empty()) out.Attribute(changes ? kRowNulls : kRowBlanks, NumberList(numbers), "");
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    if (record.values[f].status != ValueStatus::kValue) continue;
    // Values and fields are matched by position, so a record must not hold more values than the
    // packet has fields.
    const PacketField& field = packet.fields[f];
    const DbValue& value = record.values[f].value;
    // A callable rather than a finished string, so the message is not put together for every value
    // of every row, only when Attribute has to throw.
    const auto what = [&] {
      return "Record " + std::to_string(index + 1) + ": field " + field.name;
    };
    // Text goes in as code page bytes, which Attribute converts; other kinds are spelled by
    // ValueText using the field's settings.
    out.Attribute(ShortName(field),
                  value.kind() == Kind::kText ? value.text() : ValueText(field, value), what);
  }
  out.Raw("/>");
}

}  // namespace

// An EDataPacketError from a field or row passes through to the caller, who then gets no partial
// document, since the bytes are handed over only at the end.
std::vector<std::uint8_t> WriteXml(const DataPacket& packet, bool utf8,
                                   const AnsiCodePage& code_page) {
  XmlWriter out(utf8, code_page);
  // The second form can leave out the encoding: its upper bytes become character references, and
  // plain ASCII is also valid UTF-8, the default for XML.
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

}  // namespace pedidos::packet
