// EConvertError: a text that should hold a number (a hexadecimal cipher value,
// an integer, a floating-point value) does not. One class for the whole
// service, since error pages and faults may name it. Such texts come from the
// client (a request's header, an argument), so it is a client error.
#pragma once

#include "common/client_error.h"

namespace pedidos {

class EConvertError : public EClientError {
 public:
  using EClientError::EClientError;
};

}  // namespace pedidos
