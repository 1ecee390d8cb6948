// EConvertError: a text that should hold a number (a hexadecimal cipher value,
// an integer, a floating-point value) does not. One class for the whole
// service, since error pages and faults may name it.
#pragma once

#include <stdexcept>

namespace pedidos {

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pedidos
