/*
 * Scans SQL text without building a syntax tree, to turn named markers into positional ones, bring
 * identifiers to a comparable form, and find a table, the ORDER BY columns or a lock clause. The
 * last three searches share VisitWords, which passes them the words outside quotes; the table and
 * ORDER BY searches then read on from the index it reports. The marker conversion walks the
 * characters itself but steps over quoted text with the same SkipQuoted. No state is kept between
 * calls, and text that does not fit gives an empty result or nullopt.
 */
#include "data/sql_text.h"

#include <algorithm>
#include <iterator>

#include "common/ascii_text.h"

namespace pedidos {
namespace {

// Whatever is not listed here, operators included, becomes part of a parameter name.
bool IsNameTerminator(char c) {
  return c == ' ' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n';
}

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Returns the index just past the quoted text that starts at `start`.
std::size_t SkipQuoted(std::string_view text, std::size_t start) {
  // `start` must be the index of a quote character; only the same character closes the text.
  const char quote = text[start];
  std::size_t i = start + 1;
  while (i < text.size() && text[i] != quote) ++i;
  // In 'it''s' this stops after the second quote, and the caller, finding a quote again at once,
  // skips the rest as a second quoted text. Unclosed text ends at text.size(), so the result is
  // never past the end.
  return i < text.size() ? i + 1 : i;
}

// A letter, digit, '_' or '$': what SQL words and unquoted names are made of.
bool IsWordChar(char c) { return IsAsciiAlphanumeric(c) || c == '_' || c == '$'; }

// Calls `visit(word, previous, end)` for each word of `sql` outside quoted
// text, in order: `previous` is the word before it when only white space
// stands between them (else empty), `end` the index just past the word. Stops
// at the first word for which `visit` returns true, and returns whether it
// stopped so.
template <typename Visit>
bool VisitWords(std::string_view sql, Visit&& visit) {
  std::string_view previous_word;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (IsQuote(c)) {
      i = SkipQuoted(sql, i);
      // Quoted text between two words parts them, so ORDER "X" BY is not taken for ORDER BY.
      previous_word = {};
      continue;
    }
    if (IsWordChar(c)) {
      std::size_t end = i;
      while (end < sql.size() && IsWordChar(sql[end])) ++end;
      const std::string_view word = sql.substr(i, end - i);
      if (visit(word, previous_word, end)) return true;
      previous_word = word;
      i = end;
      continue;
    }
    // White space keeps the previous word, so WITH and LOCK may stand on different lines; a comma
    // or parenthesis clears it.
    if (!IsAsciiSpace(c)) previous_word = {};
    ++i;
  }
  return false;
}

// The parts of `text` separated by dots outside double quotes.
std::vector<std::string_view> DottedParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      // A doubled quote flips this twice and so leaves the state as it was.
      quoted = !quoted;
    } else if (text[i] == '.' && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty: "A." gives "A" and "", and NormalIdentifier then
  // refuses the empty one.
  parts.push_back(text.substr(start));
  return parts;
}

// The column an ORDER BY item names, or empty when the item is not a column.
std::string OrderItemColumn(std::string_view item) {
  std::vector<std::string> parts;  // dot-separated names
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < item.size() && IsAsciiSpace(item[i])) ++i;
  };
  skip_blanks();
  while (i < item.size()) {
    if (item[i] == '"') {
      const std::size_t end = SkipQuoted(item, i);
      // `end` is past the closing quote: for "PRO" in quotes at 0 it is 5, and 5 - 0 - 2 gives the
      // 3 characters between. A lone quote ending the item gives end == i + 1, where that
      // subtraction would wrap around, hence the 0.
      parts.emplace_back(item.substr(i + 1, end > i + 1 ? end - i - 2 : 0));
      i = end;
    } else if (IsWordChar(item[i]) && !IsAsciiDigit(item[i])) {
      std::size_t end = i;
      while (end < item.size() && IsWordChar(item[end])) ++end;
      parts.emplace_back(item.substr(i, end - i));
      i = end;
    } else {
      // Reached by a number such as the 2 of ORDER BY 2, an opening parenthesis, or a dot with no
      // name after it.
      return {};
    }
    if (i < item.size() && item[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  skip_blanks();
  // What may follow a column: ASC, DESC, ASCENDING, DESCENDING, NULLS FIRST/LAST.
  while (i < item.size()) {
    std::size_t end = i;
    while (end < item.size() && IsWordChar(item[end])) ++end;
    // At a character that is no word character the word is empty and matches no modifier, so
    // "PRICE * 2" and "UPPER(X)" end here as expressions. A pass that goes on has therefore moved
    // `i` forward.
    const std::string_view word = item.substr(i, end - i);
    constexpr std::string_view kModifiers[] = {"ASC",   "DESC",  "ASCENDING", "DESCENDING",
                                               "NULLS", "FIRST", "LAST"};
    if (std::none_of(std::begin(kModifiers), std::end(kModifiers), [&](std::string_view modifier) {
          return EqualsIgnoreAsciiCase(word, modifier);
        })) {
      return {};
    }
    i = end;
    skip_blanks();
  }
  if (parts.empty()) return {};
  return parts.back();
}

}  // namespace

std::optional<std::string> NormalIdentifier(std::string_view text) {
  text = Trim(text, kSpaces);
  if (text.empty()) return std::nullopt;
  std::string name;
  if (text.front() == '"') {
    // A lone quote is both front and back, so the length is tested too.
    if (text.size() < 2 || text.back() != '"') return std::nullopt;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '"') {
        // Inside the quotes a quote stands only doubled.
        if (i + 1 >= inner.size() || inner[i + 1] != '"') return std::nullopt;
        // Steps to the second quote of the pair, which is then stored once.
        ++i;
      }
      name.push_back(inner[i]);
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Tested after the trailing blanks are gone, so a quoted name of blanks alone is refused as
    // well.
    if (name.empty()) return std::nullopt;
    return name;
  }
  if (!IsAsciiLetter(text.front())) return std::nullopt;
  for (const char c : text) {
    if (!IsWordChar(c)) return std::nullopt;
    name.push_back(AsciiUpper(c));
  }
  return name;
}

