// What build a program is: the project's version and the commit it was built
// from (12 hexadecimal digits, "-modified" after them when the source tree
// held changes not committed, "unknown" outside a git checkout). Both
// programs print them for --version, and the metrics carry them in
// pedidos_build_info.
#pragma once

#include <string_view>

namespace pedidos {

[[nodiscard]] std::string_view BuildVersion() noexcept;
[[nodiscard]] std::string_view BuildCommit() noexcept;

}  // namespace pedidos
