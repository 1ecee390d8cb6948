// PacketBuilder: writes a data packet record by record within a size bound,
// keeping only the bytes.
//
// WritePacket needs the whole DataPacket, every record decoded, before it
// writes a byte, so a large fetch would hold its records twice (decoded, then
// written) and learn the packet's size only at the end. The builder instead
// writes the records in small batches as they come, through WritePacket, and
// appends each batch's record part to the packet's bytes; the records of a
// batch are dropped once written. After every batch it knows the exact size
// of the finished packet, and it refuses to grow beyond its bound.
//
// The result is byte for byte what WritePacket gives for the whole packet, in
// each of the three forms: a binary packet is its metadata followed by its
// records (the record count patched in at the end); an XML packet has its rows
// between "<ROWDATA>" and "</ROWDATA></DATAPACKET>".
//
// A builder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "packets/data_packet.h"

namespace pedidos {

class PacketBuilder {
 public:
  // Records are written in batches of at most this many records, or of
  // about this many bytes of text, whichever comes first; the size bound is
  // checked after each batch, so the bytes never exceed it by more than one
  // batch.
  static constexpr std::size_t kBatchRecords = 256;
  static constexpr std::size_t kBatchTextBytes = 64 * 1024;

  // Writes the metadata of `metadata` (its fields and dataset attributes;
  // any records it holds are ignored) in `form`. Fails like WritePacket for
  // metadata it cannot write, and for a delta (a batch could part a
  // modification from its original). `max_size` bounds the finished packet.
  PacketBuilder(const DataPacket& metadata, PacketForm form, std::size_t max_size);
  // Notes the largest buffer the bytes took with NoteLargeWork (see
  // common/memory_return.h).
  ~PacketBuilder();
  PacketBuilder(const PacketBuilder&) = delete;
  PacketBuilder& operator=(const PacketBuilder&) = delete;

  // Adds a record (one value per field). Returns false once the finished
  // packet would exceed the bound, counting the records added so far, the
  // new one included; the builder then takes no more records. Fails like
  // WritePacket for a record it cannot write (with the same message, the
  // record counted in the whole packet), when its batch is written.
  [[nodiscard]] bool Add(PacketRecord record);
  // The packet's bytes, or nullopt when it would exceed the bound (the last
  // batch is written here, so this can fail after every Add succeeded). The
  // builder is spent afterwards.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> Finish();

  // The size of the finished packet with the records written so far (those
  // of the batch not yet written not counted).
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::int32_t record_count() const { return record_count_; }
  // True once the finished packet would exceed the bound (already for
  // metadata that alone exceeds it).
  [[nodiscard]] bool exceeded() const { return exceeded_; }

 private:
  // Writes the pending batch and appends its records; false when the
  // packet then exceeds the bound.
  bool WriteBatch();
  void Append(const char* data, std::size_t size);

  // Fixed after construction.
  const PacketForm form_;
  const std::size_t max_size_;
  std::size_t closing_size_ = 0;  // bytes the finished packet adds after the last record

  DataPacket batch_;  // the fields, and the records not yet written
  std::size_t batch_text_bytes_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::size_t largest_ = 0;
  std::int32_t record_count_ = 0;
  bool exceeded_ = false;
  bool finished_ = false;
};

}  // namespace pedidos
