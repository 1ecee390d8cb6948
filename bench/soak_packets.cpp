// soak_packets: makes the data packets that bench/soak.sh sends to
// SAS_ApplyUpdates and SAS_RowRequest, from a packet of dspProdutos as
// SAS_GetRecords answered it (binary form, metadata included).
//
//   soak_packets make PACKET_FILE PRODUCT_CODE OUT_DIR
//   soak_packets print PACKET_FILE
//
// make writes, in the binary form:
//   OUT_DIR/delta_up.bin    the product's price raised by one cent, the old
//                           values being those of PACKET_FILE;
//   OUT_DIR/delta_down.bin  the price lowered back, the old values being those
//                           after delta_up;
//   OUT_DIR/row.bin         the product's record alone, for a refresh.
// Applied alternately, the two deltas leave the row as it was. When two of
// the same kind meet (concurrent callers), the second one finds the row
// changed and its record fails with "Record not found or changed by another
// user", which the soak counts as a defined outcome.
//
// print writes one line per record: the field values as text, separated by
// tabs, in field order (the empty text for NULL), after a line of field names.
//
// Exit codes: 0 written, 1 the packet has no such product or no price, 2
// wrong arguments.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "packets/data_packet.h"

namespace {

using pedidos::DataPacket;
using pedidos::DbValue;
using pedidos::PacketRecord;
using pedidos::PacketValue;
using pedidos::RecordState;
using pedidos::ValueStatus;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A delta with the packet's fields, holding the modification of `original`
// whose only change is `field` set to `value`.
DataPacket Modification(const DataPacket& data, PacketRecord original, std::size_t field,
                        PacketValue value) {
  DataPacket delta;
  delta.fields = data.fields;
  delta.delta = true;
  original.state = RecordState::kOriginal;
  PacketRecord changes{RecordState::kModified,
                       std::vector<PacketValue>(original.values.size(), PacketValue::Blank())};
  changes.values[field] = std::move(value);
  delta.records.push_back(std::move(original));
  delta.records.push_back(std::move(changes));
  return delta;
}

}  // namespace

int Print(const DataPacket& data) {
  for (std::size_t i = 0; i < data.fields.size(); ++i) {
    std::cout << (i ? "\t" : "") << data.fields[i].name;
  }
  std::cout << "\n";
  for (const PacketRecord& record : data.records) {
    for (std::size_t i = 0; i < record.values.size(); ++i) {
      std::cout << (i ? "\t" : "") << record.values[i].value.ToText();
    }
    std::cout << "\n";
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "make" && argc == 5) || (mode == "print" && argc == 3))) {
    std::cerr << "usage: soak_packets make PACKET_FILE PRODUCT_CODE OUT_DIR\n"
                 "       soak_packets print PACKET_FILE\n";
    return 2;
  }
  try {
    const DataPacket data = pedidos::ReadPacket(ReadFile(argv[2]));
    if (mode == "print") return Print(data);
    const std::int64_t code = std::stoll(argv[3]);
    const std::string out = argv[4];
    const auto key = data.FindField("PRO_CODIGO");
    const auto price = data.FindField("PRO_VALOR");
    if (!key || !price) {
      std::cerr << "soak_packets: the packet has no PRO_CODIGO or PRO_VALOR field\n";
      return 1;
    }
    const PacketRecord* found = nullptr;
    for (const PacketRecord& record : data.records) {
      const PacketValue& value = record.values[*key];
      if (value.status == ValueStatus::kValue && value.value.integer() == code) found = &record;
    }
    if (found == nullptr || found->values[*price].status != ValueStatus::kValue) {
      std::cerr << "soak_packets: no product " << code << " with a price in the packet\n";
      return 1;
    }
    const pedidos::DecimalValue before = found->values[*price].value.decimal();
    const PacketValue raised = PacketValue::Of(DbValue::Decimal(before.unscaled + 1, before.scale));

    WriteFile(out + "/delta_up.bin",
              pedidos::WritePacket(Modification(data, *found, *price, raised)));
    PacketRecord after = *found;
    after.values[*price] = raised;
    WriteFile(out + "/delta_down.bin",
              pedidos::WritePacket(Modification(data, after, *price, found->values[*price])));

    DataPacket row;
    row.fields = data.fields;
    row.records.push_back(*found);
    row.records.back().state = RecordState::kUnmodified;
    WriteFile(out + "/row.bin", pedidos::WritePacket(row));
  } catch (const std::exception& e) {
    std::cerr << "soak_packets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
