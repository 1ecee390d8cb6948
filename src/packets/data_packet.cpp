/*
 * Defines what a data packet may contain and moves packets between memory and bytes. Writing goes
 * through WritePacketBytes, which validates first and then hands over to the binary or XML writer.
 * ReadPacket checks the size, detects the form, calls the matching reader and validates the result
 * by the same rules. ValidatePacket works from the fields to the records, because the value checks
 * rely on field types and widths that have already passed. The type table and decimal scaling in
 * the packet namespace serve these checks too. BuildErrorPacket turns a delta and its errors into
 * a new packet, which it does not validate itself.
 */
#include "packets/data_packet.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/ascii_text.h"
#include "packets/internal/data_packet_codec.h"

namespace pedidos {
namespace packet {
namespace {

using Kind = DbValue::Kind;

// One row per field type. Rows can share a code and size and differ only in the later texts, as
// kInteger and kAutoInc do. A size of 0 means that the field's own width counts, which
// TypeKeepsWidth relies on.
constexpr std::array<TypeInfo, 18> kTypes = {{
    {FieldType::kSmallint, kCodeInteger, 2, "i2", "", Kind::kInteger},
    {FieldType::kInteger, kCodeInteger, 4, "i4", "", Kind::kInteger},
    {FieldType::kAutoInc, kCodeInteger, 4, "i4", "Autoinc", Kind::kInteger},
    {FieldType::kLargeint, kCodeInteger, 8, "i8", "", Kind::kInteger},
    {FieldType::kWord, kCodeUnsigned, 2, "ui2", "", Kind::kInteger},
    {FieldType::kBoolean, kCodeBoolean, 2, "boolean", "", Kind::kBoolean},
    {FieldType::kFloat, kCodeFloat, 8, "r8", "", Kind::kFloat},
    {FieldType::kCurrency, kCodeFloat, 8, "r8", "Money", Kind::kFloat},
    {FieldType::kFMTBcd, kCodeDecimal, kDecimalDataSize, "fixedFMT", "", Kind::kDecimal},
    {FieldType::kDate, kCodeDate, 4, "date", "", Kind::kDate},
    {FieldType::kTime, kCodeTime, 4, "time", "", Kind::kTime},
    {FieldType::kDateTime, kCodeDateTime, 8, "dateTime", "", Kind::kTimestamp},
    {FieldType::kTimeStamp, kCodeSqlTimeStamp, 8, "SQLdateTime", "", Kind::kTimestamp},
    {FieldType::kString, kCodeText | kVarying, 0, "string", "", Kind::kText},
    {FieldType::kFixedChar, kCodeText | kVarying, 0, "string", "FixedChar", Kind::kText},
    {FieldType::kBytes, kCodeBytes, 0, "bytes", "", Kind::kBytes},
    {FieldType::kVarBytes, kCodeBytes | kVarying, 0, "bin.hex", "", Kind::kBytes},
    // Kept last: FindType never returns it, since kUnknown is never carried.
    {FieldType::kUnknown, 0, 0, "", "", Kind::kNull},
}};

// Indexed by exponent. 10 to the 18th is the largest power of ten that a signed 64-bit integer can
// hold, so the table cannot grow.
constexpr std::int64_t kPowersOfTen[] = {1,
                                         10,
                                         100,
                                         1'000,
                                         10'000,
                                         100'000,
                                         1'000'000,
                                         10'000'000,
                                         100'000'000,
                                         1'000'000'000,
                                         10'000'000'000,
                                         100'000'000'000,
                                         1'000'000'000'000,
                                         10'000'000'000'000,
                                         100'000'000'000'000,
                                         1'000'000'000'000'000,
                                         10'000'000'000'000'000,
                                         100'000'000'000'000'000,
                                         1'000'000'000'000'000'000};
constexpr std::int32_t kMaxPowerOfTen = 18;

}  // namespace

std::span<const TypeInfo> Types() { return {kTypes.data(), kTypes.size() - 1}; }

const TypeInfo* FindType(FieldType type) {
  // Looked up once per value read or written, so by index.
  static const std::array<const TypeInfo*, kLastFieldTypeCode + 1> kByCode = [] {
    // Codes without a row stay null, and kUnknown is among them because Types leaves its row out.
    // A row with a code above kLastFieldTypeCode would be written outside the table.
    std::array<const TypeInfo*, kLastFieldTypeCode + 1> table{};
    for (const TypeInfo& info : Types()) table[static_cast<std::size_t>(info.type)] = &info;
    return table;
  }();
  // The range is tested because an enum value can be cast from any number.
  const auto code = static_cast<std::int32_t>(type);
  return code >= 0 && code <= kLastFieldTypeCode ? kByCode[static_cast<std::size_t>(code)]
                                                 : nullptr;
}

// The result is a view into field.name and lives only as long as that string. The cut counts
// bytes; a shorter name is returned whole.
std::string_view ShortName(const PacketField& field) {
  return std::string_view(field.name).substr(0, kMaxShortFieldName);
}

std::string PrintableMessage(std::string_view message) {
  std::string printable;
  printable.reserve(message.size());
  for (const char c : message) {
    // Through unsigned char, since a plain char may be signed, and bytes from 0x80 up would then
    // compare as below 0x20. They pass unchanged here, while a tab (0x09) or a line break is
    // escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      AppendHexEscape(printable, byte, kUpperHexDigits);
    } else {
      printable += c;
    }
  }
  return printable;
}

std::string FieldLabel(std::size_t index, const PacketField& field) {
  return "Field " + std::to_string(index + 1) + " (" + field.name + ")";
}

std::int32_t LastPacketDay() { return PacketDay(DateValue{9999, 12, 31}); }

// Shifts the count by one, and DateOfPacketDay takes the one off again. The two must stay exact
// inverses, because ValidDate relies on the round trip.
std::int32_t PacketDay(const DateValue& date) { return date.DaysSinceYearOne() + 1; }

DateValue DateOfPacketDay(std::int32_t day) { return DateValue::FromDaysSinceYearOne(day - 1); }

std::int64_t PacketMilliseconds(const TimestampValue& timestamp) {
  // Widened before the multiplication, since days times milliseconds per day exceeds 32 bits. The
  // integer division drops what is finer than a millisecond, so a timestamp may come back slightly
  // earlier.
  return static_cast<std::int64_t>(PacketDay(timestamp.date)) * kMillisecondsPerDay +
         timestamp.time.fractions / (TimeValue::kPerSecond / 1000);
}

std::optional<TimestampValue> TimestampOfMilliseconds(std::int64_t milliseconds) {
  // Tested before the day is narrowed to 32 bits. The upper bound is the first millisecond after
  // the last day, so the whole of 31 December 9999 is accepted.
  if (milliseconds < kFirstPacketDay * kMillisecondsPerDay ||
      milliseconds >= (static_cast<std::int64_t>(LastPacketDay()) + 1) * kMillisecondsPerDay) {
    return std::nullopt;
  }
  const auto day = static_cast<std::int32_t>(milliseconds / kMillisecondsPerDay);
  const auto rest = static_cast<std::uint32_t>(milliseconds % kMillisecondsPerDay);
  return TimestampValue{DateOfPacketDay(day), TimeValue{rest * (TimeValue::kPerSecond / 1000)}};
}

void CheckFieldCount(std::size_t fields) {
  if (fields > kMaxPacketFields) {
    throw EDataPacketError("Packet has " + std::to_string(fields) + " fields, at most " +
                           std::to_string(kMaxPacketFields) + " allowed");
  }
}

void CheckRecordCount(std::size_t records) {
  if (records > kMaxPacketRecords) {
    throw EDataPacketError("Packet has " + std::to_string(records) + " records, at most " +
                           std::to_string(kMaxPacketRecords) + " allowed");
  }
}

void CheckValueCount(std::size_t records, std::size_t fields, bool delta) {
  if (delta && records > kMaxDeltaRecords) {
    throw EDataPacketError("Delta has " + std::to_string(records) + " records, at most " +
                           std::to_string(kMaxDeltaRecords) + " allowed");
  }
  // Both counts are within their limits here, so the products cannot overflow.
  const std::size_t values = records * fields;
  if (values > kMaxPacketValues) {
    throw EDataPacketError("Packet has " + std::to_string(values) + " values (" +
                           std::to_string(records) + " records of " + std::to_string(fields) +
                           " fields), at most " + std::to_string(kMaxPacketValues) + " allowed");
  }
  // BuildErrorPacket copies the failing records and adds columns. If each record failed once, the
  // answer would have this many values, so a delta whose answer would break the limit is refused
  // already here.
  const std::size_t error_values = records * (fields + kErrorFieldCount);
  if (delta && error_values > kMaxPacketValues) {
    throw EDataPacketError("Delta has " + std::to_string(records) + " records of " +
                           std::to_string(fields) + " fields; its error packet, with " +
                           std::to_string(kErrorFieldCount) + " fields more, could have " +
                           std::to_string(error_values) + " values, at most " +
                           std::to_string(kMaxPacketValues) + " allowed");
  }
}

// Converts only when the result is exact; it never rounds. 12.50, held as 1250 with scale 2,
// becomes 125 for 1 decimal, but has no result for 0 decimals, since 1250 is not divisible by 100.
std::optional<std::int64_t> RescaleDecimal(const DecimalValue& value, std::int32_t decimals) {
  // Both scales non-negative keeps their difference within range; a field
  // read from outside may claim any number of decimals before validation.
  if (value.scale < 0 || decimals < 0) return std::nullopt;
  if (value.scale == decimals) return value.unscaled;
  if (value.scale > decimals) {
    const std::int32_t drop = value.scale - decimals;
    // 10 to the 19th exceeds every signed 64-bit value, so only zero is divisible by it.
    if (drop > kMaxPowerOfTen)
      return value.unscaled == 0 ? std::optional<std::int64_t>(0) : std::nullopt;
    const std::int64_t divisor = kPowersOfTen[drop];
    if (value.unscaled % divisor != 0) return std::nullopt;
    return value.unscaled / divisor;
  }
  const std::int32_t add = decimals - value.scale;
  // Zero comes before the size test because it fits any number of decimals.
  if (value.unscaled == 0) return 0;
  if (add > kMaxPowerOfTen) return std::nullopt;
  const std::int64_t factor = kPowersOfTen[add];
  // Compares with the limits divided by the factor, since the multiplication itself could
  // overflow, which is undefined for signed integers. Scaling 1.5 (15 with scale 1) to 3 decimals
  // multiplies by 100 and gives 1500.
  if (value.unscaled > std::numeric_limits<std::int64_t>::max() / factor ||
      value.unscaled < std::numeric_limits<std::int64_t>::min() / factor) {
    return std::nullopt;
  }
  return value.unscaled * factor;
}

}  // namespace packet

