// EClientError: a failure that what the client sent caused (an argument the
// operation refuses or the database cannot take as a value of its column, a
// request the service cannot read), as opposed to one of the service or of
// its database. The error log counts such failures under kind "client" and
// writes them as warnings, so that an alert on the service's own failures
// does not fire for a client's mistake.
#pragma once

#include <stdexcept>

namespace pedidos {

class EClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pedidos
