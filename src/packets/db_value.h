// DbValue: a single value read from or sent to the database: NULL, text, an
// integer, a floating-point number, an exact decimal, a date, a time, a time
// stamp, a Boolean or raw bytes. Text is single-byte text in the service's code
// page, exactly as the database holds it (CHAR values keep their trailing
// blanks).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace pedidos {

struct DateValue {
  std::int32_t year = 1;
  std::int32_t month = 1;
  std::int32_t day = 1;
  // Days since 0001-01-01 in the proleptic Gregorian calendar (that day is 0).
  [[nodiscard]] std::int32_t DaysSinceYearOne() const;
  [[nodiscard]] static DateValue FromDaysSinceYearOne(std::int32_t days);
  auto operator<=>(const DateValue&) const = default;
};

// Time of day in ten-thousandths of a second since midnight, the database's
// own resolution.
struct TimeValue {
  std::uint32_t fractions = 0;
  static constexpr std::uint32_t kPerSecond = 10000;
  auto operator<=>(const TimeValue&) const = default;
};

struct TimestampValue {
  DateValue date;
  TimeValue time;
  auto operator<=>(const TimestampValue&) const = default;
};

// An exact decimal: unscaled * 10^-scale (scale >= 0).
struct DecimalValue {
  std::int64_t unscaled = 0;
  std::int32_t scale = 0;
  bool operator==(const DecimalValue&) const = default;
};

struct BytesValue {
  std::string data;
  bool operator==(const BytesValue&) const = default;
};

class DbValue {
 public:
  enum class Kind {
    kNull,
    kText,
    kInteger,
    kFloat,
    kDecimal,
    kDate,
    kTime,
    kTimestamp,
    kBoolean,
    kBytes
  };

  DbValue() = default;  // NULL
  static DbValue Null() { return DbValue(); }
  static DbValue Text(std::string text) { return DbValue(std::move(text)); }
  static DbValue Integer(std::int64_t value) { return DbValue(value); }
  static DbValue Float(double value) { return DbValue(value); }
  static DbValue Decimal(std::int64_t unscaled, std::int32_t scale) {
    return DbValue(DecimalValue{unscaled, scale});
  }
  static DbValue Date(DateValue value) { return DbValue(value); }
  static DbValue Time(TimeValue value) { return DbValue(value); }
  static DbValue Timestamp(TimestampValue value) { return DbValue(value); }
  static DbValue Boolean(bool value) { return DbValue(Storage(std::in_place_index<8>, value)); }
  static DbValue Bytes(std::string data) { return DbValue(BytesValue{std::move(data)}); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] bool IsNull() const { return kind() == Kind::kNull; }

  // Accessors for the held kind; calling one for another kind throws
  // std::bad_variant_access.
  [[nodiscard]] const std::string& text() const { return std::get<1>(value_); }
  [[nodiscard]] std::int64_t integer() const { return std::get<2>(value_); }
  [[nodiscard]] double floating() const { return std::get<3>(value_); }
  [[nodiscard]] const DecimalValue& decimal() const { return std::get<4>(value_); }
  [[nodiscard]] const DateValue& date() const { return std::get<5>(value_); }
  [[nodiscard]] const TimeValue& time() const { return std::get<6>(value_); }
  [[nodiscard]] const TimestampValue& timestamp() const { return std::get<7>(value_); }
  [[nodiscard]] bool boolean() const { return std::get<8>(value_); }
  [[nodiscard]] const std::string& bytes() const { return std::get<9>(value_).data; }

  // Replace the value with text (or bytes), reusing the storage of a value
  // that already holds text (or bytes): the cursor fills its row this way.
  void AssignText(std::string_view text) {
    if (auto* held = std::get_if<1>(&value_)) {
      held->assign(text);
    } else {
      value_.emplace<1>(text);
    }
  }
  void AssignBytes(std::string_view data) {
    if (auto* held = std::get_if<9>(&value_)) {
      held->data.assign(data);
    } else {
      value_.emplace<9>(BytesValue{std::string(data)});
    }
  }

  // The value as text: the empty text for NULL, decimal digits for numbers
  // ("12.50" for a decimal of scale 2), "YYYY-MM-DD", "HH:MM:SS[.ffff]",
  // "True"/"False".
  [[nodiscard]] std::string ToText() const;

  bool operator==(const DbValue&) const = default;

 private:
  using Storage = std::variant<std::monostate, std::string, std::int64_t, double, DecimalValue,
                               DateValue, TimeValue, TimestampValue, bool, BytesValue>;
  template <typename T>
  explicit DbValue(T value) : value_(std::move(value)) {}
  explicit DbValue(Storage storage) : value_(std::move(storage)) {}

  Storage value_;
};

}  // namespace pedidos
