/*
 * Builds, copies, reads and compares variants. A factory sets the type code and then the storage
 * that code uses: bits, a real, a string, a boxed variant or an array. The typed readers check the
 * code before they touch that storage, so a mismatch ends in EVariantError and not in a converted
 * value. Arrays live in VarArrayData, which turns an index tuple into one row-major position and
 * keeps either packed bytes or whole variants.
 */
#include "contract/ole_variant.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace pedidos {
namespace {

// Being noreturn lets a reader end a branch with this call and no return value, as AsDouble does.
[[noreturn]] void TypeMismatch(VarType type, const char* wanted) {
  throw EVariantError("Variant of type code " + std::to_string(type) + " is not " + wanted);
}

}  // namespace

// The size is the product of the counts: counts 2 and 3 give 6 elements. A count of 0 is accepted
// and makes the whole array empty, so every later index is out of bounds. Just one of the two
// stores is filled, chosen by the element type.
VarArrayData::VarArrayData(VarType element_type, std::vector<VarArrayBound> bounds)
    : element_type_(element_type), bounds_(std::move(bounds)) {
  if (bounds_.empty()) throw EVariantError("A variant array needs at least one dimension");
  std::size_t size = 1;
  for (const auto& bound : bounds_) {
    if (bound.count < 0) throw EVariantError("Variant array dimension with negative count");
    size *= static_cast<std::size_t>(bound.count);
  }
  size_ = size;
  if (element_type_ == kVarByte) {
    bytes_.assign(size_, 0);
  } else {
    elements_.resize(size_);
  }
}

OleVariant VarArrayData::At(std::size_t flat_index) const {
  if (flat_index >= size_) throw EVariantError("Variant or safe array index out of bounds");
  if (element_type_ == kVarByte) return OleVariant::Byte(bytes_[flat_index]);
  return elements_[flat_index];
}

void VarArrayData::Set(std::size_t flat_index, OleVariant&& value) {
  if (flat_index >= size_) throw EVariantError("Variant or safe array index out of bounds");
  if (element_type_ == kVarByte) {
    // Only the low eight bits are kept, so an integer 300 is stored as 44. A value that is not an
    // integer makes AsInt64 throw before the byte changes.
    bytes_[flat_index] = static_cast<std::uint8_t>(value.AsInt64());
  } else {
    elements_[flat_index] = std::move(value);
  }
}

const OleVariant& VarArrayData::Element(std::size_t flat_index) const {
  // Tested before the index, because a byte array has no stored variant a reference could point
  // to.
  if (element_type_ == kVarByte) {
    throw EVariantError("The elements of a byte array are not variants");
  }
  if (flat_index >= size_) throw EVariantError("Variant or safe array index out of bounds");
  return elements_[flat_index];
}

void VarArrayData::Set(std::size_t flat_index, const OleVariant& value) {
  if (flat_index >= size_) throw EVariantError("Variant or safe array index out of bounds");
  if (element_type_ == kVarByte) {
    bytes_[flat_index] = static_cast<std::uint8_t>(value.AsInt64());
  } else {
    elements_[flat_index] = value;
  }
}

std::size_t VarArrayData::FlatIndex(const std::vector<std::int32_t>& indices) const {
  if (indices.size() != bounds_.size()) {
    throw EVariantError("Variant array index count does not match its dimensions");
  }
  std::size_t flat = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Subtracting in 64 bits keeps an extreme pair, such as index 2147483647 with low bound -1,
    // from overflowing.
    const std::int64_t offset = std::int64_t{indices[i]} - bounds_[i].low;
    if (offset < 0 || offset >= bounds_[i].count) {
      throw EVariantError("Variant or safe array index out of bounds");
    }
    // Each step scales the position so far by this dimension's count. With counts 2 and 3, low
    // bounds 0 and indices {1, 2}, flat goes from 0 to 1 and then to 1 * 3 + 2 = 5, the last of
    // six elements.
    flat = flat * static_cast<std::size_t>(bounds_[i].count) + static_cast<std::size_t>(offset);
  }
  return flat;
}

bool operator==(const VarArrayData& a, const VarArrayData& b) {
  return a.element_type_ == b.element_type_ && a.bounds_ == b.bounds_ &&
         a.elements_ == b.elements_ && a.bytes_ == b.bytes_;
}

// The array and the boxed variant are owned through unique_ptr, so they are cloned, and nested
// ones are cloned in turn by the same constructor.
OleVariant::OleVariant(const OleVariant& other)
    : type_(other.type_),
      bits_(other.bits_),
      real_(other.real_),
      wide_(other.wide_),
      ansi_(other.ansi_),
      array_(other.array_ ? std::make_unique<VarArrayData>(*other.array_) : nullptr),
      boxed_(other.boxed_ ? std::make_unique<OleVariant>(*other.boxed_) : nullptr) {}

