/*
 * Works out which table rights the service needs and which a user and role hold, and issues the
 * statements that add what is missing. ServiceRights is the one list that checks and grants
 * compare with: GrantsOf reads the system grant table, Covers matches a held right against a
 * needed one, and ExtraRights gathers what goes beyond the list. Names and passwords enter CREATE
 * and GRANT statements as text, so they have to pass through QuotedIdentifier or PasswordLiteral
 * first; lookups use parameters instead. GrantServiceRole keeps a fixed order: the role, its
 * rights, then the membership.
 */
#include "admin/database_rights.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/ascii_text.h"
#include "data/sql_query.h"
#include "data/sql_text.h"

namespace pedidos {
namespace {

// The grant table's one-letter privilege codes in words.
std::string PrivilegeName(std::string_view code) {
  static const struct {
    const char* code;
    const char* name;
  } kNames[] = {{"S", "SELECT"},     {"I", "INSERT"},    {"U", "UPDATE"},  {"D", "DELETE"},
                {"R", "REFERENCES"}, {"X", "EXECUTE"},   {"G", "USAGE"},   {"M", "MEMBERSHIP"},
                {"C", "CREATE"},     {"L", "ALTER ANY"}, {"O", "DROP ANY"}};
  for (const auto& entry : kNames) {
    if (code == entry.code) return entry.name;
  }
  // A code outside the table still gets a name, such as right 'Z', so an unfamiliar grant can be
  // reported as an extra right and is not lost.
  return "right '" + std::string(code) + "'";
}

// Grantee types of the grant table.
constexpr int kGranteeUser = 8;
constexpr int kGranteeRole = 13;

struct Grant {
  DatabaseRight right;
  std::string grantee;
  int grantee_type = 0;
};

// The grants to the user `user`, to the role `role` and to PUBLIC, except
// role memberships (a connection has one role, the one it attached with).
std::vector<Grant> GrantsOf(SqlConnection& connection, const std::string& user,
                            const std::string& role) {
  SqlQuery query("sqlDireitos", connection);
  // The 8 and 13 in the text are the values of kGranteeUser and kGranteeRole and must agree with
  // them. Names are trimmed because the system tables hold them in blank-padded columns, while
  // ServiceRights has them plain.
  query.SetSql(
      "SELECT TRIM(RDB$PRIVILEGE), TRIM(RDB$RELATION_NAME), TRIM(RDB$FIELD_NAME), "
      "RDB$GRANT_OPTION, TRIM(RDB$USER), RDB$USER_TYPE FROM RDB$USER_PRIVILEGES "
      "WHERE RDB$PRIVILEGE <> 'M' AND ((RDB$USER = :PUSER AND RDB$USER_TYPE = 8) "
      "OR (RDB$USER = :PROLE AND RDB$USER_TYPE = 13) OR RDB$USER = 'PUBLIC') "
      "ORDER BY RDB$USER_TYPE, RDB$USER, RDB$RELATION_NAME, RDB$PRIVILEGE, RDB$FIELD_NAME");
  query.SetParamText("PUSER", user);
  query.SetParamText("PROLE", role);
  std::vector<Grant> grants;
  for (query.Open(); !query.Eof(); query.Next()) {
    Grant grant;
    grant.right.privilege = PrivilegeName(query.Value(0).ToText());
    grant.right.object = query.Value(1).ToText();
    // A null field name means a grant on the whole table; it becomes the empty column that Covers
    // asks for.
    grant.right.column = query.Value(2).IsNull() ? std::string() : query.Value(2).ToText();
    grant.right.grant_option = !query.Value(3).IsNull() && query.Value(3).ToText() != "0";
    grant.grantee = query.Value(4).ToText();
    grant.grantee_type = static_cast<int>(query.Value(5).integer());
    grants.push_back(std::move(grant));
  }
  return grants;
}

// A grant on single columns does not count: UPDATE (X) on PEDIDOS leaves UPDATE on PEDIDOS
// missing. The grant option is ignored here, so a right held with it still covers the need, and
// ExtraRights tests the option itself.
bool Covers(const DatabaseRight& held, const DatabaseRight& needed) {
  return held.privilege == needed.privilege && held.object == needed.object && held.column.empty();
}

// The rights beyond the service's among `grants` given to `grantee` of
// `type`: anything not a service right, and a service right with the grant
// option.
std::vector<DatabaseRight> ExtraRights(const std::vector<Grant>& grants, const std::string& grantee,
                                       int type) {
  std::vector<DatabaseRight> extra;
  for (const Grant& grant : grants) {
    // Name and type are both compared, since a user and a role may share a name. PUBLIC's grants
    // are passed over here, so in ServiceRightsOf they count as held but are not listed as extra.
    if (grant.grantee != grantee || grant.grantee_type != type) continue;
    const bool needed =
        std::any_of(ServiceRights().begin(), ServiceRights().end(),
                    [&](const DatabaseRight& right) { return Covers(grant.right, right); });
    if (!needed || grant.right.grant_option) extra.push_back(grant.right);
  }
  return extra;
}

std::int64_t Count(SqlConnection& connection, const std::string& sql,
                   const std::vector<std::pair<std::string, std::string>>& params) {
  SqlQuery query("sqlDireitos", connection);
  query.SetSql(sql);
  for (const auto& [name, value] : params) query.SetParamText(name, value);
  query.Open();
  return query.Eof() ? 0 : query.Value(0).integer();
}

void Run(SqlConnection& connection, const std::string& sql) {
  SqlQuery statement("sqlDireitos", connection);
  statement.SetSql(sql);
  statement.Execute();
}

}  // namespace

// Returns the name in capitals, as Firebird stores an unquoted one: `loja_1` gives LOJA_1, while
// `1loja` is refused. QuotedIdentifier keeps case, so a name left in small letters would create a
// different user. The reserved names are compared after the change, which catches `sysdba` as
// well.
std::string ServiceUserName(std::string_view name) {
  const bool plain = !name.empty() && IsAsciiLetter(name.front()) &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_';
                     });
  if (!plain) {
    throw std::invalid_argument(
        "a user name is an ASCII letter followed by ASCII letters, digits and '_'");
  }
  if (name.size() > kMaxUserNameLength) {
    throw std::invalid_argument("a user name has at most " + std::to_string(kMaxUserNameLength) +
                                " characters");
  }
  std::string normal = AsciiUppercase(name);
  if (normal == "PUBLIC") {
    throw std::invalid_argument("PUBLIC stands for every user; name the service's own user");
  }
  if (normal == "SYSDBA") {
    throw std::invalid_argument(
        "SYSDBA is the server's administrator, with every right; name the service's own user");
  }
  return normal;
}

