// Splits a fuzz input into leading lines and the rest, so that one input can
// carry a SOAPAction, a path or a key next to a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pedidos::fuzzing {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The text up to the next line feed (without it), or everything left when
  // there is none.
  std::string_view Line() {
    const std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return line;
  }
  [[nodiscard]] std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace pedidos::fuzzing
