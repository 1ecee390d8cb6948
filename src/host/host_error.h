// Errors of the service host and the class names its error pages show.
//
// The host's own refusals and failures (a full module pool, no module class,
// no dispatcher, a second module class) are EWebHostException. The server
// error page names the class of whatever error reached it; ExceptionClassName
// gives that name for any exception, the service's own classes without their
// namespace ("EWebHostException", "ESettingsError", "std::bad_alloc").
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace pedidos {

class EWebHostException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The dynamic class name of `error`, demangled, with a leading "pedidos::"
// removed. Never throws; "Exception" when the name cannot be read.
[[nodiscard]] std::string ExceptionClassName(const std::exception& error) noexcept;

}  // namespace pedidos