std::optional<QualifiedName> NormalQualifiedName(std::string_view text) {
  const std::vector<std::string_view> parts = DottedParts(text);
  if (parts.size() != 2) return std::nullopt;
  std::optional<std::string> table = NormalIdentifier(parts[0]);
  std::optional<std::string> column = NormalIdentifier(parts[1]);
  if (!table || !column) return std::nullopt;
  return QualifiedName{std::move(*table), std::move(*column)};
}

PositionalStatement ConvertNamedParameters(std::string_view text) {
  PositionalStatement out;
  // The result never outgrows the input: a marker takes at least two characters and becomes one,
  // as does "::".
  out.sql.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsQuote(c)) {
      const std::size_t end = SkipQuoted(text, i);
      out.sql.append(text.substr(i, end - i));
      i = end;
    } else if (c == ':') {
      // Must come before the name is read: a colon does not end a name, so "::A" would otherwise
      // become a parameter called ":A".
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
      // A name used twice is recorded twice, which keeps the names in step with the markers
      // written.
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
  std::size_t after_from = std::string_view::npos;
  VisitWords(sql, [&](std::string_view word, std::string_view, std::size_t end) {
    if (!EqualsIgnoreAsciiCase(word, "FROM")) return false;
    after_from = end;
    // Stops the scan, so a later FROM cannot replace the first.
    return true;
  });
  if (after_from == std::string_view::npos) return {};
  std::size_t start = after_from;
  while (start < sql.size() && IsAsciiSpace(sql[start])) ++start;
  if (start >= sql.size()) return {};
  if (sql[start] == '"') {
    const std::size_t close = SkipQuoted(sql, start);
    return std::string(sql.substr(start, close - start));
  }
  // Takes a qualified name whole, as in "A.B"; for a subquery the parenthesis stops it at once and
  // the result is empty.
  std::size_t stop = start;
  while (stop < sql.size() && (IsWordChar(sql[stop]) || sql[stop] == '.')) ++stop;
  return std::string(sql.substr(start, stop - start));
}

std::vector<std::string> OrderByColumns(std::string_view sql) {
  // Find the last ORDER BY outside quotes.
  std::size_t list_start = std::string_view::npos;
  VisitWords(sql, [&](std::string_view word, std::string_view previous, std::size_t end) {
    if (EqualsIgnoreAsciiCase(word, "BY") && EqualsIgnoreAsciiCase(previous, "ORDER"))
      list_start = end;
    // Goes on to the end of the text, so the last match wins over one in an earlier subquery.
    return false;
  });
  std::vector<std::string> columns;
  if (list_start == std::string_view::npos) return columns;
  // Items run to a comma outside quotes and parentheses.
  std::size_t start = list_start;
  int depth = 0;
  // The extra pass at sql.size() closes the last item, which no comma follows.
  for (std::size_t i = list_start; i <= sql.size(); ++i) {
    const bool at_end = i == sql.size();
    if (!at_end && IsQuote(sql[i])) {
      // One less, because the loop's own ++i follows.
      i = SkipQuoted(sql, i) - 1;
      continue;
    }
    // Keeps "COALESCE(A, B), C" at two items, of which only C is a column.
    if (!at_end && sql[i] == '(') ++depth;
    if (!at_end && sql[i] == ')') --depth;
    if (at_end || (sql[i] == ',' && depth == 0)) {
      std::string column = OrderItemColumn(sql.substr(start, i - start));
      if (!column.empty()) columns.push_back(std::move(column));
      start = i + 1;
    }
  }
  return columns;
}

bool LocksRows(std::string_view sql) {
  return VisitWords(sql, [](std::string_view word, std::string_view previous, std::size_t) {
    return EqualsIgnoreAsciiCase(word, "LOCK") && EqualsIgnoreAsciiCase(previous, "WITH");
  });
}

}  // namespace pedidos
