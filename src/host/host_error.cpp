/*
 * Reads an exception's run-time type name and makes it presentable.
 */
#include "host/host_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace pedidos {

std::string ExceptionClassName(const std::exception& error) noexcept {
  try {
    const char* mangled = typeid(error).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    std::string_view name = status == 0 && demangled ? demangled.get() : mangled;
    constexpr std::string_view kOwnNamespace = "pedidos::";
    if (name.starts_with(kOwnNamespace)) name.remove_prefix(kOwnNamespace.size());
    // Copied because `name` may point into `demangled`, which is freed on return.
    return std::string(name);
  } catch (...) {
    return "Exception";
  }
}

}  // namespace pedidos
