// The administration tool: creates an orders database with the schema (and, on
// request, demo data), checks that the service's data module opens on it and
// warns of supplier logins the service cannot use as meant, and enciphers or
// deciphers argument text with the configured key.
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

// Runs one command line (without the program name). Output goes to `out`,
// errors to `err`. Never throws.
int RunAdminCommand(const std::vector<std::string>& args, const Settings& settings,
                    std::ostream& out, std::ostream& err);

}  // namespace pedidos
