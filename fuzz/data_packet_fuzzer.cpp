// ReadPacket on arbitrary bytes, in whichever of the three forms they start
// like. A packet that reads must write again in the binary form, and every
// form it writes in must read back to the same binary packet.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packets/data_packet.h"

namespace {

// The XML forms write every NaN as the same text, so the bits of a NaN from a
// binary packet do not survive them; such packets are compared as XML text.
bool HoldsNaN(const pedidos::DataPacket& packet) {
  for (const pedidos::PacketRecord& record : packet.records) {
    for (const pedidos::PacketValue& value : record.values) {
      if (value.status == pedidos::ValueStatus::kValue &&
          value.value.kind() == pedidos::DbValue::Kind::kFloat &&
          std::isnan(value.value.floating())) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pedidos::DataPacket;
  using pedidos::PacketForm;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DataPacket packet;
  try {
    packet = pedidos::ReadPacket(bytes);
  } catch (const pedidos::EDataPacketError&) {
    return 0;
  }
  // Compared as binary bytes rather than with operator==, so that a NaN that
  // round-trips bit for bit counts as equal.
  const std::string binary = pedidos::WritePacket(packet, PacketForm::kBinary);
  if (pedidos::WritePacket(pedidos::ReadPacket(binary)) != binary) __builtin_trap();
  for (const PacketForm form : {PacketForm::kXml, PacketForm::kXmlUtf8}) {
    std::string xml;
    try {
      xml = pedidos::WritePacket(packet, form);
    } catch (const pedidos::EDataPacketError&) {
      continue;  // names and control characters the XML forms cannot carry
    }
    const DataPacket back = pedidos::ReadPacket(xml);
    if (HoldsNaN(packet) ? pedidos::WritePacket(back, form) != xml
                         : pedidos::WritePacket(back) != binary) {
      __builtin_trap();
    }
  }
  return 0;
}