// Doubling an inner quote keeps it part of the name: `A"B` becomes `"A""B"`.
std::string QuotedIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// The password goes into CREATE USER as an SQL string, so a quote in it has to be doubled: `it's`
// becomes `'it''s'`. The length limit applies to the password before doubling.
std::string PasswordLiteral(std::string_view password) {
  if (password.empty()) throw std::runtime_error("the password is empty");
  if (password.size() > kMaxPasswordLength) {
    throw std::runtime_error("the password is longer than " + std::to_string(kMaxPasswordLength) +
                             " bytes");
  }
  std::string literal = "'";
  for (const char c : password) {
    // char may be signed: without the cast a byte such as 0xC3 would be negative, fall under 0x20
    // and be reported as a control character instead of as one outside ASCII.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", byte);
      throw std::runtime_error(std::string("the password holds a control character (byte ") + code +
                               "); choose one without");
    }
    if (byte > 0x7F) {
      throw std::runtime_error(
          "the password holds a character outside ASCII, which the client library cannot pass "
          "on in every locale; choose one of printable ASCII characters");
    }
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return literal + "'";
}

std::string DescribeRight(const DatabaseRight& right) {
  std::string text = right.privilege;
  if (!right.column.empty()) text += " (" + right.column + ")";
  text += " on " + right.object;
  if (right.grant_option) text += " with grant option";
  return text;
}

// Neighbouring whole-table rights on one object share its name, as in `SELECT, INSERT on PEDIDOS;
// UPDATE on PRODUTOS`. Only neighbours are joined, so a list not grouped by object repeats the
// name. A column or a grant option needs the full description and breaks the run.
std::string DescribeRights(const std::vector<DatabaseRight>& rights) {
  std::string text;
  for (std::size_t i = 0; i < rights.size(); ++i) {
    const DatabaseRight& right = rights[i];
    const bool same_as_next = i + 1 < rights.size() && rights[i + 1].object == right.object &&
                              right.column.empty() && !right.grant_option &&
                              rights[i + 1].column.empty() && !rights[i + 1].grant_option;
    text += same_as_next ? right.privilege + ", " : DescribeRight(right);
    if (!same_as_next && i + 1 < rights.size()) text += "; ";
  }
  return text;
}

// Built once, on first use: 4 tables times 4 privileges plus 2 for the lock table make 18 rights.
// The entries of one table must stand together, because GrantMissingServiceRights relies on that
// to issue one statement per table.
const std::vector<DatabaseRight>& ServiceRights() {
  static const std::vector<DatabaseRight> rights = [] {
    std::vector<DatabaseRight> list;
    for (const char* table : {"PRODUTOS", "FORNECEDORES", "PEDIDOS", "ITENS_PEDIDO"}) {
      for (const char* privilege : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
        list.push_back({privilege, table, "", false});
      }
    }
    // The assembly lock: its one row is locked, never changed.
    list.push_back({"SELECT", "MONTAGEM_PEDIDOS", "", false});
    list.push_back({"UPDATE", "MONTAGEM_PEDIDOS", "", false});
    return list;
  }();
  return rights;
}

std::string ServiceRoleName(const ConnectionSettings& settings) {
  // The attach reads the role as dialect 3 reads an identifier.
  return NormalIdentifier(settings.role_name).value_or(settings.role_name);
}

