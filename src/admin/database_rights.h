// ConnectionIdentity and RightsReport: the database user the service runs as,
// and the rights it needs.
//
// The service attaches with the role of ConnectionSettings::role_name, which
// the database keeps in its normal form (an unquoted name in upper case:
// ROLENAME). That role holds exactly what the service's statements need:
// SELECT, INSERT, UPDATE and DELETE on its four tables, SELECT and UPDATE on
// the assembly lock MONTAGEM_PEDIDOS (whose row it locks), and nothing else. The
// identity column PEDIDOS.PED_CODIGO needs no right on its generator, and the
// cascade from an order to its items runs with the database's own rights;
// the system tables the service reads (the index metadata) are readable by
// every user. The role carries no grant option and no right to change the
// schema, so a flaw in the service can reach the rows of its tables and
// nothing more.
//
// Every name that reaches a statement here is first validated as a plain
// identifier and then quoted; the one literal (a new user's password) is
// validated and quoted. Nothing else is pasted into SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/sql_connection.h"

namespace pedidos {

// The longest user name Firebird 3 keeps, and the longest password the
// client library can send in a database parameter block.
inline constexpr std::size_t kMaxUserNameLength = 31;
inline constexpr std::size_t kMaxPasswordLength = 255;

// The normal (upper case) form of a user name the tool accepts for the
// service's user: an ASCII letter, then ASCII letters, digits and '_', at most
// 31 characters in all, and neither PUBLIC nor SYSDBA. Throws
// std::invalid_argument with the reason otherwise, e.g.
//   user name "1abc": use an ASCII letter followed by letters, digits and '_'
[[nodiscard]] std::string ServiceUserName(std::string_view name);

// `name` between double quotes, an embedded double quote doubled.
[[nodiscard]] std::string QuotedIdentifier(std::string_view name);

// The SQL string literal of a new user's password, between single quotes with
// an embedded single quote doubled. Throws std::runtime_error when the
// password is empty, longer than kMaxPasswordLength bytes, or holds anything
// but printable ASCII: a control character (a byte below 0x20, or 0x7F), or a
// byte above 0x7F, which the server would store but the client library
// refuses to send at an attach unless its locale can convert it; the message
// never shows the password.
[[nodiscard]] std::string PasswordLiteral(std::string_view password);

// One right on one object, as the database's grant table records it.
struct DatabaseRight {
  std::string privilege;  // SELECT, INSERT, UPDATE, DELETE, REFERENCES, ...
  std::string object;     // the table (or other object), normal form
  std::string column;     // empty for the whole object
  bool grant_option = false;
  bool operator==(const DatabaseRight&) const = default;
};

// "SELECT on PRODUTOS", "UPDATE (PRO_VALOR) on PRODUTOS with grant option".
[[nodiscard]] std::string DescribeRight(const DatabaseRight& right);
// The rights joined by "; ", consecutive ones on a whole object grouped:
// "SELECT, INSERT on PRODUTOS; DELETE on PEDIDOS".
[[nodiscard]] std::string DescribeRights(const std::vector<DatabaseRight>& rights);

// The rights the service needs, table by table: SELECT, INSERT, UPDATE and
// DELETE on PRODUTOS, FORNECEDORES, PEDIDOS and ITENS_PEDIDO, and SELECT and
// UPDATE on MONTAGEM_PEDIDOS (the assembly lock, whose row MontaPedidos
// locks).
[[nodiscard]] const std::vector<DatabaseRight>& ServiceRights();

// The name of the service's role as the database keeps it.
[[nodiscard]] std::string ServiceRoleName(const ConnectionSettings& settings);

// Who a connection runs as.
struct ConnectionIdentity {
  std::string user;   // CURRENT_USER
  std::string role;   // CURRENT_ROLE, "NONE" when the attach got no role
  std::string owner;  // the database's owner
  // SYSDBA or the database's owner: every right on the database.
  [[nodiscard]] bool Privileged() const { return user == "SYSDBA" || user == owner; }
};
[[nodiscard]] ConnectionIdentity IdentityOf(SqlConnection& connection);

// What a connection that is not privileged can and cannot do of what the
// service needs, from the grant table: rights of the user itself, of its
// current role and of PUBLIC count. `missing` lists the service's rights it
// lacks (a right limited to some columns does not count); `extra` the rights
// granted to the user or to its role beyond the service's (other tables,
// other kinds of right, column rights, the grant option). The grant table is
// readable by every user.
struct RightsReport {
  std::vector<DatabaseRight> missing;
  std::vector<DatabaseRight> extra;
};
[[nodiscard]] RightsReport ServiceRightsOf(SqlConnection& connection,
                                           const ConnectionIdentity& identity);

// Creates the server user `user` (a ServiceUserName) with the password
// `password_literal` (a PasswordLiteral), through the connection's database
// and so in the security database that database uses. False, and nothing
// changed, when the user exists already (its password is left as it is).
// Needs a connection of a user who may manage users (SYSDBA).
bool CreateServiceUser(SqlConnection& admin, const std::string& user,
                       const std::string& password_literal);

// True when the server knows `user`: only a user who may manage users sees
// the others.
[[nodiscard]] bool ServerUserExists(SqlConnection& admin, const std::string& user);

// Whether the role exists in the database.
[[nodiscard]] bool RoleExists(SqlConnection& connection, const std::string& role);

// Grants the existing `role` what it lacks of the service's rights and
// returns those rights; `extra`, when given, receives the role's rights
// beyond the service's. Needs a connection of the database's owner (or
// SYSDBA).
std::vector<DatabaseRight> GrantMissingServiceRights(SqlConnection& owner, const std::string& role,
                                                     std::vector<DatabaseRight>* extra = nullptr);

// What GrantServiceRole did.
struct GrantReport {
  bool role_created = false;
  std::vector<DatabaseRight> granted;  // the service's rights the role lacked
  bool membership_granted = false;     // the role given to the user
  std::vector<DatabaseRight> extra;    // the role's rights beyond the service's
};

// Makes `role` exist and hold the service's rights, and grants it to
// `user`; only what is missing is granted, so a second run changes nothing.
// Rights the role holds beyond the service's are reported, not revoked.
// Needs a connection of the database's owner (or SYSDBA).
GrantReport GrantServiceRole(SqlConnection& owner, const std::string& role,
                             const std::string& user);

}  // namespace pedidos
