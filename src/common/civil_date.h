// Dates of the proleptic Gregorian calendar as day numbers and back: the one
// place that turns a year, month and day into a count of days, for the SOAP
// dateTime values and the database's dates alike. Years are astronomical
// (year 0 precedes year 1); every function is exact for any year whose day
// number fits in 64 bits, and uses only signed arithmetic.
#pragma once

#include <cstdint>

namespace pedidos::civil {

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..DaysInMonth(year, month)
};

[[nodiscard]] constexpr bool IsLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days in `month` (1..12) of `year`; 0 for a month outside 1..12.
[[nodiscard]] constexpr int DaysInMonth(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// True when the day exists: month 1..12 and day 1..the month's length.
[[nodiscard]] constexpr bool IsValidDate(std::int64_t year, int month, int day) {
  return day >= 1 && day <= DaysInMonth(year, month);
}

// Days from 1970-01-01 to a valid date (negative before it).
[[nodiscard]] constexpr std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // The year counted from March, so that the leap day ends it.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;                          // 0..399
  const std::int64_t march_month = month > 2 ? month - 3 : month + 9;      // 0..11
  const std::int64_t day_of_year = (153 * march_month + 2) / 5 + day - 1;  // 0..365
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // 0..146096
  return era * 146097 + day_of_era - 719468;
}

// The date `days` after 1970-01-01 (before it when negative).
[[nodiscard]] constexpr CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;  // 0..146096
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t march_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * march_month + 2) / 5 + 1);
  const auto month = static_cast<int>(march_month < 10 ? march_month + 3 : march_month - 9);
  return CivilDate{year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace pedidos::civil
