// pedidos-admin: see admin_tool.h.
#include <iostream>

#include "admin/admin_tool.h"
#include "data/embedded_engine.h"
#include "data/sql_connection.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The help and the version need no settings: they answer even where the
  // settings cannot be read.
  if (!args.empty() && (args[0] == "--version" || args[0] == "--help" || args[0] == "help" ||
                        args[0] == "-h")) {
    return pedidos::RunAdminCommand(args, pedidos::Settings{}, std::cin, std::cout, std::cerr);
  }
  pedidos::Settings settings;
  try {
    settings = pedidos::LoadSettings();
    // Before any attach: a lock folder of the embedded engine this user can
    // use, whoever ran an engine first.
    pedidos::PrepareEmbeddedEngine(pedidos::ConnectionSettings::FromSettings(settings));
  } catch (const std::exception& e) {
    std::cerr << "pedidos-admin: " << e.what() << '\n';
    return pedidos::kExitFailure;
  }
  return pedidos::RunAdminCommand(args, settings, std::cin, std::cout, std::cerr);
}
