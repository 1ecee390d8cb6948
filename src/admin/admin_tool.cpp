/*
 * Turns a command line already split into words into one call of a command and one exit code.
 * RunAdminCommand compares the first word with the known names, checks the argument counts of the
 * simpler commands itself and leaves the others to the command functions, which report wrong
 * arguments by exception. Failures meet in its two handlers: std::invalid_argument becomes a usage
 * error with exit code 2, while other standard exceptions go through DescribeFailure and give 1.
 * Settings and streams come from the caller, and no state is kept between calls.
 */
#include "admin/admin_tool.h"

#include <chrono>
#include <exception>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/admin_commands.h"
#include "admin/backup.h"
#include "common/build_info.h"
#include "data/db_error.h"
#include "data/sql_connection.h"

namespace pedidos {
namespace {

// Printed word for word by help; nothing ties it to the dispatch in RunAdminCommand, so a new
// command or option has to be added in both places.
constexpr const char* kUsage =
    "Usage: pedidos-admin COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  create [--demo] [--if-missing]  create the database named by the Database setting with\n"
    "                                  the schema (complete or not at all); --demo adds demo\n"
    "                                  data; --if-missing leaves a complete database as it is\n"
    "                                  (adding the assembly lock when it predates it) and fails\n"
    "                                  on an incomplete one\n"
    "  check [--wait SECONDS]          check that the database holds every table, column and key\n"
    "                                  the service needs and that its user holds the rights the\n"
    "                                  service needs, open the service's data module on it, show\n"
    "                                  what its five datasets hold, tell what KeptAttachments\n"
    "                                  keeps open, and warn of a user with every right, of\n"
    "                                  attachments opened before the last upgrade or grant (an\n"
    "                                  instance to restart) and of supplier logins that can never\n"
    "                                  verify or are ambiguous (warnings do not fail the check);\n"
    "                                  --wait tries again every second, up to SECONDS, while the\n"
    "                                  database server cannot be reached\n"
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
    "  backup FILE                     back the database up into FILE (a new file) with gbak, as\n"
    "                                  the settings' user (the owner); the embedded engine's\n"
    "                                  database only while the service is stopped\n"
    "  restore [--replace] FILE        restore the database from the backup FILE; --replace\n"
    "                                  replaces an existing one, only while no one uses it\n"
    "  hash-passwords                  store every supplier password kept in the clear as its\n"
    "                                  salted hash, and tell how many were converted\n"
    "  encipher TEXT                   encipher TEXT with the key ChaveCriptografia\n"
    "  decipher TEXT                   decipher TEXT with the key ChaveCriptografia\n"
    "  settings [--check]              show the settings in force (secrets masked); --check\n"
    "                                  instead checks, without opening the database, that the\n"
    "                                  service would start on them and names the first one wrong\n"
    "  help, --help                    show this text\n"
    "  --version                       show the version and the commit it was built from\n"
    "\n"
    "Settings come from the file named by PEDIDOS_SETTINGS (else /etc/pedidos/pedidos.conf)\n"
    "and from PEDIDOS_* environment variables, which win.\n"
    "Exit codes: 0 success, 1 the command failed, 2 wrong arguments.\n";

// Returns the usage exit code itself so that a branch can write `return Usage(...)` and leave at
// once. The problem goes to `err` with a pointer to --help instead of the whole text, which keeps
// `out` free for a script that reads it.
int Usage(std::ostream& err, const std::string& problem) {
  err << "pedidos-admin: " << problem
      << "\nRun pedidos-admin --help for the commands and their "
         "arguments.\n";
  return kExitUsage;
}

// What the tool says of a failure: its message, with what the tool knows
// better. A failure for want of a setting (a settings error, a database
// setting that is empty) when no settings file was read names the missing
// file, its most likely cause; a refused login names the user and the
// database.
std::string DescribeFailure(const std::exception& error, const Settings& settings) {
  const auto* firebird = dynamic_cast<const EFirebirdError*>(&error);
  if (firebird != nullptr && firebird->error_code() == kLoginError) {
    return "cannot attach to the database " + settings.database + " as " + settings.user_name +
           ": the server knows no such user, or the password is not that user's (User_Name and "
           "Password of the settings" +
           SettingsFileNote(settings) + "). The server said: " + error.what();
  }
  return error.what() + MissingSettingNote(settings, error.what());
}

}  // namespace

int RunAdminCommand(const std::vector<std::string>& args, const Settings& settings,
                    std::ostream& out, std::ostream& err) {
  // A default-constructed string stream is empty from the start, so a command that reads from it
  // gets no line instead of waiting on a terminal.
  std::istringstream no_input;
  return RunAdminCommand(args, settings, no_input, out, err);
}

// The dispatch sits inside the try block, so a command's own argument checks and the failures of
// its database work end in the same handlers. The test for an empty vector has to stay in front of
// args[0].
int RunAdminCommand(const std::vector<std::string>& args, const Settings& settings,
                    std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command given");
  const std::string& command = args[0];
  try {
    if (command == "help" || command == "--help" || command == "-h") {
      out << kUsage;
      return kExitOk;
    }
    if (command == "--version") {
      if (args.size() != 1) return Usage(err, "--version takes no arguments");
      out << "pedidos-admin " << BuildVersion() << " (commit " << BuildCommit() << ")\n";
      return kExitOk;
    }
    if (command == "create") return admin::Create(args, settings, out);
    if (command == "check") {
      std::chrono::seconds wait{0};
      // `check --wait 30` has three words and gives 30 seconds. `check --wait` alone has two, so
      // it falls to the size test below and is a usage error, as is `check --later 30`.
      if (args.size() == 3 && args[1] == "--wait") {
        const std::string& value = args[2];
        // These tests come before std::stoi so that it cannot throw: four digits reach at most
        // 9999, well inside an int. They also refuse what stoi would let through, such as `-5`, or
        // `10x`, which it would read as 10.
        if (value.empty() || value.size() > 4 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
          return Usage(err, "check --wait takes a number of seconds, at most 9999");
        }
        wait = std::chrono::seconds(std::stoi(value));
      } else if (args.size() != 1) {
        return Usage(err, "check takes no arguments but --wait SECONDS");
      }
      return admin::Check(settings, wait, out, err);
    }
    if (command == "upgrade") {
      if (args.size() != 1) return Usage(err, "upgrade takes no arguments");
      return admin::Upgrade(settings, out);
    }
    if (command == "create-user") return admin::CreateUser(args, settings, in, out, err);
    if (command == "backup") {
      if (args.size() != 2) return Usage(err, "backup takes exactly one FILE");
      BackupDatabase(ConnectionSettings::FromSettings(settings), args[1], out);
      return kExitOk;
    }
    if (command == "restore") {
      // `restore --replace a.fbk` has three words and sets `replace`; `restore a.fbk` has two.
      // `restore a.fbk b.fbk` has three without the option, so two are expected and it is refused.
      // In both accepted forms the file is the last word, hence args.back().
      const bool replace = args.size() == 3 && args[1] == "--replace";
      if (args.size() != (replace ? 3u : 2u)) return Usage(err, "restore takes [--replace] FILE");
      RestoreDatabase(ConnectionSettings::FromSettings(settings), args.back(), replace, out);
      return kExitOk;
    }
    if (command == "grant") return admin::Grant(args, settings, out);
    if (command == "hash-passwords") {
      if (args.size() != 1) return Usage(err, "hash-passwords takes no arguments");
      return admin::HashPasswords(settings, out);
    }
    // Both names lead to one function, which can tell them apart only by args[0]; that is why the
    // vector is passed with the command name still in it.
    if (command == "encipher" || command == "decipher") return admin::Cipher(args, settings, out);
    if (command == "settings") {
      if (args.size() == 2 && args[1] == "--check") {
        // CheckSettings returns nothing and reports by throwing, so reaching the next line means
        // that the settings passed. Success prints nothing here; a script goes by the exit code.
        admin::CheckSettings(settings);
        return kExitOk;
      }
      if (args.size() != 1) return Usage(err, "settings takes only --check");
      out << DescribeSettings(settings);
      // What the one setting that costs the database server something does;
      // a comment line, so that the output still reads as a settings file.
      try {
        out << "# Kept attachments: " << admin::KeptAttachmentsMeaning(settings) << "\n";
      } catch (const ESettingsError&) {
        // settings --check names it.
      }
      return kExitOk;
    }
    // Command names are matched exactly, case included, so `Check` ends here too.
    return Usage(err, "unknown command '" + command + "'");
  } catch (const std::invalid_argument& e) {
    // This handler has to stand before the one for std::exception, its base class: handlers are
    // tried in order, and the general one first would turn wrong arguments into exit code 1.
    return Usage(err, e.what());
  } catch (const std::exception& e) {
    err << "pedidos-admin: " << DescribeFailure(e, settings) << '\n';
    return kExitFailure;
  }
}

}  // namespace pedidos
