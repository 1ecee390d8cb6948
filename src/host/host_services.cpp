/*
 * Cuts the library path down to a bare name: "/srv/pedidos.so" gives "pedidos".
 */
#include "host/host_services.h"

namespace pedidos {

std::string HostServices::LibraryName() const {
  const std::size_t slash = library_path.rfind('/');
  std::string name = slash == std::string::npos ? library_path : library_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place is kept, so ".so" does not become empty.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace pedidos
