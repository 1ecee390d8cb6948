/*
 * Tables of SQL text run through ConvertNamedParameters, FirstTableAfterFrom and LocksRows, with
 * no database involved, since all three work on the statement's characters alone. Each loop uses
 * EXPECT checks that print the input statement, so one wrong row is named and the rows after it
 * still run.
 */
#include "data/sql_text.h"

#include <gtest/gtest.h>

namespace pedidos {
namespace {

// One input statement, the text expected after conversion, and the parameter names in the order of
// their question marks: names[i] belongs to the i-th placeholder, so a repeated name is listed
// once per occurrence.
struct ConversionCase {
  const char* text;
  const char* sql;
  std::vector<std::string> names;
};

TEST(ConvertNamedParametersTest, Table) {
  const ConversionCase cases[] = {
      {"SELECT 1 FROM T", "SELECT 1 FROM T", {}},
      {"WHERE A = :PA", "WHERE A = ?", {"PA"}},
      {"WHERE A = :PA AND B = :PB", "WHERE A = ? AND B = ?", {"PA", "PB"}},
      // Each occurrence is its own parameter.
      {"(:X, :X)", "(?, ?)", {"X", "X"}},
      // Terminators: blank, comma, semicolon, closing parenthesis, CR, LF, end.
      {":A,:B;:C):D\r:E\n:F", "?,?;?)?\r?\n?", {"A", "B", "C", "D", "E", "F"}},
      // Anything else belongs to the name, '=' and '(' included.
      {":A=1", "?", {"A=1"}},
      {"F(:A(B) x", "F(?) x", {"A(B"}},
      {"\t:A\t", "\t?", {"A\t"}},
      // "::" is one literal colon.
      {"SELECT '1'::X", "SELECT '1':X", {}},
      {"A::B :C", "A:B ?", {"C"}},
      // A colon with no name stays.
      {"A : B", "A : B", {}},
      {"A :", "A :", {}},
      // Quoted text is untouched, whatever quote.
      {"WHERE S = ':NOT' AND T = :YES", "WHERE S = ':NOT' AND T = ?", {"YES"}},
      {"SELECT \":Q\" FROM `:R` WHERE X = :P", "SELECT \":Q\" FROM `:R` WHERE X = ?", {"P"}},
      {"'it''s :N' :M", "'it''s :N' ?", {"M"}},
      {"'unterminated :N", "'unterminated :N", {}},
      // The service's own statements.
      {" UPDATE PEDIDOS  SET PED_STATUS = :PPED_STATUS   WHERE (PED_CODIGO = :PPED_CODIGO) ",
       " UPDATE PEDIDOS  SET PED_STATUS = ?   WHERE (PED_CODIGO = ?) ",
       {"PPED_STATUS", "PPED_CODIGO"}},
      {"  INSERT INTO PEDIDOS (FOR_CODIGO,PED_DATA,PED_STATUS)   VALUES (:FOR_CODIGO,'TODAY','A')",
       "  INSERT INTO PEDIDOS (FOR_CODIGO,PED_DATA,PED_STATUS)   VALUES (?,'TODAY','A')",
       {"FOR_CODIGO"}},
      {"  (PRODUTOS.PRO_DESCRICAO LIKE :PDESCRICAO)\r\nORDER BY\r\n",
       "  (PRODUTOS.PRO_DESCRICAO LIKE ?)\r\nORDER BY\r\n",
       {"PDESCRICAO"}},
  };
  for (const auto& c : cases) {
    // The scan goes left to right. In "A::B :C" the doubled colon shrinks to one and B stays plain
    // text, then :C becomes the only placeholder, giving "A:B ?" and the single name C.
    const PositionalStatement converted = ConvertNamedParameters(c.text);
    EXPECT_EQ(converted.sql, c.sql) << c.text;
    EXPECT_EQ(converted.parameter_names, c.names) << c.text;
  }
}

// FROM counts only as a whole word outside quotes, in either case: FROMAGE and the literal 'from
// X' are passed over. A quoted table name comes back with its quotes, and the result is empty when
// there is no FROM or nothing follows it.
TEST(FirstTableAfterFromTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT\r\n  A\r\nFROM\r\n  PRODUTOS\r\nWHERE", "PRODUTOS"},
      {"SELECT A FROM ITENS_PEDIDO INNER JOIN PRODUTOS ON (X)", "ITENS_PEDIDO"},
      {"select 'from X' from \"My Table\" t", "\"My Table\""},
      {"SELECT FROMAGE FROM T", "T"},
      {"SELECT 1", ""},
      {"SELECT A FROM", ""},
  };
  for (const auto& [sql, table] : cases) EXPECT_EQ(FirstTableAfterFrom(sql), table) << sql;
}

// WITH and LOCK must be two separate, unquoted, whole words with only white space between them, a
// line break included. LOCKS after WITH names a common table expression, so that row expects
// false.
TEST(LocksRowsTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"SELECT ID FROM T WHERE ID = 1 WITH LOCK", true},
      {"select id from t with\r\n  lock", true},
      {"SELECT ID FROM T FOR UPDATE WITH LOCK", true},
      {"SELECT 'WITH LOCK' FROM T", false},
      {"SELECT \"WITH\" LOCK FROM T", false},
      {"SELECT WITHLOCK FROM T", false},
      {"SELECT WITH_LOCK FROM T", false},
      {"WITH LOCKS AS (SELECT 1 FROM T) SELECT * FROM LOCKS", false},
      {"SELECT ID FROM T", false},
  };
  for (const auto& [sql, locks] : cases) EXPECT_EQ(LocksRows(sql), locks) << sql;
}

}  // namespace
}  // namespace pedidos
