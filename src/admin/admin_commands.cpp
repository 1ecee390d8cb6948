#include "admin/admin_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_tool.h"
#include "admin/backup.h"
#include "admin/database_rights.h"
#include "admin/interruption.h"
#include "admin/password_prompt.h"
#include "admin/schema_check.h"
#include "admin/schema_stamp.h"
#include "common/ansi_text.h"
#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/password_hash.h"
#include "data/schema.h"
#include "data/sql_connection.h"
#include "funcoes/criptografia.h"
#include "funcoes/funcoes_impl.h"

namespace pedidos::admin {

namespace {

// Builds the complete database at `target`: the schema, the demo data when
// asked for. Either it all succeeds or the database is dropped again.
void BuildDatabase(const ConnectionSettings& target, bool demo, BuildGuard& guard) {
  const BuildStep step = [&guard] { guard.AfterStatement(); };
  CreateOrdersDatabase(target, step);
  try {
    if (demo) {
      SqlConnection sql("sqlConexao", target);
      sql.Open();
      InsertDemoData(sql, step);
    }
    guard.Check();
  } catch (...) {
    try {
      DropOrdersDatabase(target);
    } catch (const std::exception&) {
    }
    throw;
  }
}

// A path of the file system, which the tool can build under another name and
// rename (not an alias of the engine's databases.conf).
bool IsFilePath(const std::string& database) {
  return IsLocalDatabase(database) && database.find('/') != std::string::npos;
}

// Renames `from` to `to` unless `to` exists; false when it does.
bool RenameIfAbsent(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) {
    throw std::runtime_error("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
  }
  // A file system without the exclusive rename: a hard link, which fails
  // when the name exists, then the temporary name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw std::runtime_error("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
  }
  ::unlink(from.c_str());
  return true;
}

// Makes the rename durable.
void SyncFolderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string AlreadyExists(const std::string& database) {
  return "Database " + database +
         " already exists; create --if-missing leaves a complete one as it is";
}

// The problems of `findings` as one text, "a; b; c".
std::string Listed(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += (text.empty() ? "" : "; ") + problem;
  return text;
}

// Records a change of the schema or rights that `command` made, and tells of
// the attachments that were open before it: an instance on kept attachments
// goes on with what they had until it restarts. Failing to record it (a user
// who may not comment on the lock table) is only told.
void NoteSchemaChange(SqlConnection& connection, std::string_view command, std::ostream& out) {
  try {
    RecordSchemaChange(connection, command);
    const std::optional<SchemaChange> change = LastSchemaChange(connection);
    if (!change) return;
    const std::vector<std::string> before = AttachmentsOpenedBefore(connection, *change);
    if (before.empty()) return;
    out << "note: attachments opened before this change are still open:\n";
    for (const std::string& line : before) out << "  " << line << "\n";
    out << "  an instance of the service keeps its attachments (KeptAttachments) with the rights "
           "and statements they had: restart it to serve with the change\n";
  } catch (const EDatabaseError& error) {
    out << "warning: the change could not be recorded for pedidos-admin check: " << error.what()
        << "\n";
  }
}

// After an upgrade added to the schema: the service's role needs the new
// table's rights too (without them the service's check, and so its start,
// fails), and gets them when it exists.
void GrantRoleWhatItLacks(SqlConnection& owner, const ConnectionSettings& settings,
                          std::ostream& out) {
  const std::string role = ServiceRoleName(settings);
  if (!RoleExists(owner, role)) {
    out << "The service's role " << role << " does not exist yet: pedidos-admin grant NAME "
        << "creates it and gives it to the service's user NAME.\n";
    return;
  }
  const std::vector<DatabaseRight> granted = GrantMissingServiceRights(owner, role);
  if (!granted.empty()) {
    out << "Granted to the role " << role << ": " << DescribeRights(granted) << ".\n";
  }
}

// --if-missing on a database that exists: a complete one stays as it is (one
// made before the assembly lock gets it), an incomplete one fails.
int KeepExisting(const ConnectionSettings& connection, std::ostream& out) {
  SqlConnection sql("sqlConexao", connection);
  try {
    sql.Open();
  } catch (const EDatabaseError& error) {
    throw EDatabaseError("Database " + connection.database +
                         " exists but cannot be opened: " + error.what());
  }
  const SchemaFindings findings = CheckOrdersSchema(sql);
  if (!findings.missing.empty()) {
    throw EDatabaseError("Database " + connection.database + " exists but is incomplete (" +
                         Listed(findings.missing) +
                         "): the service cannot use it. An interrupted create of an older version "
                         "leaves such a database; if it holds nothing you need, remove it and run "
                         "pedidos-admin create again");
  }
  if (!findings.missing_lock.empty()) {
    static_cast<void>(AddAssemblyLock(sql));
    out << "Database " << connection.database
        << " already exists; added the assembly lock table MONTAGEM_PEDIDOS.\n";
    GrantRoleWhatItLacks(sql, connection, out);
    NoteSchemaChange(sql, "create", out);
    return kExitOk;
  }
  out << "Database " << connection.database << " already exists; nothing to do.\n";
  return kExitOk;
}

// True when a server database can be attached, so that it exists.
bool ServerDatabaseExists(const ConnectionSettings& connection) {
  try {
    SqlConnection sql("sqlConexao", connection);
    sql.Open();
    return true;
  } catch (const EDatabaseError&) {
    return false;
  }
}

}  // namespace

