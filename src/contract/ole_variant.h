// OleVariant: the self-describing value that the data interfaces exchange (data
// packets as byte arrays, packed parameter lists as arrays of arrays, owner data).
//
// A variant holds Empty, Null, one scalar identified by its variant type code, or
// an array of any number of dimensions with its own bounds. The type codes are
// those of the wire format (kVarInteger = 3, kVarOleStr = 8, kVarArray | kVarVariant
// = 8204 for an array of variants, kVarArray | kVarByte = 8209 for a byte array).
// Variants are plain values: copying one copies its array.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {

// Raised for type mismatches and array misuse (wrong index count, index out of bounds).
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using VarType = std::uint16_t;

inline constexpr VarType kVarEmpty = 0;
inline constexpr VarType kVarNull = 1;
inline constexpr VarType kVarSmallint = 2;  // 16-bit signed
inline constexpr VarType kVarInteger = 3;   // 32-bit signed
inline constexpr VarType kVarSingle = 4;
inline constexpr VarType kVarDouble = 5;
inline constexpr VarType kVarCurrency = 6;  // fixed point, four decimals
inline constexpr VarType kVarDate = 7;      // days since 1899-12-30, local time
inline constexpr VarType kVarOleStr = 8;    // wide string
inline constexpr VarType kVarDispatch = 9;
inline constexpr VarType kVarError = 10;
inline constexpr VarType kVarBoolean = 11;
inline constexpr VarType kVarVariant = 12;  // a variant holding another variant
inline constexpr VarType kVarUnknown = 13;
inline constexpr VarType kVarShortInt = 16;  // 8-bit signed
inline constexpr VarType kVarByte = 17;
inline constexpr VarType kVarWord = 18;      // 16-bit unsigned
inline constexpr VarType kVarLongWord = 19;  // 32-bit unsigned
inline constexpr VarType kVarInt64 = 20;
inline constexpr VarType kVarUInt64 = 21;
inline constexpr VarType kVarString = 256;  // single-byte ANSI string
inline constexpr VarType kVarTypeMask = 0x0FFF;
inline constexpr VarType kVarArray = 0x2000;

// The integer type codes, signed and unsigned: the one list of them. Each holds
// a value AsInt64 reads (kVarUInt64 above INT64_MAX only through AsUInt64).
inline constexpr VarType kIntegerVarTypes[] = {kVarSmallint, kVarInteger, kVarShortInt,
                                               kVarByte,     kVarWord,    kVarLongWord,
                                               kVarInt64,    kVarUInt64};

[[nodiscard]] constexpr bool IsIntegerVarType(VarType type) {
  for (const VarType integer : kIntegerVarTypes) {
    if (type == integer) return true;
  }
  return false;
}

// One dimension of a variant array: the lowest index and the number of elements.
struct VarArrayBound {
  std::int32_t low = 0;
  std::int32_t count = 0;
  friend bool operator==(const VarArrayBound&, const VarArrayBound&) = default;
};

class OleVariant;

// The array carried by an array variant. Elements are stored in row-major order
// (the last index runs fastest). Byte arrays keep their bytes packed.
class VarArrayData {
 public:
  VarArrayData(VarType element_type, std::vector<VarArrayBound> bounds);

  [[nodiscard]] VarType ElementType() const { return element_type_; }
  [[nodiscard]] const std::vector<VarArrayBound>& Bounds() const { return bounds_; }
  // Total number of elements over all dimensions.
  [[nodiscard]] std::size_t Size() const { return size_; }

  // Element at a row-major position (0 .. Size()-1); for byte arrays a kVarByte value.
  [[nodiscard]] OleVariant At(std::size_t flat_index) const;
  // The same element without a copy (At copies a nested array whole); fails with
  // EVariantError for byte arrays, whose elements are packed bytes, and out of bounds.
  [[nodiscard]] const OleVariant& Element(std::size_t flat_index) const;
  void Set(std::size_t flat_index, const OleVariant& value);
  void Set(std::size_t flat_index, OleVariant&& value);

  // Row-major position of a full index tuple; fails with EVariantError when the
  // number of indices differs from the dimension count or one lies out of bounds.
  [[nodiscard]] std::size_t FlatIndex(const std::vector<std::int32_t>& indices) const;

  // Packed bytes of a byte array (empty for other element types).
  [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t>& MutableBytes() { return bytes_; }

  friend bool operator==(const VarArrayData& a, const VarArrayData& b);

 private:
  VarType element_type_;
  std::vector<VarArrayBound> bounds_;
  std::size_t size_ = 0;
  std::vector<OleVariant> elements_;  // all element types but kVarByte
  std::vector<std::uint8_t> bytes_;   // kVarByte
};

class OleVariant {
 public:
  // Empty.
  OleVariant() = default;
  OleVariant(const OleVariant& other);
  OleVariant& operator=(const OleVariant& other);
  OleVariant(OleVariant&&) noexcept = default;
  OleVariant& operator=(OleVariant&&) noexcept = default;
  ~OleVariant() = default;

