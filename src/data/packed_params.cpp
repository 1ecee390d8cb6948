/*
 * Converts statement parameters between SqlParam lists and nested variant arrays. Packing filters
 * the parameters by kind and turns each one into a seven-value array. Unpacking strips variant
 * boxes, checks the shape of the outer list and of each element, reads the numbers and only then
 * the value, because the data type decides how a date is taken. The first malformed element
 * throws, so a caller gets the whole list or none of it. Dates in both directions go through the
 * same day count from 1899-12-30, and no state is shared beyond that constant.
 */
#include "data/internal/packed_params.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "data/db_error.h"

namespace pedidos {
namespace {

constexpr std::size_t kPackedParamValues = 7;

// Day 0 of a variant date, as a day number on DateValue's own scale. The static is computed on
// first use, and its initialization is thread-safe.
std::int32_t VariantEpochDay() {
  static const std::int32_t day = DateValue{1899, 12, 30}.DaysSinceYearOne();
  return day;
}

constexpr double kSecondsPerDay = 86400.0;

// Whole days since 1899-12-30 plus the time as a fraction of a day: 1899-12-31 06:00 gives 1 +
// 0.25 = 1.25. TimestampOfVariantDays reverses this, so the two must change together.
double VariantDays(const DateValue& date, const TimeValue& time) {
  return static_cast<double>(date.DaysSinceYearOne() - VariantEpochDay()) +
         static_cast<double>(time.fractions) / (kSecondsPerDay * TimeValue::kPerSecond);
}

// Picks the variant type from the kind of value held, not from param.data_type, which travels
// separately. An unbound parameter and a bound NULL both become Null, so the receiver cannot tell
// them apart.
OleVariant ValueToVariant(const SqlParam& param, const AnsiCodePage& code_page) {
  if (!param.bound) return OleVariant::Null();
  const DbValue& value = param.value;
  switch (value.kind()) {
    case DbValue::Kind::kNull:
      return OleVariant::Null();
    case DbValue::Kind::kText:
      return OleVariant::WideString(code_page.ToUtf16(value.text()));
    case DbValue::Kind::kInteger:
      // Integers within 32 bits go as the smaller variant type; 2147483648 is the first positive
      // one sent as Int64.
      if (value.integer() >= std::numeric_limits<std::int32_t>::min() &&
          value.integer() <= std::numeric_limits<std::int32_t>::max()) {
        return OleVariant::Integer(static_cast<std::int32_t>(value.integer()));
      }
      return OleVariant::Int64(value.integer());
    case DbValue::Kind::kFloat:
      return OleVariant::Double(value.floating());
    case DbValue::Kind::kDecimal: {
      // Currency holds four decimals exactly; a finer decimal goes as a double.
      const DecimalValue& decimal = value.decimal();
      if (decimal.scale <= 4) {
        std::int64_t scaled = decimal.unscaled;
        bool fits = true;
        // Raises the unscaled number to four decimals, one factor of ten per missing digit: 12.50
        // held as 1250 with scale 2 becomes 12500, then 125000. The limit is tested before each
        // multiplication, since signed overflow would be undefined. Once a step does not fit, the
        // loop ends and the value goes as a double.
        for (std::int32_t i = decimal.scale; i < 4 && fits; ++i) {
          fits = scaled <= std::numeric_limits<std::int64_t>::max() / 10 &&
                 scaled >= std::numeric_limits<std::int64_t>::min() / 10;
          scaled *= fits ? 10 : 1;
        }
        if (fits) return OleVariant::CurrencyFromScaled(scaled);
      }
      // Reached for more than four decimals or when the scaled number would overflow Int64; 123456
      // with scale 5 goes as 1.23456, with only the precision of a double.
      return OleVariant::Double(static_cast<double>(decimal.unscaled) /
                                std::pow(10.0, decimal.scale));
    }
    case DbValue::Kind::kDate:
      return OleVariant::Date(VariantDays(value.date(), TimeValue{}));
    case DbValue::Kind::kTime:
      // A time alone is placed on day 0, so the variant holds just the fraction: 06:00 is 0.25.
      return OleVariant::Date(VariantDays(DateValue{1899, 12, 30}, value.time()));
    case DbValue::Kind::kTimestamp:
      return OleVariant::Date(VariantDays(value.timestamp().date, value.timestamp().time));
    case DbValue::Kind::kBoolean:
      return OleVariant::Boolean(value.boolean());
    case DbValue::Kind::kBytes:
      return OleVariant::ByteArray(
          std::vector<std::uint8_t>(value.bytes().begin(), value.bytes().end()));
  }
  return OleVariant::Null();
}

// Follows variants that hold another variant down to the first that does not, however deep the
// nesting. The inner value is held in a local first, so that replacing `value` cannot destroy what
// is being read.
OleVariant Unboxed(OleVariant value) {
  while (value.Type() == kVarVariant) {
    OleVariant inner = value.BoxedValue();
    value = std::move(inner);
  }
  return value;
}

// The value of an integer variant whose every value fits int64: all integer
// codes but kVarUInt64, which a parameter value takes within range and a
// packed list's numbers never.
std::optional<std::int64_t> IntegerOf(const OleVariant& value) {
  if (!IsIntegerVarType(value.Type()) || value.Type() == kVarUInt64) return std::nullopt;
  return value.AsInt64();
}

// Wide strings are converted to the code page, while ANSI strings are taken as they are, without
// conversion. Other types give nullopt, so a number is not accepted as a name.
std::optional<std::string> TextOf(const OleVariant& value, const AnsiCodePage& code_page) {
  if (value.Type() == kVarOleStr) return code_page.FromUtf16(value.AsWideString());
  if (value.Type() == kVarString) return value.AsAnsiString();
  return std::nullopt;
}

// A timestamp from days since 1899-12-30, or nullopt outside the years 1..9999.
std::optional<TimestampValue> TimestampOfVariantDays(double days) {
  if (!std::isfinite(days)) return std::nullopt;
  const double whole = std::floor(days);
  const double day_number = whole + VariantEpochDay();
  // The range is tested while the day number is still a double, because converting an out-of-range
  // double to int32 is undefined.
  if (day_number < 0 || day_number > DateValue{9999, 12, 31}.DaysSinceYearOne()) {
    return std::nullopt;
  }
  auto fractions = static_cast<std::uint32_t>(
      std::llround((days - whole) * kSecondsPerDay * TimeValue::kPerSecond));
  std::int32_t day = static_cast<std::int32_t>(day_number);
  constexpr std::uint32_t kFractionsPerDay = 86400u * TimeValue::kPerSecond;
  // Rounding can turn a time just before midnight into a full day of fractions, which TimeValue
  // could not express as a time of day; it becomes 00:00 of the next day instead.
  if (fractions >= kFractionsPerDay) {
    fractions -= kFractionsPerDay;
    ++day;
  }
  return TimestampValue{DateValue::FromDaysSinceYearOne(day), TimeValue{fractions}};
}

// Gives `param` the value of a client's variant; false when the variant holds
// nothing a parameter can carry. Empty and Null leave it unbound.
bool SetParamValue(SqlParam& param, const OleVariant& raw, const AnsiCodePage& code_page) {
  // param.data_type must already be set when this is called: it selects date, time or timestamp
  // for a date variant, and the type derived from the value is used only when it is kUnknown.
  const OleVariant value = Unboxed(raw);
  FieldType derived = FieldType::kUnknown;
  DbValue db_value;
  if (value.IsEmpty() || value.IsNull()) {
    param.Clear();
    return true;
  }
  if (auto integer = IntegerOf(value)) {
    db_value = DbValue::Integer(*integer);
    derived = value.Type() == kVarInt64 ? FieldType::kLargeint : FieldType::kInteger;
  } else if (value.Type() == kVarUInt64) {
    // Parameter integers are held as signed 64-bit, so a larger unsigned number is refused rather
    // than wrapped to a negative one.
    if (value.AsUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    db_value = DbValue::Integer(static_cast<std::int64_t>(value.AsUInt64()));
    derived = FieldType::kLargeint;
  } else if (auto text = TextOf(value, code_page)) {
    db_value = DbValue::Text(std::move(*text));
    derived = FieldType::kString;
  } else if (value.Type() == kVarBoolean) {
    db_value = DbValue::Boolean(value.AsBoolean());
    derived = FieldType::kBoolean;
  } else if (value.Type() == kVarSingle || value.Type() == kVarDouble) {
    if (!std::isfinite(value.AsDouble())) return false;
    db_value = DbValue::Float(value.AsDouble());
    derived = FieldType::kFloat;
  } else if (value.Type() == kVarCurrency) {
    // The scaled integer is taken over without going through a double, so the four decimals stay
    // exact: 12.5 arrives as 125000 with scale 4.
    db_value = DbValue::Decimal(value.CurrencyScaled(), 4);
    derived = FieldType::kCurrency;
  } else if (value.Type() == kVarDate) {
    const auto timestamp = TimestampOfVariantDays(value.AsDouble());
    if (!timestamp) return false;
    if (param.data_type == FieldType::kDate) {
      db_value = DbValue::Date(timestamp->date);
    } else if (param.data_type == FieldType::kTime) {
      db_value = DbValue::Time(timestamp->time);
    } else {
      db_value = DbValue::Timestamp(*timestamp);
    }
    derived = FieldType::kDateTime;
  } else if (value.IsByteArray()) {
    const auto& bytes = value.ArrayData().Bytes();
    db_value = DbValue::Bytes(std::string(bytes.begin(), bytes.end()));
    derived = FieldType::kVarBytes;
  } else {
    return false;
  }
  // A type sent by the client wins over the derived one, even when the value is of another kind.
  // For example, an integer sent with the string type keeps the string type and an integer value.
  if (param.data_type == FieldType::kUnknown) param.data_type = derived;
  param.SetValue(std::move(db_value));
  return true;
}

// Being noreturn, it ends the caller's path, so callers use the checked optional right after the
// test without an else branch.
[[noreturn]] void NotAParameterList(const std::string& reason) {
  throw EDatabaseError(std::string(kParamsExpected) + ": " + reason);
}

std::string Numbered(std::size_t index) { return "parameter " + std::to_string(index + 1); }

// Only the name is mandatory. `index` counts from 0 and serves the error messages alone.
SqlParam UnpackParam(const OleVariant& raw, std::size_t index, const AnsiCodePage& code_page) {
  const OleVariant element = Unboxed(raw);
  // The masked type must be variant, so a byte array or an array of plain integers is refused
  // although it is an array too.
  if (!element.IsArray() || (element.Type() & kVarTypeMask) != kVarVariant ||
      element.ArrayData().Bounds().size() != 1) {
    NotAParameterList(Numbered(index) + " is not a list");
  }
  const VarArrayData& values = element.ArrayData();
  if (values.Size() == 0) NotAParameterList(Numbered(index) + " is empty");
  SqlParam param;
  auto name = TextOf(Unboxed(values.At(0)), code_page);
  if (!name) NotAParameterList("the name of " + Numbered(index) + " is not text");
  param.name = std::move(*name);
  // The integers at 2..6 first, since the type decides how a date is taken.
  static constexpr const char* kNumberNames[kPackedParamValues] = {
      nullptr, nullptr, "data type", "param type", "size", "precision", "scale"};
  // Zero stands for each number that is missing, Empty or Null. A data type left at 0 lets
  // SetParamValue derive the type from the value.
  std::int64_t numbers[kPackedParamValues] = {};
  // Starts past the name and the value, so the null entries of kNumberNames are never used. Values
  // after the seventh are ignored.
  for (std::size_t i = 2; i < values.Size() && i < kPackedParamValues; ++i) {
    const OleVariant number = Unboxed(values.At(i));
    if (number.IsEmpty() || number.IsNull()) continue;
    const auto integer = IntegerOf(number);
    // Whole numbers outside the int32 range get the same message as non-numbers; this check is
    // what keeps the casts below from losing digits.
    if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
        *integer > std::numeric_limits<std::int32_t>::max()) {
      NotAParameterList("the " + std::string(kNumberNames[i]) + " of " + Numbered(index) +
                        " is not a whole number");
    }
    numbers[i] = *integer;
  }
  // Both codes are checked before they are cast, so no enum value outside the known range reaches
  // the SqlParam.
  if (numbers[2] < 0 || numbers[2] > kLastFieldTypeCode) {
    NotAParameterList("the data type of " + Numbered(index) + " is not a code from 0 to " +
                      std::to_string(kLastFieldTypeCode));
  }
  if (numbers[3] < 0 || numbers[3] > static_cast<std::int32_t>(ParamType::kResult)) {
    NotAParameterList("the param type of " + Numbered(index) + " is not a code from 0 to " +
                      std::to_string(static_cast<std::int32_t>(ParamType::kResult)));
  }
  param.data_type = static_cast<FieldType>(numbers[2]);
  param.param_type = static_cast<ParamType>(numbers[3]);
  param.size = static_cast<std::int32_t>(numbers[4]);
  param.precision = static_cast<std::int32_t>(numbers[5]);
  param.scale = static_cast<std::int32_t>(numbers[6]);
  if (values.Size() > 1 && !SetParamValue(param, values.At(1), code_page)) {
    NotAParameterList("the value of " + Numbered(index) + " is of no kind a parameter can hold");
  }
  return param;
}

}  // namespace

// The order of the seven values is the wire format: UnpackParam reads them by position, so a
// change here needs the same change there.
OleVariant PackParams(const std::vector<SqlParam>& params, ParamKindSet kinds,
                      const AnsiCodePage& code_page) {
  std::vector<OleVariant> elements;
  for (const SqlParam& param : params) {
    // A parameter whose kind is not in the set is left out entirely, so positions in the result
    // may differ from those in `params`.
    if ((kinds & KindBit(param.param_type)) == 0) continue;
    elements.push_back(OleVariant::VariantArray({
        OleVariant::WideString(code_page.ToUtf16(param.name)),
        ValueToVariant(param, code_page),
        OleVariant::Integer(static_cast<std::int32_t>(param.data_type)),
        OleVariant::Integer(static_cast<std::int32_t>(param.param_type)),
        OleVariant::Integer(param.size),
        OleVariant::Integer(param.precision),
        OleVariant::Integer(param.scale),
    }));
  }
  if (elements.empty()) return OleVariant::Null();
  return OleVariant::VariantArray(std::move(elements));
}

std::vector<SqlParam> UnpackParams(const OleVariant& raw, const AnsiCodePage& code_page) {
  const OleVariant packed = Unboxed(raw);
  if (packed.IsEmpty() || packed.IsNull()) return {};
  if (!packed.IsArray() || (packed.Type() & kVarTypeMask) != kVarVariant ||
      packed.ArrayData().Bounds().size() != 1) {
    NotAParameterList("it is not a list");
  }
  const VarArrayData& elements = packed.ArrayData();
  std::vector<SqlParam> params;
  params.reserve(elements.Size());
  for (std::size_t i = 0; i < elements.Size(); ++i) {
    params.push_back(UnpackParam(elements.At(i), i, code_page));
  }
  return params;
}

// Order matters, and size, precision and scale are not compared. Values are compared only when
// neither side is null, so whatever an unbound parameter still holds has no effect; a bound NULL
// and an unbound parameter still count as different.
bool SameParams(const std::vector<SqlParam>& a, const std::vector<SqlParam>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const SqlParam& x = a[i];
    const SqlParam& y = b[i];
    const bool x_null = !x.bound || x.value.IsNull();
    const bool y_null = !y.bound || y.value.IsNull();
    if (x.name != y.name || x.param_type != y.param_type || x.data_type != y.data_type ||
        x_null != y_null || x.bound != y.bound || (!x_null && !(x.value == y.value))) {
      return false;
    }
  }
  return true;
}

}  // namespace pedidos
