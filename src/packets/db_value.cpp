#include "packets/db_value.h"

#include <cstdio>
#include <cstdlib>

#include "common/civil_date.h"

namespace pedidos {
namespace {

constexpr std::int64_t kYearOneFromEpoch = civil::DaysFromCivil(1, 1, 1);

// The ISO forms of dates ("yyyy-mm-dd") and times ("hh:mm:ss", then
// ".ffff" when the time has fractions of a second).
std::string IsoDateText(const DateValue& date) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buffer;
}

std::string IsoTimeText(const TimeValue& time) {
  const std::uint32_t seconds = time.fractions / TimeValue::kPerSecond;
  const std::uint32_t rest = time.fractions % TimeValue::kPerSecond;
  char buffer[32];
  if (rest == 0) {
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u.%04u", seconds / 3600, seconds / 60 % 60,
                  seconds % 60, rest);
  }
  return buffer;
}

std::string DecimalText(const DecimalValue& decimal) {
  const bool negative = decimal.unscaled < 0;
  // Work on the magnitude as unsigned so that INT64_MIN has no overflow.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(decimal.unscaled)
                                     : static_cast<std::uint64_t>(decimal.unscaled);
  std::string digits = std::to_string(magnitude);
  const auto scale = static_cast<std::size_t>(decimal.scale < 0 ? 0 : decimal.scale);
  if (scale > 0) {
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

std::int32_t DateValue::DaysSinceYearOne() const {
  return static_cast<std::int32_t>(civil::DaysFromCivil(year, month, day) - kYearOneFromEpoch);
}

DateValue DateValue::FromDaysSinceYearOne(std::int32_t days) {
  const civil::CivilDate date = civil::CivilFromDays(days + kYearOneFromEpoch);
  return DateValue{static_cast<std::int32_t>(date.year), date.month, date.day};
}

std::string DbValue::ToText() const {
  switch (kind()) {
    case Kind::kNull:
      return {};
    case Kind::kText:
      return text();
    case Kind::kInteger:
      return std::to_string(integer());
    case Kind::kFloat: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.15g", floating());
      return buffer;
    }
    case Kind::kDecimal:
      return DecimalText(decimal());
    case Kind::kDate:
      return IsoDateText(date());
    case Kind::kTime:
      return IsoTimeText(time());
    case Kind::kTimestamp:
      return IsoDateText(timestamp().date) + " " + IsoTimeText(timestamp().time);
    case Kind::kBoolean:
      return boolean() ? "True" : "False";
    case Kind::kBytes:
      return bytes();
  }
  return {};
}

}  // namespace pedidos