  [[nodiscard]] static OleVariant Null();
  [[nodiscard]] static OleVariant Boolean(bool value);
  [[nodiscard]] static OleVariant ShortInt(std::int8_t value);
  [[nodiscard]] static OleVariant Byte(std::uint8_t value);
  [[nodiscard]] static OleVariant Smallint(std::int16_t value);
  [[nodiscard]] static OleVariant Word(std::uint16_t value);
  [[nodiscard]] static OleVariant Integer(std::int32_t value);
  [[nodiscard]] static OleVariant LongWord(std::uint32_t value);
  [[nodiscard]] static OleVariant Int64(std::int64_t value);
  [[nodiscard]] static OleVariant UInt64(std::uint64_t value);
  [[nodiscard]] static OleVariant Single(float value);
  [[nodiscard]] static OleVariant Double(double value);
  // Currency from its value; stored with four decimals (rounded half away from zero).
  [[nodiscard]] static OleVariant Currency(double value);
  [[nodiscard]] static OleVariant CurrencyFromScaled(std::int64_t value_times_10000);
  // Date and time as days since 1899-12-30 00:00 local time, the fraction being the time.
  [[nodiscard]] static OleVariant Date(double days);
  [[nodiscard]] static OleVariant WideString(std::u16string value);
  // Single-byte text in the service's ANSI code page.
  [[nodiscard]] static OleVariant AnsiString(std::string value);
  // A variant holding another variant (type code kVarVariant).
  [[nodiscard]] static OleVariant Boxed(OleVariant inner);
  // A scalar of a code that carries no value here (kVarDispatch, kVarError,
  // kVarUnknown or any unknown code); only useful to exercise the writers' refusals.
  [[nodiscard]] static OleVariant OfUnsupportedType(VarType type);

  // An array whose elements start Empty (or 0 for scalar element types).
  // element_type is the code without kVarArray; kVarVariant for arrays of variants.
  [[nodiscard]] static OleVariant Array(VarType element_type, std::vector<VarArrayBound> bounds);
  // A one-dimensional array of variants with lower bound 0 holding `elements`.
  [[nodiscard]] static OleVariant VariantArray(std::vector<OleVariant> elements);
  // A one-dimensional byte array with lower bound 0.
  [[nodiscard]] static OleVariant ByteArray(std::vector<std::uint8_t> bytes);

  // The variant type code: kVarArray | element type for arrays.
  [[nodiscard]] VarType Type() const { return type_; }
  [[nodiscard]] bool IsEmpty() const { return type_ == kVarEmpty; }
  [[nodiscard]] bool IsNull() const { return type_ == kVarNull; }
  [[nodiscard]] bool IsArray() const { return (type_ & kVarArray) != 0; }
  [[nodiscard]] bool IsByteArray() const {
    return IsArray() && (type_ & kVarTypeMask) == kVarByte && array_->Bounds().size() == 1;
  }

  // Typed access; each fails with EVariantError when the variant holds another type.
  [[nodiscard]] bool AsBoolean() const;
  // Any integer type code (IsIntegerVarType) as int64; kVarUInt64 as its bit pattern.
  [[nodiscard]] std::int64_t AsInt64() const;
  [[nodiscard]] std::uint64_t AsUInt64() const;
  // kVarSingle, kVarDouble, kVarDate, kVarCurrency (its value) as double.
  [[nodiscard]] double AsDouble() const;
  [[nodiscard]] std::int64_t CurrencyScaled() const;
  [[nodiscard]] const std::u16string& AsWideString() const;
  [[nodiscard]] const std::string& AsAnsiString() const;
  [[nodiscard]] const OleVariant& BoxedValue() const;
  [[nodiscard]] const VarArrayData& ArrayData() const;
  [[nodiscard]] VarArrayData& MutableArrayData();

  // Convenience for one-dimensional arrays: element at index (lower bound applies).
  [[nodiscard]] OleVariant ElementAt(std::int32_t index) const;

  // Deep structural equality (type code and value; NaN equals NaN bitwise).
  friend bool operator==(const OleVariant& a, const OleVariant& b);

 private:
  explicit OleVariant(VarType type) : type_(type) {}

  VarType type_ = kVarEmpty;
  // Integers (signed and unsigned bit patterns), booleans and currency.
  std::uint64_t bits_ = 0;
  double real_ = 0;  // single, double, date
  std::u16string wide_;
  std::string ansi_;
  std::unique_ptr<VarArrayData> array_;
  std::unique_ptr<OleVariant> boxed_;
};

}  // namespace pedidos
