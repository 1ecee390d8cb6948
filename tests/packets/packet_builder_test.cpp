#include "packets/packet_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/packet_fixtures.h"

namespace pedidos {
namespace {

using testing::FormName;
using testing::kForms;

using testing::Field;

// Fields of every kind a packet's records encode differently: a text wide
// enough for a two-byte length prefix, a decimal, a date, fixed text.
DataPacket Metadata() {
  DataPacket packet;
  packet.fields = {Field("CODE", FieldType::kInteger), Field("NOTE", FieldType::kString, 400),
                   Field("PRICE", FieldType::kFMTBcd, 15, 2), Field("DAY", FieldType::kDate),
                   Field("FLAG", FieldType::kFixedChar, 1)};
  packet.fields[0].required = true;
  packet.fields[1].provider_flags = kProviderFlagUpdate;
  packet.lcid = 0;
  packet.default_order = {2};
  packet.primary_key = {1};
  return packet;
}

// Record `i`: text of varying length with characters beyond ASCII and the
// ones XML escapes, NULLs now and then. `note_size` sets the text's length.
PacketRecord Record(int i, std::size_t note_size = 20) {
  std::string note = "n\xE7\x80<&\"\t" + std::to_string(i);
  note.resize(note_size, static_cast<char>('a' + i % 26));
  PacketRecord record;
  record.values = {
      PacketValue::Of(DbValue::Integer(i)),
      i % 7 == 3 ? PacketValue::Null() : PacketValue::Of(DbValue::Text(note)),
      i % 5 == 1 ? PacketValue::Null() : PacketValue::Of(DbValue::Decimal(i * 125 - 5000, 2)),
      PacketValue::Of(DbValue::Date(DateValue{2024, 1 + i % 12, 1 + i % 28})),
      PacketValue::Of(DbValue::Text(i % 2 == 0 ? "A" : " "))};
  return record;
}

DataPacket WithRecords(int count, std::size_t note_size = 20) {
  DataPacket packet = Metadata();
  for (int i = 0; i < count; ++i) packet.records.push_back(Record(i, note_size));
  return packet;
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Adds every record of `packet`; the finished bytes, or nullopt when the
// builder refused.
std::optional<std::string> Build(const DataPacket& packet, PacketForm form, std::size_t max_size) {
  PacketBuilder builder(packet, form, max_size);
  for (const PacketRecord& record : packet.records) {
    if (!builder.Add(record)) return std::nullopt;
  }
  const std::optional<std::vector<std::uint8_t>> bytes = builder.Finish();
  if (!bytes) return std::nullopt;
  return Text(*bytes);
}

// Record counts around the batch size, and records wide enough that batches
// end by their text before they reach the batch size.
TEST(PacketBuilder, WritesTheBytesOfWritePacketInEveryForm) {
  const struct {
    int records;
    std::size_t note_size;
  } cases[] = {{0, 20}, {1, 20}, {255, 20}, {256, 20}, {257, 20}, {1000, 20}, {700, 400}};
  for (const PacketForm form : kForms) {
    for (const auto& c : cases) {
      const DataPacket packet = WithRecords(c.records, c.note_size);
      const std::string expected = WritePacket(packet, form);
      EXPECT_EQ(Build(packet, form, expected.size() * 2), expected)
          << FormName(form) << ", " << c.records << " records";
    }
  }
}

TEST(PacketBuilder, TheBoundHoldsToTheByte) {
  for (const PacketForm form : kForms) {
    for (const int records : {0, 1, 300}) {
      const DataPacket packet = WithRecords(records);
      const std::string expected = WritePacket(packet, form);
      const std::string label =
          std::string(FormName(form)) + ", " + std::to_string(records) + " records";
      EXPECT_EQ(Build(packet, form, expected.size()), expected) << label;
      EXPECT_EQ(Build(packet, form, expected.size() - 1), std::nullopt) << label;
    }
  }
}

// The builder finds out after each batch: it refuses within a batch of the
// record that takes the packet beyond its bound, never holds more than the
// bound, and takes nothing more afterwards.
TEST(PacketBuilder, RefusesAsSoonAsABatchTakesThePacketBeyondTheBound) {
  for (const PacketForm form : kForms) {
    const std::size_t bound = WritePacket(WithRecords(1000), form).size();
    PacketBuilder builder(Metadata(), form, bound);
    int added = 0;
    while (added < 100000 && builder.Add(Record(added))) {
      ++added;
      ASSERT_LE(builder.size(), bound) << FormName(form);
    }
    EXPECT_GE(added, 1000) << FormName(form);
    EXPECT_LT(added, 1000 + static_cast<int>(PacketBuilder::kBatchRecords)) << FormName(form);
    EXPECT_TRUE(builder.exceeded());
    EXPECT_LE(builder.size(), bound);
    EXPECT_FALSE(builder.Add(Record(0)));
    EXPECT_EQ(builder.Finish(), std::nullopt);
  }
}

// size() is the finished packet's size once a batch has been written.
TEST(PacketBuilder, SizeIsThatOfTheFinishedPacketAfterEachBatch) {
  for (const PacketForm form : kForms) {
    PacketBuilder builder(Metadata(), form, 1u << 30);
    EXPECT_EQ(builder.size(), WritePacket(Metadata(), form).size()) << FormName(form);
    for (int i = 0; i < 2 * static_cast<int>(PacketBuilder::kBatchRecords); ++i) {
      ASSERT_TRUE(builder.Add(Record(i)));
      if ((i + 1) % PacketBuilder::kBatchRecords == 0) {
        EXPECT_EQ(builder.size(), WritePacket(WithRecords(i + 1), form).size())
            << FormName(form) << " " << i;
        EXPECT_EQ(builder.record_count(), i + 1);
      }
    }
  }
}

TEST(PacketBuilder, MetadataBeyondTheBoundIsRefusedAtOnce) {
  for (const PacketForm form : kForms) {
    const std::size_t metadata_size = WritePacket(Metadata(), form).size();
    PacketBuilder builder(Metadata(), form, metadata_size - 1);
    EXPECT_TRUE(builder.exceeded()) << FormName(form);
    EXPECT_FALSE(builder.Add(Record(1)));
    EXPECT_EQ(builder.Finish(), std::nullopt);
    PacketBuilder fitting(Metadata(), form, metadata_size);
    EXPECT_FALSE(fitting.exceeded());
    EXPECT_EQ(fitting.size(), metadata_size);
  }
}

// A record WritePacket refuses fails the same way, named by its number in
// the whole packet, not in its batch.
TEST(PacketBuilder, ARecordThatCannotBeWrittenFailsAsInWritePacket) {
  for (const PacketForm form : kForms) {
    DataPacket packet = WithRecords(600);
    packet.records[299].values[1] = PacketValue::Of(DbValue::Text(std::string(401, 'x')));
    DataPacket control = WithRecords(600);
    control.records[420].values[1] = PacketValue::Of(DbValue::Text("bell\x07"));
    for (const DataPacket* bad : {&packet, &control}) {
      if (bad == &control && form == PacketForm::kBinary) continue;  // binary carries any byte
      std::string expected;
      try {
        (void)WritePacket(*bad, form);
        ADD_FAILURE() << "WritePacket accepted it";
      } catch (const EDataPacketError& error) {
        expected = error.what();
      }
      try {
        (void)Build(*bad, form, 1u << 30);
        ADD_FAILURE() << FormName(form) << ": no failure";
      } catch (const EDataPacketError& error) {
        EXPECT_EQ(error.what(), expected) << FormName(form);
      }
    }
  }
}

TEST(PacketBuilder, DeltasAreRefused) {
  DataPacket delta = Metadata();
  delta.delta = true;
  try {
    PacketBuilder builder(delta, PacketForm::kBinary, 1u << 20);
    ADD_FAILURE() << "a delta was taken";
  } catch (const EDataPacketError& error) {
    EXPECT_STREQ(error.what(), "PacketBuilder writes data packets, not deltas");
  }
}

}  // namespace
}  // namespace pedidos
