// Private to the data-packet library: the table that ties each field type to
// its binary code, data size, XML type name and sub-type, the value
// conversions both forms share, and the entry points of the two encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "packets/data_packet.h"

namespace pedidos::packet {

// Base type codes of the binary form; kVarying marks a length-prefixed value,
// kArray a property holding a list.
inline constexpr std::int16_t kCodeInteger = 1;
inline constexpr std::int16_t kCodeUnsigned = 2;
inline constexpr std::int16_t kCodeBoolean = 3;
inline constexpr std::int16_t kCodeFloat = 4;
inline constexpr std::int16_t kCodeDecimal = 5;
inline constexpr std::int16_t kCodeDate = 6;
inline constexpr std::int16_t kCodeTime = 7;
inline constexpr std::int16_t kCodeDateTime = 8;
inline constexpr std::int16_t kCodeText = 9;
inline constexpr std::int16_t kCodeBytes = 11;
inline constexpr std::int16_t kCodeSqlTimeStamp = 16;
inline constexpr std::int16_t kArray = 0x20;
inline constexpr std::int16_t kVarying = 0x40;

inline constexpr std::int16_t kDecimalDataSize = 34;
inline constexpr std::int32_t kMaxDecimalPrecision = 32;
inline constexpr std::int32_t kMaxWidth = 32767;
inline constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

// Property names, in both forms.
inline constexpr std::string_view kSubtype = "SUBTYPE";
inline constexpr std::string_view kWidth = "WIDTH";
inline constexpr std::string_view kDecimals = "DECIMALS";
inline constexpr std::string_view kFieldName = "FIELDNAME";
inline constexpr std::string_view kOrigin = "ORIGIN";
inline constexpr std::string_view kProvFlags = "PROVFLAGS";
inline constexpr std::string_view kServerCalc = "SERVER_CALC";
inline constexpr std::string_view kLcid = "LCID";
inline constexpr std::string_view kDefaultOrder = "DEFAULT_ORDER";
inline constexpr std::string_view kPrimaryKey = "PRIMARY_KEY";
inline constexpr std::string_view kUniqueKey = "UNIQUE_KEY";
inline constexpr std::string_view kDatasetDelta = "DATASET_DELTA";
inline constexpr std::string_view kChangeLog = "CHANGE_LOG";

struct TypeInfo {
  FieldType type;
  std::int16_t code;       // binary type code, kVarying included
  std::int16_t data_size;  // bytes of a value; 0: the field's width
  std::string_view xml_name;
  std::string_view subtype;  // SUBTYPE property; empty for none
  DbValue::Kind kind;        // what a value of the field holds
};

[[nodiscard]] std::span<const TypeInfo> Types();
// The entry of a type, or nullptr when packets cannot carry it.
[[nodiscard]] const TypeInfo* FindType(FieldType type);

// The name a field descriptor, an XML FIELD and a ROW attribute carry: the
// name itself, cut to kMaxShortFieldName bytes.
[[nodiscard]] std::string_view ShortName(const PacketField& field);

// What is being read or written, for messages: a text, or a function that
// makes it, so that code run once per value builds its text only when a
// check fails.
template <typename What>
[[nodiscard]] std::string Describe(const What& what) {
  if constexpr (std::is_invocable_v<const What&>) {
    return what();
  } else {
    return std::string(what);
  }
}

// Describes a field in messages: "Field 2 (NAME)".
[[nodiscard]] std::string FieldLabel(std::size_t index, const PacketField& field);

// Dates travel as days with 0001-01-01 as day 1.
inline constexpr std::int32_t kFirstPacketDay = 1;
[[nodiscard]] std::int32_t LastPacketDay();  // 9999-12-31
[[nodiscard]] std::int32_t PacketDay(const DateValue& date);
[[nodiscard]] DateValue DateOfPacketDay(std::int32_t day);
// Time stamps travel as milliseconds since the start of day 1 (sub-millisecond
// fractions are dropped).
[[nodiscard]] std::int64_t PacketMilliseconds(const TimestampValue& timestamp);
// nullopt outside the years 1..9999.
[[nodiscard]] std::optional<TimestampValue> TimestampOfMilliseconds(std::int64_t milliseconds);

// The unscaled value of `value` at `decimals` digits after the point, or
// nullopt when that needs more than 64 bits or would drop non-zero digits, and
// when either scale is negative.
[[nodiscard]] std::optional<std::int64_t> RescaleDecimal(const DecimalValue& value,
                                                         std::int32_t decimals);

// The limits of data_packet.h, as ValidatePacket applies them and the readers
// apply them before they allocate for what a packet declares; each fails with
// the same EDataPacketError in every form and direction.
void CheckFieldCount(std::size_t fields);
void CheckRecordCount(std::size_t records);
// `delta`: hold to kMaxDeltaRecords and count the fields an error packet adds.
void CheckValueCount(std::size_t records, std::size_t fields, bool delta);

// The bytes a writer produces, kept in the storage a byte-array variant
// takes over, so that a packet written for an answer is never copied into
// one.
class PacketOutput {
 public:
  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void push_back(char c) { bytes_.push_back(static_cast<std::uint8_t>(c)); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  void Patch(std::size_t offset, char c) { bytes_[offset] = static_cast<std::uint8_t>(c); }
  [[nodiscard]] std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Binary form.
[[nodiscard]] std::vector<std::uint8_t> WriteBinary(const DataPacket& packet);
[[nodiscard]] DataPacket ReadBinary(std::string_view bytes);

// XML forms.
[[nodiscard]] std::vector<std::uint8_t> WriteXml(const DataPacket& packet, bool utf8,
                                                 const AnsiCodePage& code_page);
[[nodiscard]] DataPacket ReadXml(std::string_view bytes, const AnsiCodePage& code_page);

}  // namespace pedidos::packet