int Create(const std::vector<std::string>& args, const Settings& settings, std::ostream& out) {
  bool demo = false;
  bool if_missing = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--demo") {
      demo = true;
    } else if (args[i] == "--if-missing") {
      if_missing = true;
    } else {
      throw std::invalid_argument("unknown option for create: " + args[i]);
    }
  }
  const ConnectionSettings connection = ConnectionSettings::FromSettings(settings);
  if (connection.database.empty()) throw EDatabaseError("Missing Database property");
  const bool local = IsLocalDatabase(connection.database);
  std::error_code ignored;
  // A server database that can be attached exists: said as on the embedded
  // engine, not with the server's "File exists" of a failed create.
  const bool exists = local ? std::filesystem::exists(connection.database, ignored)
                            : ServerDatabaseExists(connection);
  if (exists) {
    if (if_missing) return KeepExisting(connection, out);
    throw EDatabaseError(AlreadyExists(connection.database));
  }

  BuildGuard guard(connection.database);
  if (IsFilePath(connection.database)) {
    // Built under a name of its own in the same folder and renamed when
    // complete: whatever stops the build, no incomplete database ever
    // carries the name the service opens.
    ConnectionSettings building = connection;
    building.database = connection.database + ".creating-" + std::to_string(::getpid());
    BuildDatabase(building, demo, guard);
    try {
      guard.Check();
      if (!RenameIfAbsent(building.database, connection.database)) {
        throw EDatabaseError(AlreadyExists(connection.database));
      }
    } catch (...) {
      try {
        DropOrdersDatabase(building);
      } catch (const std::exception&) {
        std::filesystem::remove(building.database, ignored);
      }
      throw;
    }
    SyncFolderOf(connection.database);
  } else {
    // A server's database cannot be renamed from here: it is dropped again
    // when the build fails or is interrupted.
    BuildDatabase(connection, demo, guard);
  }
  out << "Created database " << connection.database << (demo ? " with demo data" : "") << ".\n";
  return kExitOk;
}