namespace {

using packet::FieldLabel;
using Kind = DbValue::Kind;

// Messages pass through PrintableMessage because they can contain field names or values taken from
// a packet. Being noreturn, this can also end a switch case without a break, as in
// ValidateDeltaStates.
[[noreturn]] void Fail(const std::string& message) {
  throw EDataPacketError(packet::PrintableMessage(message));
}

std::string_view KindName(Kind kind) {
  // Indexed by the number of the kind, so the order has to follow DbValue::Kind.
  static constexpr std::array<std::string_view, 10> kNames = {
      "NULL",   "text",   "an integer",  "a float",   "a decimal",
      "a date", "a time", "a timestamp", "a boolean", "bytes"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view StateName(RecordState state) {
  switch (state) {
    case RecordState::kUnmodified:
      return "unmodified";
    case RecordState::kOriginal:
      return "original";
    case RecordState::kDeleted:
      return "deleted";
    case RecordState::kInserted:
      return "inserted";
    case RecordState::kModified:
      return "modified";
  }
  // Reached for a number that is no enumerator, which a cast can produce. IsRecordState takes the
  // empty name as its sign, so a new state needs a name above before it is accepted.
  return "";
}

bool IsRecordState(RecordState state) { return !StateName(state).empty(); }

std::string LowerAscii(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

void ValidateFields(const std::vector<PacketField>& fields, bool delta) {
  packet::CheckFieldCount(fields.size());
  if (delta && fields.size() > kMaxDeltaFields) {
    Fail("Delta has " + std::to_string(fields.size()) + " fields, at most " +
         std::to_string(kMaxDeltaFields) + " allowed, since its error packet adds " +
         std::to_string(kErrorFieldCount));
  }
  // The earlier fields by their short names, case folded. Those are unique
  // among earlier fields, and a field whose whole name equals an earlier
  // one's has its short name too, so one look-up finds either clash.
  std::unordered_map<std::string, std::size_t> short_names;
  short_names.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const PacketField& field = fields[i];
    if (field.name.empty()) Fail("Field " + std::to_string(i + 1) + " has no name");
    // The binary form keeps long names and origins as text properties, which
    // readers end at a NUL as a C string; refused so that every packet
    // written reads back equal.
    if (field.name.find('\0') != std::string::npos)
      Fail(FieldLabel(i, field) + " has a NUL byte in its name");
    if (field.origin.find('\0') != std::string::npos)
      Fail(FieldLabel(i, field) + " has a NUL byte in its ORIGIN");
    // emplace leaves an existing entry in place and returns it, so earlier leads to the field that
    // took the short name first.
    const auto [earlier, unique] = short_names.emplace(LowerAscii(packet::ShortName(field)), i);
    if (!unique) {
      const std::size_t j = earlier->second;
      if (EqualsIgnoreAsciiCase(fields[j].name, field.name)) {
        Fail(FieldLabel(i, field) + " repeats the name of field " + std::to_string(j + 1));
      }
      Fail(FieldLabel(i, field) + " shares its first " + std::to_string(kMaxShortFieldName) +
           " characters with field " + std::to_string(j + 1));
    }
    // This check, passed for every field, is what lets ValidateValue dereference the result of
    // FindType without a test.
    const packet::TypeInfo* info = packet::FindType(field.type);
    if (info == nullptr) {
      Fail(FieldLabel(i, field) + " has type " + std::string(FieldTypeName(field.type)) +
           ", which data packets do not carry");
    }
    if (info->kind == Kind::kText || info->kind == Kind::kBytes) {
      // The limits are also written out in the message text and have to be changed in both places.
      if (field.width < 1 || field.width > packet::kMaxWidth) {
        Fail(FieldLabel(i, field) + " has width " + std::to_string(field.width) +
             ", expected 1..32767");
      }
    } else if (info->kind == Kind::kDecimal) {
      if (field.width < 1 || field.width > packet::kMaxDecimalPrecision) {
        Fail(FieldLabel(i, field) + " has precision " + std::to_string(field.width) +
             ", expected 1..32");
      }
      // For decimals, width is the total number of digits. With precision 4, 4 decimals are still
      // allowed: 0.1234 has all its digits behind the point.
      if (field.decimals < 0 || field.decimals > field.width) {
        Fail(FieldLabel(i, field) + " has " + std::to_string(field.decimals) +
             " decimals, expected 0.." + std::to_string(field.width));
      }
    }
  }
}

void ValidateFieldList(std::string_view attribute, const std::vector<std::int32_t>& numbers,
                       std::size_t field_count) {
  // The numbers count fields from 1. An empty list passes, and in a packet without fields every
  // number fails.
  for (std::int32_t number : numbers) {
    if (number < 1 || static_cast<std::size_t>(number) > field_count) {
      Fail(std::string(attribute) + " names field " + std::to_string(number) + ", expected 1.." +
           std::to_string(field_count));
    }
  }
}

bool InRange(FieldType type, std::int64_t value) {
  switch (type) {
    case FieldType::kSmallint:
      return value >= -32768 && value <= 32767;
    case FieldType::kWord:
      return value >= 0 && value <= 65535;
    case FieldType::kInteger:
    case FieldType::kAutoInc:
      return value >= std::numeric_limits<std::int32_t>::min() &&
             value <= std::numeric_limits<std::int32_t>::max();
    default:
      return true;
  }
}

bool ValidDate(const DateValue& date) {
  if (date.year < 1 || date.year > 9999 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > 31) {
    return false;
  }
  // The bounds above let 30 February through. Converting to a day number and back catches it,
  // because a day that the month lacks comes back as another date.
  return packet::DateOfPacketDay(packet::PacketDay(date)) == date;
}

bool ValidTime(const TimeValue& time) { return time.fractions < 86400 * TimeValue::kPerSecond; }

// Names a field of a record in a failure message; built only when a check
// fails, since a packet of thousands of records is checked on every write.
struct Where {
  std::size_t record;
  // A reference, so a Where must not outlive the field whose name it holds.
  const std::string& field;
  [[nodiscard]] std::string Text() const {
    return "Record " + std::to_string(record + 1) + ": field " + field;
  }
};

// Called only for values that are not NULL, and only after ValidateFields has accepted the fields;
// the unchecked dereference of FindType and the casts of width depend on that.
void ValidateValue(const Where& where, const PacketField& field, const DbValue& value) {
  const packet::TypeInfo& info = *packet::FindType(field.type);
  // Has to come first, because the switch reads the value with the accessor that belongs to the
  // field's kind.
  if (value.kind() != info.kind) {
    Fail(where.Text() + " holds " + std::string(KindName(value.kind())) + ", expected " +
         std::string(KindName(info.kind)));
  }
  switch (info.kind) {
    case Kind::kInteger:
      if (!InRange(field.type, value.integer())) {
        Fail(where.Text() + " holds " + std::to_string(value.integer()) +
             ", outside the range of " + std::string(FieldTypeName(field.type)));
      }
      break;
    case Kind::kText:
    case Kind::kBytes: {
      // Width limits bytes, not characters, so text with multi-byte characters reaches it sooner.
      const std::size_t size =
          info.kind == Kind::kText ? value.text().size() : value.bytes().size();
      // kBytes has a fixed length and must fill it; text and kVarBytes may be shorter and meet
      // only the next test.
      if (field.type == FieldType::kBytes && size != static_cast<std::size_t>(field.width)) {
        Fail(where.Text() + " holds " + std::to_string(size) + " bytes, expected exactly " +
             std::to_string(field.width));
      }
      if (size > static_cast<std::size_t>(field.width)) {
        Fail(where.Text() + " holds " + std::to_string(size) + " bytes, more than its width " +
             std::to_string(field.width));
      }
      break;
    }
    case Kind::kDecimal: {
      const DecimalValue& decimal = value.decimal();
      const std::optional<std::int64_t> scaled = packet::RescaleDecimal(decimal, field.decimals);
      // With precision 5 and 2 decimals, 999.99 becomes 99999 and is below 10 to the 5th, while
      // 1000.00 becomes 100000 and fails. From 19 digits on every 64-bit value fits, and testing
      // the width first also keeps the index inside the table.
      const bool fits = scaled.has_value() && (field.width > packet::kMaxPowerOfTen ||
                                               (*scaled < packet::kPowersOfTen[field.width] &&
                                                *scaled > -packet::kPowersOfTen[field.width]));
      if (!fits) {
        Fail(where.Text() + " holds " + value.ToText() + ", which does not fit precision " +
             std::to_string(field.width) + " with " + std::to_string(field.decimals) + " decimals");
      }
      break;
    }
    case Kind::kDate:
      if (!ValidDate(value.date()))
        Fail(where.Text() + " holds an invalid date or one outside the years 1..9999");
      break;
    case Kind::kTime:
      if (!ValidTime(value.time())) Fail(where.Text() + " holds a time outside the day");
      break;
    case Kind::kTimestamp:
      if (!ValidDate(value.timestamp().date) || !ValidTime(value.timestamp().time)) {
        Fail(where.Text() + " holds an invalid timestamp or one outside the years 1..9999");
      }
      break;
    default:
      break;
  }
}

void ValidateRecord(std::size_t index, const PacketRecord& record,
                    const std::vector<PacketField>& fields) {
  const auto label = [index] { return "Record " + std::to_string(index + 1); };
  if (!IsRecordState(record.state)) {
    Fail(label() + " has state " + std::to_string(static_cast<int>(record.state)) +
         ", which is no record state");
  }
  // Must precede the loop, which uses the field's index on the values without a check.
  if (record.values.size() != fields.size()) {
    Fail(label() + " has " + std::to_string(record.values.size()) + " values for " +
         std::to_string(fields.size()) + " fields");
  }
  const bool may_be_blank =
      record.state == RecordState::kInserted || record.state == RecordState::kModified;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const PacketValue& value = record.values[f];
    const Where where{index, fields[f].name};
    switch (value.status) {
      case ValueStatus::kValue:
        // Status and content must agree both ways: a value may not be NULL, and NULL or blank may
        // not carry a value.
        if (value.value.IsNull()) Fail(where.Text() + " has the status of a value but holds NULL");
        ValidateValue(where, fields[f], value.value);
        break;
      case ValueStatus::kBlank:
        if (!may_be_blank) {
          Fail(where.Text() + " is blank, which only inserted and modified records allow");
        }
        [[fallthrough]];
      case ValueStatus::kNull:
        if (!value.value.IsNull()) Fail(where.Text() + " is NULL or blank but holds a value");
        break;
      default:
        Fail(where.Text() + " has status " + std::to_string(static_cast<int>(value.status)) +
             ", which is no value status");
    }
  }
}

void ValidateDeltaStates(const std::vector<PacketRecord>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto label = [i] { return "Record " + std::to_string(i + 1) + " of the delta"; };
    switch (records[i].state) {
      case RecordState::kUnmodified:
        Fail(label() + " is unmodified, which a delta cannot hold");
      case RecordState::kOriginal:
        // The first half of the condition keeps the second from reading past the last record.
        if (i + 1 == records.size() || records[i + 1].state != RecordState::kModified) {
          Fail(label() + " is an original record without its changes");
        }
        ++i;  // its changes record
        break;
      // A kModified record seen by the loop itself has no original in front, since the kOriginal
      // case steps over its partner. For original, modified, inserted the loop visits positions 0
      // and 2 only.
      case RecordState::kModified:
        Fail(label() + " holds changes without their original record");
      default:
        break;
    }
  }
}

}  // namespace

