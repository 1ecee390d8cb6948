#include "admin/admin_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/database_rights.h"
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

namespace pedidos {
namespace {

constexpr const char* kUsage =
    "Usage: pedidos-admin COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  create [--demo] [--if-missing]  create the database named by the Database setting with\n"
    "                                  the schema (complete or not at all); --demo adds demo\n"
    "                                  data; --if-missing leaves a complete database as it is\n"
    "                                  (adding the assembly lock when it predates it) and fails\n"
    "                                  on an incomplete one\n"
    "  check                           check that the database holds every table, column and key\n"
    "                                  the service needs and that its user holds the rights the\n"
    "                                  service needs, open the service's data module on it, show\n"
    "                                  what its five datasets hold, tell what KeptAttachments\n"
    "                                  keeps open, and warn of a user with every right, of\n"
    "                                  attachments opened before the last upgrade or grant (an\n"
    "                                  instance to restart) and of supplier logins that can never\n"
    "                                  verify or are ambiguous (warnings do not fail the check)\n"
    "  upgrade                         add to a database made by an older version what this one\n"
    "                                  needs (the assembly lock table MONTAGEM_PEDIDOS); running\n"
    "                                  instances serve with it once restarted\n"
    "  create-user NAME                create the server user NAME for the service (server\n"
    "                                  mode only; run with SYSDBA's settings); the password\n"
    "                                  comes from PEDIDOS_NEW_USER_PASSWORD, else the first\n"
    "                                  line of standard input, and is never shown\n"
    "  grant NAME                      create the role the service attaches with, give it\n"
    "                                  exactly the rights the service needs and grant it to\n"
    "                                  NAME (run with the database owner's settings); running\n"
    "                                  instances serve with new rights once restarted\n"
    "  hash-passwords                  store every supplier password kept in the clear as its\n"
    "                                  salted hash, and tell how many were converted\n"
    "  encipher TEXT                   encipher TEXT with the key ChaveCriptografia\n"
    "  decipher TEXT                   decipher TEXT with the key ChaveCriptografia\n"
    "  settings [--check]              show the settings in force (secrets masked); --check\n"
    "                                  instead checks, without opening the database, that the\n"
    "                                  service would start on them and names the first one wrong\n"
    "  help, --help                    show this text\n"
    "\n"
    "Settings come from the file named by PEDIDOS_SETTINGS (else /etc/pedidos/pedidos.conf)\n"
    "and from PEDIDOS_* environment variables, which win.\n"
    "Exit codes: 0 success, 1 the command failed, 2 wrong arguments.\n";

int Usage(std::ostream& err, const std::string& problem) {
  err << "pedidos-admin: " << problem << "\n\n" << kUsage;
  return kExitUsage;
}

// Signals that end a create: they only mark it interrupted, and the create
// drops what it built before it fails. Outside a create they keep their
// default action.
volatile std::sig_atomic_t g_building = 0;
volatile std::sig_atomic_t g_interrupted = 0;

void OnTerminatingSignal(int signal_number) {
  if (g_building != 0) {
    g_interrupted = signal_number;
    return;
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// The Firebird client, on its first attach, puts a handler of its own in
// front of SIGINT's and SIGTERM's and, when one arrives, ends every
// attachment from a thread of its own before passing the signal on; the
// create needs its attachment to drop the database. So the tool refuses
// every shutdown the client would make because of a signal.
void TakeTerminatingSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    RefuseDatabaseClientShutdownOnSignals();
    struct sigaction action{};
    action.sa_handler = OnTerminatingSignal;
    // The calls the signal interrupts go on; the build looks at the mark
    // between its statements.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  });
}

class EInterrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While alive, the terminating signals mark the create interrupted.
class BuildGuard {
 public:
  explicit BuildGuard(std::string database) : database_(std::move(database)) {
    TakeTerminatingSignals();
    g_interrupted = 0;
    g_building = 1;
    // A test hook: PEDIDOS_ADMIN_TEST_INTERRUPT_AFTER=N sends this process
    // SIGINT once N statements of the build have run, a point reliably in
    // the middle of it.
    if (const char* after = std::getenv("PEDIDOS_ADMIN_TEST_INTERRUPT_AFTER")) {
      interrupt_after_ = std::atoi(after);
    }
  }
  ~BuildGuard() { g_building = 0; }
  BuildGuard(const BuildGuard&) = delete;
  BuildGuard& operator=(const BuildGuard&) = delete;

  // Throws EInterrupted when a signal came.
  void Check() const {
    if (g_interrupted != 0) {
      throw EInterrupted("interrupted (signal " + std::to_string(g_interrupted) +
                         "); no database was created at " + database_);
    }
  }
  // Called after each statement of the build.
  void AfterStatement() {
    if (++statements_ == interrupt_after_) std::raise(SIGINT);
    Check();
  }

 private:
  std::string database_;
  int statements_ = 0;
  int interrupt_after_ = 0;
};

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
  return "Database " + database + " already exists; create --if-missing leaves a complete one as it is";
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

// --if-missing on a database that exists: a complete one stays as it is (one
// made before the assembly lock gets it), an incomplete one fails.
int KeepExisting(const ConnectionSettings& connection, std::ostream& out) {
  SqlConnection sql("sqlConexao", connection);
  try {
    sql.Open();
  } catch (const EDatabaseError& error) {
    throw EDatabaseError("Database " + connection.database + " exists but cannot be opened: " + error.what());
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
  const bool exists = local ? std::filesystem::exists(connection.database, ignored)
                            : if_missing && ServerDatabaseExists(connection);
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
    hashes.SetSql("SELECT FOR_CODIGO, FOR_SENHA FROM FORNECEDORES WHERE FOR_SENHA IS NOT NULL "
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
          "first " + std::to_string(Tfuncoes::kMaxSupplierCandidates) +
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

// What KeptAttachments does with the settings' value (which must be valid),
// in one sentence.
std::string KeptAttachmentsMeaning(const Settings& settings) {
  const std::size_t kept = KeptAttachmentsOf(settings);
  if (kept == 0) {
    return "none (KeptAttachments = 0): every call attaches to the database and detaches again.";
  }
  const std::string count = std::to_string(kept);
  return "up to " + count + " per instance (KeptAttachments = " + count + "), open on the database" +
         (IsLocalDatabase(settings.database) ? std::string()
                                             : " server (" + count + " attachments per instance, one "
                                                                     "more during a MontaPedidos)") +
         " while the instance runs; restart the instances after pedidos-admin upgrade or grant.";
}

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

int Check(const Settings& settings, std::ostream& out, std::ostream& err) {
  const ConnectionSettings connection = ConnectionSettings::FromSettings(settings);
  {
    SqlConnection sql("sqlConexao", connection);
    sql.Open();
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
      err << "pedidos-admin: the database " << settings.database << " lacks what the service needs:\n";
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
  out << "Data module " << TDMPedidos::kComponentName << " opened on "
      << settings.database << ".\n";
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

// The terminal's settings while a password prompt has its echo off.
termios saved_terminal{};

void RestoreTerminalAndDie(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  raise(signal_number);  // the handler was reset: the default action ends the program
}

// The new user's password: the variable kNewUserPasswordVariable when it is
// set, else the first line of `in` (without its line end), read without echo
// when `in` is the terminal. It is never written anywhere.

std::string ReadNewPassword(const std::string& user, std::istream& in, std::ostream& err) {
  if (const char* variable = std::getenv(kNewUserPasswordVariable); variable != nullptr) {
    return variable;
  }
  const bool terminal = &in == &std::cin && isatty(STDIN_FILENO) == 1;
  const bool echo_off = terminal && tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
  struct sigaction previous_int {}, previous_term {};
  if (echo_off) {
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    err << "Password for the new user " << user << ": " << std::flush;
    // Ctrl-C (or a SIGTERM) at the prompt gives the terminal its echo back
    // before the signal ends the program.
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&restore.sa_mask);
    restore.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &restore, &previous_int);
    sigaction(SIGTERM, &restore, &previous_term);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string password;
  const bool read = static_cast<bool>(std::getline(in, password));
  if (echo_off) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    err << '\n';
  }
  if (!read) {
    throw std::runtime_error(std::string("no password given: set ") + kNewUserPasswordVariable +
                             " or write it on standard input");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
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
  SqlConnection connection("sqlConexao", ConnectionSettings::FromSettings(settings));
  connection.Open();
  if (AddAssemblyLock(connection)) {
    out << "Added the assembly lock table MONTAGEM_PEDIDOS to " << settings.database << ".\n";
    NoteSchemaChange(connection, "upgrade", out);
  } else {
    out << "Database " << settings.database << " is up to date; nothing to do.\n";
  }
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
    throw ESettingsError("Database: the setting is empty (every call would fail with \"Missing Database property\")");
  }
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

}  // namespace

int RunAdminCommand(const std::vector<std::string>& args, const Settings& settings,
                    std::ostream& out, std::ostream& err) {
  std::istringstream no_input;
  return RunAdminCommand(args, settings, no_input, out, err);
}

int RunAdminCommand(const std::vector<std::string>& args, const Settings& settings,
                    std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command given");
  const std::string& command = args[0];
  try {
    if (command == "help" || command == "--help" || command == "-h") {
      out << kUsage;
      return kExitOk;
    }
    if (command == "create") return Create(args, settings, out);
    if (command == "check") {
      if (args.size() != 1) return Usage(err, "check takes no arguments");
      return Check(settings, out, err);
    }
    if (command == "upgrade") {
      if (args.size() != 1) return Usage(err, "upgrade takes no arguments");
      return Upgrade(settings, out);
    }
    if (command == "create-user") return CreateUser(args, settings, in, out, err);
    if (command == "grant") return Grant(args, settings, out);
    if (command == "hash-passwords") {
      if (args.size() != 1) return Usage(err, "hash-passwords takes no arguments");
      return HashPasswords(settings, out);
    }
    if (command == "encipher" || command == "decipher") return Cipher(args, settings, out);
    if (command == "settings") {
      if (args.size() == 2 && args[1] == "--check") {
        CheckSettings(settings);
        return kExitOk;
      }
      if (args.size() != 1) return Usage(err, "settings takes only --check");
      out << DescribeSettings(settings);
      // What the one setting that costs the database server something does;
      // a comment line, so that the output still reads as a settings file.
      try {
        out << "# Kept attachments: " << KeptAttachmentsMeaning(settings) << "\n";
      } catch (const ESettingsError&) {
        // settings --check names it.
      }
      return kExitOk;
    }
    return Usage(err, "unknown command '" + command + "'");
  } catch (const std::invalid_argument& e) {
    return Usage(err, e.what());
  } catch (const std::exception& e) {
    err << "pedidos-admin: " << e.what() << '\n';
    return kExitFailure;
  }
}

}  // namespace pedidos