namespace {

void ShowDataset(SqlQuery& query, std::ostream& out) {
  std::size_t rows = 0;
  for (; !query.Eof(); query.Next()) ++rows;
  out << "  " << query.name() << ": " << rows << " rows\n";
}

// The codes as "4" or "6, 7".
std::string CodeList(const std::vector<std::string>& codes) {
  std::string list;
  for (const std::string& code : codes) {
    if (!list.empty()) list += ", ";
    list += code;
  }
  return list;
}

// Warns of the suppliers whose stored login data the service cannot use as
// meant: a password hash of a cost above the service's maximum, which never
// verifies, and a user name held by more than one supplier, which makes
// identification ambiguous (and bounded: see Tfuncoes::IdentificaFornecedor).
// Names suppliers by their codes only: no password, hash or user name is
// printed (a user name may hold any byte).
void ReportSupplierLogins(SqlConnection& connection, std::ostream& out) {
  std::vector<std::string> warnings;
  {
    SqlQuery hashes("sqlSenhas", connection);
    hashes.SetSql(
        "SELECT FOR_CODIGO, FOR_SENHA FROM FORNECEDORES WHERE FOR_SENHA IS NOT NULL "
        "ORDER BY FOR_CODIGO");
    for (hashes.Open(); !hashes.Eof(); hashes.Next()) {
      const std::uint32_t iterations = PasswordHashIterations(hashes.Value(1).ToText());
      if (iterations <= kMaxPasswordHashIterations) continue;
      warnings.push_back("supplier " + hashes.Value(0).ToText() + ": the password hash declares " +
                         std::to_string(iterations) + " iterations, above the maximum of " +
                         std::to_string(kMaxPasswordHashIterations) +
                         ", so it never verifies; give the supplier a new password");
    }
  }
  {
    // The database groups the names as the login compares them (its
    // collation, trailing blanks not counting); a rank stands for each name.
    SqlQuery shared("sqlUsuarios", connection);
    shared.SetSql(
        "SELECT NOME, FOR_CODIGO FROM (SELECT FOR_CODIGO, DENSE_RANK() OVER (ORDER BY "
        "FOR_USUARIO) AS NOME, COUNT(*) OVER (PARTITION BY FOR_USUARIO) AS DONOS FROM "
        "FORNECEDORES WHERE FOR_USUARIO IS NOT NULL) WHERE DONOS > 1 ORDER BY NOME, FOR_CODIGO");
    std::string group;
    std::vector<std::string> codes;
    const auto flush = [&] {
      if (codes.empty()) return;
      warnings.push_back(
          "suppliers " + CodeList(codes) +
          " hold the same user name, so identification is ambiguous: a login with it tries the "
          "first " +
          std::to_string(Tfuncoes::kMaxSupplierCandidates) +
          " of them the database returns, verifies at most " +
          std::to_string(Tfuncoes::kMaxPasswordDerivations) +
          " hashed passwords, and identifies the first that verifies; give each a user name of "
          "its own");
      codes.clear();
    };
    for (shared.Open(); !shared.Eof(); shared.Next()) {
      const std::string name_group = shared.Value(0).ToText();
      if (name_group != group) flush();
      group = name_group;
      codes.push_back(shared.Value(1).ToText());
    }
    flush();
  }
  if (warnings.empty()) {
    out << "Supplier logins: no problem found.\n";
  } else {
    out << "Supplier logins: " << warnings.size() << " warning" << (warnings.size() == 1 ? "" : "s")
        << ".\n";
    for (const std::string& warning : warnings) out << "  warning: " << warning << ".\n";
  }
}

// What the service could do through the settings' database user, found out
// before the data module opens, so that a missing right is named instead of
// met as the first query that fails. A user with every right on the database
// is a warning (the service runs, but any flaw in it has those rights);
// missing rights fail the check with EDatabaseError naming them.
std::string DatabaseUserReport(const ConnectionSettings& settings) {
  SqlConnection connection("sqlConexao", settings);
  connection.Open();
  const ConnectionIdentity identity = IdentityOf(connection);
  const std::string hint =
      IsLocalDatabase(settings.database)
          ? "give a user of the service's own the service's rights with pedidos-admin grant "
            "NAME (the embedded engine takes any user name) and set User_Name to NAME"
          : "create a service user with pedidos-admin create-user NAME, give it the service's "
            "rights with pedidos-admin grant NAME, and set User_Name to NAME";
  if (identity.user == identity.owner) {
    return "Database user: warning: the service runs as the database owner (" + identity.user +
           "), with every right on the database; " + hint + ".\n";
  }
  if (identity.Privileged()) {
    return "Database user: warning: the service runs as SYSDBA, the server's administrator, with "
           "every right on the database; " +
           hint + ".\n";
  }
  const RightsReport rights = ServiceRightsOf(connection, identity);
  const std::string role = ServiceRoleName(settings);
  if (!rights.missing.empty()) {
    std::string message = "the database user " + identity.user +
                          " lacks rights the service needs: " + DescribeRights(rights.missing) +
                          "; ";
    if (identity.role == "NONE") {
      message += "it attaches without the role " + role +
                 " (the role is missing or not granted to " + identity.user + "); ";
    }
    throw EDatabaseError(message + "grant them with pedidos-admin grant " + identity.user +
                         ", run with the database owner's settings");
  }
  std::string report = "Database user: " + identity.user +
                       (identity.role == "NONE" ? std::string(", without a role,")
                                                : " with the role " + identity.role) +
                       " holds the rights the service needs.\n";
  if (!rights.extra.empty()) {
    report += "  warning: " + identity.user + " also holds " + DescribeRights(rights.extra) +
              ", which the service does not need; revoke " +
              (rights.extra.size() == 1 ? "it" : "them") + ".\n";
  }
  return report;
}

// Warns of open orders without any item: the assembly never leaves one
// (an order and its first item commit together), but a data client may
// insert one, and an older version left one when it was stopped between the
// two. The assembly adds items to such an order only for due products of its
// supplier. Names at most the first ten by their numbers.
void ReportEmptyOpenOrders(SqlConnection& connection, std::ostream& out) {
  SqlQuery query("sqlPedidosVazios", connection);
  query.SetSql(
      "SELECT P.PED_CODIGO FROM PEDIDOS P WHERE P.PED_STATUS = 'A' AND NOT EXISTS "
      "(SELECT 1 FROM ITENS_PEDIDO I WHERE I.PED_CODIGO = P.PED_CODIGO) ORDER BY P.PED_CODIGO");
  std::vector<std::string> codes;
  std::size_t count = 0;
  for (query.Open(); !query.Eof(); query.Next()) {
    if (++count <= 10) codes.push_back(query.Value(0).ToText());
  }
  if (count == 0) {
    out << "Open orders: none without items.\n";
    return;
  }
  out << "Open orders: warning: " << count << " open order" << (count == 1 ? "" : "s")
      << " without items (" << (count > codes.size() ? "the first ten: " : "") << CodeList(codes)
      << "): the assembly adds to an open order only due products of its supplier; close "
      << (count == 1 ? "it" : "them") << " or give " << (count == 1 ? "it" : "them") << " items.\n";
}

}  // namespace

