/*
 * Compares request paths with wildcard masks and turns configured path info into such a mask.
 * MatchesMask walks path and mask together and hands each bracket set to MatchSet, which reports
 * membership and where the mask continues. No state outlives a call.
 */
#include "host/web_module.h"

#include "common/ascii_text.h"

namespace pedidos {
namespace {

// Matches one character against the set that starts after "[" at mask[at];
// sets `at` past the closing "]". False for an unterminated set.
bool MatchSet(char c, std::string_view mask, std::size_t& at, bool& member) {
  const char lower = AsciiLower(c);
  bool negate = false;
  if (at < mask.size() && mask[at] == '!') {
    negate = true;
    ++at;
  }
  bool found = false;
  // A "]" in first place is a member, not the end: "[]a]" accepts "]" or "a".
  bool first = true;
  while (at < mask.size() && (mask[at] != ']' || first)) {
    first = false;
    const char from = AsciiLower(mask[at]);
    // A "-" just before the closing "]" is an ordinary member, so "[a-]" accepts "a" or "-".
    if (at + 2 < mask.size() && mask[at + 1] == '-' && mask[at + 2] != ']') {
      const char to = AsciiLower(mask[at + 2]);
      if (lower >= from && lower <= to) found = true;
      at += 3;
    } else {
      if (lower == from) found = true;
      ++at;
    }
  }
  if (at >= mask.size()) return false;
  ++at;  // the "]"
  member = found != negate;
  return true;
}

}  // namespace

bool MatchesMask(std::string_view path, std::string_view mask) noexcept {
  // Iterative matching with backtracking to the last "*".
  std::size_t p = 0;
  std::size_t m = 0;
  std::size_t star_mask = std::string_view::npos;
  std::size_t star_path = 0;
  while (p < path.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star_mask = ++m;
      star_path = p;
      continue;
    }
    bool step = false;
    if (m < mask.size()) {
      if (mask[m] == '?') {
        step = true;
        ++m;
      } else if (mask[m] == '[') {
        std::size_t at = m + 1;
        bool member = false;
        if (!MatchSet(path[p], mask, at, member)) return false;
        if (member) {
          step = true;
          m = at;
        }
      } else if (AsciiLower(mask[m]) == AsciiLower(path[p])) {
        step = true;
        ++m;
      }
    }
    if (step) {
      ++p;
    } else if (star_mask != std::string_view::npos) {
      // The last "*" takes one more character and matching resumes behind it: with "*ab" and
      // "aab", "b" fails on the second "a", then the retry from there succeeds.
      m = star_mask;
      p = ++star_path;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::string ComponentMask(std::string_view path_info) {
  std::string mask(path_info);
  for (char& c : mask) {
    if (c == '\\') c = '/';
  }
  // Empty path info becomes "/", which matches only the path "/".
  if (mask.empty() || mask.front() != '/') mask.insert(mask.begin(), '/');
  return mask;
}

}  // namespace pedidos
