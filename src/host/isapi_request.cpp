#include "host/isapi_request.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "common/ascii_text.h"
#include "common/convert_error.h"
#include "common/percent_decoding.h"

namespace pedidos {
namespace {

// A string_view must not be built from a null pointer, so null becomes empty text here.
std::string_view View(const char* text) { return text == nullptr ? std::string_view() : text; }

// Date parsing: a small cursor over the text.
struct DateCursor {
  std::string_view text;
  // Index of the next unread character. It stays at or below text.size(), because each step tests
  // the bound before it reads.
  std::size_t at = 0;

  void SkipSpaces() {
    while (at < text.size() && text[at] == ' ') ++at;
  }
  // Leaves the cursor in place on a mismatch, which lets ParseHttpDate test for a character and go
  // on with another date form.
  bool Literal(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Stops after max_digits and leaves further digits for the next step: "123" read with limits 1
  // and 2 gives 12 and leaves "3". On failure the digits read stay consumed, so the caller has to
  // give up. The callers ask for at most 4 digits, so the int cannot overflow.
  bool Number(int min_digits, int max_digits, int& value) {
    int digits = 0;
    value = 0;
    while (at < text.size() && digits < max_digits && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at] - '0');
      ++at;
      ++digits;
    }
    return digits >= min_digits;
  }
  bool Word(std::string_view& word) {
    const std::size_t start = at;
    while (at < text.size() &&
           ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z'))) {
      ++at;
    }
    word = text.substr(start, at - start);
    return !word.empty();
  }
  // Gives the month counted from 0, as tm_mon expects: "nov" gives 10. Just the three-letter names
  // match, so "November" fails.
  bool Month(int& month) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string_view word;
    if (!Word(word)) return false;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (EqualsIgnoreAsciiCase(word, kMonths[i])) {
        month = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Each part needs exactly two digits, so "8:49:37" fails.
  bool Time(int& hour, int& minute, int& second) {
    return Number(2, 2, hour) && Literal(':') && Number(2, 2, minute) && Literal(':') &&
           Number(2, 2, second);
  }
};

HttpDate ToSeconds(int year, int month, int day, int hour, int minute, int second) {
  // Hour, minute and second need no lower bound, because Number yields no negative value. Second
  // 60 is let through for a leap second; timegm carries it over, so 23:59:60 becomes 00:00:00 of
  // the next day.
  if (month < 0 || month > 11 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return kNoDate;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. 1994, month 10,
  // day 6, 08:49:37 gives 784111777.
  return static_cast<HttpDate>(timegm(&tm));
}

}  // namespace

TMethodType MethodTypeOf(std::string_view method) noexcept {
  if (EqualsIgnoreAsciiCase(method, "GET")) return TMethodType::mtGet;
  if (EqualsIgnoreAsciiCase(method, "PUT")) return TMethodType::mtPut;
  if (EqualsIgnoreAsciiCase(method, "POST")) return TMethodType::mtPost;
  if (EqualsIgnoreAsciiCase(method, "HEAD")) return TMethodType::mtHead;
  return TMethodType::mtAny;
}

HttpDate ParseHttpDate(std::string_view text) noexcept {
  DateCursor in{text};
  in.SkipSpaces();
  std::string_view weekday;
  if (!in.Word(weekday)) return kNoDate;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (in.Literal(',')) {
    in.SkipSpaces();
    if (!in.Number(1, 2, day)) return kNoDate;
    if (in.Literal('-')) {  // RFC 850: 06-Nov-94
      if (!in.Month(month) || !in.Literal('-') || !in.Number(2, 4, year)) return kNoDate;
      if (year < 100) year += year < 70 ? 2000 : 1900;
    } else {  // RFC 1123: 06 Nov 1994
      in.SkipSpaces();
      if (!in.Month(month)) return kNoDate;
      in.SkipSpaces();
      if (!in.Number(4, 4, year)) return kNoDate;
    }
    in.SkipSpaces();
    if (!in.Time(hour, minute, second)) return kNoDate;
    in.SkipSpaces();
    std::string_view zone;
    if (!in.Word(zone) ||
        !(EqualsIgnoreAsciiCase(zone, "GMT") || EqualsIgnoreAsciiCase(zone, "UTC"))) {
      return kNoDate;
    }
  } else {  // asctime: Nov  6 08:49:37 1994
    in.SkipSpaces();
    if (!in.Month(month)) return kNoDate;
    in.SkipSpaces();
    if (!in.Number(1, 2, day)) return kNoDate;
    in.SkipSpaces();
    if (!in.Time(hour, minute, second)) return kNoDate;
    in.SkipSpaces();
    if (!in.Number(4, 4, year)) return kNoDate;
  }
  in.SkipSpaces();
  if (in.at != text.size()) return kNoDate;
  return ToSeconds(year, month, day, hour, minute, second);
}

// A null method pointer gives empty text and so mtAny.
TISAPIRequest::TISAPIRequest(ExtensionControlBlock& ecb)
    : ecb_(ecb), method_type_(MethodTypeOf(View(ecb.lpszMethod))) {}

// These four return views into the control block's strings, not copies, so they must not be used
// after the block is gone.
std::string_view TISAPIRequest::Method() const { return View(ecb_.lpszMethod); }
std::string_view TISAPIRequest::Query() const { return View(ecb_.lpszQueryString); }
std::string_view TISAPIRequest::PathInfo() const { return View(ecb_.lpszPathInfo); }
std::string_view TISAPIRequest::PathTranslated() const { return View(ecb_.lpszPathTranslated); }

const std::string& TISAPIRequest::ProtocolVersion() const {
  // An empty answer is kept too, so the server is asked once even when it does not know the
  // variable.
  if (!protocol_version_) protocol_version_ = ServerVariable("SERVER_PROTOCOL");
  return *protocol_version_;
}

std::int64_t TISAPIRequest::ContentLength() const {
  // If the text is not a number, the exception leaves content_length_ unset, and the next call
  // asks and fails again.
  if (!content_length_) content_length_ = IntegerVariable("CONTENT_LENGTH");
  return *content_length_;
}

std::string_view TISAPIRequest::Content() const {
  if (ecb_.lpbData == nullptr) return {};
  // The length comes from cbAvailable, so the view may contain zero bytes and need not end with
  // one.
  return {reinterpret_cast<const char*>(ecb_.lpbData), ecb_.cbAvailable};
}

// `size` goes in as the buffer's capacity and comes out as the value's length without its zero
// byte. On failure it holds whatever the server left there, which ServerVariable uses as the size
// needed.
bool TISAPIRequest::TryVariable(const char* name, char* buffer, std::uint32_t& size) const {
  if (ecb_.GetServerVariable == nullptr) return false;
  const std::uint32_t capacity = size;
  if (ecb_.GetServerVariable(ecb_.ConnID, name, buffer, &size) == 0) return false;
  if (size > capacity) return false;
  // The size counts the zero byte; the value excludes it.
  if (size > 0 && buffer[size - 1] == '\0') --size;
  return true;
}

std::string TISAPIRequest::ServerVariable(const char* name) const {
  std::array<char, kFieldBufferSize> buffer;
  std::uint32_t size = kFieldBufferSize;
  if (TryVariable(name, buffer.data(), size)) return std::string(buffer.data(), size);
  // Too small: the server said how much it needs.
  if (size > kFieldBufferSize) {
    // For a value that needs 6000 bytes with its zero byte, the first try leaves 6000 in `size`,
    // the second fills a text of that length, and the resize cuts it to 5999.
    std::string value(size, '\0');
    if (TryVariable(name, value.data(), size)) {
      value.resize(size);
      return value;
    }
  }
  return {};
}

std::int64_t TISAPIRequest::IntegerVariable(const char* name) const {
  const std::string text = ServerVariable(name);
  if (text.empty()) return -1;
  std::int64_t value = 0;
  const char* first = text.data();
  // from_chars takes no leading plus sign, so it is skipped by hand. The whole text must be used
  // up: "+80" gives 80, while "80a", "+" and a number too large for 64 bits throw.
  if (*first == '+') ++first;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || first == end) {
    throw EConvertError("'" + text + "' is not a valid integer value");
  }
  return value;
}

std::string TISAPIRequest::GetFieldByName(std::string_view name) const {
  std::array<char, kFieldBufferSize> buffer;
  std::string variable;
  variable.reserve(5 + name.size());
  variable.append(name);
  std::uint32_t size = kFieldBufferSize;
  if (TryVariable(variable.c_str(), buffer.data(), size)) return std::string(buffer.data(), size);
  variable.insert(0, "HTTP_");
  // The first try may have overwritten `size`, so the capacity must be set again.
  size = kFieldBufferSize;
  if (TryVariable(variable.c_str(), buffer.data(), size)) return std::string(buffer.data(), size);
  return {};
}

// The first matching field wins: in "a=1&A=3" the field "a" is "1". The query is split before
// decoding, so an encoded "%26" or "%3D" stays part of its value. A field without "=" gives empty
// text, just like a missing one.
std::string TISAPIRequest::QueryField(std::string_view name) const {
  std::string_view query = Query();
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair must be handled apart: npos + 1 wraps to 0, which would give the same query
    // again and loop without end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string key = DecodedFormValue(pair.substr(0, eq));
    if (EqualsIgnoreAsciiCase(key, name)) {
      // Splits at the first "=", so "t=a=b" gives "a=b".
      return eq == std::string_view::npos ? std::string() : DecodedFormValue(pair.substr(eq + 1));
    }
  }
  return {};
}

int TISAPIRequest::ReadClient(void* buffer, int count) const {
  if (ecb_.ReadClient == nullptr || count < 0) return -1;
  // In: the room in `buffer`. Out: the bytes delivered, which may be fewer and are counted only on
  // success.
  std::uint32_t size = static_cast<std::uint32_t>(count);
  if (ecb_.ReadClient(ecb_.ConnID, buffer, &size) == 0) return -1;
  bytes_read_ += size;
  return static_cast<int>(size);
}

// Makes one read, so the text may be shorter than `count`; a caller that wants the whole body has
// to call again. The full `count` is allocated before reading.
std::string TISAPIRequest::ReadString(int count) const {
  if (count <= 0) return {};
  std::string text(static_cast<std::size_t>(count), '\0');
  const int read = ReadClient(text.data(), count);
  if (read <= 0) return {};
  text.resize(static_cast<std::size_t>(read));
  return text;
}

}  // namespace pedidos
