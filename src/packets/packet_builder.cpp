#include "packets/packet_builder.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/memory_return.h"

namespace pedidos {
namespace {

// The layout of WritePacket's output that the builder relies on; a packet
// without it fails with EDataPacketError instead of being patched wrongly.
constexpr std::size_t kBinaryFixedHeader = 24;
constexpr std::size_t kBinaryRecordCountOffset = 14;
constexpr std::size_t kBinaryHeaderSizeOffset = 22;
constexpr std::string_view kXmlRowsStart = "</METADATA><ROWDATA>";
constexpr std::string_view kXmlEmptyRows = "</METADATA><ROWDATA/></DATAPACKET>";
constexpr std::string_view kXmlRowsEnd = "</ROWDATA></DATAPACKET>";

[[noreturn]] void LayoutChanged(std::string_view what) {
  throw EDataPacketError(
      "PacketBuilder: the packet writer's output no longer has the layout it "
      "relies on (" +
      std::string(what) + ")");
}

std::size_t BinaryHeaderSize(std::string_view packet) {
  if (packet.size() < kBinaryFixedHeader) LayoutChanged("binary header");
  const auto low = static_cast<unsigned char>(packet[kBinaryHeaderSizeOffset]);
  const auto high = static_cast<unsigned char>(packet[kBinaryHeaderSizeOffset + 1]);
  const std::size_t size = low | (std::size_t{high} << 8);
  if (size < kBinaryFixedHeader || size > packet.size()) LayoutChanged("binary header size");
  return size;
}

// The bytes of the records of a packet that holds at least one.
std::string_view RecordPart(std::string_view packet, PacketForm form) {
  if (form == PacketForm::kBinary) return packet.substr(BinaryHeaderSize(packet));
  const std::size_t start = packet.find(kXmlRowsStart);
  if (start == std::string_view::npos || !packet.ends_with(kXmlRowsEnd)) LayoutChanged("XML rows");
  const std::size_t first = start + kXmlRowsStart.size();
  if (first > packet.size() - kXmlRowsEnd.size()) LayoutChanged("XML rows");
  return packet.substr(first, packet.size() - kXmlRowsEnd.size() - first);
}

// A message about record N of a batch is about record N + `offset` of the
// packet.
std::string Renumbered(std::string_view message, std::size_t offset) {
  constexpr std::string_view kRecord = "Record ";
  if (!message.starts_with(kRecord)) return std::string(message);
  std::size_t end = kRecord.size();
  std::size_t number = 0;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9' && end < 20) {
    number = number * 10 + static_cast<std::size_t>(message[end] - '0');
    ++end;
  }
  if (end == kRecord.size()) return std::string(message);
  return std::string(kRecord) + std::to_string(number + offset) + std::string(message.substr(end));
}

std::size_t TextBytes(const PacketRecord& record) {
  std::size_t bytes = 0;
  for (const PacketValue& value : record.values) {
    if (value.status != ValueStatus::kValue) continue;
    if (value.value.kind() == DbValue::Kind::kText) bytes += value.value.text().size();
    if (value.value.kind() == DbValue::Kind::kBytes) bytes += value.value.bytes().size();
  }
  return bytes;
}

}  // namespace

PacketBuilder::PacketBuilder(const DataPacket& metadata, PacketForm form, std::size_t max_size)
    : form_(form), max_size_(max_size) {
  if (metadata.delta) throw EDataPacketError("PacketBuilder writes data packets, not deltas");
  DataPacket head = metadata;
  head.records.clear();
  const std::vector<std::uint8_t> bytes = WritePacketBytes(head, form);
  const std::string_view written(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  batch_.fields = std::move(head.fields);
  if (form == PacketForm::kBinary) {
    if (BinaryHeaderSize(written) != written.size()) LayoutChanged("binary metadata");
    Append(written.data(), written.size());
  } else {
    // The rows go between "<ROWDATA>" and "</ROWDATA></DATAPACKET>", which
    // replace the "<ROWDATA/></DATAPACKET>" of the packet without records.
    if (!written.ends_with(kXmlEmptyRows)) LayoutChanged("XML metadata");
    closing_size_ = kXmlRowsEnd.size();
    Append(written.data(), written.size() - kXmlEmptyRows.size());
    Append(kXmlRowsStart.data(), kXmlRowsStart.size());
  }
  exceeded_ = size() > max_size_;
}

PacketBuilder::~PacketBuilder() { NoteLargeWork(largest_); }

std::size_t PacketBuilder::size() const {
  if (form_ != PacketForm::kBinary && record_count_ == 0) {
    // No rows: "<ROWDATA/>" instead of "<ROWDATA>" and "</ROWDATA>".
    return bytes_.size() - kXmlRowsStart.size() + kXmlEmptyRows.size();
  }
  return bytes_.size() + closing_size_;
}

bool PacketBuilder::Add(PacketRecord record) {
  if (exceeded_ || finished_) return false;
  batch_text_bytes_ += TextBytes(record);
  batch_.records.push_back(std::move(record));
  if (batch_.records.size() >= kBatchRecords || batch_text_bytes_ >= kBatchTextBytes) {
    return WriteBatch();
  }
  return true;
}

bool PacketBuilder::WriteBatch() {
  if (batch_.records.empty()) return !exceeded_;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = WritePacketBytes(batch_, form_);
  } catch (const EDataPacketError& error) {
    throw EDataPacketError(Renumbered(error.what(), static_cast<std::size_t>(record_count_)));
  }
  const std::string_view records = RecordPart(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), form_);
  const std::size_t count = batch_.records.size();
  batch_.records.clear();
  batch_text_bytes_ = 0;
  // The size with these records: the bytes so far, the new records and the
  // closing (which a packet without rows so far does not count yet).
  const std::size_t finished = bytes_.size() + records.size() + closing_size_;
  if (finished > max_size_ || count > static_cast<std::size_t>(INT32_MAX - record_count_)) {
    exceeded_ = true;
    return false;
  }
  Append(records.data(), records.size());
  record_count_ += static_cast<std::int32_t>(count);
  return true;
}

void PacketBuilder::Append(const char* data, std::size_t size) {
  // Room for the closing too, so that Finish never copies the bytes.
  const std::size_t needed = bytes_.size() + size + closing_size_;
  if (needed > bytes_.capacity()) {
    // Doubling, but never beyond the bound: the bytes never exceed it.
    const std::size_t bound = std::max(needed, max_size_);
    bytes_.reserve(std::min(std::max(needed, 2 * bytes_.capacity()), bound));
    largest_ = std::max(largest_, bytes_.capacity());
  }
  bytes_.insert(bytes_.end(), data, data + size);
}

std::optional<std::vector<std::uint8_t>> PacketBuilder::Finish() {
  if (finished_ || !WriteBatch()) return std::nullopt;
  finished_ = true;
  if (form_ == PacketForm::kBinary) {
    const auto count = static_cast<std::uint32_t>(record_count_);
    for (std::size_t i = 0; i < 4; ++i) {
      bytes_[kBinaryRecordCountOffset + i] = static_cast<std::uint8_t>((count >> (8 * i)) & 0xFF);
    }
  } else if (record_count_ == 0) {
    bytes_.resize(bytes_.size() - kXmlRowsStart.size());
    bytes_.insert(bytes_.end(), kXmlEmptyRows.begin(), kXmlEmptyRows.end());
  } else {
    bytes_.insert(bytes_.end(), kXmlRowsEnd.begin(), kXmlRowsEnd.end());
  }
  return std::move(bytes_);
}

}  // namespace pedidos
