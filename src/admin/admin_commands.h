// The commands of pedidos-admin, one function each, as RunAdminCommand
// (admin_tool.h) calls them once it has checked the arguments it checks
// itself. Each writes to `out` (and `err`), returns the exit code, and
// fails with std::invalid_argument for wrong arguments (a usage error) or
// with the error of what failed.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/settings.h"

namespace pedidos::admin {

// create [--demo] [--if-missing]; `args` with the command's name.
int Create(const std::vector<std::string>& args, const Settings& settings, std::ostream& out);
// check, trying for `wait` while the database server cannot be reached.
int Check(const Settings& settings, std::chrono::seconds wait, std::ostream& out,
          std::ostream& err);
// upgrade.
int Upgrade(const Settings& settings, std::ostream& out);
// create-user NAME, the password from ReadNewPassword on `in`.
int CreateUser(const std::vector<std::string>& args, const Settings& settings, std::istream& in,
               std::ostream& out, std::ostream& err);
// grant NAME.
int Grant(const std::vector<std::string>& args, const Settings& settings, std::ostream& out);
// hash-passwords.
int HashPasswords(const Settings& settings, std::ostream& out);
// encipher TEXT or decipher TEXT.
int Cipher(const std::vector<std::string>& args, const Settings& settings, std::ostream& out);

// settings --check: fails with ESettingsError (or EAnsiTextError for the
// code page) naming the first setting the service would refuse.
void CheckSettings(const Settings& settings);
// What KeptAttachments does with the settings' value, in one sentence.
[[nodiscard]] std::string KeptAttachmentsMeaning(const Settings& settings);

}  // namespace pedidos::admin
