// pedidos-admin: see admin_tool.h.
#include <iostream>

#include "admin/admin_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  pedidos::Settings settings;
  try {
    settings = pedidos::LoadSettings();
  } catch (const std::exception& e) {
    std::cerr << "pedidos-admin: " << e.what() << '\n';
    return pedidos::kExitFailure;
  }
  return pedidos::RunAdminCommand(args, settings, std::cin, std::cout, std::cerr);
}