// The settings the service needs before its first call, in the order the
// service checks them: the key usable, the code page supported, MaxPacketSize
// and KeptAttachments in range, Database set. Fails with ESettingsError naming the
// setting (ESettingsError, or EAnsiTextError for the code page).
void CheckSettings(const Settings& settings) {
  static_cast<void>(FuncoesContext::FromSettings(settings));
  static_cast<void>(AnsiCodePage::ForName(settings.ansi_code_page));
  static_cast<void>(ProviderLimits::FromSettings(settings));
  static_cast<void>(KeptAttachmentsOf(settings));
  if (settings.database.empty()) {
    throw ESettingsError(
        "Database: the setting is empty (every call would fail with \"Missing Database "
        "property\")");
  }
}

// What KeptAttachments does with the settings' value (which must be valid),
// in one sentence.
std::string KeptAttachmentsMeaning(const Settings& settings) {
  const std::size_t kept = KeptAttachmentsOf(settings);
  if (kept == 0) {
    return "none (KeptAttachments = 0): every call attaches to the database and detaches again.";
  }
  const std::string count = std::to_string(kept);
  return "up to " + count + " per instance (KeptAttachments = " + count +
         "), open on the database" +
         (IsLocalDatabase(settings.database) ? std::string()
                                             : " server (" + count +
                                                   " attachments per instance, one "
                                                   "more during a MontaPedidos)") +
         " while the instance runs; restart the instances after pedidos-admin upgrade or grant.";
}

