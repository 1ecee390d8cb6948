// pedidos-admin: see admin_tool.h.
#include <unistd.h>

#include <iostream>
#include <streambuf>
#include <string>

#include "admin/admin_tool.h"
#include "common/error_log.h"
#include "data/embedded_engine.h"
#include "data/sql_connection.h"

namespace {

// Standard error line by line, each line an error with its priority when
// standard error is the journal's stream (as under the service's unit, whose
// pre-start check runs this tool), so that `journalctl -p err` shows why a
// start was refused.
class ErrorLines : public std::streambuf {
 public:
  ~ErrorLines() override { Flush(); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line_.push_back(traits_type::to_char_type(c));
    if (c == '\n') Flush();
    return c;
  }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  void Flush() {
    if (line_.empty()) return;
    if (line_.back() != '\n') line_.push_back('\n');
    pedidos::WriteProgramLine(STDERR_FILENO, line_, pedidos::LogPriority::kError);
    line_.clear();
  }
  std::string line_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ErrorLines error_lines;
  std::ostream err(&error_lines);
  // As std::cerr is: what went to standard output before comes first.
  err.tie(&std::cout);
  // The help and the version need no settings: they answer even where the
  // settings cannot be read.
  if (!args.empty() &&
      (args[0] == "--version" || args[0] == "--help" || args[0] == "help" || args[0] == "-h")) {
    return pedidos::RunAdminCommand(args, pedidos::Settings{}, std::cin, std::cout, err);
  }
  pedidos::Settings settings;
  try {
    settings = pedidos::LoadSettings();
    // Before any attach: a lock folder of the embedded engine this user can
    // use, whoever ran an engine first.
    pedidos::PrepareEmbeddedEngine(pedidos::ConnectionSettings::FromSettings(settings));
  } catch (const std::exception& e) {
    err << "pedidos-admin: " << e.what() << '\n';
    return pedidos::kExitFailure;
  }
  return pedidos::RunAdminCommand(args, settings, std::cin, std::cout, err);
}
