// Packets from outside: malformed, truncated and inconsistent input must fail
// with EDataPacketError and its exact text, never crash or read out of bounds;
// the writer refuses what the forms cannot carry; and the limits on a
// packet's size, fields, records, values and XML markup hold alike in every
// form and direction, before the work that grows with them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "packets/data_packet.h"
#include "support/packet_fixtures.h"

namespace pedidos {
namespace {

using testing::Field;

// Int and Text both go through PacketValue::Of, so what they build has the status of a value. NULL
// and blank have their own factories, PacketValue::Null and PacketValue::Blank.
PacketValue Int(std::int64_t v) { return PacketValue::Of(DbValue::Integer(v)); }
PacketValue Text(std::string v) { return PacketValue::Of(DbValue::Text(std::move(v))); }

// ID integer and NAME text(10); LCID 0, PRIMARY_KEY 1; one record (7, "abc").
// Layout: fields at 24 and 35, dataset properties at 48, PRIMARY_KEY's data
// at 66, LCID at 68, the record at 81 (state, status, 4 bytes of ID, NAME's
// length at 87 and its bytes), 91 bytes in all.
DataPacket SmallPacket() {
  DataPacket packet;
  // The types fix the record's length: state and status take 2 bytes, the integer 4, and the text
  // one length byte plus its 3 characters. That makes 10 bytes, so the packet ends at 81 + 10 =
  // 91. Changing a type, a name or a value here moves the offsets that the patched cases use.
  packet.fields = {Field("ID", FieldType::kInteger), Field("NAME", FieldType::kString, 10)};
  // Setting the LCID, even to 0, puts its property into the header, where it fills offsets 68 to
  // 80. SmallDelta leaves it unset and has no such property.
  packet.lcid = 0;
  // Keys name fields by number, counted from 1, so this is the field ID. In the binary form the
  // number takes 2 bytes at offset 66, which the key cases patch to 5 and to 0.
  packet.primary_key = {1};
  packet.records = {{RecordState::kUnmodified, {Int(7), Text("abc")}}};
  return packet;
}

// One integer field; an original record (NULL) and its changes (2). The
// records start at offset 59: state, status, then the changes record at 61.
DataPacket SmallDelta() {
  DataPacket packet;
  packet.fields = {Field("ID", FieldType::kInteger)};
  packet.delta = true;
  // The order matters: a record of changes has to follow its original directly. The NULL of the
  // original takes no value bytes, so that record is 2 bytes long and the changes start at 59 + 2
  // = 61.
  packet.records = {{RecordState::kOriginal, {PacketValue::Null()}},
                    {RecordState::kModified, {Int(2)}}};
  return packet;
}

// Takes its own copy of the bytes, so one valid packet can serve every case. As many bytes are
// overwritten as the replacement holds, and the length stays the same as long as it ends within
// the packet. A replacement containing a NUL must be built with an explicit length, since a plain
// literal would stop at the first NUL and patch fewer bytes.
std::string Patched(std::string bytes, std::size_t offset, const std::string& replacement) {
  bytes.replace(offset, replacement.size(), replacement);
  return bytes;
}

// The message of the EDataPacketError that reading `bytes` raises, or a note
// saying that it raised none.
std::string ReadError(const std::string& bytes) {
  // Only EDataPacketError is caught. Any other exception leaves the helper and fails the calling
  // test, which is how a wrong exception type shows up. The cast drops the packet on purpose, as
  // only the error matters here.
  try {
    static_cast<void>(ReadPacket(bytes));
  } catch (const EDataPacketError& error) {
    // The text is copied into the returned string before the exception object is destroyed, so the
    // caller may keep it.
    return error.what();
  }
  // A fixed note instead of an empty string makes a missing error readable in a failed comparison.
  // The cases that expect a packet to be accepted compare with exactly this text.
  return "(no error)";
}

// The counterpart of ReadError for the writer. Since each form has checks of its own, the caller
// picks the form; without one the binary form is written.
std::string WriteError(const DataPacket& packet, PacketForm form = PacketForm::kBinary) {
  try {
    static_cast<void>(WritePacket(packet, form));
  } catch (const EDataPacketError& error) {
    return error.what();
  }
  return "(no error)";
}

// The malformed cases patch bytes at fixed offsets, so this test pins the layout they rely on.
// When the writer's layout changes, it fails first and shows that the offsets need to be worked
// out anew, rather than the messages.
TEST(MalformedBinaryTest, LayoutAssumedByTheCases) {
  const std::string small = WritePacket(SmallPacket());
  ASSERT_EQ(small.size(), 91u);
  // Offset 22 holds the low byte of the two-byte, little-endian header size: 0x51 is 81, the
  // offset at which the records start.
  ASSERT_EQ(small[22], '\x51');  // header size 81
  // The literal is split because a hex escape takes in all hex digits that follow it: written as
  // one piece, the letters a, b and c would become part of the escape.
  ASSERT_EQ(small.substr(87, 4),
            "\x03"
            "abc");
  const std::string delta = WritePacket(SmallDelta());
  ASSERT_EQ(delta.size(), 67u);
  // The first record is state 1 with status 1, a NULL without value bytes. The second is state 8
  // with status 0 and the integer 2 in four bytes. The length 8 has to be given because the
  // literal contains NUL bytes.
  ASSERT_EQ(delta.substr(59), std::string("\x01\x01\x08\x00\x02\x00\x00\x00", 8));
}

// The bytes are a std::string and not a C string because packets contain NUL bytes. The message is
// compared whole, including offsets and counts.
struct BinaryCase {
  const char* name;
  std::string bytes;
  const char* message;
};

// Each case changes one thing in an otherwise valid packet, so the expected message can only come
// from that change.
TEST(MalformedBinaryTest, FailsWithItsExactMessage) {
  const std::string small = WritePacket(SmallPacket());
  const std::string delta = WritePacket(SmallDelta());
  // Offsets follow from the layout. Field 1 starts at 24 with its name length, then the name at
  // 25, size at 27, type at 29 and flags at 31. In the fixed header, the record count is at 14 and
  // the header size at 22. LCID's data size is at 73, its type at 75 and its data at 77, so a
  // header size of 0x50 = 80 leaves 3 of the 4 data bytes. A count of 2 passes the plausibility
  // check on 10 bytes, and only reading record 2 fails.
  const BinaryCase cases[] = {
      {"empty", "", "Data packet is empty"},
      {"wrong signature", Patched(small, 3, "\xBE"),
       "Data packet starts neither with the binary signature nor as XML"},
      {"short header", small.substr(0, 10),
       "Binary data packet: truncated at offset 8: header needs 4 bytes, 2 remain"},
      {"header size beyond the packet", Patched(small, 22, std::string("\xC8\x00", 2)),
       "Binary data packet: header size 200 lies outside the packet's 91 bytes"},
      {"header size inside the fixed header", Patched(small, 22, std::string("\x10\x00", 2)),
       "Binary data packet: header size 16 lies outside the packet's 91 bytes"},
      {"header size cutting the metadata", Patched(small, 22, std::string("\x50\x00", 2)),
       "Binary data packet: truncated at offset 77: Dataset property LCID data needs 4 bytes, 3 "
       "remain"},
      {"header size past the metadata", Patched(small, 22, std::string("\x52\x00", 2)),
       "Binary data packet: header size 82 does not match its metadata of 81 bytes"},
      {"negative record count", Patched(small, 14, "\xFF\xFF\xFF\xFF"),
       "Binary data packet: record count -1 is negative"},
      {"record count beyond the bytes", Patched(small, 14, std::string("\x40\x42\x0F\x00", 4)),
       "Binary data packet: declares 1000000 records, more than its 10 bytes of records can hold"},
      {"one record too many", Patched(small, 14, std::string("\x02\x00\x00\x00", 4)),
       "Binary data packet: truncated at offset 91: record 2 state needs 1 bytes, 0 remain"},
      {"bytes after the records", Patched(small, 14, std::string("\x00\x00\x00\x00", 4)),
       "Binary data packet: 10 bytes follow the last record at offset 81"},
      {"empty field name", Patched(small, 24, std::string(1, '\0')),
       "Binary data packet: field 1 has an empty name"},
      {"unknown type code", Patched(small, 29, "\x63"),
       "Binary data packet: Field 1 (ID) has unknown type code 0x0063"},
      {"size that fits no type", Patched(small, 27, "\x03"),
       "Binary data packet: Field 1 (ID) has type code 0x0001 with size 3, which no field type "
       "has"},
      {"unknown attribute flags", Patched(small, 31, "\x10"),
       "Binary data packet: Field 1 (ID) has unknown attribute flags 0x0010"},
      {"negative property size", Patched(small, 73, "\xFF\xFF"),
       "Binary data packet: Dataset property LCID has negative data size -1"},
      {"property of the wrong type", Patched(small, 75, "\x49"),
       "Binary data packet: Dataset property LCID has type code 0x0049 and 4 bytes, expected an "
       "integer"},
      {"key names no field", Patched(small, 66, "\x05"),
       "PRIMARY_KEY names field 5, expected 1..2"},
      {"key names field 0", Patched(small, 66, std::string(1, '\0')),
       "PRIMARY_KEY names field 0, expected 1..2"},
      {"unknown record state", Patched(small, 81, "\x03"),
       "Record 1 has state 3, which is no record state"},
      {"status bits 3", Patched(small, 82, "\x03"),
       "Binary data packet: record 1 field ID has status bits 3, which mean nothing"},
      {"text longer than its width", Patched(small, 87, "\x0B"),
       "Binary data packet: record 1 field NAME declares 11 bytes, more than its width 10"},
      {"text beyond the packet", Patched(small, 87, "\x05"),
       "Binary data packet: truncated at offset 88: record 1 field NAME needs 5 bytes, 3 remain"},
      {"original without its changes", Patched(delta, 61, "\x04"),
       "Record 1 of the delta is an original record without its changes"},
      {"changes without their original", Patched(delta, 59, "\x04"),
       "Record 2 of the delta holds changes without their original record"},
      {"unmodified record in a delta", Patched(delta, 59, std::string(1, '\0')),
       "Record 1 of the delta is unmodified, which a delta cannot hold"},
      {"blank in an original record", Patched(delta, 60, "\x02"),
       "Record 1: field ID is blank, which only inserted and modified records allow"},
  };
  // A failed expectation does not stop the loop, so one run reports every case that differs, each
  // by its name.
  for (const BinaryCase& c : cases) EXPECT_EQ(ReadError(c.bytes), c.message) << c.name;
}

TEST(MalformedBinaryTest, DecimalAndDateValuesAreChecked) {
  DataPacket packet;
  // Covers the two types whose raw bytes can hold something that is no value at all: a packed
  // decimal and a day number.
  packet.fields = {Field("V", FieldType::kFMTBcd, 15, 2), Field("D", FieldType::kDate)};
  packet.records = {{RecordState::kUnmodified,
                     {PacketValue::Of(DbValue::Decimal(1, 2)),
                      PacketValue::Of(DbValue::Date(DateValue{2024, 1, 1}))}}};
  const std::string bytes = WritePacket(packet);
  // Without the cast, a header size of 128 or more would turn negative where char is signed. Only
  // the low byte is read, so the metadata must stay short enough for a header size below 256.
  const std::size_t record = static_cast<unsigned char>(bytes[22]);
  // Two fields need four status bits, which fit into one byte, so the first value starts 2 bytes
  // into the record.
  const std::size_t value = record + 2;  // after state and status
  // The decimal takes 34 bytes: its precision at the first, its places at the second, and the
  // digits from the third on, two to a byte. The date's four-byte day number follows directly.
  const std::size_t day = value + 34;
  // The byte 0xA0 has 10 in its upper half, which is no decimal digit. Decimal(1, 2) is 0.01; with
  // the places patched to 5 the same digit reads as 0.00001, a valid decimal that fails only
  // against the field's 2 decimals. The last day is 0x7F000000 in little-endian order, which is
  // 2130706432.
  const BinaryCase cases[] = {
      {"digit above 9", Patched(bytes, value + 2, "\xA0"),
       "Binary data packet: record 1 field V is not a valid decimal"},
      {"no precision", Patched(bytes, value, std::string(1, '\0')),
       "Binary data packet: record 1 field V is not a valid decimal"},
      {"places above precision", Patched(bytes, value + 1, "\x10"),
       "Binary data packet: record 1 field V is not a valid decimal"},
      {"more places than the field", Patched(bytes, value + 1, "\x05"),
       "Record 1: field V holds 0.00001, which does "
       "not fit precision 15 with 2 decimals"},
      {"day 0", Patched(bytes, day, std::string(4, '\0')),
       "Binary data packet: record 1 field D holds day 0, outside the years 1..9999"},
      {"day after 9999-12-31", Patched(bytes, day, std::string("\x00\x00\x00\x7F", 4)),
       "Binary data packet: record 1 field D holds day 2130706432, outside the years 1..9999"},
  };
  for (const BinaryCase& c : cases) EXPECT_EQ(ReadError(c.bytes), c.message) << c.name;
}

// A field descriptor may claim any number of decimals; the values of the field
// are read before the descriptors are validated.
TEST(MalformedBinaryTest, NegativeDecimalsOfAFieldAreRefused) {
  DataPacket packet;
  packet.fields = {Field("V", FieldType::kFMTBcd, 15, 2)};
  packet.records = {{RecordState::kUnmodified, {PacketValue::Of(DbValue::Decimal(1, 2))}}};
  // The valid packet is written first and its descriptor patched afterwards, because the writer
  // itself refuses a field with decimals out of range.
  const std::string bytes = WritePacket(packet);
  // The property's name, its size and type (2 bytes each), then its 4-byte value.
  const std::size_t decimals = bytes.find("DECIMALS") + 8 + 4;
  // Makes sure that the computed offset really points at the value 2 before anything is patched
  // there. A wrong offset would otherwise damage some other part and give a confusing message.
  ASSERT_EQ(bytes.substr(decimals, 4), std::string("\x02\x00\x00\x00", 4));
  // The upper bound in the message, 15, is the field's precision. The first case is the smallest
  // 32-bit integer, which has no positive counterpart, so arithmetic that negates the scale before
  // it is checked would overflow.
  const BinaryCase cases[] = {
      {"most negative", Patched(bytes, decimals, std::string("\x00\x00\x00\x80", 4)),
       "Field 1 (V) has -2147483648 decimals, expected 0..15"},
      {"minus one", Patched(bytes, decimals, std::string("\xFF\xFF\xFF\xFF", 4)),
       "Field 1 (V) has -1 decimals, expected 0..15"},
  };
  for (const BinaryCase& c : cases) EXPECT_EQ(ReadError(c.bytes), c.message) << c.name;
}

// Same shape as BinaryCase, kept apart because these cases hold markup written out in full rather
// than patched bytes.
struct XmlCase {
  const char* name;
  std::string xml;
  const char* message;
};

std::string Packet(const std::string& fields, const std::string& params, const std::string& rows) {
  return "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET "
         "Version=\"2.0\"><METADATA><FIELDS>" +
         fields + "</FIELDS><PARAMS " + params + "/></METADATA><ROWDATA>" + rows +
         "</ROWDATA></DATAPACKET>";
}

// Messages that start with the XML prefix name the element, FIELD or ROW, and concern how the text
// is written. Those without it, such as the width out of range, concern the packet's meaning and
// match what the binary form and the writer report.
TEST(MalformedXmlTest, FailsWithItsExactMessage) {
  const std::string id = R"(<FIELD attrname="ID" fieldtype="i4"/>)";
  // Some pairs differ in small ways. The same attrname twice is caught as repeated markup, while
  // ID and id clash only when names are compared without regard to case. The width "1O" ends in a
  // letter, not a zero. Field lists hold numbers from 1 separated by blanks, so "1 2" parses and
  // fails for naming field 2, while "1,2" and a trailing blank do not parse. The wording after
  // "Malformed XML data packet" is the parser's own.
  const XmlCase cases[] = {
      {"wrong root", "<?xml version=\"1.0\"?><PACKET/>",
       "XML data packet: root element is <PACKET>, expected <DATAPACKET>"},
      {"no metadata", "<DATAPACKET/>", "XML data packet: no METADATA element"},
      {"no fields", "<DATAPACKET><METADATA/></DATAPACKET>",
       "XML data packet: no FIELDS element in METADATA"},
      {"no attrname", Packet(R"(<FIELD fieldtype="i4"/>)", "", ""),
       "XML data packet: FIELD 1 has no attrname"},
      {"empty attrname", Packet(R"(<FIELD attrname="" fieldtype="i4"/>)", "", ""),
       "XML data packet: FIELD 1 has no attrname"},
      {"no fieldtype", Packet(R"(<FIELD attrname="ID"/>)", "", ""),
       "XML data packet: FIELD 1 (ID) has no fieldtype"},
      {"unknown fieldtype", Packet(R"(<FIELD attrname="ID" fieldtype="i3"/>)", "", ""),
       "XML data packet: FIELD 1 (ID) has unknown fieldtype \"i3\""},
      {"text without width", Packet(R"(<FIELD attrname="N" fieldtype="string"/>)", "", ""),
       "XML data packet: FIELD 1 (N) has no WIDTH"},
      {"invalid width", Packet(R"(<FIELD attrname="N" fieldtype="string" WIDTH="1O"/>)", "", ""),
       "XML data packet: FIELD 1 (N) has invalid WIDTH \"1O\""},
      {"width out of range",
       Packet(R"(<FIELD attrname="N" fieldtype="string" WIDTH="40000"/>)", "", ""),
       "Field 1 (N) has width 40000, expected 1..32767"},
      {"invalid flag", Packet(R"(<FIELD attrname="ID" fieldtype="i4" required="yes"/>)", "", ""),
       "XML data packet: FIELD 1 (ID) has invalid required \"yes\""},
      {"invalid provider flags",
       Packet(R"(<FIELD attrname="ID" fieldtype="i4" PROVFLAGS="x"/>)", "", ""),
       "XML data packet: FIELD 1 (ID) has invalid PROVFLAGS \"x\""},
      {"repeated attrname", Packet(id + id, "", ""),
       "XML data packet: FIELD 2 repeats attrname \"ID\""},
      {"names equal but for case", Packet(id + R"(<FIELD attrname="id" fieldtype="i4"/>)", "", ""),
       "Field 2 (id) repeats the name of field 1"},
      {"attribute naming no field", Packet(id, "", R"(<ROW IDX="1"/>)"),
       "XML data packet: ROW 1 has attribute \"IDX\", which names no field"},
      {"integer that is no number", Packet(id, "", R"(<ROW ID="x"/>)"),
       "XML data packet: ROW 1 has invalid value \"x\" for field ID"},
      {"integer with a fraction", Packet(id, "", R"(<ROW ID="1.5"/>)"),
       "XML data packet: ROW 1 has invalid value \"1.5\" for field ID"},
      {"integer with blanks", Packet(id, "", R"(<ROW ID=" 1"/>)"),
       "XML data packet: ROW 1 has invalid value \" 1\" for field ID"},
      {"integer out of range",
       Packet(R"(<FIELD attrname="ID" fieldtype="i2"/>)", "", R"(<ROW ID="40000"/>)"),
       "Record 1: field ID holds 40000, outside the range of SmallInt"},
      {"no such date",
       Packet(R"(<FIELD attrname="D" fieldtype="date"/>)", "", R"(<ROW D="20230229"/>)"),
       "XML data packet: ROW 1 has invalid value \"20230229\" for field D"},
      {"date in another layout",
       Packet(R"(<FIELD attrname="D" fieldtype="date"/>)", "", R"(<ROW D="2023-01-01"/>)"),
       "XML data packet: ROW 1 has invalid value \"2023-01-01\" for field D"},
      {"time past midnight",
       Packet(R"(<FIELD attrname="T" fieldtype="time"/>)", "", R"(<ROW T="24:00:00000"/>)"),
       "XML data packet: ROW 1 has invalid value \"24:00:00000\" for field T"},
      {"boolean", Packet(R"(<FIELD attrname="B" fieldtype="boolean"/>)", "", R"(<ROW B="1"/>)"),
       "XML data packet: ROW 1 has invalid value \"1\" for field B"},
      {"odd hex",
       Packet(R"(<FIELD attrname="X" fieldtype="bin.hex" WIDTH="4"/>)", "", R"(<ROW X="ABC"/>)"),
       "XML data packet: ROW 1 has invalid value \"ABC\" for field X"},
      {"text beyond its width",
       Packet(R"(<FIELD attrname="N" fieldtype="string" WIDTH="2"/>)", "", R"(<ROW N="abc"/>)"),
       "Record 1: field N holds 3 bytes, more than its width 2"},
      {"decimal beyond its precision",
       Packet(R"(<FIELD attrname="P" fieldtype="fixedFMT" WIDTH="3" DECIMALS="2"/>)", "",
              R"(<ROW P="12.34"/>)"),
       "Record 1: field P holds 12.34, which does not fit precision 3 with 2 decimals"},
      {"decimal with more places",
       Packet(R"(<FIELD attrname="P" fieldtype="fixedFMT" WIDTH="15" DECIMALS="2"/>)", "",
              R"(<ROW P="1.234"/>)"),
       "Record 1: field P holds 1.234, which does not fit precision 15 with 2 decimals"},
      {"decimal without digits",
       Packet(R"(<FIELD attrname="P" fieldtype="fixedFMT" WIDTH="15" DECIMALS="2"/>)", "",
              R"(<ROW P="1."/>)"),
       "XML data packet: ROW 1 has invalid value \"1.\" for field P"},
      {"invalid row state", Packet(id, "", R"(<ROW RowState="a" ID="1"/>)"),
       "XML data packet: ROW 1 has invalid RowState \"a\""},
      {"blank field out of range", Packet(id, "", R"(<ROW RowState="4" RowBlanks="3"/>)"),
       "XML data packet: ROW 1 lists blank field 3, expected 1..1"},
      {"invalid blank list", Packet(id, "", R"(<ROW RowState="4" RowBlanks="1,2"/>)"),
       "XML data packet: ROW 1 has invalid RowBlanks \"1,2\""},
      {"blank field with a value", Packet(id, "", R"(<ROW RowState="4" RowBlanks="1" ID="2"/>)"),
       "XML data packet: ROW 1 gives a value to blank field ID"},
      {"NULL field out of range", Packet(id, "", R"(<ROW RowState="4" RowNulls="0"/>)"),
       "XML data packet: ROW 1 lists NULL field 0, expected 1..1"},
      {"invalid NULL list", Packet(id, "", R"(<ROW RowState="4" RowNulls="1 "/>)"),
       "XML data packet: ROW 1 has invalid RowNulls \"1 \""},
      {"NULL field with a value", Packet(id, "", R"(<ROW RowState="4" ID="2" RowNulls="1"/>)"),
       "XML data packet: ROW 1 gives a value to NULL field ID"},
      {"a field blank and NULL",
       Packet(id, "", R"(<ROW RowState="4" RowNulls="1" RowBlanks="1"/>)"),
       "XML data packet: ROW 1 lists field ID as blank and as NULL"},
      {"blank in a data record", Packet(id, "", R"(<ROW RowBlanks="1"/>)"),
       "Record 1: field ID is blank, which only inserted and modified records allow"},
      {"invalid LCID", Packet(id, R"(LCID="zero")", ""),
       "XML data packet: PARAMS has invalid LCID \"zero\""},
      {"invalid key list", Packet(id, R"(PRIMARY_KEY="1 ")", ""),
       "XML data packet: PARAMS has invalid PRIMARY_KEY \"1 \""},
      {"key naming no field", Packet(id, R"(PRIMARY_KEY="1 2")", ""),
       "PRIMARY_KEY names field 2, expected 1..1"},
      {"invalid delta marker", Packet(id, R"(DATASET_DELTA="yes")", ""),
       "XML data packet: PARAMS has invalid DATASET_DELTA \"yes\""},
      {"changes without original",
       Packet(id, R"(DATASET_DELTA="1")", R"(<ROW RowState="8" ID="1"/>)"),
       "Record 1 of the delta holds changes without their original record"},
      {"original without changes",
       Packet(id, R"(DATASET_DELTA="1")", R"(<ROW RowState="1" ID="1"/>)"),
       "Record 1 of the delta is an original record without its changes"},
      {"internal entities",
       "<?xml version=\"1.0\"?><!DOCTYPE DATAPACKET [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;\">]>"
       "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"N\" fieldtype=\"string\" "
       "WIDTH=\"10\"/></FIELDS></METADATA>"
       "<ROWDATA><ROW N=\"&b;\"/></ROWDATA></DATAPACKET>",
       "XML data packet: a document type declaration is not allowed"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE DATAPACKET SYSTEM "
       "\"http://example.invalid/packet.dtd\"><DATAPACKET/>",
       "XML data packet: a document type declaration is not allowed"},
      {"undeclared entity",
       Packet(R"(<FIELD attrname="N" fieldtype="string" WIDTH="10"/>)", "", R"(<ROW N="&x;"/>)"),
       "Malformed XML data packet (line 1): Entity 'x' not defined"},
      {"not well-formed", "<DATAPACKET><METADATA>",
       "Malformed XML data packet (line 1): Premature end of data in tag METADATA line 1"},
      // The first error is the cause; what the parser met after it is not.
      {"surrogate in an attribute name",
       Packet(R"(<FIELD attrname="N" fieldtype="string" WIDTH="10"/>)", "",
              "<ROW N\xED\xA0\x80=\"1\"/>"),
       "Malformed XML data packet (line 1): Char 0xD800 out of allowed range"},
  };
  for (const XmlCase& c : cases) EXPECT_EQ(ReadError(c.xml), c.message) << c.name;
}

// One valid packet for the truncation and damage tests, which therefore pass through many parts of
// the reader: eight field types, optional properties, a key, a change log, and values that are
// set, NULL and blank. It has to stay writable in all three forms.
DataPacket PacketOfEveryKind() {
  DataPacket packet;
  packet.fields = {Field("I", FieldType::kInteger),       Field("N", FieldType::kString, 300),
                   Field("P", FieldType::kFMTBcd, 15, 2), Field("D", FieldType::kDate),
                   Field("S", FieldType::kFixedChar, 1),  Field("F", FieldType::kFloat),
                   Field("X", FieldType::kVarBytes, 8),   Field("T", FieldType::kTimeStamp)};
  packet.fields[1].origin = "T.N";
  packet.fields[2].provider_flags = 0;
  // As a delta it may hold no unmodified record, and its original record needs the modified one
  // directly behind it. Blanks are allowed here because they stand in a modified record.
  packet.delta = true;
  packet.primary_key = {1};
  packet.change_log = {1, 2, 3};
  // The text mixes a byte beyond ASCII with characters that XML must escape, and the bytes value
  // holds control characters, which the XML form carries as hex. The date is a leap day, valid in
  // 2024.
  packet.records = {
      {RecordState::kInserted,
       {Int(1), Text("Ol\xE1 & <m>"), PacketValue::Of(DbValue::Decimal(-5, 2)),
        PacketValue::Of(DbValue::Date(DateValue{2024, 2, 29})), Text("A"),
        PacketValue::Of(DbValue::Float(2.5)), PacketValue::Of(DbValue::Bytes("\x01\x02")),
        PacketValue::Of(
            DbValue::Timestamp(TimestampValue{DateValue{2024, 1, 2}, TimeValue{10000}}))}},
      {RecordState::kOriginal,
       {Int(2), PacketValue::Null(), PacketValue::Null(), PacketValue::Null(), PacketValue::Null(),
        PacketValue::Null(), PacketValue::Null(), PacketValue::Null()}},
      {RecordState::kModified,
       {PacketValue::Blank(), Text("x"), PacketValue::Null(), PacketValue::Blank(),
        PacketValue::Blank(), PacketValue::Blank(), PacketValue::Blank(), PacketValue::Blank()}},
  };
  return packet;
}

// Every prefix of a valid packet is incomplete and must be refused.
TEST(TruncatedPacketTest, EveryPrefixFails) {
  for (const PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlUtf8}) {
    const std::string whole = WritePacket(PacketOfEveryKind(), form);
    // Starts with the empty packet and stops one byte short of the whole, which is the only length
    // that is valid. In the XML forms this also means that the writer may not end with optional
    // bytes such as a line break, since a prefix without them would still be complete.
    for (std::size_t length = 0; length < whole.size(); ++length) {
      // A copy of exactly `length` bytes, so that a sanitizer sees any read
      // past its end.
      const std::string prefix = whole.substr(0, length);
      // Each length is an expectation of its own, so one failure names the form and the length and
      // the loop goes on.
      EXPECT_THROW(static_cast<void>(ReadPacket(prefix)), EDataPacketError)
          << "form " << static_cast<int>(form) << ", " << length << " of " << whole.size()
          << " bytes";
    }
  }
}

// Random damage: the reader either refuses the packet with EDataPacketError or
// returns one that is valid (it can be written again); nothing else escapes.
TEST(TruncatedPacketTest, RandomDamageFailsCleanly) {
  // The fixed seed makes the damage repeat from run to run, so a round reported as failing can be
  // run again. The distributions are left to the standard library, so another library may draw
  // other damage from the same seed.
  std::mt19937 random(20240607);
  for (const PacketForm form : {PacketForm::kBinary, PacketForm::kXml}) {
    const std::string whole = WritePacket(PacketOfEveryKind(), form);
    // Both ends of the distribution are included, hence the size less 1; otherwise the write below
    // could land past the last byte.
    std::uniform_int_distribution<std::size_t> position(0, whole.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> damage(1, 4);
    for (int round = 0; round < 3000; ++round) {
      // Every round starts from the undamaged packet, so damage does not add up and a failing
      // round involves at most four changed bytes.
      std::string bytes = whole;
      // Positions may repeat and a drawn byte may equal the old one, so a round can leave the
      // packet as it was. That is why a successful read has to be accepted as well as a refusal.
      for (int d = damage(random); d > 0; --d)
        bytes[position(random)] = static_cast<char>(byte(random));
      // The handler for EDataPacketError has to come first, since handlers are tried in order and
      // the general one would report the expected refusal as a failure.
      try {
        const DataPacket packet = ReadPacket(bytes);
        // Writing runs the packet through the writer's own checks, so whatever the reader lets
        // through must also satisfy them. The binary form is used for XML input too.
        EXPECT_NO_THROW(static_cast<void>(WritePacket(packet)));
      } catch (const EDataPacketError&) {
      } catch (const std::exception& other) {
        // Reached only when the reader throws something other than its own error type, for example
        // a length or allocation error caused by a damaged count.
        ADD_FAILURE() << "round " << round << ": " << other.what();
      }
    }
  }
}

// The change is applied to a fresh valid packet in memory, and the message is what writing it must
// raise. The message is a plain pointer, so text built at run time has to outlive the array of
// cases.
struct InvalidPacketCase {
  const char* name;
  std::function<void(DataPacket&)> change;
  const char* message;
};

TEST(WriteInvalidPacketTest, RefusedWithItsExactMessage) {
  // Field descriptors are checked before records: with width 0 the message names the field,
  // although the value "abc" no longer fits either. Names containing a NUL are built with an
  // explicit length, and the message shows the byte as \x00.
  const InvalidPacketCase cases[] = {
      {"no name", [](DataPacket& p) { p.fields[0].name.clear(); }, "Field 1 has no name"},
      {"repeated name", [](DataPacket& p) { p.fields[1].name = "id"; },
       "Field 2 (id) repeats the name of field 1"},
      {"NUL in a name", [](DataPacket& p) { p.fields[1].name = std::string("NA\0ME", 5); },
       "Field 2 (NA\\x00ME) has a NUL byte in its name"},
      {"NUL at the end of an origin",
       [](DataPacket& p) { p.fields[1].origin = std::string("T.NAME\0", 7); },
       "Field 2 (NAME) has a NUL byte in its ORIGIN"},
      {"long names sharing 31 characters",
       [](DataPacket& p) {
         // Both names have 32 characters and differ only in the last, so cut to 31 they are the
         // same. The writer refuses them even though the full names are different.
         p.fields[0].name = std::string(31, 'A') + "1";
         p.fields[1].name = std::string(31, 'A') + "2";
       },
       "Field 2 (AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2) shares its first 31 characters with field 1"},
      {"type packets do not carry", [](DataPacket& p) { p.fields[1].type = FieldType::kMemo; },
       "Field 2 (NAME) has type Memo, which data packets do not carry"},
      {"text without width", [](DataPacket& p) { p.fields[1].width = 0; },
       "Field 2 (NAME) has width 0, expected 1..32767"},
      {"decimal precision",
       [](DataPacket& p) {
         p.fields[1] = Field("NAME", FieldType::kFMTBcd, 33, 2);
         // Replaces the text "abc", which does not belong in a decimal field, so that the
         // precision is the only thing wrong with the packet.
         p.records[0].values[1] = PacketValue::Null();
       },
       "Field 2 (NAME) has precision 33, expected 1..32"},
      {"decimal scale",
       [](DataPacket& p) {
         // The limit for decimals is the field's own precision: with precision 4 the allowed range
         // is 0..4, so 5 is the first value outside.
         p.fields[1] = Field("NAME", FieldType::kFMTBcd, 4, 5);
         p.records[0].values[1] = PacketValue::Null();
       },
       "Field 2 (NAME) has 5 decimals, expected 0..4"},
      {"order names no field", [](DataPacket& p) { p.default_order = {3}; },
       "DEFAULT_ORDER names field 3, expected 1..2"},
      {"unique key names no field", [](DataPacket& p) { p.unique_key = {-1}; },
       "UNIQUE_KEY names field -1, expected 1..2"},
      {"too few values", [](DataPacket& p) { p.records[0].values.pop_back(); },
       "Record 1 has 1 values for 2 fields"},
      {"value of another kind", [](DataPacket& p) { p.records[0].values[0] = Text("7"); },
       "Record 1: field ID holds text, expected an integer"},
      {"integer out of range", [](DataPacket& p) { p.records[0].values[0] = Int(2147483648); },
       "Record 1: field ID holds 2147483648, outside the range of Integer"},
      {"text beyond its width", [](DataPacket& p) { p.records[0].values[1] = Text("12345678901"); },
       "Record 1: field NAME holds 11 bytes, more than its width 10"},
      {"value status without a value",
       [](DataPacket& p) {
         // Status and value are set separately here to make a pair that contradicts itself. The
         // next case is the reverse, NULL with a value, so the writer has to compare both sides.
         p.records[0].values[1] = PacketValue{ValueStatus::kValue, DbValue()};
       },
       "Record 1: field NAME has the status of a value but holds NULL"},
      {"NULL holding a value",
       [](DataPacket& p) {
         p.records[0].values[1] = PacketValue{ValueStatus::kNull, DbValue::Text("x")};
       },
       "Record 1: field NAME is NULL or blank but holds a value"},
      {"blank in a data record",
       [](DataPacket& p) { p.records[0].values[1] = PacketValue::Blank(); },
       "Record 1: field NAME is blank, which only inserted and modified records allow"},
      {"unknown state", [](DataPacket& p) { p.records[0].state = static_cast<RecordState>(16); },
       "Record 1 has state 16, which is no record state"},
      {"decimal beyond its precision",
       [](DataPacket& p) {
         p.fields[1] = Field("NAME", FieldType::kFMTBcd, 15, 2);
         // The unscaled number has 16 digits. With 2 decimals it reads 10000000000000.00, so the
         // places fit and only the total exceeds the precision of 15.
         p.records[0].values[1] = PacketValue::Of(DbValue::Decimal(1'000'000'000'000'000, 2));
       },
       "Record 1: field NAME holds 10000000000000.00, which does not fit precision 15 with 2 "
       "decimals"},
      {"invalid date",
       [](DataPacket& p) {
         p.fields[1] = Field("NAME", FieldType::kDate);
         // 2023 is no leap year, so February has no 29th. Each part lies within its own range, and
         // only the combination is wrong.
         p.records[0].values[1] = PacketValue::Of(DbValue::Date(DateValue{2023, 2, 29}));
       },
       "Record 1: field NAME holds an invalid date or one outside the years 1..9999"},
      {"date before year 1",
       [](DataPacket& p) {
         p.fields[1] = Field("NAME", FieldType::kDate);
         p.records[0].values[1] = PacketValue::Of(DbValue::Date(DateValue{0, 12, 31}));
       },
       "Record 1: field NAME holds an invalid date or one outside the years 1..9999"},
      {"time beyond the day",
       [](DataPacket& p) {
         p.fields[1] = Field("NAME", FieldType::kTime);
         // Times count ten-thousandths of a second: 24 * 60 * 60 * 10000 = 864000000. This is the
         // first value after the day's end, so the check must exclude the bound itself.
         p.records[0].values[1] = PacketValue::Of(DbValue::Time(TimeValue{864'000'000}));
       },
       "Record 1: field NAME holds a time outside the day"},
      {"bytes of the wrong length",
       [](DataPacket& p) {
         p.fields[1] = Field("NAME", FieldType::kBytes, 4);
         // A kBytes field has a fixed length, so too few bytes are an error as well. For text the
         // width is only an upper bound.
         p.records[0].values[1] = PacketValue::Of(DbValue::Bytes("abc"));
       },
       "Record 1: field NAME holds 3 bytes, expected exactly 4"},
      {"delta with a data record", [](DataPacket& p) { p.delta = true; },
       "Record 1 of the delta is unmodified, which a delta cannot hold"},
      {"delta with a lone original",
       [](DataPacket& p) {
         p.delta = true;
         // The state has to change along with the delta flag. With the flag alone the packet would
         // fail earlier, for holding an unmodified record, as in the case before.
         p.records[0].state = RecordState::kOriginal;
       },
       "Record 1 of the delta is an original record without its changes"},
      {"delta with changes before their original",
       [](DataPacket& p) {
         p.delta = true;
         // Both records are out of place, the changes without an original before them and the
         // original without changes after it. The first one in order is reported.
         p.records = {{RecordState::kModified, {Int(1), Text("a")}},
                      {RecordState::kOriginal, {Int(1), Text("b")}}};
       },
       "Record 1 of the delta holds changes without their original record"},
  };
  // Each case gets its own SmallPacket, so changes never mix. Both forms must give the same
  // message, which means that these rules may not depend on how the packet is written.
  for (const InvalidPacketCase& c : cases) {
    DataPacket packet = SmallPacket();
    c.change(packet);
    EXPECT_EQ(WriteError(packet), c.message) << c.name;
    EXPECT_EQ(WriteError(packet, PacketForm::kXml), c.message) << c.name;
  }
}

// These packets are valid as such and fail only for XML, where field names become attribute names
// of ROW and text becomes attribute values. Each is then written and read back in the binary form,
// which shows that the refusal belongs to the XML writer and not to the general checks.
TEST(WriteInvalidPacketTest, XmlRefusesWhatXmlCannotCarry) {
  // RowState, RowBlanks and RowNulls are refused as field names because ROW uses attributes of
  // those names itself, and a field called xmlns would read as a namespace declaration. Blanks, a
  // leading digit and bytes beyond ASCII are ruled out by the form of the name.
  const InvalidPacketCase cases[] = {
      {"control character", [](DataPacket& p) { p.records[0].values[1] = Text("a\x01"); },
       "Record 1: field NAME holds control character 0x01, which XML cannot carry"},
      {"name with a blank", [](DataPacket& p) { p.fields[1].name = "MY NAME"; },
       "Field 2 (MY NAME) has a name that XML cannot carry as an attribute name"},
      {"name starting with a digit", [](DataPacket& p) { p.fields[1].name = "1NAME"; },
       "Field 2 (1NAME) has a name that XML cannot carry as an attribute name"},
      {"name beyond ASCII", [](DataPacket& p) { p.fields[1].name = "A\xC7\xC3O"; },
       "Field 2 (A\xC7\xC3O) has a name that XML cannot carry as an attribute name"},
      {"name of the row state", [](DataPacket& p) { p.fields[1].name = "RowState"; },
       "Field 2 (RowState) has a name that XML cannot carry as an attribute name"},
      {"name of the blank list", [](DataPacket& p) { p.fields[1].name = "RowBlanks"; },
       "Field 2 (RowBlanks) has a name that XML cannot carry as an attribute name"},
      {"name of the NULL list", [](DataPacket& p) { p.fields[1].name = "RowNulls"; },
       "Field 2 (RowNulls) has a name that XML cannot carry as an attribute name"},
      {"name of a namespace declaration", [](DataPacket& p) { p.fields[1].name = "xmlns"; },
       "Field 2 (xmlns) has a name that XML cannot carry as an attribute name"},
      {"control character in the origin", [](DataPacket& p) { p.fields[1].origin = "T.\x1F"; },
       "Field 2 (NAME) ORIGIN holds control character 0x1F, which XML cannot carry"},
  };
  for (const InvalidPacketCase& c : cases) {
    DataPacket packet = SmallPacket();
    c.change(packet);
    EXPECT_EQ(WriteError(packet, PacketForm::kXml), c.message) << c.name;
    EXPECT_EQ(WriteError(packet, PacketForm::kXmlUtf8), c.message) << c.name;
    // The binary form carries all of these.
    EXPECT_EQ(ReadPacket(WritePacket(packet)), packet) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Limits

// `fields` integer fields F1..Fn and `records` records of `state` whose
// values are all NULL: the least input that reaches a limit.
DataPacket NullPacket(std::size_t fields, std::size_t records,
                      RecordState state = RecordState::kUnmodified) {
  DataPacket packet;
  for (std::size_t f = 0; f < fields; ++f)
    packet.fields.push_back(Field("F" + std::to_string(f + 1), FieldType::kInteger));
  // The flag follows from the state, because a delta cannot hold unmodified records. Apart from
  // kUnmodified, only a state that stands alone, such as kInserted, gives a valid packet: original
  // and modified records are valid only as pairs.
  packet.delta = state != RecordState::kUnmodified;
  // A default PacketValue is NULL, so a vector of the right length is all a record needs. With no
  // fields the records are empty but still count towards the limit on records.
  packet.records.assign(records, PacketRecord{state, std::vector<PacketValue>(fields)});
  return packet;
}

// Writes the lowest byte first: Little(18, 4) gives 12 00 00 00 in hex. Higher bytes that do not
// fit are dropped, so Little(300, 1) would give 2C, and callers must choose a width that holds the
// value. At most 8 bytes may be asked for, as a shift by 64 bits is undefined.
std::string Little(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// NullPacket in the binary form, written by hand, since WritePacket refuses
// what lies beyond the limits.
std::string BinaryNullPacket(std::size_t fields, std::size_t records,
                             RecordState state = RecordState::kUnmodified) {
  std::string metadata;
  for (std::size_t f = 0; f < fields; ++f) {
    const std::string name = "F" + std::to_string(f + 1);
    // One descriptor is the name's length and the name, then four two-byte numbers: size 4, type
    // 1, no flags and no properties. F1 to F9 take 11 bytes each, F10 to F99 take 12, and those
    // from F100 on take 13.
    metadata +=
        Little(name.size(), 1) + name + Little(4, 2) + Little(1, 2) + Little(0, 2) + Little(0, 2);
  }
  const bool delta = state != RecordState::kUnmodified;
  // The number of dataset properties comes before them and is written even when it is 0. For a
  // delta it is 1, and DATASET_DELTA follows as a four-byte integer.
  metadata += Little(delta ? 1 : 0, 2);
  if (delta)
    metadata += Little(13, 1) + "DATASET_DELTA" + Little(4, 2) + Little(1, 2) + Little(1, 4);
  // The fixed header is 24 bytes long, with the field count at 12, the record count at 14 and the
  // header size at 22. That size counts the fixed part as well as the metadata. The reader
  // compares it with the metadata it finds, so it is computed rather than written as a number.
  std::string bytes = "\x96\x19\xE0\xBD" + Little(1, 4) + Little(18, 4) + Little(fields, 2) +
                      Little(records, 4) + Little(3, 4) + Little(24 + metadata.size(), 2) +
                      metadata;
  // Every field has two status bits, and 0x55 is 01 four times: four NULLs, which need no value
  // bytes. The division rounds up, so 256 fields take 64 bytes, 250 take 63, and none take 0.
  // Spare pairs in the last byte hold 01 too, which the reader must accept for the tests at the
  // limits to pass.
  const std::string record =
      Little(static_cast<std::uint8_t>(state), 1) + std::string((fields + 3) / 4, '\x55');
  // Up to a million records are appended, so the room is taken once instead of growing the string
  // again and again.
  bytes.reserve(bytes.size() + records * record.size());
  for (std::size_t r = 0; r < records; ++r) bytes += record;
  return bytes;
}

std::string XmlNullPacket(std::size_t fields, std::size_t records,
                          RecordState state = RecordState::kUnmodified) {
  std::string field_elements;
  for (std::size_t f = 0; f < fields; ++f) {
    field_elements += R"(<FIELD attrname="F)" + std::to_string(f + 1) + R"(" fieldtype="i4"/>)";
  }
  // A ROW without an attribute for a field means NULL, so an empty element is a whole record of
  // NULLs. RowState is left out for unmodified records, which is how the reader takes a row
  // without one.
  const std::string row =
      state == RecordState::kUnmodified
          ? std::string("<ROW/>")
          : R"(<ROW RowState=")" + std::to_string(static_cast<int>(state)) + R"("/>)";
  std::string rows;
  rows.reserve(records * row.size());
  for (std::size_t r = 0; r < records; ++r) rows += row;
  // A packet with records of any other state has to be marked as a delta, matching the flag that
  // NullPacket sets.
  return Packet(field_elements, state != RecordState::kUnmodified ? R"(DATASET_DELTA="1")" : "",
                rows);
}

// The three builders take the same fields, records and state, so one case describes the same
// packet in memory, in binary and in XML.
struct LimitCase {
  const char* name;
  std::size_t fields;
  std::size_t records;
  RecordState state;
  const char* message;
};

TEST(PacketLimitsTest, BeyondALimitEveryFormAndDirectionFailsAlike) {
  // Each count is the first one beyond its limit. 7813 records of 256 fields make 2000128 values,
  // while 7812 make 1999872. The last delta holds only 7813 * 250 = 1953250 values itself, but its
  // error packet has 6 more fields per record and so reaches 2000128. Deltas have the lower limits
  // so that their error packet can still be written.
  const LimitCase cases[] = {
      {"a field too many", 257, 1, RecordState::kUnmodified,
       "Packet has 257 fields, at most 256 allowed"},
      {"a delta with a field too many", 251, 1, RecordState::kInserted,
       "Delta has 251 fields, at most 250 allowed, since its error packet adds 6"},
      {"a record too many", 0, 1'000'001, RecordState::kUnmodified,
       "Packet has 1000001 records, at most 1000000 allowed"},
      {"a delta with a record too many", 1, 100'001, RecordState::kInserted,
       "Delta has 100001 records, at most 100000 allowed"},
      {"a record of values too many", 256, 7813, RecordState::kUnmodified,
       "Packet has 2000128 values (7813 records of 256 fields), at most 2000000 allowed"},
      {"a delta whose error packet would hold too many values", 250, 7813, RecordState::kInserted,
       "Delta has 7813 records of 250 fields; its error packet, with 6 fields more, could have "
       "2000128 values, at "
       "most 2000000 allowed"},
  };
  for (const LimitCase& c : cases) {
    // The input for the reader is built by hand, and the writer below gets the packet itself. Both
    // must give the same message, so a packet cannot pass in one direction and fail in the other.
    EXPECT_EQ(ReadError(BinaryNullPacket(c.fields, c.records, c.state)), c.message) << c.name;
    EXPECT_EQ(ReadError(XmlNullPacket(c.fields, c.records, c.state)), c.message) << c.name;
    const DataPacket packet = NullPacket(c.fields, c.records, c.state);
    for (const PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlUtf8}) {
      EXPECT_EQ(WriteError(packet, form), c.message) << c.name;
    }
  }
}

// Right at each limit a packet is written and read back equal in every form,
// and so is the error packet of the largest delta.
TEST(PacketLimitsTest, AtTheLimitsEveryFormReadsBackEqual) {
  // The largest counts that are allowed, each one below its counterpart in the test before. No
  // message is expected, so that member stays empty.
  const LimitCase cases[] = {
      {"most fields", 256, 1, RecordState::kUnmodified, ""},
      {"most fields of a delta", 250, 1, RecordState::kInserted, ""},
      {"most records", 0, 1'000'000, RecordState::kUnmodified, ""},
      {"most records of a delta", 1, 100'000, RecordState::kInserted, ""},
      {"most values", 256, 7812, RecordState::kUnmodified, ""},
      {"most values of a delta", 250, 7812, RecordState::kInserted, ""},
  };
  for (const LimitCase& c : cases) {
    const DataPacket packet = NullPacket(c.fields, c.records, c.state);
    // Comparing the handwritten bytes with NullPacket also checks the builders. If they described
    // different packets, the limit cases above would not test the same thing in each form.
    EXPECT_EQ(ReadPacket(BinaryNullPacket(c.fields, c.records, c.state)), packet) << c.name;
    EXPECT_EQ(ReadPacket(XmlNullPacket(c.fields, c.records, c.state)), packet) << c.name;
    for (const PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlUtf8}) {
      EXPECT_EQ(ReadPacket(WritePacket(packet, form)), packet)
          << c.name << ", form " << static_cast<int>(form);
    }
    // Only deltas have an error packet, so the other cases end here.
    if (!packet.delta) continue;
    // One error for every record, by its index from 0, gives the largest error packet this delta
    // can lead to.
    std::vector<RecordError> errors;
    for (std::size_t r = 0; r < packet.records.size(); ++r)
      errors.push_back({r, ErrorResponse::kSkip, "failed", 1});
    // With 250 fields and 6 more it has 256, the most a packet may have. It must therefore be held
    // to the limits of a plain packet, as the delta limit of 250 would refuse it.
    const DataPacket error_packet = BuildErrorPacket(packet, errors);
    EXPECT_EQ(error_packet.fields.size(), c.fields + kErrorFieldCount) << c.name;
    EXPECT_EQ(ReadPacket(WritePacket(error_packet)), error_packet) << c.name;
  }
}

// The widest row the XML writer can make: every field of the most fields,
// RowState and RowBlanks, at the limit on attributes.
TEST(PacketLimitsTest, TheWidestXmlRowReadsBack) {
  DataPacket packet;
  for (std::size_t f = 0; f < kMaxPacketFields; ++f) {
    // The names have 26 characters before the number, 29 at the most, so they differ within the
    // first 31 and do not clash. Their length serves to make the row wide.
    packet.fields.push_back(
        Field("FIELD_" + std::string(20, 'X') + std::to_string(f), FieldType::kString, 40));
  }
  // The value contains an equals sign, a closing bracket and both kinds of quotes. None of them
  // may be taken for markup when attributes are counted, and all must come back unchanged.
  std::vector<PacketValue> values(kMaxPacketFields, Text("a=b>c \"d\" 'e'"));
  // The blank field has to be listed in RowBlanks, and it is allowed only because the record is an
  // inserted one. The packet is no delta, so an inserted record is valid in plain data as well.
  values[0] = PacketValue::Blank();
  packet.records = {{RecordState::kInserted, values}};
  for (const PacketForm form : {PacketForm::kXml, PacketForm::kXmlUtf8}) {
    EXPECT_EQ(ReadPacket(WritePacket(packet, form)), packet) << static_cast<int>(form);
  }
}

// The two clashing fields stand at opposite ends of the packet with the most fields, so comparing
// only neighbours would miss them. The message must name the later field first and the earlier one
// by its number.
TEST(PacketLimitsTest, FieldNamesClashFoundAcrossTheWholePacket) {
  const std::string long_name(kMaxShortFieldName, 'N');
  // Kept in a variable of its own because the case stores only a pointer to its characters, which
  // must stay valid until the loop is done.
  const std::string shares =
      "Field 256 (" + long_name + "_LAST) shares its first 31 characters with field 2";
  const InvalidPacketCase cases[] = {
      {"names equal but for case", [](DataPacket& p) { p.fields.back().name = "f1"; },
       "Field 256 (f1) repeats the name of field 1"},
      {"names sharing their first 31 characters",
       [&](DataPacket& p) {
         // Both names begin with the same 31 characters and differ after them. Index 1 is field 2
         // and the last one is field 256, as messages count from 1.
         p.fields[1].name = long_name + "_FIRST";
         p.fields.back().name = long_name + "_LAST";
       },
       shares.c_str()},
  };
  for (const InvalidPacketCase& c : cases) {
    DataPacket packet = NullPacket(kMaxPacketFields, 1);
    c.change(packet);
    EXPECT_EQ(WriteError(packet), c.message) << c.name;
  }
}

TEST(PacketLimitsTest, APacketBeyondTheSizeLimitIsRefusedUnread) {
  // Three blanks short of the limit, so that the four bytes of the signature bring the packet to
  // one byte too many: 16777216 - 3 + 4 = 16777217.
  const std::string tail(kMaxPacketBytes - 3, ' ');
  EXPECT_EQ(ReadError("\x96\x19\xE0\xBD" + tail),
            "Data packet of 16777217 bytes exceeds the limit of 16777216 bytes");
  // The same length for XML: 5 characters in front and 2 behind replace the 3 cut from the blanks
  // and the 4 of the signature. The message is the same because the size is checked before the
  // form matters.
  EXPECT_EQ(ReadError("<?xml" + tail.substr(3) + "?>"),
            "Data packet of 16777217 bytes exceeds the limit of 16777216 bytes");
  // At the limit the packet is read, and fails for what it holds (its
  // blanks read as a field count of 0x2020).
  EXPECT_EQ(ReadError("\x96\x19\xE0\xBD" + tail.substr(1)),
            "Packet has 8224 fields, at most 256 allowed");
}

std::string Repeated(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// An element named `name` with `count` attributes A0..An.
std::string Element(const std::string& name, std::size_t count, const std::string& value = "") {
  // The attributes get different names, since a repeated name would be an error of its own and
  // hide the one about their number. The value is inserted without escaping.
  std::string element = "<" + name;
  for (std::size_t a = 0; a < count; ++a)
    element += " A" + std::to_string(a) + "=\"" + value + "\"";
  return element + "/>";
}

// Numbered("<e", "/>", 3) gives <e0/><e1/><e2/>: elements with names that are all different, for
// reaching the limit on names.
std::string Numbered(const std::string& before, const std::string& after, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += before + std::to_string(i) + after;
  return out;
}

// These limits concern the markup itself and hold for elements the packet format does not know,
// which are otherwise skipped. Most cases use such elements inside ROWDATA.
TEST(MalformedXmlTest, MarkupBeyondItsLimitsFailsWithItsExactMessage) {
  const std::string id = R"(<FIELD attrname="ID" fieldtype="i4"/>)";
  // DATAPACKET and ROWDATA are the first two levels, so 30 more reach the 32 that are allowed and
  // 31 go one beyond.
  const std::string nest_32 =
      Repeated("<x>", 30) + Repeated("</x>", 30);  // inside DATAPACKET and ROWDATA
  const std::string nest_33 = Repeated("<x>", 31) + Repeated("</x>", 31);
  const XmlCase cases[] = {
      {"a row with one attribute too many", Packet(id, "", Element("ROW", 259)),
       "XML data packet: line 1: element <ROW> has more than 258 attributes"},
      {"a skipped element with one attribute too many, on line 3",
       Packet(id, "", "\n\r\n" + Element("x", 300)),
       "XML data packet: line 3: element <x> has more than 258 attributes"},
      {"a name that is not plain ASCII", Packet(id, "", Element("\xC3\xA7", 259)),
       "XML data packet: line 1: an element has more than 258 attributes"},
      {"nested one level too deep", Packet(id, "", nest_33),
       "XML data packet: line 1: element <x> is nested deeper than 32 levels"},
      {"a default namespace",
       "<DATAPACKET xmlns=\"urn:x\"><METADATA><FIELDS/></METADATA></DATAPACKET>",
       "XML data packet: line 1: element <DATAPACKET> declares a namespace, which data packets do "
       "not use"},
      {"a namespace prefix",
       Packet(R"(<FIELD xmlns:p="urn:x" attrname="ID" fieldtype="i4"/>)", "", ""),
       "XML data packet: line 1: element <FIELD> declares a namespace, which data packets do not "
       "use"},
      {"an undeclared prefix", Packet(id, "", R"(<ROW p:ID="1"/>)"),
       "Malformed XML data packet (line 1): Namespace prefix p for ID on ROW is not defined"},
      {"too many names of elements", Packet(id, "", Numbered("<e", "/>", 1100)),
       "XML data packet: line 1: more than 1024 different names of elements, attributes and "
       "processing "
       "instructions"},
      {"too many names of processing instructions", Packet(id, "", Numbered("<?p", "?>", 1100)),
       "XML data packet: line 1: more than 1024 different names of elements, attributes and "
       "processing "
       "instructions"},
      {"a document type declaration after the root", Packet(id, "", "") + "<!DOCTYPE DATAPACKET>",
       "XML data packet: a document type declaration is not allowed"},
      {"rows before the fields",
       "<DATAPACKET><ROWDATA/><METADATA><FIELDS/></METADATA></DATAPACKET>",
       "XML data packet: no METADATA element before ROWDATA"},
      {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?><DATAPACKET/>",
       "XML data packet: unsupported encoding \"X-NONE\""},
      {"bytes outside the declared encoding",
       "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><DATAPACKET>\xE9",
       "XML data packet: invalid US-ASCII at byte 53"},
      {"UTF-16 ending inside a character", std::string("\xFF\xFE<\0?\0x\0m\0l\0 \0", 14) + "\x01",
       "XML data packet: invalid UTF-16LE at byte 14"},
      {"UTF-16 declared, without its mark",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><DATAPACKET/>",
       "XML data packet: its bytes are not in the declared encoding \"UTF-16\""},
      // Errors stop the read at once: the first is the one reported.
      {"a bad character in a comment, markup after it",
       Packet(id, "", "<!--\x01" + Element("ROW", 1000) + "-->\x02"),
       "Malformed XML data packet (line 1): xmlParseComment: invalid xmlChar value 1"},
  };
  for (const XmlCase& c : cases) EXPECT_EQ(ReadError(c.xml), c.message) << c.name;

  // Right at the limits, and markup the scan must not count.
  const std::string text = R"(<FIELD attrname="N" fieldtype="string" WIDTH="60"/>)";
  // 300 attributes inside a comment, a CDATA section or a processing instruction are text and must
  // not count. The last case puts equals signs, brackets and the other kind of quote inside
  // values, where a scan that only looks for these characters would lose its place.
  const std::string accepted[] = {
      Packet(id, "", Element("x", 258)),
      Packet(id, "", nest_32),
      Packet(id, "", Numbered("<e", "/>", 900)),
      Packet(id, "", "<!--" + Element("ROW", 300) + "-->"),
      Packet(id, "", "<![CDATA[" + Element("ROW", 300) + "]]>"),
      Packet(id, "", "<?pi " + Element("ROW", 300) + "?>"),
      Packet(text, "", R"(<ROW N="a=b=c>d 'e=f' &lt;g=h"/><ROW N='"=">'/>)"),
  };
  // Only the start of the document is shown on failure, as some of these are many thousands of
  // characters long.
  for (const std::string& xml : accepted)
    EXPECT_EQ(ReadError(xml), "(no error)") << xml.substr(0, 300);
}

// The shapes that cost super-linear time or memory before the limits, each
// as large as a packet may be, are read or refused in bounded time (the
// bound tells linear from quadratic, which took minutes here; the speed
// itself is bench/packet_parse_bench's).
TEST(PacketLimitsTest, WorstShapesAtTheSizeLimitFinishInBoundedTime) {
  // Repeats the unit while one more still fits together with the tail, so the result comes as
  // close to the size limit as whole units allow and never exceeds it.
  const auto filled = [](const std::string& head, const std::string& unit,
                         const std::string& tail) {
    std::string xml = head;
    xml.reserve(kMaxPacketBytes);
    while (xml.size() + unit.size() + tail.size() <= kMaxPacketBytes) xml += unit;
    return xml + tail;
  };
  const std::string head = "<DATAPACKET><METADATA><FIELDS>";
  const std::string rowdata =
      head + R"(<FIELD attrname="ID" fieldtype="i4"/></FIELDS></METADATA><ROWDATA>)";
  const std::string end = "</ROWDATA></DATAPACKET>";
  // Counted outside the lambda so that the end of the test can check that the shape really went
  // beyond the limit. The lambda keeps a reference, which also holds for its copy in the case. The
  // count is not reset, so the lambda is meant to be called once.
  std::size_t fields_count = 0;
  const auto many_fields = [&] {
    std::string xml = head;
    // The 100 bytes kept free are enough for the last field, about 42 bytes, and the closing tags,
    // 33 bytes, so the document stays within the size limit.
    for (; xml.size() < kMaxPacketBytes - 100; ++fields_count) {
      xml += "<FIELD attrname=\"F" + std::to_string(fields_count) + "\" fieldtype=\"i4\"/>";
    }
    return xml + "</FIELDS></METADATA></DATAPACKET>";
  };
  std::size_t names_count = 0;
  const auto distinct_names = [&] {
    std::string xml = rowdata;
    for (; xml.size() < kMaxPacketBytes - 100; ++names_count)
      xml += "<e" + std::to_string(names_count) + "/>";
    return xml + end;
  };
  // The input is made by a function only when its case runs, so a single packet of about 16 MB is
  // held at a time. An empty message means that only the time is checked.
  struct TimedCase {
    const char* name;
    std::function<std::string()> make;
    std::string message;
  };
  const TimedCase cases[] = {
      {"one row with every attribute that fits",
       [&] {
         std::string xml = rowdata + "<ROW";
         for (std::size_t a = 0; xml.size() < kMaxPacketBytes - 100; ++a)
           xml += " A" + std::to_string(a) + "=\"\"";
         return xml + "/>" + end;
       },
       "XML data packet: line 1: element <ROW> has more than 258 attributes"},
      {"rows of the most attributes, all of one name",
       [&] { return filled(rowdata, "<ROW" + Repeated(" A=\"\"", 258) + "/>", end); },
       "Malformed XML data packet (line 1): Attribute A redefined"},
      {"fields", many_fields, ""},
      {"different names", distinct_names,
       "XML data packet: line 1: more than 1024 different names of elements, attributes and "
       "processing "
       "instructions"},
      {"control characters", [&] { return filled(rowdata, "\x01", end); },
       "Malformed XML data packet (line 1): PCDATA invalid Char value 1"},
      {"undeclared prefixes", [&] { return filled(rowdata, "<p:x/>", end); },
       "Malformed XML data packet (line 1): Namespace prefix p on x is not defined"},
      {"empty rows", [&] { return filled(rowdata, "<ROW/>", end); }, ""},
      {"NULL records of the most fields",
       [] {
         // A record is 1 + 256 / 4 = 65 bytes. The 4000 bytes kept free cover the header of 3246
         // bytes, which leaves room for 16773216 / 65 = 258049 records. That is below the limit on
         // records, so the number of values, 258049 * 256 = 66060544, is what gets refused.
         return BinaryNullPacket(kMaxPacketFields,
                                 (kMaxPacketBytes - 4000) / (1 + kMaxPacketFields / 4));
       },
       "Packet has 66060544 values (258049 records of 256 fields), at most 2000000 allowed"},
  };
  for (const TimedCase& c : cases) {
    const std::string bytes = c.make();
    // A packet over the size limit would be refused unread, and its time would say nothing about
    // the shape.
    ASSERT_LE(bytes.size(), kMaxPacketBytes) << c.name;
    // Taken after the input is built, so that only reading is measured. The steady clock does not
    // jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ReadError(bytes);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Far above what a linear read needs, so that slow machines and sanitizer builds still pass,
    // yet far below the minutes of a quadratic one.
    EXPECT_LT(seconds, 10.0) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(error, c.message) << c.name;
    }
  }
  // Without these checks, a change to the builders could leave both shapes below the limits they
  // are meant to exceed, and the cases would still pass on time alone.
  EXPECT_GT(fields_count, kMaxPacketFields);
  EXPECT_GT(names_count, kMaxXmlNames);
}

}  // namespace
}  // namespace pedidos
