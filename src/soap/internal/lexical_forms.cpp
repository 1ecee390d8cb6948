#include "soap/internal/lexical_forms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/ascii_text.h"
#include "common/civil_date.h"
#include "common/convert_error.h"

namespace pedidos::soap_internal {
namespace {

// ---------------------------------------------------------------------------
// Text of numbers.

[[noreturn]] void NotAnInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

// Parses the host's integer syntax into a value in [min, max]; hexadecimal digits
// may fill all bits of the type (hex_max), read as its two's complement pattern.
std::int64_t ParseIntegerSyntax(std::string_view text, std::int64_t min, std::int64_t max,
                                std::uint64_t hex_max, int hex_bits) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) NotAnInteger(text);
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = hex ? hex_max
                                  : (negative ? static_cast<std::uint64_t>(-(min + 1)) + 1
                                              : static_cast<std::uint64_t>(max));
  const unsigned base = hex ? 16 : 10;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      NotAnInteger(text);
    }
    if (magnitude > (limit - digit) / base) NotAnInteger(text);
    magnitude = magnitude * base + digit;
  }
  std::int64_t value;
  if (hex) {
    // Reinterpret the full bit pattern of the target width.
    if (hex_bits == 32) {
      value = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
    } else {
      value = static_cast<std::int64_t>(magnitude);
    }
    if (negative) value = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(value));
    if (hex_bits == 32) value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  } else {
    value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  return value;
}

// ---------------------------------------------------------------------------
// Dates: days since 1899-12-30.

constexpr std::int64_t kUnixEpochAsDays = 25569;  // 1970-01-01 as a day number
constexpr std::int64_t kMillisecondsPerDay = 86400000;

// A wall-clock time: a day after 1970-01-01 (negative before it) and the
// milliseconds into that day, kept apart so that no year the reader accepts
// overflows.
struct WallClock {
  std::int64_t day = 0;
  std::int64_t milliseconds = 0;  // 0..kMillisecondsPerDay - 1

  // The same clock `delta` milliseconds later (earlier when negative).
  [[nodiscard]] WallClock Plus(std::int64_t delta) const {
    std::int64_t ms = milliseconds + delta;
    std::int64_t carry = ms / kMillisecondsPerDay;
    ms %= kMillisecondsPerDay;
    if (ms < 0) {
      ms += kMillisecondsPerDay;
      --carry;
    }
    return WallClock{day + carry, ms};
  }
};

// The host's offset from UTC, in seconds, at the instant its clock shows
// `local` (whole seconds), as the host's zone rules give it, seconds included.
// 0 when the host cannot convert that time.
long LocalOffsetSeconds(const WallClock& local) {
  const civil::CivilDate date = civil::CivilFromDays(local.day);
  const std::int64_t second_of_day = local.milliseconds / 1000;
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year - 1900);
  fields.tm_mon = date.month - 1;
  fields.tm_mday = date.day;
  fields.tm_hour = static_cast<int>(second_of_day / 3600);
  fields.tm_min = static_cast<int>(second_of_day / 60 % 60);
  fields.tm_sec = static_cast<int>(second_of_day % 60);
  fields.tm_isdst = -1;
  // mktime answers -1 both for failure and for the instant one second before
  // 1970; only a success sets the week day.
  fields.tm_wday = -1;
  const std::time_t instant = std::mktime(&fields);
  if (fields.tm_wday < 0) return 0;
  std::tm check{};
  if (localtime_r(&instant, &check) == nullptr) return 0;
  return check.tm_gmtoff;
}

// An offset in seconds rounded to whole minutes, halves away from zero: the
// written form has no seconds.
long RoundedToMinutes(long offset_seconds) {
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  const long minutes = (magnitude + 30) / 60;
  return (offset_seconds < 0 ? -minutes : minutes) * 60;
}

[[nodiscard]] std::int64_t YearOf(const WallClock& clock) {
  return civil::CivilFromDays(clock.day).year;
}

[[noreturn]] void NotADate(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid dateTime value");
}

}  // namespace

std::int32_t ParseInteger32(std::string_view text) {
  return static_cast<std::int32_t>(
      ParseIntegerSyntax(text, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(), 0xFFFFFFFFu, 32));
}

std::int64_t ParseInteger64(std::string_view text) {
  return ParseIntegerSyntax(text, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::uint64_t>::max(), 64);
}

std::uint32_t ParseUnsigned32(std::string_view text) {
  const std::int64_t value = ParseInteger64(text);
  if (value < 0 || value > std::int64_t{0xFFFFFFFF}) NotAnInteger(text);
  return static_cast<std::uint32_t>(value);
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buffer[40];
  const int length = std::snprintf(buffer, sizeof buffer, "%.15G", value);
  std::string text(buffer, static_cast<std::size_t>(length));
  // "1.5E-07" becomes "1.5E-7", "1E+20" becomes "1E20".
  const auto e = text.find('E');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "E" + sign + exponent;
  }
  return text;
}

double ParseFloat(std::string_view text) {
  if (EqualsIgnoreAsciiCase(text, "NaN")) return std::numeric_limits<double>::quiet_NaN();
  if (EqualsIgnoreAsciiCase(text, "INF")) return std::numeric_limits<double>::infinity();
  if (EqualsIgnoreAsciiCase(text, "-INF")) return -std::numeric_limits<double>::infinity();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool plain = !digits.empty() && (digits.front() == '-' || digits.front() == '.' ||
                                         (digits.front() >= '0' && digits.front() <= '9'));
  double value = 0;
  if (plain) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                              std::chars_format::general);
    if (error == std::errc() && end == digits.data() + digits.size()) return value;
  }
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

