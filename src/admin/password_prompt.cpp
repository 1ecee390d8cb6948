#include "admin/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "admin/admin_tool.h"

namespace pedidos::admin {
namespace {

// The terminal's settings while a password prompt has its echo off.
termios saved_terminal{};

void RestoreTerminalAndDie(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  raise(signal_number);  // the handler was reset: the default action ends the program
}

}  // namespace

std::string ReadNewPassword(const std::string& user, std::istream& in, std::ostream& err) {
  if (const char* variable = std::getenv(kNewUserPasswordVariable); variable != nullptr) {
    return variable;
  }
  const bool terminal = &in == &std::cin && isatty(STDIN_FILENO) == 1;
  const bool echo_off = terminal && tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
  struct sigaction previous_int {
  }, previous_term{};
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

}  // namespace pedidos::admin
