// Named statement parameters. Statements are written with ":NAME" markers;
// before a statement goes to the server every marker outside quoted text
// becomes a positional "?" and its name is recorded, one entry per occurrence
// in order of appearance.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {

struct PositionalStatement {
  std::string sql;                           // the text with "?" markers
  std::vector<std::string> parameter_names;  // one per marker, in order
};

// Converts named markers to positional ones. A name runs from the colon to the
// next blank, comma, semicolon, closing parenthesis, CR, LF or the end of the
// text. "::" stands for one literal colon; a colon followed at once by a name
// terminator stays as it is. Text between single, double or back quotes is
// copied untouched (a doubled quote inside stays part of the quoted text).
// Never fails.
[[nodiscard]] PositionalStatement ConvertNamedParameters(std::string_view text);

// An identifier in the form the database keeps it in its system tables, so
// that names compare as the database compares them: an unquoted identifier (an
// ASCII letter, then letters, digits, '_' and '$') in upper case; a quoted one
// ("..." with "" standing for one quote) as written between the quotes, the
// doubled quotes single. Trailing blanks never count, inside the quotes or out,
// and blanks before the identifier are ignored. nullopt when `text` is
// anything else: empty, an empty or unclosed quoted identifier, an unquoted one
// with any other character, or more than one identifier (a qualified name
// included). Never fails otherwise.
[[nodiscard]] std::optional<std::string> NormalIdentifier(std::string_view text);

// A column qualified by its table, "TABLE.COLUMN", each part as
// NormalIdentifier reads it (the dot outside quotes); nullopt unless `text` is
// exactly two such parts.
struct QualifiedName {
  std::string table;
  std::string column;
  bool operator==(const QualifiedName&) const = default;
};
[[nodiscard]] std::optional<QualifiedName> NormalQualifiedName(std::string_view text);

// The first table named after the first FROM of a statement, outside quoted
// text, as written (quotes kept); empty when there is none.
[[nodiscard]] std::string FirstTableAfterFrom(std::string_view sql);

// The columns of the last ORDER BY of a statement outside quoted text, each
// without its table prefix and without ASC or DESC ("PRODUTOS.PRO_DESCRICAO"
// gives "PRO_DESCRICAO"; a quoted name loses its quotes); empty when there is
// no ORDER BY. An item that is not a plain column (a number or an
// expression) is left out.
[[nodiscard]] std::vector<std::string> OrderByColumns(std::string_view sql);

// True when the statement takes row locks with "WITH LOCK" (the two words
// outside quoted text, any letter case, any blanks between). The database
// reports such a SELECT as a plain one unless it also says FOR UPDATE, yet
// it can only run in a read-write transaction.
[[nodiscard]] bool LocksRows(std::string_view sql);

}  // namespace pedidos