PacketValue PacketValue::Of(DbValue value) {
  if (value.IsNull()) return Null();
  return PacketValue{ValueStatus::kValue, std::move(value)};
}

bool TypeKeepsWidth(FieldType type) {
  const packet::TypeInfo* info = packet::FindType(type);
  return info == nullptr || info->data_size == 0;
}

std::optional<std::size_t> DataPacket::FindField(std::string_view name) const {
  // The first match wins; in a validated packet there can be no second, as ValidateFields refuses
  // names that are equal but for case.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (EqualsIgnoreAsciiCase(fields[i].name, name)) return i;
  }
  return std::nullopt;
}

void ValidatePacket(const DataPacket& packet) {
  ValidateFields(packet.fields, packet.delta);
  ValidateFieldList(packet::kDefaultOrder, packet.default_order, packet.fields.size());
  ValidateFieldList(packet::kPrimaryKey, packet.primary_key, packet.fields.size());
  ValidateFieldList(packet::kUniqueKey, packet.unique_key, packet.fields.size());
  // The counts are limited before the records are walked, so an oversized packet fails without the
  // cost of checking each value, and CheckValueCount can multiply without overflow.
  packet::CheckRecordCount(packet.records.size());
  packet::CheckValueCount(packet.records.size(), packet.fields.size(), packet.delta);
  for (std::size_t i = 0; i < packet.records.size(); ++i) {
    ValidateRecord(i, packet.records[i], packet.fields);
  }
  if (packet.delta) ValidateDeltaStates(packet.records);
}