std::string FormatDateTime(double days) {
  const double date_part = std::trunc(days);
  const double fraction = std::fabs(days - date_part);
  auto milliseconds = static_cast<std::int64_t>(std::llround(fraction * 86400000.0));
  if (milliseconds >= kMillisecondsPerDay) milliseconds = kMillisecondsPerDay - 1;
  const WallClock local{static_cast<std::int64_t>(date_part) - kUnixEpochAsDays, milliseconds};
  // The text must name the instant the value denotes. The host's offset may
  // have seconds (local mean time before a zone adopted standard time, e.g.
  // -03:06:28) that the written form cannot carry: the offset is written
  // rounded to minutes and the clock moved by the same few seconds, so that
  // clock minus offset stays the instant.
  const long offset = LocalOffsetSeconds(local);
  long written_offset = RoundedToMinutes(offset);
  WallClock written = local.Plus((written_offset - offset) * std::int64_t{1000});
  if (const std::int64_t year = YearOf(written); year < 1 || year > 9999) {
    // A local clock outside the four-digit years (0001-01-01T00:00:00Z west
    // of UTC falls in year 0): the same instant in UTC.
    written = local.Plus(-offset * std::int64_t{1000});
    written_offset = 0;
  }
  const civil::CivilDate date = civil::CivilFromDays(written.day);
  const std::int64_t ms = written.milliseconds;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%04lld-%02d-%02dT%02lld:%02lld:%02lld.%03lld",
                date.year < 0 ? "-" : "",
                static_cast<long long>(date.year < 0 ? -date.year : date.year), date.month,
                date.day, static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  std::string text = buffer;
  if (written_offset == 0) {
    text += 'Z';
  } else {
    const long magnitude = written_offset < 0 ? -written_offset : written_offset;
    std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", written_offset < 0 ? '-' : '+',
                  magnitude / 3600, magnitude / 60 % 60);
    text += buffer;
  }
  return text;
}

double ParseDateTime(std::string_view text) {
  std::size_t i = 0;
  const auto number = [&](std::size_t min_digits, std::size_t max_digits) {
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (i < text.size() && digits < max_digits && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits < min_digits) NotADate(text);
    return value;
  };
  const auto expect = [&](char c) {
    if (i >= text.size() || text[i] != c) NotADate(text);
    ++i;
  };
  bool negative_year = false;
  if (i < text.size() && text[i] == '-') {
    negative_year = true;
    ++i;
  }
  std::int64_t year = number(4, 9);
  if (negative_year) year = -year;
  expect('-');
  const std::int64_t month = number(2, 2);
  expect('-');
  const std::int64_t day = number(2, 2);
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  double fraction = 0;
  if (i < text.size() && text[i] == 'T') {
    ++i;
    hour = number(2, 2);
    expect(':');
    minute = number(2, 2);
    expect(':');
    second = number(2, 2);
    if (i < text.size() && text[i] == '.') {
      ++i;
      double scale = 0.1;
      std::size_t digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        fraction += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        ++digits;
      }
      if (digits == 0) NotADate(text);
    }
  }
  bool zoned = false;
  std::int64_t offset_seconds = 0;
  if (i < text.size() && text[i] == 'Z') {
    zoned = true;
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const bool west = text[i] == '-';
    ++i;
    const std::int64_t offset_hours = number(2, 2);
    expect(':');
    const std::int64_t offset_minutes = number(2, 2);
    // Zones run from -14:00 to +14:00.
    if (offset_minutes > 59 || offset_hours * 60 + offset_minutes > 14 * 60) NotADate(text);
    zoned = true;
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (west ? -1 : 1);
  }
  // Only days that exist, and times of a day without leap seconds: a value
  // that names no moment fails rather than being carried into another day
  // or minute. 24:00:00 is the first moment of the next day; no later time
  // of hour 24 exists. There is no year 0000.
  const bool end_of_day = hour == 24 && minute == 0 && second == 0 && fraction == 0;
  if (i != text.size() || year == 0 ||
      !civil::IsValidDate(year, static_cast<int>(month), static_cast<int>(day)) ||
      (hour > 23 && !end_of_day) || minute > 59 || second > 59) {
    NotADate(text);
  }
  std::int64_t days = civil::DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  std::int64_t seconds_of_day = hour * 3600 + minute * 60 + second;
  if (end_of_day) {
    ++days;
    seconds_of_day = 0;
  }
  if (zoned) {
    // Move the instant to the host's local wall clock.
    const std::int64_t utc = days * 86400 + seconds_of_day - offset_seconds;
    const auto instant = static_cast<std::time_t>(utc);
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr) NotADate(text);
    days =
        civil::DaysFromCivil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday);
    seconds_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  }
  const double time = (static_cast<double>(seconds_of_day) + fraction) / 86400.0;
  const double day_number = static_cast<double>(days + kUnixEpochAsDays);
  // Days before 1899-12-30 keep the time as a positive fraction after the sign.
  return day_number >= 0 ? day_number + time : day_number - time;
}

}  // namespace pedidos::soap_internal
