// The XML forms of data packets, read: a streaming reader on the XML reading
// layer (xml/xml_reader.h) that holds packets to the limits of data_packet.h
// in time and memory linear in the input. A packet is DATAPACKET with
// METADATA (FIELDS, then PARAMS: the dataset's attributes) and ROWDATA (one
// ROW per record: its RowState and its values as attributes named after the
// fields).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packets/internal/data_packet_codec.h"
#include "packets/internal/xml_packet_text.h"
#include "xml/xml_reader.h"

namespace pedidos::packet {
namespace {

using xml::Quoted;

using Kind = DbValue::Kind;

[[noreturn]] void Fail(const std::string& message) {
  throw EDataPacketError("XML data packet: " + message);
}

// ---------------------------------------------------------------------------
// Reading
//
// xml/xml_reader.h reads the document (its encoding, a scan of its markup,
// libxml2's SAX2 parser, each linear in the size of the input) into a
// XmlPacketBuilder, which builds the packet element by element (no document
// tree is built) and applies the limits on fields, records and values
// before it stores what goes beyond them. The reader holds libxml2's table
// of names to kMaxXmlNames, nesting to kMaxXmlDepth and the attributes of a
// start tag to kMaxXmlAttributes, refuses namespace declarations, and stops
// at the first failure, the builder's included.

// "element <NAME>" for a short ASCII name, else "an element": the name comes
// from the document and travels in the message.
std::string ElementLabel(std::string_view name) {
  const bool printable =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == ':';
      });
  return printable ? "element <" + std::string(name) + ">" : std::string("an element");
}

// The message of a refusal of the reader.
std::string RefusalText(const xml::XmlFault& fault) {
  const std::string line = "line " + std::to_string(fault.line) + ": ";
  switch (fault.kind) {
    case xml::XmlFaultKind::kEncoding:
      return "XML data packet: " + fault.detail;
    case xml::XmlFaultKind::kDocumentType:
      return "XML data packet: a document type declaration is not allowed";
    case xml::XmlFaultKind::kTooManyAttributes:
      return "XML data packet: " + line + ElementLabel(fault.element) + " has more than " +
             std::to_string(kMaxXmlAttributes) + " attributes";
    case xml::XmlFaultKind::kNamespace:
      return "XML data packet: " + line + ElementLabel(fault.element) +
             " declares a namespace, which data packets do not use";
    case xml::XmlFaultKind::kTooDeep:
      return "XML data packet: " + line + ElementLabel(fault.element) + " is nested deeper than " +
             std::to_string(kMaxXmlDepth) + " levels";
    case xml::XmlFaultKind::kTooManyNames:
      return "XML data packet: " + line + "more than " + std::to_string(kMaxXmlNames) +
             " different names of elements, attributes and processing instructions";
    case xml::XmlFaultKind::kAttributeValueTooLong:
      return "Malformed XML data packet (line " + std::to_string(fault.line) +
             "): AttValue length too long";
    case xml::XmlFaultKind::kTooManyNodes:
    case xml::XmlFaultKind::kMalformed:
      break;
  }
  return "Malformed XML data packet (line " + std::to_string(fault.line) +
         "): " + (fault.detail.empty() ? std::string("not well-formed") : fault.detail);
}

// ---------------------------------------------------------------------------
// The packet, element by element

struct FieldEntry {
  PacketField field;
  std::string attrname;  // as the document spells it, UTF-8
};

