// The binary form of data packets: writer and hardened reader. Little-endian
// throughout: a fixed 24-byte header (signature, version words, field count,
// record count, header size), the field descriptors and dataset properties,
// then the records, each a state byte and two status bits a field (value,
// null or blank) ahead of its values. The reader reads through a bounded
// view that fails, naming what it was reading and where, instead of reading
// past the end.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/ascii_text.h"
#include "packets/internal/data_packet_codec.h"

namespace pedidos::packet {
namespace {

using Kind = DbValue::Kind;

constexpr std::string_view kSignature = "\x96\x19\xE0\xBD";
constexpr std::int32_t kHeaderWord1 = 1;
constexpr std::int32_t kHeaderWord2 = 18;
constexpr std::int32_t kHeaderWord3 = 3;
// The fixed header is 4 signature bytes, two 4-byte words, the 2-byte field count at offset 12,
// the 4-byte record count at 14, a third word at 18 and the 2-byte header size at 22, so it ends
// at 24. The two offsets after this line follow from that layout and must move with it, since
// WriteBinary patches through them.
constexpr std::size_t kFixedHeaderSize = 24;
constexpr std::size_t kHeaderSizeOffset = 22;
constexpr std::size_t kRecordCountOffset = 14;

constexpr std::int16_t kAttributeHidden = 1;
constexpr std::int16_t kAttributeReadOnly = 2;
constexpr std::int16_t kAttributeRequired = 4;
// Accepted when a descriptor is read, but kept nowhere in PacketField and not written by
// WriteFieldDescriptor.
constexpr std::int16_t kAttributeLink = 8;

// These three split the second byte of a stored decimal: the top bit is the sign, the next marks a
// form ReadDecimal refuses, and the low six bits count the digits after the point.
constexpr std::uint8_t kSignBit = 0x80;
constexpr std::uint8_t kSpecialBit = 0x40;
constexpr std::uint8_t kPlacesMask = 0x3F;

// Messages quote names read from the packet, which may hold any byte.
[[noreturn]] void Fail(const std::string& message) {
  throw EDataPacketError("Binary data packet: " + PrintableMessage(message));
}

// Bytes a value's length prefix takes for a varying field of that size.
std::size_t LengthPrefixSize(std::int32_t width) { return width <= 255 ? 1 : 2; }

// Two bits a field make four fields to a byte, rounded up: 4 fields take 1 byte, 5 take 2, and
// none take 0. Writer and reader both size the status block with this, and ReadBinary derives the
// smallest possible record from it.
std::size_t StatusBytes(std::size_t field_count) { return (field_count + 3) / 4; }

// ---------------------------------------------------------------------------
// Writing

class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) { Little(v, 2); }
  void I16(std::int16_t v) { Little(static_cast<std::uint16_t>(v), 2); }
  void I32(std::int32_t v) { Little(static_cast<std::uint32_t>(v), 4); }
  void I64(std::int64_t v) { Little(static_cast<std::uint64_t>(v), 8); }
  void F64(double v) { Little(std::bit_cast<std::uint64_t>(v), 8); }
  void Bytes(std::string_view bytes) { out_.append(bytes); }
  // Overwrites two bytes already written, low byte first, so the offset must lie within the output
  // so far. WriteBinary uses it for a header value it learns only after the metadata is out.
  void PatchU16(std::size_t offset, std::uint16_t v) {
    out_.Patch(offset, static_cast<char>(v & 0xFF));
    out_.Patch(offset + 1, static_cast<char>(v >> 8));
  }
  void PatchI32(std::size_t offset, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (std::size_t i = 0; i < 4; ++i)
      out_.Patch(offset + i, static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  [[nodiscard]] std::size_t size() const { return out_.size(); }
  [[nodiscard]] std::vector<std::uint8_t> Take() { return out_.Take(); }

 private:
  // Emits the low byte first by shifting, so the result does not depend on the byte order of the
  // machine: 0x1234 in two bytes goes out as 0x34, 0x12. Signed callers convert to the unsigned
  // type of the same width first, which keeps the bit pattern of negative numbers.
  void Little(std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
      out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  PacketOutput out_;
};

// Writes all of a property except its data; the caller must follow with exactly `data_size` bytes,
// because a reader steps to the next property by that size. The name's length goes into a single
// byte, so names are limited to 255 bytes.
void PropertyHead(Writer& out, std::string_view name, std::size_t data_size, std::int16_t code) {
  // The size travels as a signed 16-bit number. For lists this caps the entries: 16383 field
  // numbers (32766 bytes) or 8191 integers (32764 bytes) still fit, one more of either throws.
  if (data_size > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
    throw EDataPacketError("Property " + std::string(name) + " needs " + std::to_string(data_size) +
                           " bytes, more than the 32767 a binary packet allows");
  }
  out.U8(static_cast<std::uint8_t>(name.size()));
  out.Bytes(name);
  out.I16(static_cast<std::int16_t>(data_size));
  out.I16(code);
}

void IntegerProperty(Writer& out, std::string_view name, std::int32_t value) {
  PropertyHead(out, name, 4, kCodeInteger);
  out.I32(value);
}

void TextProperty(Writer& out, std::string_view name, std::string_view value) {
  PropertyHead(out, name, value.size(), kCodeText | kVarying);
  out.Bytes(value);
}

void BooleanProperty(Writer& out, std::string_view name, bool value) {
  PropertyHead(out, name, 2, kCodeBoolean);
  out.U16(value ? 1 : 0);
}

void FieldListProperty(Writer& out, std::string_view name,
                       const std::vector<std::int32_t>& numbers) {
  PropertyHead(out, name, numbers.size() * 2, kCodeUnsigned | kArray);
  // Field numbers go out as 16 bits, which holds them because validation keeps them within
  // 1..field count.
  for (std::int32_t number : numbers) out.U16(static_cast<std::uint16_t>(number));
}

void IntegerListProperty(Writer& out, std::string_view name,
                         const std::vector<std::int32_t>& values) {
  PropertyHead(out, name, values.size() * 4, kCodeInteger | kArray);
  for (std::int32_t value : values) out.I32(value);
}

// Expects a field that has passed ValidatePacket: the result of FindType is dereferenced
// unchecked, and the width is narrowed to 16 bits on the strength of its 32767 limit.
void WriteFieldDescriptor(Writer& out, const PacketField& field) {
  const TypeInfo& info = *FindType(field.type);
  const std::string_view short_name = ShortName(field);
  out.U8(static_cast<std::uint8_t>(short_name.size()));
  out.Bytes(short_name);
  // A zero data_size in the type table means the size belongs to the field, so the slot then
  // carries the width; ReadFieldDescriptor applies the same rule in reverse.
  out.I16(info.data_size != 0 ? info.data_size : static_cast<std::int16_t>(field.width));
  out.I16(info.code);
  std::int16_t attributes = 0;
  if (field.hidden) attributes |= kAttributeHidden;
  if (field.read_only) attributes |= kAttributeReadOnly;
  if (field.required) attributes |= kAttributeRequired;
  out.I16(attributes);

  const bool decimal = info.kind == Kind::kDecimal;
  const bool long_name = field.name.size() > kMaxShortFieldName;
  const bool own_flags = field.provider_flags != kDefaultProviderFlags;
  // Has to count exactly the properties written below, under the same conditions, since the reader
  // takes this many and then expects the next descriptor. A decimal with an origin and default
  // flags counts 2 + 1, plus one if its type has a sub-type. A new property needs a term here as
  // well as its own write.
  const int count = (info.subtype.empty() ? 0 : 1) + (decimal ? 2 : 0) + (long_name ? 1 : 0) +
                    (field.origin.empty() ? 0 : 1) + (own_flags ? 1 : 0) +
                    (field.server_calc ? 1 : 0);
  out.U16(static_cast<std::uint16_t>(count));
  if (!info.subtype.empty()) TextProperty(out, kSubtype, info.subtype);
  if (decimal) {
    IntegerProperty(out, kWidth, field.width);
    IntegerProperty(out, kDecimals, field.decimals);
  }
  if (long_name) TextProperty(out, kFieldName, field.name);
  if (!field.origin.empty()) TextProperty(out, kOrigin, field.origin);
  if (own_flags) IntegerProperty(out, kProvFlags, field.provider_flags);
  if (field.server_calc) BooleanProperty(out, kServerCalc, true);
}

void WriteDatasetProperties(Writer& out, const DataPacket& packet) {
  // As with the field properties, each term mirrors one conditional write below; a count that
  // disagrees would make the reader take the first record bytes for metadata or leave metadata
  // over, and it refuses both.
  const int count = (packet.default_order.empty() ? 0 : 1) + (packet.primary_key.empty() ? 0 : 1) +
                    (packet.unique_key.empty() ? 0 : 1) + (packet.lcid ? 1 : 0) +
                    (packet.delta ? 1 : 0) + (packet.change_log.empty() ? 0 : 1);
  out.U16(static_cast<std::uint16_t>(count));
  if (!packet.default_order.empty()) FieldListProperty(out, kDefaultOrder, packet.default_order);
  if (!packet.primary_key.empty()) FieldListProperty(out, kPrimaryKey, packet.primary_key);
  if (!packet.unique_key.empty()) FieldListProperty(out, kUniqueKey, packet.unique_key);
  if (packet.lcid) IntegerProperty(out, kLcid, *packet.lcid);
  if (packet.delta) IntegerProperty(out, kDatasetDelta, 1);
  if (!packet.change_log.empty()) IntegerListProperty(out, kChangeLog, packet.change_log);
}

// Stores the value at the field's own scale and precision, not at the scale it arrived with. With
// width 5 and decimals 2, 123.45 becomes 12345 and is stored as 05 02 12 34 50 followed by zeros;
// -123.45 differs only in the second byte, 82.
void WriteDecimal(Writer& out, const PacketField& field, const DecimalValue& value) {
  const std::int64_t scaled = RescaleDecimal(value, field.decimals).value_or(0);
  // The negation is done on the unsigned value because the lowest 64-bit integer has no positive
  // counterpart in the signed type.
  std::uint64_t magnitude =
      scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::array<std::uint8_t, kDecimalDataSize> bytes{};
  bytes[0] = static_cast<std::uint8_t>(field.width);
  bytes[1] = static_cast<std::uint8_t>((scaled < 0 ? kSignBit : 0) | field.decimals);
  // Digits left-aligned: nibble 0 (the high nibble of byte 2) holds the most
  // significant of `width` digits.
  for (std::int32_t digit = field.width - 1; digit >= 0; --digit) {
    // Digits come off the low end, so the loop fills from the last position backwards. Once the
    // magnitude runs out the remainder is 0, which leaves leading zeros: 7 with width 3 gives the
    // digits 0, 0, 7.
    const auto d = static_cast<std::uint8_t>(magnitude % 10);
    magnitude /= 10;
    auto& target = bytes[2 + static_cast<std::size_t>(digit) / 2];
    // Even positions take the high nibble and odd ones the low nibble. The OR keeps the
    // neighbouring digit already placed in the same byte, which works because the array starts
    // zeroed.
    target = static_cast<std::uint8_t>(target | (digit % 2 == 0 ? d << 4 : d));
  }
  out.Bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Writes only the data of a value, with no type mark, so ReadValue must consume the same number of
// bytes for the same field type; change the two together. The narrowing casts lose nothing as long
// as ValidatePacket has checked each value against its field's range.
void WriteValue(Writer& out, const PacketField& field, const DbValue& value) {
  switch (field.type) {
    case FieldType::kSmallint:
      out.I16(static_cast<std::int16_t>(value.integer()));
      break;
    case FieldType::kWord:
      out.U16(static_cast<std::uint16_t>(value.integer()));
      break;
    case FieldType::kInteger:
    case FieldType::kAutoInc:
      out.I32(static_cast<std::int32_t>(value.integer()));
      break;
    case FieldType::kLargeint:
      out.I64(value.integer());
      break;
    case FieldType::kBoolean:
      out.U16(value.boolean() ? 1 : 0);
      break;
    case FieldType::kFloat:
    case FieldType::kCurrency:
      out.F64(value.floating());
      break;
    case FieldType::kFMTBcd:
      WriteDecimal(out, field, value.decimal());
      break;
    case FieldType::kDate:
      out.I32(PacketDay(value.date()));
      break;
    case FieldType::kTime:
      // kPerSecond / 1000 is the number of fractions in a millisecond; the integer division drops
      // anything finer than that.
      out.I32(static_cast<std::int32_t>(value.time().fractions / (TimeValue::kPerSecond / 1000)));
      break;
    case FieldType::kDateTime:
    case FieldType::kTimeStamp:
      // The count of milliseconds is whole but travels as a floating-point number, which ReadValue
      // rounds back to an integer.
      out.F64(static_cast<double>(PacketMilliseconds(value.timestamp())));
      break;
    case FieldType::kBytes:
      // No length goes ahead of these bytes: the reader takes exactly the field's width, so the
      // value must be that long, as validation demands.
      out.Bytes(value.bytes());
      break;
    case FieldType::kString:
    case FieldType::kFixedChar:
    case FieldType::kVarBytes: {
      const std::string& data = field.type == FieldType::kVarBytes ? value.bytes() : value.text();
      // The size of the prefix depends on the field's width, not on the length of this value: a
      // 3-byte text takes a one-byte length in a field of width 255 and a two-byte length in one
      // of width 256.
      if (LengthPrefixSize(field.width) == 1) {
        out.U8(static_cast<std::uint8_t>(data.size()));
      } else {
        out.U16(static_cast<std::uint16_t>(data.size()));
      }
      out.Bytes(data);
      break;
    }
    default:
      break;  // validation admits no other type
  }
}

// Needs exactly one value per field, because the status block is sized by the fields but indexed
// by the record's values.
void WriteRecord(Writer& out, const DataPacket& packet, const PacketRecord& record) {
  out.U8(static_cast<std::uint8_t>(record.state));
  std::string status(StatusBytes(packet.fields.size()), '\0');
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    const auto bits = static_cast<unsigned>(record.values[f].status);
    // Field f uses bits 2 * (f % 4) of byte f / 4, the first field lowest. Value, null, blank,
    // value gives 0, 1 << 2, 2 << 4 and 0, hence 0x24.
    status[f / 4] =
        static_cast<char>(static_cast<unsigned char>(status[f / 4]) | (bits << (2 * (f % 4))));
  }
  out.Bytes(status);
  for (std::size_t f = 0; f < record.values.size(); ++f) {
    // Null and blank values take no space beyond their two status bits, so the values that follow
    // close up and can be located only by reading the status first.
    if (record.values[f].status == ValueStatus::kValue)
      WriteValue(out, packet.fields[f], record.values[f].value);
  }
}

// ---------------------------------------------------------------------------
// Reading

// A bounded view that fails, instead of reading past its end, with a message
// naming what was being read and where.
class Reader {
 public:
  // `base` is where the view starts within the whole packet. It only feeds messages and offset(),
  // so that a reader over the metadata or the records still reports positions counted from the
  // packet's first byte.
  Reader(std::string_view bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  template <typename What>
  void Need(std::size_t n, const What& what) const {
    // Compares with what remains instead of adding to pos_, since a huge `n` could make the sum
    // wrap round. The subtraction cannot underflow because pos_ advances only after a successful
    // check. `what` may be a string or a callable, and is described only on failure, so callers in
    // the record loop pass lambdas and build no text for values that read well.
    if (n > bytes_.size() - pos_) {
      Fail("truncated at offset " + std::to_string(base_ + pos_) + ": " + Describe(what) +
           " needs " + std::to_string(n) + " bytes, " + std::to_string(bytes_.size() - pos_) +
           " remain");
    }
  }
  template <typename What>
  std::uint8_t U8(const What& what) {
    return static_cast<std::uint8_t>(Little(1, what));
  }
  template <typename What>
  std::uint16_t U16(const What& what) {
    return static_cast<std::uint16_t>(Little(2, what));
  }
  template <typename What>
  std::int16_t I16(const What& what) {
    return static_cast<std::int16_t>(U16(what));
  }
  template <typename What>
  std::int32_t I32(const What& what) {
    return static_cast<std::int32_t>(Little(4, what));
  }
  template <typename What>
  std::int64_t I64(const What& what) {
    return static_cast<std::int64_t>(Little(8, what));
  }
  template <typename What>
  double F64(const What& what) {
    return std::bit_cast<double>(Little(8, what));
  }
  // The result is a view into the packet's own bytes, not a copy; it is valid only while the
  // caller's buffer lives.
  template <typename What>
  std::string_view Bytes(std::size_t n, const What& what) {
    Need(n, what);
    const std::string_view result = bytes_.substr(pos_, n);
    pos_ += n;
    return result;
  }
  [[nodiscard]] std::size_t offset() const { return base_ + pos_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  template <typename What>
  std::uint64_t Little(std::size_t n, const What& what) {
    // Checked before the first byte is touched, so a failed read leaves the position where it was.
    // `n` is at most 8, the size of the accumulator.
    Need(n, what);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += n;
    return v;
  }

  std::string_view bytes_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

std::string Hex16(std::int16_t code) {
  // Going through the unsigned type prints a negative code as its bit pattern, -1 as 0xFFFF, and
  // keeps sign bits out of the shift.
  const auto u = static_cast<std::uint16_t>(code);
  std::string text = "0x";
  AppendHexByte(text, static_cast<unsigned char>(u >> 8), kUpperHexDigits);
  AppendHexByte(text, static_cast<unsigned char>(u & 0xFF), kUpperHexDigits);
  return text;
}

// A property split into its parts but not yet interpreted, so one with an unknown name can be
// passed over whatever its type code. The name is a copy, while `data` points into the packet's
// bytes.
struct RawProperty {
  std::string name;
  std::int16_t code = 0;
  std::string_view data;
};

// Consumes the whole property, data included, before the caller looks at its name; ignoring it
// therefore leaves the reader at the next one. `number` counts from 1 and identifies the property
// in messages until its name is known.
RawProperty ReadProperty(Reader& in, const std::string& owner, std::size_t number) {
  const std::string what = owner + " property " + std::to_string(number);
  RawProperty property;
  const std::uint8_t name_length = in.U8(what + " name length");
  property.name = std::string(in.Bytes(name_length, what + " name"));
  const std::int16_t size = in.I16(what + " data size");
  // Refused before the cast below, which would turn a negative size into an enormous one and blame
  // truncation instead.
  if (size < 0)
    Fail(owner + " property " + property.name + " has negative data size " + std::to_string(size));
  property.code = in.I16(what + " type code");
  property.data =
      in.Bytes(static_cast<std::size_t>(size), owner + " property " + property.name + " data");
  return property;
}

std::string KindMismatch(const std::string& owner, const RawProperty& property,
                         std::string_view expected) {
  return owner + " property " + property.name + " has type code " + Hex16(property.code) + " and " +
         std::to_string(property.data.size()) + " bytes, expected " + std::string(expected);
}

// `data` must be at most 8 bytes, or the shift would exceed the accumulator. Callers check the
// size first and pass 1, 2 or 4 bytes; no bytes at all would give 0.
std::uint64_t LittleOf(std::string_view data) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  return v;
}

// Accepts signed and unsigned integers of 1, 2 or 4 bytes, so a packet may use a shorter integer
// than the 4 bytes IntegerProperty writes.
std::int32_t IntegerOf(const std::string& owner, const RawProperty& property) {
  const std::size_t size = property.data.size();
  const bool sized = size == 1 || size == 2 || size == 4;
  if (!sized || (property.code != kCodeInteger && property.code != kCodeUnsigned)) {
    Fail(KindMismatch(owner, property, "an integer"));
  }
  const std::uint64_t raw = LittleOf(property.data);
  if (property.code == kCodeUnsigned) {
    // Only a 4-byte number can get here, from 0x80000000 up; without the check it would turn
    // negative in the signed result.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      Fail(owner + " property " + property.name + " holds " + std::to_string(raw) + ", too large");
    }
    return static_cast<std::int32_t>(raw);
  }
  const unsigned bits = static_cast<unsigned>(size) * 8;
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  // Extends the sign from the stored size. For one byte, 0xFF ^ 0x80 is 0x7F, and minus 0x80 that
  // is -1; 0x05 ^ 0x80 is 0x85, and minus 0x80 that is 5 again.
  return static_cast<std::int32_t>(static_cast<std::int64_t>((raw ^ sign) - sign));
}

bool BooleanOf(const std::string& owner, const RawProperty& property) {
  const std::size_t size = property.data.size();
  if (property.code != kCodeBoolean || (size != 1 && size != 2 && size != 4)) {
    Fail(KindMismatch(owner, property, "a boolean"));
  }
  return LittleOf(property.data) != 0;
}

std::string TextOf(const std::string& owner, const RawProperty& property) {
  if (property.code != kCodeText && property.code != (kCodeText | kVarying)) {
    Fail(KindMismatch(owner, property, "text"));
  }
  // Zero bytes at the end are dropped, so text stored with a terminator equals text stored without
  // one; property text made only of zero bytes comes out empty. Zero bytes inside the text stay.
  std::string_view text = property.data;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::int32_t> ListOf(const std::string& owner, const RawProperty& property) {
  // Stays 0 for a code that is neither kind of list. That is tested first in the condition below,
  // so the remainder is not computed with a zero divisor.
  std::size_t element = 0;
  if (property.code == (kCodeUnsigned | kArray)) element = 2;
  if (property.code == (kCodeInteger | kArray)) element = 4;
  if (element == 0 || property.data.size() % element != 0)
    Fail(KindMismatch(owner, property, "a list"));
  std::vector<std::int32_t> values;
  values.reserve(property.data.size() / element);
  for (std::size_t i = 0; i < property.data.size(); i += element) {
    const std::uint64_t raw = LittleOf(property.data.substr(i, element));
    // Two-byte elements are unsigned, 0..65535. Four-byte ones pass through the 32-bit unsigned
    // type so that negative entries survive: 0xFFFFFFFF becomes -1.
    values.push_back(element == 2 ? static_cast<std::int32_t>(raw)
                                  : static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
  }
  return values;
}

PacketField ReadFieldDescriptor(Reader& in, std::size_t index) {
  const std::string what = "field " + std::to_string(index + 1);
  const std::uint8_t name_length = in.U8(what + " name length");
  if (name_length == 0) Fail("field " + std::to_string(index + 1) + " has an empty name");
  PacketField field;
  field.name = std::string(in.Bytes(name_length, what + " name"));
  // Uses the name from the descriptor, which may be a shortened one, because the properties that
  // could replace it are still to be read.
  const std::string label = FieldLabel(index, field);
  const std::int16_t size = in.I16(what + " size");
  const std::int16_t code = in.I16(what + " type code");
  const std::int16_t attributes = in.I16(what + " attributes");
  // The sum is done in int, so a set top bit of the 16-bit word extends upwards and is refused
  // like the other undefined bits.
  if ((attributes &
       ~(kAttributeHidden | kAttributeReadOnly | kAttributeRequired | kAttributeLink)) != 0) {
    Fail(label + " has unknown attribute flags " + Hex16(attributes));
  }
  field.hidden = (attributes & kAttributeHidden) != 0;
  field.read_only = (attributes & kAttributeReadOnly) != 0;
  field.required = (attributes & kAttributeRequired) != 0;

  const std::uint16_t count = in.U16(what + " property count");
  std::string subtype;
  // Optional, so that a decimal lacking the property can be told from one that states 0.
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> decimals;
  std::string full_name;
  // When a name occurs more than once the last occurrence wins, and a name matched by no branch is
  // ignored.
  for (std::uint16_t p = 0; p < count; ++p) {
    const RawProperty property = ReadProperty(in, label, p + 1u);
    if (property.name == kSubtype) {
      subtype = TextOf(label, property);
    } else if (property.name == kWidth) {
      width = IntegerOf(label, property);
    } else if (property.name == kDecimals) {
      decimals = IntegerOf(label, property);
    } else if (property.name == kFieldName) {
      full_name = TextOf(label, property);
    } else if (property.name == kOrigin) {
      field.origin = TextOf(label, property);
    } else if (property.name == kProvFlags) {
      field.provider_flags = IntegerOf(label, property);
    } else if (property.name == kServerCalc) {
      field.server_calc = BooleanOf(label, property);
    }
  }

  // The entry with this code and size whose sub-type matches; an unknown
  // sub-type falls back to the entry without one.
  const TypeInfo* match = nullptr;
  const TypeInfo* plain = nullptr;
  bool code_known = false;
  for (const TypeInfo& info : Types()) {
    if (info.code != code) continue;
    code_known = true;
    // Entries with a size of their own must match the descriptor's size; an entry with size 0
    // accepts any, as the number is then the field's width, taken over below.
    if (info.data_size != 0 && info.data_size != size) continue;
    if (info.subtype == subtype) match = &info;
    if (info.subtype.empty()) plain = &info;
  }
  if (match == nullptr) match = plain;
  if (match == nullptr) {
    Fail(label + (code_known ? " has type code " + Hex16(code) + " with size " +
                                   std::to_string(size) + ", which no field type has"
                             : " has unknown type code " + Hex16(code)));
  }
  field.type = match->type;
  if (match->kind == Kind::kDecimal) {
    // The descriptor's size slot says nothing about a decimal's precision and scale, so the two
    // properties are the only source for them.
    if (!width || !decimals) Fail(label + " is a decimal without WIDTH and DECIMALS");
    field.width = *width;
    field.decimals = *decimals;
  } else if (match->data_size == 0) {
    field.width = size;
  }
  // Replaces the name from the descriptor, which holds at most the shortened form when the writer
  // is WriteFieldDescriptor. An empty FIELDNAME counts as absent.
  if (!full_name.empty()) field.name = std::move(full_name);
  return field;
}

template <typename What>
DecimalValue ReadDecimal(Reader& in, const PacketField& field, const What& where) {
  // The full fixed size is consumed whatever the precision, which keeps the reader aligned with
  // the next value.
  const std::string_view bytes = in.Bytes(kDecimalDataSize, where);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t precision = byte(0);
  const std::uint8_t places = byte(1) & kPlacesMask;
  // The precision is the one stored with the value and may differ from the field's. Its limit of
  // 64 bounds the digit loop: digit 63 sits in byte 2 + 31 = 33.
  if (precision == 0 || precision > 64 || places > precision || (byte(1) & kSpecialBit) != 0) {
    Fail(Describe(where) + " is not a valid decimal");
  }
  std::int64_t magnitude = 0;
  for (std::size_t digit = 0; digit < precision; ++digit) {
    const std::uint8_t pair = byte(2 + digit / 2);
    const std::uint8_t d = digit % 2 == 0 ? pair >> 4 : pair & 0x0F;
    if (d > 9) Fail(Describe(where) + " is not a valid decimal");
    // Tests before multiplying, so the next line cannot overflow. At 922337203685477580 a next
    // digit of 7 gives exactly the largest 64-bit integer and passes, while 8 fails. Leading zeros
    // do not count against the range.
    if (magnitude > (std::numeric_limits<std::int64_t>::max() - d) / 10)
      Fail(Describe(where) + " is too large");
    magnitude = magnitude * 10 + d;
  }
  DecimalValue value{(byte(1) & kSignBit) != 0 ? -magnitude : magnitude, places};
  // Another writer may have used other places; keep the field's scale when
  // the value allows it, else let validation report the misfit.
  if (const std::optional<std::int64_t> scaled = RescaleDecimal(value, field.decimals)) {
    // For example, 12.5 stored as 125 with one place becomes 1250 with scale 2 in a field of two
    // decimals.
    value = DecimalValue{*scaled, field.decimals};
  }
  return value;
}

// The counterpart of WriteValue, called only for fields whose status bits say a value is present.
// It checks what the conversions here depend on; the remaining range rules are left to validation.
template <typename What>
DbValue ReadValue(Reader& in, const PacketField& field, const What& where) {
  switch (field.type) {
    case FieldType::kSmallint:
      return DbValue::Integer(in.I16(where));
    case FieldType::kWord:
      return DbValue::Integer(in.U16(where));
    case FieldType::kInteger:
    case FieldType::kAutoInc:
      return DbValue::Integer(in.I32(where));
    case FieldType::kLargeint:
      return DbValue::Integer(in.I64(where));
    case FieldType::kBoolean:
      return DbValue::Boolean(in.U16(where) != 0);
    case FieldType::kFloat:
    case FieldType::kCurrency:
      return DbValue::Float(in.F64(where));
    case FieldType::kFMTBcd: {
      const DecimalValue decimal = ReadDecimal(in, field, where);
      return DbValue::Decimal(decimal.unscaled, decimal.scale);
    }
    case FieldType::kDate: {
      const std::int32_t day = in.I32(where);
      // The day is held to the range before it is converted, so DateOfPacketDay only sees days it
      // can express as a date in those years.
      if (day < kFirstPacketDay || day > LastPacketDay()) {
        Fail(Describe(where) + " holds day " + std::to_string(day) + ", outside the years 1..9999");
      }
      return DbValue::Date(DateOfPacketDay(day));
    }
    case FieldType::kTime: {
      const std::int32_t ms = in.I32(where);
      if (ms < 0 || ms >= kMillisecondsPerDay) {
        Fail(Describe(where) + " holds " + std::to_string(ms) + " ms, outside the day");
      }
      return DbValue::Time(
          TimeValue{static_cast<std::uint32_t>(ms) * (TimeValue::kPerSecond / 1000)});
    }
    case FieldType::kDateTime:
    case FieldType::kTimeStamp: {
      const double ms = in.F64(where);
      // Infinities, NaN and huge numbers are excluded first, because std::llround has no defined
      // result for a number outside its integer type. Below 9e15 a double still represents every
      // whole millisecond exactly; a fraction is rounded, 1000.6 to 1001.
      const std::optional<TimestampValue> timestamp =
          std::isfinite(ms) && std::fabs(ms) < 9e15 ? TimestampOfMilliseconds(std::llround(ms))
                                                    : std::nullopt;
      if (!timestamp) Fail(Describe(where) + " holds a time stamp outside the years 1..9999");
      return DbValue::Timestamp(*timestamp);
    }
    case FieldType::kBytes:
      // The width comes from the descriptor and may still be negative here; the cast then yields a
      // huge count, which the reader refuses as truncated.
      return DbValue::Bytes(std::string(in.Bytes(static_cast<std::size_t>(field.width), where)));
    case FieldType::kString:
    case FieldType::kFixedChar:
    case FieldType::kVarBytes: {
      const auto what_length = [&] { return Describe(where) + " length"; };
      const std::size_t length =
          LengthPrefixSize(field.width) == 1 ? in.U8(what_length) : in.U16(what_length);
      // A two-byte length can say up to 65535 whatever the field's width, so it is compared with
      // the width before the data is read.
      if (length > static_cast<std::size_t>(field.width)) {
        Fail(Describe(where) + " declares " + std::to_string(length) +
             " bytes, more than its width " + std::to_string(field.width));
      }
      std::string data(in.Bytes(length, where));
      return field.type == FieldType::kVarBytes ? DbValue::Bytes(std::move(data))
                                                : DbValue::Text(std::move(data));
    }
    default:
      return DbValue();
  }
}

PacketRecord ReadRecord(Reader& in, const std::vector<PacketField>& fields, std::size_t index) {
  const auto label = [index] { return "record " + std::to_string(index + 1); };
  PacketRecord record;
  const std::uint8_t state = in.U8([&] { return label() + " state"; });
  // Stored as it came. The rules on states depend on neighbouring records and on whether the
  // packet is a delta, so they are checked on the finished packet and not here.
  record.state = static_cast<RecordState>(state);
  const std::string_view status =
      in.Bytes(StatusBytes(fields.size()), [&] { return label() + " status bits"; });
  record.values.reserve(fields.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // Undoes the packing of WriteRecord: 0x24 yields 0, 1, 2, 0 for four fields. Spare bits after
    // the last field are not looked at.
    const unsigned bits = (static_cast<unsigned char>(status[f / 4]) >> (2 * (f % 4))) & 3u;
    const auto where = [&] { return label() + " field " + fields[f].name; };
    switch (bits) {
      case 0:
        record.values.push_back(PacketValue::Of(ReadValue(in, fields[f], where)));
        break;
      case 1:
        record.values.push_back(PacketValue::Null());
        break;
      case 2:
        record.values.push_back(PacketValue::Blank());
        break;
      default:
        Fail(where() + " has status bits 3, which mean nothing");
    }
  }
  return record;
}

}  // namespace

// Writes header, metadata and records in one pass, leaving zeros for the record count and header
// size and patching them once the metadata is complete. Expects a packet that ValidatePacket has
// accepted, since the helpers narrow numbers and look up types without checking.
std::vector<std::uint8_t> WriteBinary(const DataPacket& packet) {
  Writer out;
  out.Bytes(kSignature);
  out.I32(kHeaderWord1);
  out.I32(kHeaderWord2);
  out.U16(static_cast<std::uint16_t>(packet.fields.size()));
  out.I32(0);  // record count, patched below
  out.I32(kHeaderWord3);
  out.U16(0);  // header size, patched below
  for (const PacketField& field : packet.fields) WriteFieldDescriptor(out, field);
  WriteDatasetProperties(out, packet);
  // The size here covers the 24 fixed bytes plus all metadata, and must fit the header's 16-bit
  // slot. Many fields with long names or origins can exceed it even when each property is within
  // its own limit.
  if (out.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw EDataPacketError("Packet metadata takes " + std::to_string(out.size()) +
                           " bytes, more than the 65535 a binary packet allows");
  }
  if (packet.records.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw EDataPacketError("Packet has too many records for a binary packet");
  }
  // Must happen before the first record is written: at this point the output ends where the
  // records begin, which is just what the header size states.
  out.PatchU16(kHeaderSizeOffset, static_cast<std::uint16_t>(out.size()));
  out.PatchI32(kRecordCountOffset, static_cast<std::int32_t>(packet.records.size()));
  for (const PacketRecord& record : packet.records) WriteRecord(out, packet, record);
  return out.Take();
}

// Reads in three bounded stages: the fixed header, the metadata up to the declared header size,
// and the records after it. Each has its own Reader, so a damaged descriptor cannot run on into
// the record bytes.
DataPacket ReadBinary(std::string_view bytes) {
  // The view is cut to the bytes present, so a packet shorter than 24 bytes fails in the reader
  // with the name of the part that is lacking.
  Reader header(bytes.substr(0, std::min(bytes.size(), kFixedHeaderSize)), 0);
  header.Bytes(4, "signature");
  header.I32("header");
  header.I32("header");
  const std::uint16_t field_count = header.U16("field count");
  const std::int32_t record_count = header.I32("record count");
  header.I32("header");
  const std::uint16_t header_size = header.U16("header size");
  // The least possible header is 26 bytes: the fixed part and the 2-byte dataset property count,
  // present even when there are no fields. The upper bound keeps both substr calls below within
  // the packet.
  if (header_size < kFixedHeaderSize + 2 || header_size > bytes.size()) {
    Fail("header size " + std::to_string(header_size) + " lies outside the packet's " +
         std::to_string(bytes.size()) + " bytes");
  }
  // Has to precede the cast to an unsigned size, where a negative count would look like a huge
  // one.
  if (record_count < 0) Fail("record count " + std::to_string(record_count) + " is negative");
  CheckFieldCount(field_count);
  CheckRecordCount(static_cast<std::size_t>(record_count));

  DataPacket packet;
  Reader metadata(bytes.substr(kFixedHeaderSize, header_size - kFixedHeaderSize), kFixedHeaderSize);
  // A descriptor takes 9 bytes besides its name: the name length and four 2-byte numbers.
  // Reserving no more than the metadata could hold keeps a small packet with a large declared
  // count from claiming memory for it.
  packet.fields.reserve(std::min<std::size_t>(field_count, metadata.remaining() / 9));
  for (std::size_t f = 0; f < field_count; ++f)
    packet.fields.push_back(ReadFieldDescriptor(metadata, f));
  const std::uint16_t property_count = metadata.U16("dataset property count");
  for (std::uint16_t p = 0; p < property_count; ++p) {
    const RawProperty property = ReadProperty(metadata, "Dataset", p + 1u);
    if (property.name == kLcid) {
      packet.lcid = IntegerOf("Dataset", property);
    } else if (property.name == kDefaultOrder) {
      packet.default_order = ListOf("Dataset", property);
    } else if (property.name == kPrimaryKey) {
      packet.primary_key = ListOf("Dataset", property);
    } else if (property.name == kUniqueKey) {
      packet.unique_key = ListOf("Dataset", property);
    } else if (property.name == kDatasetDelta) {
      const std::int32_t delta = IntegerOf("Dataset", property);
      if (delta != 0 && delta != 1)
        Fail("DATASET_DELTA is " + std::to_string(delta) + ", expected 0 or 1");
      packet.delta = delta == 1;
    } else if (property.name == kChangeLog) {
      packet.change_log = ListOf("Dataset", property);
    }
  }
  // The metadata must end exactly at the declared header size; leftovers mean that the counts and
  // the size disagree, and the records would start in the wrong place.
  if (metadata.remaining() != 0) {
    Fail("header size " + std::to_string(header_size) + " does not match its metadata of " +
         std::to_string(metadata.offset()) + " bytes");
  }

  Reader records(bytes.substr(header_size), header_size);
  // Even a record of nulls needs its state byte and status block. With 5 fields that is 1 + 2 = 3
  // bytes, so 300 remaining bytes allow at most 100 records. Dividing, instead of multiplying the
  // declared count, avoids overflow.
  const std::size_t smallest_record = 1 + StatusBytes(field_count);
  if (static_cast<std::size_t>(record_count) > records.remaining() / smallest_record) {
    Fail("declares " + std::to_string(record_count) + " records, more than its " +
         std::to_string(records.remaining()) + " bytes of records can hold");
  }
  // Waits until now because a delta has a tighter limit, and whether this is one is known only
  // from the dataset properties. It still comes before the reserve that depends on it.
  CheckValueCount(static_cast<std::size_t>(record_count), field_count, packet.delta);
  packet.records.reserve(static_cast<std::size_t>(record_count));
  for (std::int32_t r = 0; r < record_count; ++r) {
    packet.records.push_back(ReadRecord(records, packet.fields, static_cast<std::size_t>(r)));
  }
  // The records must use up the packet to its last byte; anything after them is refused, not
  // ignored.
  if (records.remaining() != 0) {
    Fail(std::to_string(records.remaining()) + " bytes follow the last record at offset " +
         std::to_string(records.offset()));
  }
  return packet;
}

}  // namespace pedidos::packet
