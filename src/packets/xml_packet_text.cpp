// Values as the XML forms of data packets spell them, both ways.
#include "packets/internal/xml_packet_text.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include "common/ascii_text.h"
#include "packets/internal/data_packet_codec.h"

namespace pedidos::packet {
namespace {

using Kind = DbValue::Kind;

// Eight digits with no separators, the one length ParseDate accepts: 5 March 2024 becomes
// "20240305".
std::string PacketDateText(const DateValue& date) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", date.year, date.month, date.day);
  return buffer;
}

std::string PacketTimeText(const TimeValue& time) {
  // Anything finer than a millisecond is cut off, not rounded. 45,296,789 ms then splits into 12
  // hours, 34 minutes, 56 seconds and 789 ms, written "12:34:56789" with no point before the
  // milliseconds.
  const std::uint32_t ms = time.fractions / (TimeValue::kPerSecond / 1000);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u%03u", ms / 3'600'000, ms / 60'000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buffer;
}

std::string HexText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  // The cast keeps bytes from 0x80 up from turning into negative numbers where char is signed.
  for (const char c : bytes) AppendHexByte(text, static_cast<unsigned char>(c), kUpperHexDigits);
  return text;
}

// Without a precision argument, to_chars writes the shortest text that reads back as the same
// double, whatever the locale, so 0.1 stays "0.1". It adds no terminating zero, hence the length
// is taken from result.ptr.
std::string FloatText(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x", " 12" and "+12" are refused, as is a value beyond
  // 64 bits. A leading minus is accepted.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads exactly `count` digits from `at` without checking the length, so callers test text.size()
// first. With at most four digits asked for here, the sum cannot overflow.
std::optional<std::uint32_t> Digits(std::string_view text, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return value;
}

std::optional<DateValue> ParseDate(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 4, 2);
  const auto day = Digits(text, 6, 2);
  if (!year || !month || !day) return std::nullopt;
  const DateValue date{static_cast<std::int32_t>(*year), static_cast<std::int32_t>(*month),
                       static_cast<std::int32_t>(*day)};
  // The range checks let through a day its month lacks, such as 20230230. Converting to a day
  // number and back catches it, because the result must equal the date that was read.
  if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 ||
      DateOfPacketDay(PacketDay(date)) != date) {
    return std::nullopt;
  }
  return date;
}

// "HH:MM:SSmmm".
std::optional<TimeValue> ParseTime(std::string_view text) {
  // The length test comes first because the fixed positions below, and Digits, index the text
  // unchecked.
  if (text.size() != 11 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto hours = Digits(text, 0, 2);
  const auto minutes = Digits(text, 3, 2);
  const auto seconds = Digits(text, 6, 2);
  const auto ms = Digits(text, 8, 3);
  if (!hours || !minutes || !seconds || !ms || *hours > 23 || *minutes > 59 || *seconds > 59)
    return std::nullopt;
  // "01:02:03004" gives (1 * 60 + 2) * 60 + 3 = 3723 whole seconds, plus 4 milliseconds, both
  // scaled to the unit of TimeValue.
  return TimeValue{((*hours * 60 + *minutes) * 60 + *seconds) * TimeValue::kPerSecond +
                   *ms * (TimeValue::kPerSecond / 1000)};
}

// Collects the digits on both sides of the point into one integer and takes the scale from the
// length of the fraction: "-12.50" becomes -1250 with scale 2, trailing zero included.
std::optional<DecimalValue> ParseDecimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Digits are required before the point, and after it when there is one: "", "-", ".5" and "5."
  // are all refused.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  std::int64_t magnitude = 0;
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tested before multiplying, since signed overflow is undefined. The sign is applied last,
      // so the lowest 64-bit value, whose magnitude is one above INT64_MAX, is refused too.
      if (magnitude > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      magnitude = magnitude * 10 + (c - '0');
    }
  }
  // Leading zeros leave the magnitude at 0 and pass the overflow test however many there are, so
  // the scale needs a limit of its own.
  if (fraction.size() > 63) return std::nullopt;
  return DecimalValue{negative ? -magnitude : magnitude,
                      static_cast<std::int32_t>(fraction.size())};
}

