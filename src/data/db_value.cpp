/*
 * Turns database values into text and converts calendar dates to and from day counts. ToText picks
 * the form by the value's kind and leaves dates, times and decimals to the helpers above it; a
 * timestamp is its date text, a blank and its time text. The day counts are worked out from
 * 1970-01-01 and then shifted by one constant, so that 0001-01-01 is day 0.
 */
#include "data/db_value.h"

#include <cstdio>
#include <cstdlib>

namespace pedidos {
namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end. For 1970-01-01 that gives
  // year 1969, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

DateValue CivilFromDays(std::int64_t z) {
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative z: -1 falls in era -1 with
  // doe 146096, so doe stays in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are mp 10 and 11 of the March-based year, so their calendar year is one
  // higher.
  return DateValue{static_cast<std::int32_t>(y + (m <= 2)), static_cast<std::int32_t>(m),
                   static_cast<std::int32_t>(d)};
}

const std::int64_t kYearOneFromEpoch = DaysFromCivil(1, 1, 1);

std::string DateText(const DateValue& date) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buffer;
}

std::string TimeText(const TimeValue& time) {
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
    // Pads so that at least one digit stands before the point: unscaled -5 with scale 2 goes from
    // "5" to "005" to "0.05", and the sign is added last.
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

std::int32_t DateValue::DaysSinceYearOne() const {
  return static_cast<std::int32_t>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
      kYearOneFromEpoch);
}

DateValue DateValue::FromDaysSinceYearOne(std::int32_t days) {
  return CivilFromDays(days + kYearOneFromEpoch);
}

std::string DbValue::ToText() const {
  switch (kind()) {
    case Kind::kNull:
      // Null and an empty text both give an empty string; a caller that must tell them apart has
      // to look at kind().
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
      return DateText(date());
    case Kind::kTime:
      return TimeText(time());
    case Kind::kTimestamp:
      return DateText(timestamp().date) + " " + TimeText(timestamp().time);
    case Kind::kBoolean:
      return boolean() ? "True" : "False";
    case Kind::kBytes:
      return bytes();
  }
  return {};
}

}  // namespace pedidos
