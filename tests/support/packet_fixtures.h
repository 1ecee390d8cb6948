// Small builders the data-packet tests share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "packets/data_packet.h"

namespace pedidos::testing {

// A field of the given name, type and width (text and bytes) or precision and
// decimals (decimals), with every flag at its default.
inline PacketField Field(std::string name, FieldType type, std::int32_t width = 0,
                         std::int32_t decimals = 0) {
  PacketField field;
  field.name = std::move(name);
  field.type = type;
  field.width = width;
  field.decimals = decimals;
  return field;
}

}  // namespace pedidos::testing
