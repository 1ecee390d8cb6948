#include "data/sql_text.h"

#include <cctype>

namespace pedidos {
namespace {

bool IsNameTerminator(char c) {
  return c == ' ' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n';
}

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Returns the index just past the quoted text that starts at `start`.
std::size_t SkipQuoted(std::string_view text, std::size_t start) {
  const char quote = text[start];
  std::size_t i = start + 1;
  while (i < text.size() && text[i] != quote) ++i;
  return i < text.size() ? i + 1 : i;
}

}  // namespace

PositionalStatement ConvertNamedParameters(std::string_view text) {
  PositionalStatement out;
  out.sql.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsQuote(c)) {
      const std::size_t end = SkipQuoted(text, i);
      out.sql.append(text.substr(i, end - i));
      i = end;
    } else if (c == ':') {
      if (i + 1 < text.size() && text[i + 1] == ':') {
        out.sql.push_back(':');
        i += 2;
        continue;
      }
      std::size_t end = i + 1;
      while (end < text.size() && !IsNameTerminator(text[end])) ++end;
      if (end == i + 1) {
        out.sql.push_back(':');
        ++i;
        continue;
      }
      out.parameter_names.emplace_back(text.substr(i + 1, end - i - 1));
      out.sql.push_back('?');
      i = end;
    } else {
      out.sql.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string FirstTableAfterFrom(std::string_view sql) {
  auto is_word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
  };
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (IsQuote(c)) {
      i = SkipQuoted(sql, i);
      continue;
    }
    if (is_word_char(c)) {
      std::size_t end = i;
      while (end < sql.size() && is_word_char(sql[end])) ++end;
      const std::string_view word = sql.substr(i, end - i);
      if (word.size() == 4 && std::toupper(static_cast<unsigned char>(word[0])) == 'F' &&
          std::toupper(static_cast<unsigned char>(word[1])) == 'R' &&
          std::toupper(static_cast<unsigned char>(word[2])) == 'O' &&
          std::toupper(static_cast<unsigned char>(word[3])) == 'M') {
        std::size_t start = end;
        while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start]))) ++start;
        if (start >= sql.size()) return {};
        if (sql[start] == '"') {
          const std::size_t close = SkipQuoted(sql, start);
          return std::string(sql.substr(start, close - start));
        }
        std::size_t stop = start;
        while (stop < sql.size() && (is_word_char(sql[stop]) || sql[stop] == '.')) ++stop;
        return std::string(sql.substr(start, stop - start));
      }
      i = end;
      continue;
    }
    ++i;
  }
  return {};
}

}  // namespace pedidos