namespace {

// What KeptAttachments means for this database, and a warning of the
// attachments opened before pedidos-admin last changed the schema or rights
// (instances that keep them serve without the change until they restart).
void ReportKeptAttachments(const Settings& settings, SqlConnection& connection, std::ostream& out) {
  out << "Kept attachments: " << KeptAttachmentsMeaning(settings) << "\n";
  const std::optional<SchemaChange> change = LastSchemaChange(connection);
  if (!change) return;
  const std::vector<std::string> before = AttachmentsOpenedBefore(connection, *change);
  if (before.empty()) return;
  out << "  warning: pedidos-admin " << change->command << " changed the schema or rights at "
      << change->at << ", after these attachments were opened, which are still open:\n";
  for (const std::string& line : before) out << "    " << line << "\n";
  out << "  an instance keeps its attachments with the rights and statements they had: restart "
         "each instance they belong to.\n";
}

// `text` on one line: the client library puts each item of a status on a
// line of its own.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Opens `connection`, trying again every second while the database server
// cannot be reached, for at most `wait` (zero: once). Any other failure, and
// the last one, is thrown.
void OpenWaitingForTheServer(SqlConnection& connection, const ConnectionSettings& settings,
                             std::chrono::seconds wait, std::ostream& err) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  bool told = false;
  for (;;) {
    try {
      connection.Open();
      return;
    } catch (const std::exception& error) {
      if (!IsUnreachableServer(error) ||
          std::chrono::steady_clock::now() + std::chrono::seconds(1) > give_up) {
        throw;
      }
      if (!told) {
        err << "pedidos-admin: waiting up to " << wait.count() << " s for the database server of "
            << settings.database << ": " << OneLine(error.what()) << '\n';
        told = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int Check(const Settings& settings, std::chrono::seconds wait, std::ostream& out,
          std::ostream& err) {
  // The settings the service would refuse fail the check too, before the
  // database is opened.
  CheckSettings(settings);
  const ConnectionSettings connection = ConnectionSettings::FromSettings(settings);
  {
    SqlConnection sql("sqlConexao", connection);
    OpenWaitingForTheServer(sql, connection, wait, err);
    SchemaFindings findings;
    try {
      findings = CheckOrdersSchema(sql);
    } catch (const EDatabaseError&) {
      // A user without the service's rights cannot read the lock row: name
      // the rights it lacks rather than the first table it was refused.
      static_cast<void>(DatabaseUserReport(connection));
      throw;
    }
    if (!findings.complete()) {
      err << "pedidos-admin: the database " << settings.database
          << " lacks what the service needs:\n";
      for (const std::string& problem : findings.missing) err << "  " << problem << "\n";
      for (const std::string& problem : findings.missing_lock) {
        err << "  " << problem << " (a database made before it: pedidos-admin upgrade adds it)\n";
      }
      return kExitFailure;
    }
  }
  out << "Schema: every table, column and key the service needs is there.\n";
  const std::string user_report = DatabaseUserReport(connection);
  TDMPedidos module(connection);
  out << "Data module " << TDMPedidos::kComponentName << " opened on " << settings.database
      << ".\n";
  // Re-open the parameterised queries with patterns that select everything.
  module.sqlProdutos().Close();
  module.sqlProdutos().params()[0].SetText("%");
  module.sqlProdutos().Open();
  module.sqlFornecedores().Close();
  module.sqlFornecedores().params()[0].SetText("%");
  module.sqlFornecedores().Open();
  ShowDataset(module.sqlProdutos(), out);
  ShowDataset(module.sqlFornecedores(), out);
  ShowDataset(module.sqlPedidos(), out);
  out << "Providers:";
  for (const TDataSetProvider* provider : module.providers()) out << ' ' << provider->name();
  out << '\n';
  ReportEmptyOpenOrders(module.sqlConexao(), out);
  ReportKeptAttachments(settings, module.sqlConexao(), out);
  out << user_report;
  // Warnings only: the service runs on such data, it is individual suppliers
  // that cannot log in as meant.
  ReportSupplierLogins(module.sqlConexao(), out);
  return kExitOk;
}

int CreateUser(const std::vector<std::string>& args, const Settings& settings, std::istream& in,
               std::ostream& out, std::ostream& err) {
  if (args.size() != 2) throw std::invalid_argument("create-user takes exactly one NAME");
  const std::string user = ServiceUserName(args[1]);
  const ConnectionSettings connection = ConnectionSettings::FromSettings(settings);
  if (connection.database.empty()) throw EDatabaseError("Missing Database property");
  if (IsLocalDatabase(connection.database)) {
    throw std::runtime_error(
        "create-user needs a Firebird server: Database names a file for the embedded engine, "
        "which has no users of its own (it takes any user name, without a password); run "
        "pedidos-admin grant " +
        user + " and set User_Name to " + user);
  }
  const std::string literal = PasswordLiteral(ReadNewPassword(user, in, err));
  SqlConnection admin("sqlConexao", connection);
  admin.Open();
  if (!CreateServiceUser(admin, user, literal)) {
    out << "The user " << user << " exists already; its password is left as it was.\n";
    return kExitOk;
  }
  out << "Created the user " << user << "; give it the service's rights with pedidos-admin grant "
      << user << ".\n";
  return kExitOk;
}

int Grant(const std::vector<std::string>& args, const Settings& settings, std::ostream& out) {
  if (args.size() != 2) throw std::invalid_argument("grant takes exactly one NAME");
  const std::string user = ServiceUserName(args[1]);
  const ConnectionSettings connection = ConnectionSettings::FromSettings(settings);
  SqlConnection owner("sqlConexao", connection);
  owner.Open();
  const ConnectionIdentity identity = IdentityOf(owner);
  if (user == identity.owner) {
    throw std::runtime_error(user +
                             " owns the database, with every right on it; name the "
                             "service's own user");
  }
  const std::string role = ServiceRoleName(connection);
  const GrantReport report = GrantServiceRole(owner, role, user);
  out << (report.role_created ? "Created the role " + role + ".\n"
                              : "The role " + role + " exists already.\n");
  if (report.granted.empty()) {
    out << "The role " << role << " holds every right the service needs already.\n";
  } else {
    out << "Granted to the role " << role << ": " << DescribeRights(report.granted) << ".\n";
  }
  out << (report.membership_granted ? "Granted the role " + role + " to " + user + ".\n"
                                    : user + " holds the role " + role + " already.\n");
  if (!report.extra.empty()) {
    out << "warning: the role " << role << " also holds " << DescribeRights(report.extra)
        << ", which the service does not need; revoke "
        << (report.extra.size() == 1 ? "it" : "them") << ".\n";
  }
  if (report.role_created || !report.granted.empty() || report.membership_granted) {
    NoteSchemaChange(owner, "grant", out);
  }
  // Only the server's administrator sees every user.
  if (!IsLocalDatabase(connection.database) && identity.user == "SYSDBA" &&
      !ServerUserExists(owner, user)) {
    out << "warning: the server has no user " << user << " yet; create it with pedidos-admin "
        << "create-user " << user << ".\n";
  }
  return kExitOk;
}

int Upgrade(const Settings& settings, std::ostream& out) {
  const ConnectionSettings connection_settings = ConnectionSettings::FromSettings(settings);
  SqlConnection connection("sqlConexao", connection_settings);
  connection.Open();
  const SchemaFindings findings = CheckOrdersSchema(connection);
  if (findings.missing_lock.empty()) {
    out << "Database " << settings.database << " is up to date; nothing to do.\n";
    return kExitOk;
  }
  // Changing the schema needs the owner; the service's user may not, and
  // the server's refusal would not say so.
  const ConnectionIdentity identity = IdentityOf(connection);
  if (!identity.Privileged()) {
    throw std::runtime_error("upgrade adds to the schema, which only the database's owner (" +
                             identity.owner + ") or SYSDBA may do, not " + identity.user +
                             ": run it with the owner's settings (PEDIDOS_USER_NAME and "
                             "PEDIDOS_PASSWORD for this command)");
  }
  static_cast<void>(AddAssemblyLock(connection));
  out << "Added the assembly lock table MONTAGEM_PEDIDOS to " << settings.database << ".\n";
  GrantRoleWhatItLacks(connection, connection_settings, out);
  NoteSchemaChange(connection, "upgrade", out);
  return kExitOk;
}

int HashPasswords(const Settings& settings, std::ostream& out) {
  SqlConnection connection("sqlConexao", ConnectionSettings::FromSettings(settings));
  connection.Open();
  const PasswordConversion result = ConvertClearPasswords(connection);
  out << "Converted " << result.converted << " clear-text supplier password"
      << (result.converted == 1 ? "" : "s") << " to hashes; " << result.already_hashed
      << " already hashed, " << result.without_password << " without a password.\n";
  return kExitOk;
}

int Cipher(const std::vector<std::string>& args, const Settings& settings, std::ostream& out) {
  if (args.size() != 2) throw std::invalid_argument(args[0] + " takes exactly one TEXT");
  const std::u16string key = CipherKeyFromSetting(settings.cipher_key);
  const AnsiCodePage& code_page = AnsiCodePage::ForName(settings.ansi_code_page);
  if (args[0] == "encipher") {
    out << Criptografia("E", Utf8ToUtf16(args[1]), key) << '\n';
  } else {
    out << code_page.ToUtf8(Decipher(std::string_view(args[1]), key)) << '\n';
  }
  return kExitOk;
}

}  // namespace pedidos::admin