std::string WritePacket(const DataPacket& packet, PacketForm form, const AnsiCodePage& code_page) {
  const std::vector<std::uint8_t> bytes = WritePacketBytes(packet, form, code_page);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> WritePacketBytes(const DataPacket& packet, PacketForm form,
                                           const AnsiCodePage& code_page) {
  // Nothing is encoded unless the packet is valid, so the writers below can rely on the limits and
  // on matching value kinds.
  ValidatePacket(packet);
  switch (form) {
    case PacketForm::kBinary:
      return packet::WriteBinary(packet);
    case PacketForm::kXml:
      return packet::WriteXml(packet, false, code_page);
    case PacketForm::kXmlUtf8:
      return packet::WriteXml(packet, true, code_page);
  }
  Fail("Unknown packet form " + std::to_string(static_cast<int>(form)));
}

namespace {

constexpr std::string_view kBinarySignature = "\x96\x19\xE0\xBD";

// True when `bytes`, read as characters of `unit` bytes each (the
// character's code in byte `low` of the unit, the others zero), begin with
// `ascii`.
bool StartsWithAscii(std::string_view bytes, std::string_view ascii, std::size_t unit,
                     std::size_t low) {
  if (bytes.size() < ascii.size() * unit) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    for (std::size_t b = 0; b < unit; ++b) {
      // In 2-byte units the character "<" (0x3C) is 3C 00 with low 0 and 00 3C with low 1.
      const char expected = b == low ? ascii[i] : '\0';
      if (bytes[i * unit + b] != expected) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<PacketForm> DetectPacketForm(std::string_view bytes) {
  if (bytes.starts_with(kBinarySignature)) return PacketForm::kBinary;
  std::size_t unit = 1;
  std::size_t low = 0;
  // The byte order mark tells how characters are laid out. It is skipped only in this function's
  // own view; ReadPacket still passes the whole input to the reader. Two-byte text without a mark
  // is not recognized.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    unit = 2;
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    unit = 2;
    low = 1;
  }
  // Must match at the very start, so leading blanks give no form. UTF-8 text is reported as kXml
  // too, never as kXmlUtf8.
  if (StartsWithAscii(bytes, "<?xml", unit, low) ||
      StartsWithAscii(bytes, "<DATAPACKET", unit, low)) {
    return PacketForm::kXml;
  }
  return std::nullopt;
}

DataPacket ReadPacket(std::string_view bytes, const AnsiCodePage& code_page) {
  if (bytes.size() > kMaxPacketBytes) {
    Fail("Data packet of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
         std::to_string(kMaxPacketBytes) + " bytes");
  }
  const std::optional<PacketForm> form = DetectPacketForm(bytes);
  if (!form) {
    Fail(bytes.empty() ? "Data packet is empty"
                       : "Data packet starts neither with the binary signature nor as XML");
  }
  DataPacket packet =
      *form == PacketForm::kBinary ? packet::ReadBinary(bytes) : packet::ReadXml(bytes, code_page);
  // Applies the same rules as writing, so what is returned here is also accepted by WritePacket.
  ValidatePacket(packet);
  return packet;
}

DataPacket BuildErrorPacket(const DataPacket& delta, const std::vector<RecordError>& errors) {
  DataPacket result;
  result.fields = delta.fields;
  const auto add_field = [&](std::string_view name, FieldType type, std::int32_t width) {
    // Case is ignored here as in ValidateFields. Only the delta's fields are searched, not the
    // columns added before.
    if (delta.FindField(name)) Fail("The delta already has a field named " + std::string(name));
    PacketField field;
    field.name = std::string(name);
    field.type = type;
    field.width = width;
    result.fields.push_back(std::move(field));
  };
  // The order of these calls must match the order in which the values are pushed below, since
  // values belong to fields by position.
  add_field(kErrorRecordNoField, FieldType::kInteger, 0);
  add_field(kErrorResponseField, FieldType::kInteger, 0);
  add_field(kErrorMessageField, FieldType::kString, kErrorMessageWidth);
  add_field(kErrorContextField, FieldType::kString, kErrorContextWidth);
  add_field(kErrorCategoryField, FieldType::kInteger, 0);
  add_field(kErrorCodeField, FieldType::kInteger, 0);
  result.lcid = delta.lcid;
  // These lists hold field numbers, which stay correct because the new columns come after the
  // delta's own fields.
  result.default_order = delta.default_order;
  result.primary_key = delta.primary_key;
  result.unique_key = delta.unique_key;
  for (const RecordError& error : errors) {
    // Guards the index into the delta. A single bad index fails the whole call; an empty error
    // list gives a packet with fields and no records.
    if (error.record_index >= delta.records.size()) {
      Fail("Error for record " + std::to_string(error.record_index + 1) + " of a delta of " +
           std::to_string(delta.records.size()) + " records");
    }
    // A copy with its state and values, so the delta is unchanged. Two errors for one record give
    // two records.
    PacketRecord record = delta.records[error.record_index];
    record.values.push_back(
        PacketValue::Of(DbValue::Integer(static_cast<std::int64_t>(error.record_index) + 1)));
    record.values.push_back(
        PacketValue::Of(DbValue::Integer(static_cast<std::int32_t>(error.response))));
    // Cut to the column's width in bytes, because ValidateValue would refuse a longer text when
    // the packet is written.
    record.values.push_back(PacketValue::Of(
        DbValue::Text(error.message.substr(0, static_cast<std::size_t>(kErrorMessageWidth)))));
    record.values.push_back(PacketValue::Of(DbValue::Text("")));
    record.values.push_back(PacketValue::Of(DbValue::Integer(kErrorCategory)));
    record.values.push_back(PacketValue::Of(DbValue::Integer(error.error_code)));
    result.records.push_back(std::move(record));
  }
  return result;
}

}  // namespace pedidos