ConnectionIdentity IdentityOf(SqlConnection& connection) {
  SqlQuery query("sqlDireitos", connection);
  query.SetSql("SELECT TRIM(CURRENT_USER), TRIM(CURRENT_ROLE), TRIM(MON$OWNER) FROM MON$DATABASE");
  query.Open();
  ConnectionIdentity identity;
  identity.user = query.Value(0).ToText();
  identity.role = query.Value(1).ToText();
  identity.owner = query.Value(2).ToText();
  return identity;
}

// Starts from the needs, not from the grants: a right counts as held whether the user, the role or
// PUBLIC has it. `identity` supplies the names looked up, so it decides whose rights are reported.
RightsReport ServiceRightsOf(SqlConnection& connection, const ConnectionIdentity& identity) {
  const std::vector<Grant> grants = GrantsOf(connection, identity.user, identity.role);
  RightsReport report;
  for (const DatabaseRight& needed : ServiceRights()) {
    const bool held = std::any_of(grants.begin(), grants.end(),
                                  [&](const Grant& grant) { return Covers(grant.right, needed); });
    if (!held) report.missing.push_back(needed);
  }
  report.extra = ExtraRights(grants, identity.user, kGranteeUser);
  const std::vector<DatabaseRight> role_extra = ExtraRights(grants, identity.role, kGranteeRole);
  report.extra.insert(report.extra.end(), role_extra.begin(), role_extra.end());
  return report;
}

bool ServerUserExists(SqlConnection& admin, const std::string& user) {
  return Count(admin, "SELECT COUNT(*) FROM SEC$USERS WHERE SEC$USER_NAME = :PUSER",
               {{"PUSER", user}}) > 0;
}

// An existing user is left alone, password included, and false tells the caller so.
// `password_literal` must already come from PasswordLiteral, because it is added to the statement
// unchanged.
bool CreateServiceUser(SqlConnection& admin, const std::string& user,
                       const std::string& password_literal) {
  if (ServerUserExists(admin, user)) return false;
  Run(admin, "CREATE USER " + QuotedIdentifier(user) + " PASSWORD " + password_literal);
  return true;
}

bool RoleExists(SqlConnection& connection, const std::string& role) {
  return Count(connection, "SELECT COUNT(*) FROM RDB$ROLES WHERE RDB$ROLE_NAME = :PROLE",
               {{"PROLE", role}}) != 0;
}

std::vector<DatabaseRight> GrantMissingServiceRights(SqlConnection& owner, const std::string& role,
                                                     std::vector<DatabaseRight>* extra) {
  std::vector<Grant> role_grants;
  // The empty user name stands for no user, but the query still returns PUBLIC's grants. The type
  // test drops them, so a right held only through PUBLIC is granted to the role itself.
  for (Grant& grant : GrantsOf(owner, "", role)) {
    if (grant.grantee_type == kGranteeRole) role_grants.push_back(std::move(grant));
  }
  std::vector<DatabaseRight> granted;
  for (const DatabaseRight& needed : ServiceRights()) {
    const bool held = std::any_of(role_grants.begin(), role_grants.end(),
                                  [&](const Grant& grant) { return Covers(grant.right, needed); });
    if (!held) granted.push_back(needed);
  }
  // One statement per table, for what that table lacks.
  for (std::size_t i = 0; i < granted.size();) {
    const std::string& table = granted[i].object;
    std::string privileges;
    // The inner loop moves the outer index: with UPDATE missing on PRODUTOS and SELECT and DELETE
    // on PEDIDOS it runs once, then twice, giving two GRANT statements.
    for (; i < granted.size() && granted[i].object == table; ++i) {
      if (!privileges.empty()) privileges += ", ";
      privileges += granted[i].privilege;
    }
    Run(owner, "GRANT " + privileges + " ON " + QuotedIdentifier(table) + " TO ROLE " +
                   QuotedIdentifier(role));
  }
  // Taken from the grants read at the start. Nothing is revoked; the caller is only told.
  if (extra != nullptr) *extra = ExtraRights(role_grants, role, kGranteeRole);
  return granted;
}

// Each step first looks at what is there, so a second run on an unchanged database issues no
// CREATE or GRANT. The role comes first because both kinds of GRANT name it.
GrantReport GrantServiceRole(SqlConnection& owner, const std::string& role,
                             const std::string& user) {
  GrantReport report;
  if (!RoleExists(owner, role)) {
    Run(owner, "CREATE ROLE " + QuotedIdentifier(role));
    report.role_created = true;
  }
  report.granted = GrantMissingServiceRights(owner, role, &report.extra);
  // For a membership the grant table keeps the role's name in RDB$RELATION_NAME and the member in
  // RDB$USER.
  if (Count(owner,
            "SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$PRIVILEGE = 'M' AND "
            "RDB$RELATION_NAME = :PROLE AND RDB$USER = :PUSER AND RDB$USER_TYPE = 8",
            {{"PROLE", role}, {"PUSER", user}}) == 0) {
    Run(owner, "GRANT " + QuotedIdentifier(role) + " TO USER " + QuotedIdentifier(user));
    report.membership_granted = true;
  }
  return report;
}

}  // namespace pedidos
