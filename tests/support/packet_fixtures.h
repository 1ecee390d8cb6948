// Small builders the data-packet tests share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "packets/data_packet.h"

namespace pedidos::testing {

// A field of the given name, type and width (text and bytes) or precision and
// decimals (decimals), with every other flag at its default.
inline PacketField Field(std::string name, FieldType type, std::int32_t width = 0,
                         std::int32_t decimals = 0, bool required = false) {
  PacketField field;
  field.name = std::move(name);
  field.type = type;
  field.width = width;
  field.decimals = decimals;
  field.required = required;
  return field;
}

// The three forms of a packet, and their names for test messages.
inline constexpr PacketForm kForms[] = {PacketForm::kBinary, PacketForm::kXml,
                                        PacketForm::kXmlUtf8};

inline const char* FormName(PacketForm form) {
  switch (form) {
    case PacketForm::kBinary:
      return "binary";
    case PacketForm::kXml:
      return "xml";
    case PacketForm::kXmlUtf8:
      return "xml-utf8";
  }
  return "?";
}

}  // namespace pedidos::testing
