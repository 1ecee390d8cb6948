// The lexical forms of the values the SOAP messages carry: the host's integer
// syntax (sign, decimal digits, or hexadecimal after "$", "x" or "0x"),
// floating-point numbers with "." and up to 15 significant digits, and dates
// as XML Schema dateTime in local time with the host's offset. Every failure
// is an EConvertError whose message becomes a fault string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pedidos::soap_internal {

// Integer text, already trimmed; fails with "'%s' is not a valid integer value".
[[nodiscard]] std::int32_t ParseInteger32(std::string_view text);
[[nodiscard]] std::int64_t ParseInteger64(std::string_view text);
[[nodiscard]] std::uint32_t ParseUnsigned32(std::string_view text);
[[nodiscard]] std::string FormatFloat(double value);
// Fails with "'%s' is not a valid floating point value".
[[nodiscard]] double ParseFloat(std::string_view text);
// Date and time (days since 1899-12-30, local) in XML Schema form with the
// host's offset, rounded to minutes; the text always names the instant the
// value denotes (the clock moves with the rounding, and a local clock outside
// the years 0001-9999 is written in UTC instead).
[[nodiscard]] std::string FormatDateTime(double days);
// XML Schema dateTime (or date) to local days since 1899-12-30. A date that
// does not exist (2023-02-29, year 0000), a time past 24:00:00, a leap second
// or an offset beyond 14 hours fails with "'%s' is not a valid dateTime
// value", like any other unreadable text.
[[nodiscard]] double ParseDateTime(std::string_view text);

}  // namespace pedidos::soap_internal
