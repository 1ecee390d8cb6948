/*
 * Formats a line per request into a shared buffer that goes to the file in blocks, and supplies
 * the time text for those lines and for HTTP dates. Each thread has its own ClockCache, so reading
 * the time takes no lock. Write appends under the mutex and empties the buffer once it reaches the
 * threshold; smaller amounts wait for Flush, which the destructor also calls. With the log off,
 * file_ stays null and both return at once.
 */
#include "frontend/access_log.h"

#include <charconv>
#include <ctime>
#include <stdexcept>

#include "common/ascii_text.h"

namespace pedidos {
namespace {

// Spelled out because HTTP dates use English names whatever the locale; indexed by tm_wday, where
// 0 is Sunday, and by tm_mon.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t kFlushThreshold = 64 * 1024;

// The two forms of the current second, refreshed when the second changes.
struct ClockCache {
  // No current time equals -1, so the first Refresh fills both texts.
  std::time_t second = -1;
  char http_date[40] = {};
  std::size_t http_date_size = 0;
  char log_date[40] = {};
  std::size_t log_date_size = 0;

  void Refresh() {
    const std::time_t now = std::time(nullptr);
    if (now == second) return;
    second = now;
    std::tm utc{};
    gmtime_r(&now, &utc);
    http_date_size = static_cast<std::size_t>(std::snprintf(
        http_date, sizeof http_date, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
        utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec));
    log_date_size = static_cast<std::size_t>(std::snprintf(
        log_date, sizeof log_date, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", utc.tm_mday,
        kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec));
  }
};

ClockCache& ThreadClock() {
  thread_local ClockCache cache;
  cache.Refresh();
  return cache;
}

void AppendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::string_view CurrentHttpDate() {
  // The view points into this thread's cache, and a later refresh on the thread overwrites the
  // text; copy it to keep it longer.
  const ClockCache& clock = ThreadClock();
  return {clock.http_date, clock.http_date_size};
}

AccessLog::AccessLog(const std::string& destination) {
  if (destination == "off") return;
  if (destination == "-") {
    file_ = stdout;
  } else {
    file_ = std::fopen(destination.c_str(), "a");
    if (file_ == nullptr) throw std::runtime_error("cannot open access log " + destination);
    owns_file_ = true;
  }
  // Write empties the buffer only after adding a line, so the second half leaves room for a line
  // of up to 64 KiB without reallocation.
  buffer_.reserve(2 * kFlushThreshold);
}

AccessLog::~AccessLog() {
  Flush();
  if (owns_file_) std::fclose(file_);
}

void AccessLog::Write(const AccessLogEntry& entry) {
  if (file_ == nullptr) return;
  const ClockCache& clock = ThreadClock();
  const MutexLock lock(mutex_);
  buffer_.append(entry.remote_address.empty() ? std::string_view("-") : entry.remote_address);
  buffer_.append(" - - ");
  buffer_.append(clock.log_date, clock.log_date_size);
  buffer_.append(" \"");
  // The request line is the client's text: quotes and control characters would
  // forge fields or lines, so they are escaped.
  for (char c : entry.request_line) {
    // A plain char may be signed, and bytes from 0x80 up would then compare as negative.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u >= 0x7f) {
      AppendHexEscape(buffer_, u, kLowerHexDigits);
    } else {
      buffer_.push_back(c);
    }
  }
  buffer_.append("\" ");
  AppendNumber(buffer_, static_cast<std::uint64_t>(entry.status_code));
  buffer_.push_back(' ');
  if (entry.body_bytes == 0) {
    buffer_.push_back('-');
  } else {
    AppendNumber(buffer_, entry.body_bytes);
  }
  buffer_.append(" request=");
  buffer_.append(entry.request_id.empty() ? std::string_view("-") : entry.request_id);
  buffer_.push_back('\n');
  // Checked after the whole line is added, so a block never ends in the middle of one.
  if (buffer_.size() >= kFlushThreshold) {
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    std::fflush(file_);
    buffer_.clear();
  }
}

void AccessLog::Flush() {
  if (file_ == nullptr) return;
  const MutexLock lock(mutex_);
  if (!buffer_.empty()) {
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
  }
  std::fflush(file_);
}

}  // namespace pedidos