FieldEntry ReadField(const xml::XmlStartTag& attributes, std::size_t index,
                     const AnsiCodePage& code_page) {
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
    } else if (name == "required" || name == "readonly" || name == "hidden" ||
               name == kServerCalc || name == kProvFlags) {
      flags.emplace_back(name, value);
    }
  }
  if (!has_attrname || entry.attrname.empty()) Fail(number + " has no attrname");
  entry.field.name = full_name.empty() ? code_page.FromUtf8(entry.attrname) : full_name;
  const std::string label = number + " (" + entry.field.name + ")";
  if (!has_fieldtype) Fail(label + " has no fieldtype");

  const std::string_view type_name =
      fieldtype == "fixed" ? std::string_view("fixedFMT") : fieldtype;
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

  const auto number_attribute = [&](std::string_view name,
                                    const std::optional<std::string_view>& text) {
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

void ReadParams(const xml::XmlStartTag& attributes, DataPacket& packet) {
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
enum class Place : std::uint8_t {
  kRoot,
  kMetadata,
  kFields,
  kField,
  kParams,
  kRowdata,
  kRow,
  kOther
};

// Builds the packet from the parser's start and end tags. Only the first
// METADATA and ROWDATA of DATAPACKET, the first FIELDS and PARAMS of that
// METADATA, the FIELD elements of those FIELDS and the ROW elements of that
// ROWDATA are read; every other element is skipped. METADATA must come before
// ROWDATA, since rows are read as they come. Fails with EDataPacketError.
class XmlPacketBuilder final : public xml::XmlHandler {
 public:
  explicit XmlPacketBuilder(const AnsiCodePage& code_page) : code_page_(code_page) {}

  void Start(const xml::XmlStartTag& attributes) override {
    const Place place = PlaceOf(attributes.local_name(), attributes.prefixed());
    switch (place) {
      case Place::kField:
        AddField(attributes);
        break;
      case Place::kParams:
        ReadParams(attributes, packet_);
        break;
      case Place::kRow:
        AddRow(attributes);
        break;
      default:
        break;
    }
    open_.push_back(place);
  }

  void End() override {
    const Place place = open_.back();
    open_.pop_back();
    switch (place) {
      case Place::kMetadata:
        if (!fields_seen_) Fail("no FIELDS element in METADATA");
        break;
      case Place::kFields:
        CheckFieldCount(field_elements_);
        break;
      case Place::kRowdata:
        CheckRecordCount(row_elements_);
        CheckValueCount(row_elements_, packet_.fields.size(), packet_.delta);
        break;
      default:
        break;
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
      if (prefixed || name != "DATAPACKET")
        Fail("root element is <" + std::string(name) + ">, expected <DATAPACKET>");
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
      default:
        break;
    }
    return Place::kOther;
  }

  // FIELD elements beyond the limit are only counted, for the message at the
  // end of FIELDS.
  void AddField(const xml::XmlStartTag& attributes) {
    if (++field_elements_ > kMaxPacketFields) return;
    FieldEntry entry = ReadField(attributes, packet_.fields.size(), code_page_);
    const xml::XmlNameKey key = attributes.Intern(entry.attrname);
    const auto at = std::lower_bound(by_attrname_.begin(), by_attrname_.end(), key, KeyBefore);
    if (at != by_attrname_.end() && at->first == key) {
      Fail("FIELD " + std::to_string(packet_.fields.size() + 1) + " repeats attrname " +
           Quoted(entry.attrname));
    }
    by_attrname_.emplace(at, key, packet_.fields.size());
    packet_.fields.push_back(std::move(entry.field));
  }

  using FieldKey = std::pair<xml::XmlNameKey, std::size_t>;
  static bool KeyBefore(const FieldKey& entry, xml::XmlNameKey key) {
    return std::less<xml::XmlNameKey>()(entry.first, key);
  }

  // The number of the field a ROW attribute names, if any.
  [[nodiscard]] std::optional<std::size_t> FieldOf(const xml::XmlStartTag& attributes,
                                                   std::size_t i) const {
    if (attributes.Prefixed(i)) return std::nullopt;
    const xml::XmlNameKey key = attributes.NameKey(i);
    const auto at = std::lower_bound(by_attrname_.begin(), by_attrname_.end(), key, KeyBefore);
    if (at == by_attrname_.end() || at->first != key) return std::nullopt;
    return at->second;
  }

  // ROW elements beyond the limits are only counted, for the message at the
  // end of ROWDATA.
  void AddRow(const xml::XmlStartTag& attributes) {
    ++row_elements_;
    const std::size_t width = packet_.fields.size() + (packet_.delta ? kErrorFieldCount : 0);
    if (row_elements_ > kMaxPacketRecords || row_elements_ * width > kMaxPacketValues ||
        (packet_.delta && row_elements_ > kMaxDeltaRecords)) {
      return;
    }
    packet_.records.push_back(ReadRow(attributes));
  }

  PacketRecord ReadRow(const xml::XmlStartTag& attributes) {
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
      const std::string_view name =
          attributes.Prefixed(i) ? std::string_view() : attributes.LocalName(i);
      if (name == kRowState) {
        const std::optional<std::int32_t> state = ParseInt32(value);
        if (!state || *state < 0 || *state > 255)
          Fail(label() + " has invalid RowState " + Quoted(value));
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
      if (!f)
        Fail(label() + " has attribute " + Quoted(attributes.Name(i)) + ", which names no field");
      const PacketField& field = packet_.fields[*f];
      std::optional<DbValue> parsed = ParseValue(field, value, code_page_);
      if (!parsed)
        Fail(label() + " has invalid value " + Quoted(value) + " for field " + field.name);
      record.values[*f] = PacketValue::Of(std::move(*parsed));
      given_[*f] = true;
    }
    static const std::vector<std::int32_t> kNone;
    for (const std::int32_t number : blanks ? *blanks : kNone) {
      if (number < 1 || static_cast<std::size_t>(number) > field_count) {
        Fail(label() + " lists blank field " + std::to_string(number) + ", expected 1.." +
             std::to_string(field_count));
      }
      const auto f = static_cast<std::size_t>(number - 1);
      if (given_[f]) Fail(label() + " gives a value to blank field " + packet_.fields[f].name);
      record.values[f] = PacketValue::Blank();
    }
    // A field listed in RowNulls is NULL in a record of any state; it is
    // marked as given, so that the changes record below keeps it.
    for (const std::int32_t number : nulls) {
      if (number < 1 || static_cast<std::size_t>(number) > field_count) {
        Fail(label() + " lists NULL field " + std::to_string(number) + ", expected 1.." +
             std::to_string(field_count));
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
  DataPacket packet_;
  // The fields by attrname, sorted by the key the reader's table of names
  // holds for it (a ROW's attribute names come from that table): a look-up
  // compares keys, never text a document could make long or alike.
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

}  // namespace

DataPacket ReadXml(std::string_view bytes, const AnsiCodePage& code_page) {
  xml::XmlLimits limits;
  limits.max_depth = kMaxXmlDepth;
  limits.max_attributes = kMaxXmlAttributes;
  limits.max_names = kMaxXmlNames;
  limits.refuse_namespaces = true;
  // The parser holds little of the text that a failure makes it skip.
  limits.input_piece = 4096;
  XmlPacketBuilder builder(code_page);
  try {
    xml::ReadXml(bytes, limits, builder);
    return builder.Finish();
  } catch (const xml::EXmlRefused& refused) {
    throw EDataPacketError(RefusalText(refused.fault()));
  } catch (const EAnsiTextError& error) {
    Fail(error.what());
  }
}

}  // namespace pedidos::packet