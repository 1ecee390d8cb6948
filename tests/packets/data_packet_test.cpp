/*
 * Checks how data packets are written and read, by building sample packets and comparing what
 * comes out with the same packet, exact bytes or exact XML text. The builder functions come first
 * and return a fresh packet on each call, so a test may change its copy freely. Round trips
 * through the binary, XML and UTF-8 XML forms show that nothing is lost, while the layout tests
 * pin the output itself, which a matching mistake in writer and reader would otherwise hide. Later
 * tests feed the reader XML in other styles and check the error packets built from a delta. Field
 * order and record order in the builders matter, because tests address both by position.
 */
#include "packets/data_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/packet_fixtures.h"

namespace pedidos {
namespace {

using testing::Field;
using testing::FormName;
using testing::kForms;

PacketValue Int(std::int64_t v) { return PacketValue::Of(DbValue::Integer(v)); }
PacketValue Text(std::string v) { return PacketValue::Of(DbValue::Text(std::move(v))); }
// The amount is given in hundredths with scale 2, so Money(1250) is 12.50 and Money(-1) is -0.01.
PacketValue Money(std::int64_t cents) { return PacketValue::Of(DbValue::Decimal(cents, 2)); }
PacketValue Date(int y, int m, int d) { return PacketValue::Of(DbValue::Date(DateValue{y, m, d})); }
// NULL and blank are separate states. NULL is the field's value, while blank means the record says
// nothing about the field, which in a changes record leaves it as it was.
const PacketValue kNull = PacketValue::Null();
const PacketValue kBlank = PacketValue::Blank();

// Values are matched to the packet's fields by position, so the list must follow the field order
// and have one entry per field.
PacketRecord Record(RecordState state, std::vector<PacketValue> values) {
  return {state, std::move(values)};
}
PacketRecord Row(std::vector<PacketValue> values) {
  return {RecordState::kUnmodified, std::move(values)};
}

// The delta and error tests count on these seven fields in this order: the error fields are
// expected from index 7 on, and the XML tests name PRO_ESTOQUEATUAL as field 5 and
// PRO_QNTDECOMPRAAUTO as field 7.
std::vector<PacketField> ProductFields() {
  return {Field("PRO_CODIGO", FieldType::kInteger, 0, 0, true),
          Field("FOR_CODIGO", FieldType::kInteger, 0, 0, true),
          Field("PRO_DESCRICAO", FieldType::kString, 100),
          Field("PRO_VALOR", FieldType::kFMTBcd, 15, 2),
          Field("PRO_ESTOQUEATUAL", FieldType::kInteger),
          Field("PRO_ESTOQUEMINIMO", FieldType::kInteger),
          Field("PRO_QNTDECOMPRAAUTO", FieldType::kInteger)};
}

// Products with Windows-1252 text (every byte above 0x7F, the five the page
// leaves undefined included), negative, large and NULL prices.
DataPacket ProductsPacket() {
  DataPacket packet;
  packet.fields = ProductFields();
  packet.lcid = 0;
  // Field numbers in the order and key lists start at 1, so 3 is PRO_DESCRICAO and 1 is
  // PRO_CODIGO. FindField, by contrast, counts from 0.
  packet.default_order = {3};
  packet.primary_key = {1};
  // Holds the 128 bytes 0x80 to 0xFF. PRO_DESCRICAO is 100 wide, so the second row takes the first
  // 100 bytes and fills the field, and the third row takes the other 28.
  std::string all_upper;
  for (int b = 0x80; b <= 0xFF; ++b) all_upper.push_back(static_cast<char>(b));
  // The literal is split after \xFA because the next letters, c and a, are hex digits and would be
  // read as part of the escape. Prices of 999999999999999 hundredths use all 15 digits of the
  // field, in both signs. The fourth row has an empty description and the fifth a NULL one, so a
  // form that merges the two fails. The lowest 32-bit integer is written as -2147483647 - 1 so
  // that the expression stays within int.
  packet.records = {
      Row({Int(1), Int(10),
           Text("A\xE7\xFA"
                "car cristal \x80 5kg"),
           Money(1250), Int(40), Int(10), Int(100)}),
      Row({Int(2), Int(10), Text(all_upper.substr(0, 100)), Money(-123456), Int(-3), Int(0),
           Int(0)}),
      Row({Int(3), Int(11), Text(all_upper.substr(100)), Money(999999999999999), kNull, kNull,
           kNull}),
      Row({Int(4), Int(11), Text(""), kNull, Int(2147483647), Int(-2147483647 - 1), Int(1)}),
      Row({Int(5), Int(12), kNull, Money(-999999999999999), Int(0), Int(0), Int(0)}),
  };
  return packet;
}

std::vector<PacketField> OrderFields() {
  return {Field("PED_CODIGO", FieldType::kInteger, 0, 0, true),
          Field("FOR_CODIGO", FieldType::kInteger, 0, 0, true), Field("PED_DATA", FieldType::kDate),
          Field("PED_STATUS", FieldType::kFixedChar, 1)};
}

DataPacket OrdersPacket() {
  DataPacket packet;
  packet.fields = OrderFields();
  packet.lcid = 0;
  packet.default_order = {3};
  packet.primary_key = {1};
  // The dates are the first and last days of years 1 to 9999. The status of one space must come
  // back as a space, neither trimmed to an empty string nor turned into the NULL of the last row.
  packet.records = {Row({Int(1), Int(10), Date(2024, 1, 15), Text("A")}),
                    Row({Int(2), Int(10), Date(1, 1, 1), Text("F")}),
                    Row({Int(3), Int(11), Date(9999, 12, 31), Text(" ")}),
                    Row({Int(4), Int(11), kNull, kNull})};
  return packet;
}

// Every record state, and a modification that sets one field to NULL and
// leaves the others blank.
DataPacket DeltaPacket() {
  // Starts from the products packet to take over its fields, default order and primary key. Its
  // records are replaced as a whole below.
  DataPacket packet = ProductsPacket();
  packet.delta = true;
  packet.change_log = {1, 0, 4, 2, 0, 8};
  // The order is relied on elsewhere: ErrorPacket reports records 0 and 3, and the XML test looks
  // into record 3. The original record gives the full old row, and the modified one after it gives
  // the price 13.99, a NULL PRO_ESTOQUEATUAL and the minimum 12. The inserted record has both a
  // NULL and a blank, so the two must stay apart outside changes records too.
  packet.records = {
      Record(RecordState::kInserted,
             {Int(6), Int(10), Text("Caf\xE9"), Money(799), kNull, Int(5), kBlank}),
      Record(RecordState::kDeleted,
             {Int(2), Int(10), Text("Sal"), Money(-1), Int(1), Int(0), Int(0)}),
      Record(RecordState::kOriginal, {Int(1), Int(10),
                                      Text("A\xE7\xFA"
                                           "car"),
                                      Money(1250), Int(40), kNull, Int(100)}),
      Record(RecordState::kModified, {kBlank, kBlank, kBlank, Money(1399), kNull, Int(12), kBlank}),
  };
  return packet;
}

// One field for each type under test, with two rows that put opposite limits or NULL in the same
// column. MetadataNamesOfEveryType expects the exact XML of these names, widths and values, so a
// change here must be repeated there.
DataPacket AllTypesPacket() {
  DataPacket packet;
  packet.fields = {Field("SMALL", FieldType::kSmallint),
                   Field("INTEGER", FieldType::kInteger),
                   Field("AUTO", FieldType::kAutoInc),
                   Field("LARGE", FieldType::kLargeint),
                   Field("WORD", FieldType::kWord),
                   Field("FLAG", FieldType::kBoolean),
                   Field("RATIO", FieldType::kFloat),
                   Field("CASH", FieldType::kCurrency),
                   Field("AMOUNT", FieldType::kFMTBcd, 18, 4),
                   Field("DAY", FieldType::kDate),
                   Field("CLOCK", FieldType::kTime),
                   Field("WHEN", FieldType::kDateTime),
                   Field("STAMP", FieldType::kTimeStamp),
                   Field("NAME", FieldType::kString, 300),
                   Field("CODE", FieldType::kFixedChar, 3),
                   Field("RAW", FieldType::kBytes, 4),
                   Field("BLOB", FieldType::kVarBytes, 10)};
  // These settings go by index, counted from 0: INTEGER, AUTO, WORD, FLAG, RATIO and CASH. Each
  // departs from the default, because a default setting is not written and would leave nothing to
  // check.
  packet.fields[1].read_only = true;
  packet.fields[2].hidden = true;
  packet.fields[4].provider_flags = 0;
  packet.fields[5].origin = "T.FLAG";
  packet.fields[6].server_calc = true;
  packet.fields[7].provider_flags = kProviderFlagUpdate | kProviderFlagWhere | kProviderFlagKey;
  // Time counts ten-thousandths of a second, so this is 86399 seconds plus 9990, or 23:59:59.999.
  // The last digit is 0 because packets keep milliseconds, and any other digit would be lost on
  // the round trip.
  const TimestampValue stamp{DateValue{2023, 12, 31},
                             TimeValue{(23 * 3600 + 59 * 60 + 59) * 10000 + 9990}};
  // The 300-character text needs a length above 255, which one byte cannot hold. The raw bytes
  // begin with a zero, so their length is passed explicitly, or the string would end before its
  // first byte. The decimal has 18 digits and fills its 18,4 field. Line breaks, quotes and angle
  // brackets in the second row test the XML escaping.
  packet.records = {
      Row({Int(-32768), Int(-7), Int(1), Int(INT64_MIN), Int(65535),
           PacketValue::Of(DbValue::Boolean(true)), PacketValue::Of(DbValue::Float(0.1)),
           PacketValue::Of(DbValue::Float(-1e300)),
           PacketValue::Of(DbValue::Decimal(-123456789012345678, 4)), Date(2000, 2, 29),
           PacketValue::Of(DbValue::Time(TimeValue{12 * 3600 * 10000 + 10})),
           PacketValue::Of(DbValue::Timestamp(stamp)),
           PacketValue::Of(DbValue::Timestamp(TimestampValue{DateValue{1, 1, 1}, TimeValue{0}})),
           Text(std::string(300, 'x')), Text("ab "),
           PacketValue::Of(DbValue::Bytes(std::string("\0\x01\xFE\xFF", 4))),
           PacketValue::Of(DbValue::Bytes(""))}),
      Row({Int(32767), kNull, kNull, Int(INT64_MAX), Int(0),
           PacketValue::Of(DbValue::Boolean(false)), PacketValue::Of(DbValue::Float(0)), kNull,
           PacketValue::Of(DbValue::Decimal(0, 4)), kNull, kNull, kNull, kNull,
           Text("tab\there\r\nnew \"line\" & <more>"), kNull, kNull,
           PacketValue::Of(DbValue::Bytes("\x7F<&\""))}),
  };
  return packet;
}

DataPacket ErrorPacket() {
  const DataPacket delta = DeltaPacket();
  // The failures name delta records by an index from 0. The packet reports them counted from 1, so
  // 0 and 3 become ERROR_RECORDNO 1 and 4.
  return BuildErrorPacket(
      delta, {{0, ErrorResponse::kSkip, "violation of PRIMARY or UNIQUE KEY constraint", -803},
              {3, ErrorResponse::kAbort, "Record not found or changed by another user", 0}});
}

// The names serve only to tell failures apart in the test trace. The last packet is default-built,
// with no fields or records, so the forms are also tried on an empty packet.
std::vector<std::pair<const char*, DataPacket>> Packets() {
  DataPacket empty;
  return {{"products", ProductsPacket()},  {"orders", OrdersPacket()}, {"delta", DeltaPacket()},
          {"all types", AllTypesPacket()}, {"error", ErrorPacket()},   {"no fields", empty}};
}

TEST(DataPacketRoundTripTest, EveryPacketThroughEveryForm) {
  for (const auto& [name, packet] : Packets()) {
    for (const PacketForm form : kForms) {
      SCOPED_TRACE(std::string(name) + " as " + FormName(form));
      const std::string bytes = WritePacket(packet, form);
      // Detection tells binary from XML and no more: the UTF-8 form is also reported as kXml, and
      // the reader has to work out the encoding itself.
      EXPECT_EQ(DetectPacketForm(bytes),
                form == PacketForm::kBinary ? PacketForm::kBinary : PacketForm::kXml);
      EXPECT_EQ(ReadPacket(bytes), packet);
    }
  }
}

TEST(DataPacketRoundTripTest, BinaryThroughBothXmlFormsGivesTheSameBytes) {
  for (const auto& [name, packet] : Packets()) {
    SCOPED_TRACE(name);
    // The chain goes from binary to XML to UTF-8 XML and back. Comparing bytes rather than packets
    // also proves that the output depends on nothing but the packet's content, since each rewrite
    // must give exactly the first text.
    const std::string binary = WritePacket(packet);
    const std::string xml = WritePacket(ReadPacket(binary), PacketForm::kXml);
    const std::string utf8 = WritePacket(ReadPacket(xml), PacketForm::kXmlUtf8);
    EXPECT_EQ(WritePacket(ReadPacket(utf8)), binary);
    EXPECT_EQ(WritePacket(ReadPacket(utf8), PacketForm::kXml), xml);
  }
}

TEST(DataPacketRoundTripTest, DecimalsAndTimesComeBackInTheFieldsUnits) {
  DataPacket packet;
  packet.fields = {Field("V", FieldType::kFMTBcd, 15, 2), Field("T", FieldType::kTime)};
  // Neither value is in the field's own units. The decimal 5 with scale 0 must come back as 500
  // with scale 2. The time loses its last digit, 12345678 becoming 12345670, which is a cut and
  // not a rounding, as rounding would give 12345680.
  packet.records = {Row({PacketValue::Of(DbValue::Decimal(5, 0)),
                         PacketValue::Of(DbValue::Time(TimeValue{12345678}))})};  // 0:20:34.5678
  const DataPacket expected_decimal_and_millisecond = [] {
    DataPacket p;
    p.fields = {Field("V", FieldType::kFMTBcd, 15, 2), Field("T", FieldType::kTime)};
    p.records = {Row({PacketValue::Of(DbValue::Decimal(500, 2)),
                      PacketValue::Of(DbValue::Time(TimeValue{12345670}))})};
    return p;
  }();
  // The conversion must be the same in each form, or the result would depend on the way a packet
  // travelled.
  for (const PacketForm form : kForms) {
    SCOPED_TRACE(FormName(form));
    EXPECT_EQ(ReadPacket(WritePacket(packet, form)), expected_decimal_and_millisecond);
  }
}

// The whole binary packet of one integer field and one record, byte by byte.
TEST(BinaryLayoutTest, SmallPacketIsByteExact) {
  DataPacket packet;
  packet.fields = {Field("ID", FieldType::kInteger, 0, 0, true)};
  packet.lcid = 0;
  packet.primary_key = {1};
  packet.records = {Row({Int(7)})};
  // The length is given because the bytes contain zeros, which would end a plain literal early.
  // The header size counts from the first byte of the packet: 24 fixed bytes, 11 for the field, 2
  // for the property count, 18 for PRIMARY_KEY and 13 for LCID make 68. The record adds 1 state
  // byte, 1 status byte and 4 value bytes, 74 in total. A property is its name with a length byte,
  // then value size, type and value.
  const std::string expected(
      "\x96\x19\xE0\xBD"  // signature
      "\x01\x00\x00\x00"  // 1
      "\x12\x00\x00\x00"  // 18
      "\x01\x00"          // field count
      "\x01\x00\x00\x00"  // record count
      "\x03\x00\x00\x00"  // 3
      "\x44\x00"          // header size 68
      "\x02ID"            // field name
      "\x04\x00"          // size 4
      "\x01\x00"          // integer
      "\x04\x00"          // required
      "\x00\x00"          // no properties
      "\x02\x00"          // two dataset properties
      "\x0BPRIMARY_KEY\x02\x00\x22\x00\x01\x00"
      "\x04LCID\x04\x00\x01\x00\x00\x00\x00\x00"
      "\x00"               // record state
      "\x00"               // status bits: a value
      "\x07\x00\x00\x00",  // 7
      74);
  EXPECT_EQ(WritePacket(packet), expected);
}

struct ValueLayoutCase {
  const char* name;
  PacketField field;
  PacketValue value;
  std::string bytes;  // the value as the record holds it
};

// Each value encoding, as the bytes after the record's state and status.
TEST(BinaryLayoutTest, ValueEncodings) {
  // Numbers are stored low byte first. A decimal always takes 34 bytes: precision, then scale with
  // 0x80 added for a negative value, then the digits two to a byte from the high half. So -1234.50
  // in 15,2 starts with 0F 82 and its digits 000000000123450 end in 01 23 45 00, the last half
  // byte being padding. Strings have a one-byte length at width 20 but two bytes at width 256.
  // Fixed-size bytes have no length, variable ones do.
  const ValueLayoutCase cases[] = {
      {"smallint", Field("F", FieldType::kSmallint), Int(-2), std::string("\xFE\xFF", 2)},
      {"integer", Field("F", FieldType::kInteger), Int(0x01020304), "\x04\x03\x02\x01"},
      {"largeint", Field("F", FieldType::kLargeint), Int(-1), std::string(8, '\xFF')},
      {"word", Field("F", FieldType::kWord), Int(65534), "\xFE\xFF"},
      {"boolean", Field("F", FieldType::kBoolean), PacketValue::Of(DbValue::Boolean(true)),
       std::string("\x01\x00", 2)},
      {"float", Field("F", FieldType::kFloat), PacketValue::Of(DbValue::Float(1.5)),
       std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8)},
      {"decimal 15,2", Field("F", FieldType::kFMTBcd, 15, 2), Money(-123450),
       std::string("\x0F\x82\x00\x00\x00\x00\x01\x23\x45\x00", 10) + std::string(24, '\0')},
      {"decimal 4,0", Field("F", FieldType::kFMTBcd, 4, 0),
       PacketValue::Of(DbValue::Decimal(9876, 0)),
       std::string("\x04\x00\x98\x76", 4) + std::string(30, '\0')},
      // Day 1 is 0001-01-01; 1899-12-30 is day 693594.
      {"date", Field("F", FieldType::kDate), Date(1899, 12, 30),
       std::string("\x5A\x95\x0A\x00", 4)},
      {"first date", Field("F", FieldType::kDate), Date(1, 1, 1),
       std::string("\x01\x00\x00\x00", 4)},
      {"time", Field("F", FieldType::kTime), PacketValue::Of(DbValue::Time(TimeValue{10})),
       std::string("\x01\x00\x00\x00", 4)},
      // (693594 days) * 86400000 + 1 ms = 59926521600001 ms.
      {"timestamp", Field("F", FieldType::kDateTime),
       PacketValue::Of(DbValue::Timestamp(TimestampValue{DateValue{1899, 12, 30}, TimeValue{10}})),
       std::string("\x80\x00\x2C\x84\x5D\x40\xCB\x42", 8)},
      {"string", Field("F", FieldType::kString, 20), Text("A\xE7"),
       "\x02"
       "A\xE7"},
      {"fixed char", Field("F", FieldType::kFixedChar, 1), Text("A"),
       "\x01"
       "A"},
      {"empty string", Field("F", FieldType::kString, 20), Text(""), std::string(1, '\0')},
      {"wide string", Field("F", FieldType::kString, 256), Text("ab"),
       std::string("\x02\x00"
                   "ab",
                   4)},
      {"bytes", Field("F", FieldType::kBytes, 2), PacketValue::Of(DbValue::Bytes("\x01\x02")),
       "\x01\x02"},
      {"varbytes", Field("F", FieldType::kVarBytes, 5), PacketValue::Of(DbValue::Bytes("\x09")),
       "\x01\x09"},
  };
  for (const ValueLayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataPacket packet;
    packet.fields = {c.field};
    packet.records = {Row({c.value})};
    const std::string bytes = WritePacket(packet);
    // Bytes 22 and 23 hold the header size, low byte first. The casts to unsigned char keep bytes
    // above 0x7F from turning negative and spoiling the sum.
    const std::size_t header_size =
        static_cast<unsigned char>(bytes[22]) | static_cast<unsigned char>(bytes[23]) << 8;
    // Stops the test here if the packet is too short, because substr throws when its start lies
    // past the end.
    ASSERT_GE(bytes.size(), header_size + 2);
    EXPECT_EQ(bytes.substr(header_size, 2), std::string("\x00\x00", 2));
    // Taking everything to the end also shows that nothing follows the last record.
    EXPECT_EQ(bytes.substr(header_size + 2), c.bytes);
  }
}

// Two bits per field, field 1 in the lowest bits: 0 value, 1 NULL, 2 blank.
TEST(BinaryLayoutTest, StatusBitsKeepBlankApartFromNull) {
  DataPacket packet;
  // Five fields need ten status bits, so the fifth one spills into a second byte and the test
  // covers the step from one byte to the next.
  for (const char* name : {"A", "B", "C", "D", "E"})
    packet.fields.push_back(Field(name, FieldType::kInteger));
  packet.delta = true;
  packet.records = {Record(RecordState::kOriginal, {Int(1), kNull, Int(3), Int(4), kNull}),
                    Record(RecordState::kModified, {kBlank, kNull, Int(9), kBlank, kBlank})};
  const std::string bytes = WritePacket(packet);
  // The low byte is enough because five one-letter fields keep the header under 256 bytes. With
  // more or longer fields, byte 23 must be added as in ValueEncodings.
  const std::size_t header_size = static_cast<unsigned char>(bytes[22]);
  // Original: state 1, statuses 0 1 0 0 | 1, values 1 3 4.
  EXPECT_EQ(bytes.substr(header_size, 15), std::string("\x01\x04\x01"
                                                       "\x01\x00\x00\x00"
                                                       "\x03\x00\x00\x00"
                                                       "\x04\x00\x00\x00",
                                                       15));
  // Changes: state 8, statuses 2 1 0 2 | 2, the value 9.
  EXPECT_EQ(bytes.substr(header_size + 15), std::string("\x08\x86\x02\x09\x00\x00\x00", 7));
}

TEST(BinaryLayoutTest, FieldPropertiesOnlyWhereTheyDifferFromTheDefaults) {
  DataPacket packet;
  packet.fields = {Field("PRO_DESCRICAO", FieldType::kString, 100)};
  const std::string plain = WritePacket(packet);
  // Descriptor: name, size 100, type 0x49, no attributes, no properties.
  EXPECT_EQ(plain.substr(24, 1 + 13 + 8),
            std::string("\x0DPRO_DESCRICAO\x64\x00\x49\x00\x00\x00\x00\x00", 22));

  // Flags of 0 differ from the default and must be written. A writer that left out zero values
  // would make the reader restore the default instead.
  packet.fields[0].provider_flags = 0;
  packet.fields[0].origin = "PRODUTOS.PRO_DESCRICAO";
  const std::string flagged = WritePacket(packet);
  EXPECT_EQ(flagged.substr(24 + 14, 8), std::string("\x64\x00\x49\x00\x00\x00\x02\x00", 8));
  // The properties start at 24 + 22, after the fixed header and the 22-byte descriptor. ORIGIN
  // takes 33 bytes: 1 for the name length, 6 for the name, 4 for size and type, 22 for the text.
  // PROVFLAGS follows it, although the flags were set first above.
  EXPECT_EQ(flagged.substr(24 + 22, 1 + 6 + 4 + 22),
            std::string("\x06ORIGIN\x16\x00\x49\x00PRODUTOS.PRO_DESCRICAO", 33));
  EXPECT_EQ(flagged.substr(24 + 22 + 33, 1 + 9 + 4 + 4),
            std::string("\x09PROVFLAGS\x04\x00\x01\x00\x00\x00\x00\x00", 18));
  EXPECT_EQ(ReadPacket(flagged), packet);
}

TEST(BinaryLayoutTest, FixedCharAndDecimalCarryTheirProperties) {
  DataPacket packet;
  packet.fields = {Field("PED_STATUS", FieldType::kFixedChar, 1),
                   Field("PRO_VALOR", FieldType::kFMTBcd, 15, 2)};
  const std::string bytes = WritePacket(packet);
  // A fixed char has the same type code as a string, 0x49, so the SUBTYPE property is what tells
  // them apart. Literals are split where the next letter, such as the F of FixedChar, would be
  // taken as a hex digit of the escape.
  const std::string status = std::string("\x0APED_STATUS\x01\x00\x49\x00\x00\x00\x01\x00", 19) +
                             std::string(
                                 "\x07SUBTYPE\x09\x00\x49\x00"
                                 "FixedChar",
                                 21);
  // The size 0x22 is the 34 bytes a decimal occupies in a record, whatever its precision.
  // Precision 15 and scale 2 therefore travel as the WIDTH and DECIMALS properties.
  const std::string valor = std::string("\x09PRO_VALOR\x22\x00\x05\x00\x00\x00\x02\x00", 18) +
                            std::string("\x05WIDTH\x04\x00\x01\x00\x0F\x00\x00\x00", 14) +
                            std::string(
                                "\x08"
                                "DECIMALS\x04\x00\x01\x00\x02\x00\x00\x00",
                                17);
  // The two closing zeros are the count of dataset properties. With no records either, the packet
  // ends there.
  EXPECT_EQ(bytes.substr(24), status + valor + std::string("\x00\x00", 2));
}

TEST(FieldNameTest, LongNamesTravelWholeInFieldName) {
  const std::string long_name = "A_FIELD_NAME_OF_FORTY_CHARACTERS_LONG_XX";
  ASSERT_EQ(long_name.size(), 40u);
  DataPacket packet;
  packet.fields = {Field(long_name, FieldType::kInteger), Field("SHORT", FieldType::kInteger)};
  packet.records = {Row({Int(1), Int(2)})};
  const std::string binary = WritePacket(packet);
  // The descriptor has room for 31 characters (0x1F). The full name goes into the FIELDNAME
  // property, whose size 0x28 is 40.
  EXPECT_EQ(binary.substr(24, 32), "\x1F" + long_name.substr(0, 31));
  EXPECT_NE(binary.find(std::string("\x09"
                                    "FIELDNAME\x28\x00\x49\x00",
                                    14) +
                        long_name),
            std::string::npos);
  const std::string xml = WritePacket(packet, PacketForm::kXml);
  EXPECT_NE(xml.find("<FIELD attrname=\"" + long_name.substr(0, 31) +
                     "\" fieldtype=\"i4\" FIELDNAME=\"" + long_name + "\"/>"),
            std::string::npos);
  // Rows use the same shortened name as attrname, so a reader must match row attributes by the
  // short name and only then give the field its full one.
  EXPECT_NE(xml.find("<ROW " + long_name.substr(0, 31) + "=\"1\" SHORT=\"2\"/>"),
            std::string::npos);
  for (const PacketForm form : kForms)
    EXPECT_EQ(ReadPacket(WritePacket(packet, form)), packet) << FormName(form);
}

DataPacket SmallTextPacket() {
  DataPacket packet;
  packet.fields = {Field("ID", FieldType::kInteger, 0, 0, true),
                   Field("NAME", FieldType::kString, 10)};
  packet.lcid = 0;
  packet.primary_key = {1};
  // Byte 0x80 is the euro sign in Windows-1252, code point 8364. It tells that code page from
  // ISO-8859-1, where 0x80 is a control character.
  packet.records = {Row({Int(7), Text("A\xE7\xE3o \x80")}), Row({Int(8), kNull})};
  return packet;
}

TEST(XmlLayoutTest, SmallPacketInBothForms) {
  const std::string body = R"(<DATAPACKET Version="2.0"><METADATA><FIELDS>)"
                           R"(<FIELD attrname="ID" fieldtype="i4" required="true"/>)"
                           R"(<FIELD attrname="NAME" fieldtype="string" WIDTH="10"/>)"
                           R"(</FIELDS><PARAMS PRIMARY_KEY="1" LCID="0"/></METADATA><ROWDATA>)";
  // The plain form stays ASCII by writing other characters as numeric references, so its
  // declaration needs no encoding. The UTF-8 form writes them directly. The NULL name of row 8 is
  // left out in both.
  EXPECT_EQ(
      WritePacket(SmallTextPacket(), PacketForm::kXml),
      R"(<?xml version="1.0" standalone="yes"?>)" + body +
          R"(<ROW ID="7" NAME="A&#231;&#227;o &#8364;"/><ROW ID="8"/></ROWDATA></DATAPACKET>)");
  EXPECT_EQ(WritePacket(SmallTextPacket(), PacketForm::kXmlUtf8),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" + body +
                "<ROW ID=\"7\" NAME=\"A\xC3\xA7\xC3\xA3o \xE2\x82\xAC\"/><ROW "
                "ID=\"8\"/></ROWDATA></DATAPACKET>");
}

TEST(XmlLayoutTest, MetadataNamesOfEveryType) {
  const std::string xml = WritePacket(AllTypesPacket(), PacketForm::kXml);
  // Each fragment is searched for on its own, so the order in which they are listed does not
  // matter. AUTO and CASH share a fieldtype with INTEGER and RATIO and differ by SUBTYPE.
  // Milliseconds follow the seconds without a separator, so 12:00:00 plus 1 ms is 12:00:00001. Tab
  // and line breaks must be references, since an XML parser turns raw ones in attributes into
  // spaces. An empty BLOB is written as an empty attribute, because leaving it out means NULL.
  const char* expected[] = {
      R"(<FIELD attrname="SMALL" fieldtype="i2"/>)",
      R"(<FIELD attrname="INTEGER" fieldtype="i4" readonly="true"/>)",
      R"(<FIELD attrname="AUTO" fieldtype="i4" SUBTYPE="Autoinc" hidden="true"/>)",
      R"(<FIELD attrname="LARGE" fieldtype="i8"/>)",
      R"(<FIELD attrname="WORD" fieldtype="ui2" PROVFLAGS="0"/>)",
      R"(<FIELD attrname="FLAG" fieldtype="boolean" ORIGIN="T.FLAG"/>)",
      R"(<FIELD attrname="RATIO" fieldtype="r8" SERVER_CALC="true"/>)",
      R"(<FIELD attrname="CASH" fieldtype="r8" SUBTYPE="Money" PROVFLAGS="7"/>)",
      R"(<FIELD attrname="AMOUNT" fieldtype="fixedFMT" WIDTH="18" DECIMALS="4"/>)",
      R"(<FIELD attrname="DAY" fieldtype="date"/>)",
      R"(<FIELD attrname="CLOCK" fieldtype="time"/>)",
      R"(<FIELD attrname="WHEN" fieldtype="dateTime"/>)",
      R"(<FIELD attrname="STAMP" fieldtype="SQLdateTime"/>)",
      R"(<FIELD attrname="NAME" fieldtype="string" WIDTH="300"/>)",
      R"(<FIELD attrname="CODE" fieldtype="string" SUBTYPE="FixedChar" WIDTH="3"/>)",
      R"(<FIELD attrname="RAW" fieldtype="bytes" WIDTH="4"/>)",
      R"(<FIELD attrname="BLOB" fieldtype="bin.hex" WIDTH="10"/>)",
      // Row values: booleans, floats, decimals, dates, times, bytes.
      R"(FLAG="TRUE" RATIO="0.1" CASH="-1e+300" AMOUNT="-12345678901234.5678" DAY="20000229")",
      R"(CLOCK="12:00:00001" WHEN="20231231T23:59:59999" STAMP="00010101T00:00:00000")",
      R"(RAW="0001FEFF" BLOB=""/>)",
      R"(NAME="tab&#9;here&#13;&#10;new &quot;line&quot; &amp; &lt;more&gt;")",
      R"(BLOB="7F3C2622"/>)",
  };
  for (const char* part : expected) EXPECT_NE(xml.find(part), std::string::npos) << part;
}

TEST(XmlLayoutTest, DeltaRowsCarryStateAndBlankFields) {
  const std::string xml = WritePacket(DeltaPacket(), PacketForm::kXml);
  // What a missing attribute means depends on the row state. In the inserted row it means NULL, so
  // the blank field 7 has to be listed in RowBlanks. In the changes row it means blank, so the
  // NULL field 5 has to be listed in RowNulls.
  const char* expected[] = {
      R"(<PARAMS DEFAULT_ORDER="3" PRIMARY_KEY="1" LCID="0" DATASET_DELTA="1" CHANGE_LOG="1 0 4 2 0 8"/>)",
      R"(<ROW RowState="4" RowBlanks="7" PRO_CODIGO="6" FOR_CODIGO="10" PRO_DESCRICAO="Caf&#233;" PRO_VALOR="7.99" PRO_ESTOQUEMINIMO="5"/>)",
      R"(<ROW RowState="2" PRO_CODIGO="2" FOR_CODIGO="10" PRO_DESCRICAO="Sal" PRO_VALOR="-0.01" PRO_ESTOQUEATUAL="1" PRO_ESTOQUEMINIMO="0" PRO_QNTDECOMPRAAUTO="0"/>)",
      R"(<ROW RowState="1" PRO_CODIGO="1" FOR_CODIGO="10" PRO_DESCRICAO="A&#231;&#250;car" PRO_VALOR="12.50" PRO_ESTOQUEATUAL="40" PRO_QNTDECOMPRAAUTO="100"/>)",
      // The changes record names what changed: two values and PRO_ESTOQUEATUAL
      // set to NULL; the fields it leaves out are unchanged.
      R"(<ROW RowState="8" RowNulls="5" PRO_VALOR="13.99" PRO_ESTOQUEMINIMO="12"/>)",
  };
  for (const char* part : expected) EXPECT_NE(xml.find(part), std::string::npos) << part;
  const DataPacket read = ReadPacket(xml);
  // These two fields are both absent as attributes and differ only through RowNulls. Checking them
  // singly shows which one went wrong before the whole packet is compared.
  EXPECT_EQ(read.records[3].values[4], kNull);
  EXPECT_EQ(read.records[3].values[6], kBlank);
  EXPECT_EQ(read, DeltaPacket());
}

// What a client writes by hand: a changes record of only the changed field
// leaves every other field as it is; RowNulls sets a field to NULL; the
// RowBlanks form (each unchanged field listed, no attribute meaning NULL) is
// still read as it always was.
TEST(XmlReadTest, AChangesRecordHoldsWhatChanged) {
  // Ends with an original record, so the row of each case becomes record 1. The tail closes the
  // document after it.
  const std::string head =
      "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"ID\" fieldtype=\"i4\"/><FIELD attrname=\"NAME\" fieldtype=\"string\" "
      "WIDTH=\"10\"/>"
      "<FIELD attrname=\"DAY\" fieldtype=\"date\"/></FIELDS><PARAMS "
      "DATASET_DELTA=\"1\"/></METADATA><ROWDATA>"
      "<ROW RowState=\"1\" ID=\"1\" NAME=\"a\" DAY=\"20240102\"/>";
  const std::string tail = "</ROWDATA></DATAPACKET>";
  const PacketValue one = PacketValue::Of(DbValue::Integer(1));
  const PacketValue b = PacketValue::Of(DbValue::Text("b"));
  // RowState may come after other attributes, so a row can be judged only once they have all been
  // read. The list "3 2 3" shows that order and repeats do not matter. NAME="" is an empty text,
  // not NULL. RowBlanks switches the rule for missing fields: with "1 2", DAY is neither given nor
  // listed and so becomes NULL, while without RowBlanks it would be blank.
  const struct {
    const char* row;
    std::vector<PacketValue> changes;
  } cases[] = {
      {R"(<ROW RowState="8" NAME="b"/>)", {kBlank, b, kBlank}},
      {R"(<ROW NAME="b" RowState="8"/>)", {kBlank, b, kBlank}},
      {R"(<ROW RowState="8" RowNulls="3" NAME="b"/>)", {kBlank, b, kNull}},
      {R"(<ROW RowState="8" RowNulls="3 2 3"/>)", {kBlank, kNull, kNull}},
      {R"(<ROW RowState="8" NAME=""/>)", {kBlank, PacketValue::Of(DbValue::Text("")), kBlank}},
      {R"(<ROW RowState="8"/>)", {kBlank, kBlank, kBlank}},
      {R"(<ROW RowState="8" RowBlanks="1 3" NAME="b"/>)", {kBlank, b, kBlank}},
      {R"(<ROW RowState="8" RowBlanks="1 2"/>)", {kBlank, kBlank, kNull}},
      {R"(<ROW RowState="8" RowBlanks="1" RowNulls="2"/>)", {kBlank, kNull, kNull}},
      {R"(<ROW RowState="8" ID="1" NAME="b" DAY="20240102"/>)",
       {one, b, PacketValue::Of(DbValue::Date({2024, 1, 2}))}},
  };
  for (const auto& c : cases) {
    const DataPacket read = ReadPacket(head + c.row + tail);
    // Must stop the test on failure, since the next lines index record 1.
    ASSERT_EQ(read.records.size(), 2u) << c.row;
    EXPECT_EQ(read.records[1].state, RecordState::kModified) << c.row;
    EXPECT_EQ(read.records[1].values, c.changes) << c.row;
    // Written back in the new form, it reads the same.
    for (const PacketForm form : {PacketForm::kXml, PacketForm::kXmlUtf8, PacketForm::kBinary}) {
      EXPECT_EQ(ReadPacket(WritePacket(read, form)), read) << c.row;
    }
  }
  // Other records keep their rule: no attribute is NULL, RowNulls says so too.
  const DataPacket inserted = ReadPacket(
      head + R"(<ROW RowState="8"/><ROW RowState="4" RowBlanks="3" RowNulls="2" ID="2"/>)" + tail);
  // Index 2, because the original from the head and an empty changes row come first. NAME is NULL
  // through RowNulls and DAY blank through RowBlanks, so both lists also work on an inserted row.
  EXPECT_EQ(inserted.records[2].values,
            (std::vector<PacketValue>{PacketValue::Of(DbValue::Integer(2)), kNull, kBlank}));
}

TEST(XmlReadTest, AcceptsWhatOtherWritersProduce) {
  // Differs from the written form in many ways that must not matter: indentation, a comment,
  // attributes in another order, TRUE in capitals, unknown attributes and a nested element. The
  // type name "fixed" is read as the same decimal type as "fixedFMT".
  const std::string pretty =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<DATAPACKET Version=\"2.0\">\r\n"
      "  <METADATA>\r\n"
      "    <FIELDS>\r\n"
      "      <FIELD fieldtype=\"i4\" attrname=\"ID\" required=\"TRUE\" extra=\"ignored\"/>\r\n"
      "      <FIELD attrname=\"NAME\" fieldtype=\"string\" WIDTH=\"10\"><PARAM "
      "Name=\"X\"/></FIELD>\r\n"
      "      <FIELD attrname=\"PRICE\" fieldtype=\"fixed\" WIDTH=\"15\" DECIMALS=\"2\"/>\r\n"
      "    </FIELDS>\r\n"
      "    <PARAMS LCID=\"0\" PRIMARY_KEY=\"1\" UNKNOWN_ATTRIBUTE=\"x\"/>\r\n"
      "  </METADATA>\r\n"
      "  <!-- a comment -->\r\n"
      "  <ROWDATA>\r\n"
      "    <ROW NAME=\"A\xE7\xE3o\" ID=\"7\" PRICE=\"3.5\"/>\r\n"
      "  </ROWDATA>\r\n"
      "</DATAPACKET>\r\n";
  DataPacket expected;
  expected.fields = {Field("ID", FieldType::kInteger, 0, 0, true),
                     Field("NAME", FieldType::kString, 10),
                     Field("PRICE", FieldType::kFMTBcd, 15, 2)};
  expected.lcid = 0;
  expected.primary_key = {1};
  // The price "3.5" has one decimal but the field has two, so it is read as 350 hundredths.
  expected.records = {Row({Int(7), Text("A\xE7\xE3o"), Money(350)})};
  EXPECT_EQ(ReadPacket(pretty), expected);

  const std::string ours = WritePacket(SmallTextPacket(), PacketForm::kXmlUtf8);
  const std::string without_declaration = ours.substr(ours.find("<DATAPACKET"));
  // The text is UTF-8 in each variant. The last two have no declaration, so the reader has to
  // settle the encoding from the byte-order mark or, without one, by taking UTF-8 as XML
  // prescribes.
  const std::string variants[] = {"\xEF\xBB\xBF" + ours, without_declaration,
                                  "\xEF\xBB\xBF" + without_declaration};
  for (const std::string& variant : variants) EXPECT_EQ(ReadPacket(variant), SmallTextPacket());

  // UTF-16 with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // The low byte goes first, to match the mark FF FE. The text without a declaration is used
  // because the declaration would name UTF-8.
  for (const char16_t unit : Utf8ToUtf16(without_declaration)) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  }
  EXPECT_EQ(DetectPacketForm(utf16), PacketForm::kXml);
  EXPECT_EQ(ReadPacket(utf16), SmallTextPacket());
}

TEST(DataPacketTest, FindFieldIgnoresCase) {
  const DataPacket packet = ProductsPacket();
  EXPECT_EQ(packet.FindField("pro_valor"), 3u);
  // Only case is ignored: a trailing space makes it a different name, and the result is empty
  // rather than an error.
  EXPECT_EQ(packet.FindField("PRO_VALOR "), std::nullopt);
}

TEST(ErrorPacketTest, OneRecordPerFailureWithTheErrorFields) {
  const DataPacket delta = DeltaPacket();
  const DataPacket errors = ErrorPacket();
  // Has to hold before the error fields are cut out below, where the fixed offset 7 is the number
  // of fields in the delta.
  ASSERT_EQ(errors.fields.size(), delta.fields.size() + 6);
  const std::vector<PacketField> error_fields(errors.fields.begin() + 7, errors.fields.end());
  EXPECT_EQ(error_fields,
            (std::vector<PacketField>{Field("ERROR_RECORDNO", FieldType::kInteger),
                                      Field("ERROR_RESPONSE", FieldType::kInteger),
                                      Field("ERROR_MESSAGE", FieldType::kString, 1024),
                                      Field("ERROR_CONTEXT", FieldType::kString, 255),
                                      Field("ERROR_CATEGORY", FieldType::kInteger),
                                      Field("ERROR_CODE", FieldType::kInteger)}));
  // The result is a plain packet even though its records keep the states they had in the delta.
  EXPECT_FALSE(errors.delta);
  EXPECT_EQ(errors.primary_key, delta.primary_key);
  ASSERT_EQ(errors.records.size(), 2u);
  std::vector<PacketValue> first = delta.records[0].values;
  // Appended in the order of the error fields: record number from 1, response, message, context,
  // category and code. kSkip is stored as 1 and kAbort as 2.
  for (PacketValue v : {Int(1), Int(1), Text("violation of PRIMARY or UNIQUE KEY constraint"),
                        Text(""), Int(1), Int(-803)}) {
    first.push_back(v);
  }
  EXPECT_EQ(errors.records[0], Record(RecordState::kInserted, first));
  std::vector<PacketValue> second = delta.records[3].values;  // the changes, blanks kept
  for (PacketValue v : {Int(4), Int(2), Text("Record not found or changed by another user"),
                        Text(""), Int(1), Int(0)}) {
    second.push_back(v);
  }
  EXPECT_EQ(errors.records[1], Record(RecordState::kModified, second));
}

TEST(ErrorPacketTest, LongMessagesAreCutToTheFieldWidth) {
  const DataPacket errors =
      BuildErrorPacket(DeltaPacket(), {{1, ErrorResponse::kSkip, std::string(2000, 'm'), 1}});
  // Index 9 is ERROR_MESSAGE: seven delta fields, then record number and response. Of the 2000
  // characters, the 1024 that fit the field remain.
  EXPECT_EQ(errors.records[0].values[9].value.text(), std::string(1024, 'm'));
  EXPECT_EQ(ReadPacket(WritePacket(errors)), errors);
}

TEST(ErrorPacketTest, RefusesWhatItCannotBuild) {
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
  // exception and checks its type. Without the second throw the test would fail as if nothing had
  // been thrown.
  EXPECT_THROW(
      {
        try {
          static_cast<void>(BuildErrorPacket(DeltaPacket(), {{4, ErrorResponse::kSkip, "x", 0}}));
        } catch (const EDataPacketError& e) {
          // Index 4 is one past the last of the four records, and the message counts from 1, hence
          // record 5.
          EXPECT_STREQ(e.what(), "Error for record 5 of a delta of 4 records");
          throw;
        }
      },
      EDataPacketError);
  DataPacket clash;
  // The lower-case name shows that the clash is found without regard to case. The failure list is
  // empty, so the fields are checked even when there is no error to report.
  clash.fields = {Field("error_message", FieldType::kInteger)};
  EXPECT_THROW(
      {
        try {
          static_cast<void>(BuildErrorPacket(clash, {}));
        } catch (const EDataPacketError& e) {
          EXPECT_STREQ(e.what(), "The delta already has a field named ERROR_MESSAGE");
          throw;
        }
      },
      EDataPacketError);
}

}  // namespace
}  // namespace pedidos
