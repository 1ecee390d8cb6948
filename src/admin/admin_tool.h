// The administration tool: creates an orders database with the schema (and, on
// request, demo data), creates the service's database user and gives it the
// service's rights, checks the user's rights and that the service's data
// module opens on the database and warns of supplier logins the service
// cannot use as meant, and enciphers or deciphers argument text with the
// configured key.
//
// Kept apart from main() so that the commands run in tests with their own
// settings and streams.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "common/settings.h"

namespace pedidos {

// Exit codes the tool documents for scripts.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command ran and failed
inline constexpr int kExitUsage = 2;    // wrong arguments

// The variable create-user takes the new user's password from; when it is
// not set, the password is the first line of standard input.
inline constexpr const char* kNewUserPasswordVariable = "PEDIDOS_NEW_USER_PASSWORD";

// Runs one command line (without the program name). Output goes to `out`,
// errors to `err`; `in` is the standard input of create-user (when it is
// std::cin on a terminal, the password is read without echo, after a prompt
// on `err`). The form without `in` gives the commands an empty input. Never
// throws.
int RunAdminCommand(const std::vector<std::string>& args, const Settings& settings,
                    std::istream& in, std::ostream& out, std::ostream& err);
int RunAdminCommand(const std::vector<std::string>& args, const Settings& settings,
                    std::ostream& out, std::ostream& err);

}  // namespace pedidos