OleVariant& OleVariant::operator=(const OleVariant& other) {
  if (this != &other) {
    // The copy is complete before the old content is dropped. An exception while copying leaves
    // the target unchanged, and assigning from an element of the target's own array works.
    OleVariant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

OleVariant OleVariant::Null() { return OleVariant(kVarNull); }

OleVariant OleVariant::Boolean(bool value) {
  OleVariant v(kVarBoolean);
  v.bits_ = value ? 1 : 0;
  return v;
}

// Widening to 64 bits extends the sign, so ShortInt(-1) sets all 64 bits. AsInt64 narrows back to
// the width of the type code, and equality compares the full 64 bits.
#define PEDIDOS_INTEGER_FACTORY(Name, Code, CType) \
  OleVariant OleVariant::Name(CType value) {       \
    OleVariant v(Code);                            \
    v.bits_ = static_cast<std::uint64_t>(value);   \
    return v;                                      \
  }
PEDIDOS_INTEGER_FACTORY(ShortInt, kVarShortInt, std::int8_t)
PEDIDOS_INTEGER_FACTORY(Byte, kVarByte, std::uint8_t)
PEDIDOS_INTEGER_FACTORY(Smallint, kVarSmallint, std::int16_t)
PEDIDOS_INTEGER_FACTORY(Word, kVarWord, std::uint16_t)
PEDIDOS_INTEGER_FACTORY(Integer, kVarInteger, std::int32_t)
PEDIDOS_INTEGER_FACTORY(LongWord, kVarLongWord, std::uint32_t)
PEDIDOS_INTEGER_FACTORY(Int64, kVarInt64, std::int64_t)
PEDIDOS_INTEGER_FACTORY(UInt64, kVarUInt64, std::uint64_t)
#undef PEDIDOS_INTEGER_FACTORY

OleVariant OleVariant::Single(float value) {
  OleVariant v(kVarSingle);
  v.real_ = value;
  return v;
}

OleVariant OleVariant::Double(double value) {
  OleVariant v(kVarDouble);
  v.real_ = value;
  return v;
}

OleVariant OleVariant::Currency(double value) {
  return CurrencyFromScaled(static_cast<std::int64_t>(std::llround(value * 10000.0)));
}

OleVariant OleVariant::CurrencyFromScaled(std::int64_t value_times_10000) {
  OleVariant v(kVarCurrency);
  v.bits_ = static_cast<std::uint64_t>(value_times_10000);
  return v;
}

OleVariant OleVariant::Date(double days) {
  OleVariant v(kVarDate);
  v.real_ = days;
  return v;
}

OleVariant OleVariant::WideString(std::u16string value) {
  OleVariant v(kVarOleStr);
  v.wide_ = std::move(value);
  return v;
}

OleVariant OleVariant::AnsiString(std::string value) {
  OleVariant v(kVarString);
  v.ansi_ = std::move(value);
  return v;
}

OleVariant OleVariant::Boxed(OleVariant inner) {
  OleVariant v(kVarVariant);
  // The inner variant moves to the heap, since a variant cannot contain its own type directly.
  v.boxed_ = std::make_unique<OleVariant>(std::move(inner));
  return v;
}

OleVariant OleVariant::OfUnsupportedType(VarType type) { return OleVariant(type); }

OleVariant OleVariant::Array(VarType element_type, std::vector<VarArrayBound> bounds) {
  OleVariant v(static_cast<VarType>(kVarArray | (element_type & kVarTypeMask)));
  v.array_ = std::make_unique<VarArrayData>(element_type & kVarTypeMask, std::move(bounds));
  // Arrays of variants keep their Empty elements, and the constructor has already zeroed byte
  // arrays.
  if (element_type != kVarVariant && element_type != kVarByte) {
    // Scalar element types start as that type's zero value.
    OleVariant zero(element_type);
    for (std::size_t i = 0; i < v.array_->Size(); ++i) v.array_->Set(i, zero);
  }
  return v;
}

OleVariant OleVariant::VariantArray(std::vector<OleVariant> elements) {
  OleVariant v = Array(kVarVariant, {{0, static_cast<std::int32_t>(elements.size())}});
  // Moving the elements in spares a deep copy of nested arrays. An empty list yields one dimension
  // with count 0.
  for (std::size_t i = 0; i < elements.size(); ++i) v.array_->Set(i, std::move(elements[i]));
  return v;
}

OleVariant OleVariant::ByteArray(std::vector<std::uint8_t> bytes) {
  OleVariant v(static_cast<VarType>(kVarArray | kVarByte));
  v.array_ = std::make_unique<VarArrayData>(
      kVarByte, std::vector<VarArrayBound>{{0, static_cast<std::int32_t>(bytes.size())}});
  // The constructor has already fixed the size from this same length. Whoever changes the bytes
  // through MutableBytes must keep the length, because At and Set check indices against the stored
  // size and not against the vector.
  v.array_->MutableBytes() = std::move(bytes);
  return v;
}

bool OleVariant::AsBoolean() const {
  if (type_ != kVarBoolean) TypeMismatch(type_, "a boolean");
  return bits_ != 0;
}

std::int64_t OleVariant::AsInt64() const {
  if (!IsIntegerVarType(type_)) TypeMismatch(type_, "an integer");
  // Narrowing restores the sign or the range: Smallint(-2) is held as 0xFFFFFFFFFFFFFFFE and comes
  // back as -2. The two 64-bit types take the default branch, where a UInt64 above INT64_MAX turns
  // negative.
  switch (type_) {
    case kVarSmallint:
      return static_cast<std::int16_t>(bits_);
    case kVarInteger:
      return static_cast<std::int32_t>(bits_);
    case kVarShortInt:
      return static_cast<std::int8_t>(bits_);
    case kVarByte:
      return static_cast<std::uint8_t>(bits_);
    case kVarWord:
      return static_cast<std::uint16_t>(bits_);
    case kVarLongWord:
      return static_cast<std::uint32_t>(bits_);
    default:
      return static_cast<std::int64_t>(bits_);
  }
}

std::uint64_t OleVariant::AsUInt64() const {
  if (type_ == kVarUInt64) return bits_;
  // A negative signed value wraps here: -1 becomes 18446744073709551615.
  return static_cast<std::uint64_t>(AsInt64());
}

double OleVariant::AsDouble() const {
  switch (type_) {
    case kVarSingle:
    case kVarDouble:
    case kVarDate:
      return real_;
    case kVarCurrency:
      // The cast to signed must come before the division, or a negative amount would read as a
      // huge positive one. Stored -25000 gives -2.5.
      return static_cast<double>(static_cast<std::int64_t>(bits_)) / 10000.0;
    default:
      TypeMismatch(type_, "a floating-point value");
  }
}

std::int64_t OleVariant::CurrencyScaled() const {
  if (type_ != kVarCurrency) TypeMismatch(type_, "a currency");
  return static_cast<std::int64_t>(bits_);
}

const std::u16string& OleVariant::AsWideString() const {
  if (type_ != kVarOleStr) TypeMismatch(type_, "a wide string");
  return wide_;
}

const std::string& OleVariant::AsAnsiString() const {
  if (type_ != kVarString) TypeMismatch(type_, "an ANSI string");
  return ansi_;
}

const OleVariant& OleVariant::BoxedValue() const {
  // The type code alone does not prove there is an inner variant: OfUnsupportedType(kVarVariant)
  // has none, and moving from a boxed variant takes the inner one but leaves the code.
  if (type_ != kVarVariant || !boxed_) TypeMismatch(type_, "a variant reference");
  return *boxed_;
}

const VarArrayData& OleVariant::ArrayData() const {
  if (!IsArray()) TypeMismatch(type_, "an array");
  return *array_;
}

VarArrayData& OleVariant::MutableArrayData() {
  if (!IsArray()) TypeMismatch(type_, "an array");
  return *array_;
}

OleVariant OleVariant::ElementAt(std::int32_t index) const {
  const VarArrayData& data = ArrayData();
  // Passing a single index makes FlatIndex refuse arrays of more dimensions. With low bound 1,
  // index 1 is the first element. The result is a copy.
  return data.At(data.FlatIndex({index}));
}

bool operator==(const OleVariant& a, const OleVariant& b) {
  if (a.type_ != b.type_) return false;
  if (a.IsArray()) return *a.array_ == *b.array_;
  switch (a.type_) {
    case kVarSingle:
    case kVarDouble:
    case kVarDate:
      // The byte comparison makes a NaN equal to one with the same bits, and the numeric one makes
      // 0.0 equal to -0.0, whose bits differ.
      return std::memcmp(&a.real_, &b.real_, sizeof a.real_) == 0 || a.real_ == b.real_;
    case kVarOleStr:
      return a.wide_ == b.wide_;
    case kVarString:
      return a.ansi_ == b.ansi_;
    case kVarVariant:
      // Both sides must have an inner variant, or both lack one, before either is dereferenced.
      return (a.boxed_ == nullptr) == (b.boxed_ == nullptr) &&
             (a.boxed_ == nullptr || *a.boxed_ == *b.boxed_);
    default:
      // Empty and Null carry zero bits, so each equals another of its own type.
      return a.bits_ == b.bits_;
  }
}

}  // namespace pedidos