std::optional<std::string> ParseHex(std::string_view text) {
  // An even length also makes text[i + 1] below a valid position. Empty text is no failure: it
  // gives an empty byte string.
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "4F" gives 4 * 16 + 15 = 79. Lower-case digits are read as well, though HexText writes upper
    // case.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

std::string NumberList(const std::vector<std::int32_t>& numbers) {
  std::string text;
  for (std::int32_t n : numbers) {
    if (!text.empty()) text.push_back(' ');
    text += std::to_string(n);
  }
  return text;
}

// Text values are not handled here and would come back empty through the default case; WriteRow
// passes them to the writer directly.
std::string ValueText(const PacketField& field, const DbValue& value) {
  switch (value.kind()) {
    case Kind::kInteger:
      return std::to_string(value.integer());
    case Kind::kBoolean:
      return value.boolean() ? "TRUE" : "FALSE";
    case Kind::kFloat:
      return FloatText(value.floating());
    case Kind::kDecimal:
      // The value is brought to the field's scale first, so 1.5, held as 15 with scale 1, is
      // written from 150 in a field with two decimals.
      return DbValue::Decimal(RescaleDecimal(value.decimal(), field.decimals).value_or(0),
                              field.decimals)
          .ToText();
    case Kind::kDate:
      return PacketDateText(value.date());
    case Kind::kTime:
      return PacketTimeText(value.time());
    case Kind::kTimestamp:
      // 8 + 1 + 11 = 20 characters, the length ParseValue checks for a timestamp.
      return PacketDateText(value.timestamp().date) + "T" + PacketTimeText(value.timestamp().time);
    case Kind::kBytes:
      return HexText(value.bytes());
    default:
      return "";
  }
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  const std::optional<std::int64_t> value = ParseInteger(text);
  // Reading into 64 bits first lets 2147483648 be refused here instead of wrapping to a negative
  // number.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Reads what NumberList writes: numbers with one blank between them, empty text being the empty
// list. A doubled or leading blank leaves an empty piece, which ParseInt32 refuses.
std::optional<std::vector<std::int32_t>> ParseList(std::string_view text) {
  std::vector<std::int32_t> values;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::optional<std::int32_t> value = ParseInt32(text.substr(0, blank));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
    // A blank was just removed, so nothing left means the text ended in one. Without this test the
    // loop would end and accept "1 2 ".
    if (text.empty()) return std::nullopt;
  }
  return values;
}

std::optional<bool> ParseBoolean(std::string_view text) {
  if (text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

std::optional<DbValue> ParseValue(const PacketField& field, std::string_view text,
                                  const AnsiCodePage& code_page) {
  // The type must be one FindType knows, as its result is used without a test. An empty result of
  // this function means that the text does not fit the type.
  switch (FindType(field.type)->kind) {
    case Kind::kText:
      return DbValue::Text(code_page.FromUtf8(text));
    case Kind::kInteger:
      if (const auto value = ParseInteger(text)) return DbValue::Integer(*value);
      return std::nullopt;
    case Kind::kBoolean:
      if (const auto value = ParseBoolean(text)) return DbValue::Boolean(*value);
      return std::nullopt;
    case Kind::kFloat: {
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
      return DbValue::Float(value);
    }
    case Kind::kDecimal: {
      const std::optional<DecimalValue> value = ParseDecimal(text);
      if (!value) return std::nullopt;
      // "12.5" in a field with two decimals goes from 125 with scale 1 to 1250 with scale 2. If
      // rescaling fails, the value keeps the scale it was written with.
      if (const auto scaled = RescaleDecimal(*value, field.decimals))
        return DbValue::Decimal(*scaled, field.decimals);
      return DbValue::Decimal(value->unscaled, value->scale);  // validation reports the misfit
    }
    case Kind::kDate:
      if (const auto date = ParseDate(text)) return DbValue::Date(*date);
      return std::nullopt;
    case Kind::kTime:
      if (const auto time = ParseTime(text)) return DbValue::Time(*time);
      return std::nullopt;
    case Kind::kTimestamp: {
      // Fixes the layout before it is cut: the date at 0 to 7, the 'T' at 8 and the 11 characters
      // of the time from 9.
      if (text.size() != 20 || text[8] != 'T') return std::nullopt;
      const auto date = ParseDate(text.substr(0, 8));
      const auto time = ParseTime(text.substr(9));
      if (!date || !time) return std::nullopt;
      return DbValue::Timestamp(TimestampValue{*date, *time});
    }
    case Kind::kBytes:
      if (auto bytes = ParseHex(text)) return DbValue::Bytes(std::move(*bytes));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace pedidos::packet
