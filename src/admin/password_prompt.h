// The password prompt of create-user: reads the new user's password without
// echo from a terminal, and gives the terminal its echo back when a signal
// ends the program at the prompt.
#pragma once

#include <iosfwd>
#include <string>

namespace pedidos::admin {

// The new user's password: the variable kNewUserPasswordVariable when it is
// set, else the first line of `in` (without its line end), read without echo
// when `in` is the terminal. It is never written anywhere. Fails with
// std::runtime_error when `in` has no line.
[[nodiscard]] std::string ReadNewPassword(const std::string& user, std::istream& in,
                                          std::ostream& err);

}  // namespace pedidos::admin
