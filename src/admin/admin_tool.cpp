#include "admin/admin_tool.h"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/ansi_text.h"
#include "data/dm_pedidos.h"
#include "data/password_hash.h"
#include "data/schema.h"
#include "funcoes/criptografia.h"
#include "funcoes/funcoes_impl.h"

namespace pedidos {
namespace {

constexpr const char* kUsage =
    "Usage: pedidos-admin COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  create [--demo] [--if-missing]  create the database named by the Database setting with\n"
    "                                  the schema; --demo adds demo data; --if-missing does\n"
    "                                  nothing when the database file already exists\n"
    "  check                           open the service's data module on the database, show\n"
    "                                  what its five datasets hold, and warn of supplier logins\n"
    "                                  that can never verify or are ambiguous (warnings do not\n"
    "                                  fail the check)\n"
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
  if (if_missing && IsLocalDatabase(connection.database) && std::filesystem::exists(connection.database)) {
    out << "Database " << connection.database << " already exists; nothing to do.\n";
    return kExitOk;
  }
  CreateOrdersDatabase(connection);
  if (demo) {
    SqlConnection sql("sqlConexao", connection);
    sql.Open();
    InsertDemoData(sql);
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

int Check(const Settings& settings, std::ostream& out) {
  TDMPedidos module(ConnectionSettings::FromSettings(settings));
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
  // Warnings only: the service runs on such data, it is individual suppliers
  // that cannot log in as meant.
  ReportSupplierLogins(module.sqlConexao(), out);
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
// in range, Database set. Fails with ESettingsError naming the
// setting (ESettingsError, or EAnsiTextError for the code page).
void CheckSettings(const Settings& settings) {
  static_cast<void>(FuncoesContext::FromSettings(settings));
  static_cast<void>(AnsiCodePage::ForName(settings.ansi_code_page));
  static_cast<void>(ProviderLimits::FromSettings(settings));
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
      return Check(settings, out);
    }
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
