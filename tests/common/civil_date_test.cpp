/*
 * Checks the conversion between Gregorian dates and day numbers, where day 0 is 1970-01-01, and
 * the rule for valid dates. A few known days pin the absolute numbers; a walk over about 14000
 * years then shows that the days between follow one another without gap or repeat.
 */
#include "common/civil_date.h"

#include <gtest/gtest.h>

namespace pedidos::civil {
namespace {

// Year 0 exists and is a leap year: from -1-12-31 (-719529) to 0-03-01 (-719468) is 61 days, that
// is 1 + 31 + 29.
TEST(CivilDateTest, KnownDays) {
  struct Case {
    std::int64_t year;
    int month;
    int day;
    std::int64_t days;
  };
  for (const Case& c : {
           Case{1970, 1, 1, 0},
           Case{1899, 12, 30, -25569},
           Case{1, 1, 1, -719162},
           Case{0, 3, 1, -719468},
           Case{-1, 12, 31, -719529},
           Case{2000, 2, 29, 11016},
           Case{9999, 12, 31, 2932896},
       }) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    const CivilDate date = CivilFromDays(c.days);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day, c.day);
  }
}

// The century rule also holds below zero: -4 is a leap year, -100 is not. Months and days out of
// range give false.
TEST(CivilDateTest, ValidDates) {
  struct Case {
    std::int64_t year;
    int month;
    int day;
    bool valid;
  };
  for (const Case& c : {
           Case{2024, 2, 29, true},
           Case{2023, 2, 29, false},
           Case{1900, 2, 29, false},
           Case{2000, 2, 29, true},
           Case{2024, 2, 30, false},
           Case{2024, 4, 30, true},
           Case{2024, 4, 31, false},
           Case{2024, 12, 31, true},
           Case{2024, 12, 32, false},
           Case{2024, 1, 0, false},
           Case{2024, 0, 1, false},
           Case{2024, 13, 1, false},
           Case{-4, 2, 29, true},
           Case{-100, 2, 29, false},
       }) {
    EXPECT_EQ(IsValidDate(c.year, c.month, c.day), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

// Every day of a long span, on both sides of year 0 and of 1970, turns into
// a valid date one day after the previous one, and back into its number.
TEST(CivilDateTest, EveryDayOfALongSpanRoundTrips) {
  const std::int64_t first = DaysFromCivil(-2001, 1, 1);
  const std::int64_t last = DaysFromCivil(12000, 12, 31);
  // Starting one day early gives the first step of the loop a predecessor to be compared with.
  CivilDate previous = CivilFromDays(first - 1);
  ASSERT_EQ(previous.year, -2002);
  ASSERT_EQ(previous.month, 12);
  ASSERT_EQ(previous.day, 31);
  for (std::int64_t days = first; days <= last; ++days) {
    const CivilDate date = CivilFromDays(days);
    // Fatal assertions end the walk at the first wrong day; otherwise one error could be reported
    // for millions of days.
    ASSERT_TRUE(IsValidDate(date.year, date.month, date.day)) << days;
    ASSERT_EQ(DaysFromCivil(date.year, date.month, date.day), days);
    const bool next_day =
        date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
    // The month may change only after its last day, so this also ties DaysInMonth to the
    // conversion: March 1 may follow February 28 only in a common year.
    const bool next_month = date.year == previous.year && date.month == previous.month + 1 &&
                            date.day == 1 &&
                            previous.day == DaysInMonth(previous.year, previous.month);
    const bool next_year = date.year == previous.year + 1 && date.month == 1 && date.day == 1 &&
                           previous.month == 12 && previous.day == 31;
    ASSERT_TRUE(next_day || next_month || next_year) << days;
    previous = date;
  }
}

}  // namespace
}  // namespace pedidos::civil
