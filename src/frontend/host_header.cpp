/*
 * Judges a request's Host fields by their count, the protocol version and the syntax, which
 * SplitHostAndPort checks.
 */
#include "frontend/host_header.h"

#include "common/host_syntax.h"

namespace pedidos {

bool IsValidHostHeader(std::string_view value) { return SplitHostAndPort(value).has_value(); }

bool AcceptsHostFields(int version, int host_fields, std::string_view first_value) {
  if (host_fields == 0) return version < 11;
  return host_fields == 1 && IsValidHostHeader(first_value);
}

}  // namespace pedidos
