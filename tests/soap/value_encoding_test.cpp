/*
 * Checks how values cross between slots and SOAP XML, in both directions and in the text forms
 * between. The writing tests go through Written, which puts one value into a response-like
 * document, and compare the serialised text exactly. The reading tests go through a fixture whose
 * Part parses a small document and renews the index and the budget that ReadValue then works with.
 * Tests of base64, number and dateTime text stand in between, and those of dates change the
 * process's time zone until their fixture restores it. The last test reads back what Written
 * produced.
 */
#include "soap/internal/value_encoding.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>

#include "common/base64.h"
#include "soap/internal/lexical_forms.h"

namespace pedidos::soap_internal {
namespace {

constexpr std::string_view kTypes = "urn:example.org:pedidos-types";

// ---------------------------------------------------------------------------
// Writing.

// Writes one value into a response-like document and returns the serialised
// response element's children (and the Body's extra declarations, if any).
std::string Written(SoapType type, const CallSlot& value,
                    std::string_view response_namespace = "urn:r") {
  // The namespaces are declared on the Envelope, so the value's own elements need not repeat them;
  // as just the Body is serialised, they are absent from the expected texts.
  XmlOutDocument document;
  XmlOutElement* root = document.CreateRoot("SOAP-ENV:Envelope");
  root->DeclareNamespace("SOAP-ENV", std::string(kSoapEnvelopeNamespace));
  root->DeclareNamespace("xsd", std::string(kXmlSchemaNamespace));
  root->DeclareNamespace("xsi", std::string(kXmlSchemaInstanceNamespace));
  root->DeclareNamespace("SOAP-ENC", std::string(kSoapEncodingNamespace));
  XmlOutElement* body = root->AddElement("SOAP-ENV:Body");
  // The first generated prefix is NS1, which the response element takes. A types namespace that is
  // not yet in scope therefore gets NS2, as the array tests expect.
  const std::string prefix = document.GeneratePrefix(*body);
  XmlOutElement* response = body->AddElement(prefix + ":R");
  response->DeclareNamespace(prefix, std::string(response_namespace));
  // The 8 bounds how deeply arrays may nest; the Refusals test goes one level further.
  // Windows-1252 is the code page from which AnsiString text is turned into UTF-8.
  const WriteContext context{&document, body, &AnsiCodePage::Windows1252(), kTypes, 8};
  WriteValue(context, response, "v", type, value);
  std::string text;
  // The value is still alive here, and must be: a top-level byte array is encoded just now, during
  // serialisation, so it may not be released between WriteValue and this call.
  body->Serialize(text);
  return text;
}

std::string InResponse(const std::string& content, const std::string& body_namespaces = "") {
  return "<SOAP-ENV:Body" + (body_namespaces.empty() ? "" : " " + body_namespaces) +
         "><NS1:R xmlns:NS1=\"urn:r\">" + content + "</NS1:R></SOAP-ENV:Body>";
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores. The slot alternative in value has to suit type, for instance a
// std::u16string for kWideString.
struct WriteCase {
  const char* name;
  SoapType type;
  CallSlot value;
  std::string expected;
};

class WriteValueTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteValueTest, WritesTheExactElement) {
  EXPECT_EQ(Written(GetParam().type, GetParam().value), InResponse(GetParam().expected));
}

const auto kVariant = SoapType::kOleVariant;

// Several rows pin choices that are not obvious. Bytes E7, E3 and 80 are Windows-1252 text and
// leave as UTF-8, the last as the three-byte euro sign. Null and Empty both become a nil element,
// while an empty string keeps its type. Currency is written as a double, a third is cut to 15
// digits, and a boxed variant is marked anyType instead of the type it holds. The lowest Int64 is
// written as a subtraction because its digits without the sign do not fit the type.
INSTANTIATE_TEST_SUITE_P(
    Values, WriteValueTest,
    ::testing::Values(
        WriteCase{"AnsiString", SoapType::kString, std::string("atualiza\xE7\xE3o \x80"),
                  "<v xsi:type=\"xsd:string\">atualiza\xC3\xA7\xC3\xA3o \xE2\x82\xAC</v>"},
        WriteCase{"WideString", SoapType::kWideString, std::u16string(u"a\u4E2D"),
                  "<v xsi:type=\"xsd:string\">a\xE4\xB8\xAD</v>"},
        WriteCase{"NegativeInteger", SoapType::kInteger, std::int32_t{-2147483647 - 1},
                  "<v xsi:type=\"xsd:int\">-2147483648</v>"},
        WriteCase{"Boolean", SoapType::kBoolean, true, "<v xsi:type=\"xsd:boolean\">true</v>"},
        WriteCase{"Null", kVariant, OleVariant::Null(), "<v xsi:nil=\"true\"/>"},
        WriteCase{"Empty", kVariant, OleVariant(), "<v xsi:nil=\"true\"/>"},
        WriteCase{"EmptyWideString", kVariant, OleVariant::WideString(u""),
                  "<v xsi:type=\"xsd:string\"/>"},
        WriteCase{"Smallint", kVariant, OleVariant::Smallint(-5),
                  "<v xsi:type=\"xsd:short\">-5</v>"},
        WriteCase{"Integer", kVariant, OleVariant::Integer(7), "<v xsi:type=\"xsd:int\">7</v>"},
        WriteCase{"Single", kVariant, OleVariant::Single(0.5f),
                  "<v xsi:type=\"xsd:float\">0.5</v>"},
        WriteCase{"Double", kVariant, OleVariant::Double(1.0 / 3),
                  "<v xsi:type=\"xsd:double\">0.333333333333333</v>"},
        WriteCase{"Currency", kVariant, OleVariant::Currency(12.3456),
                  "<v xsi:type=\"xsd:double\">12.3456</v>"},
        WriteCase{"BooleanVariant", kVariant, OleVariant::Boolean(false),
                  "<v xsi:type=\"xsd:boolean\">false</v>"},
        WriteCase{"BoxedVariant", kVariant, OleVariant::Boxed(OleVariant::Integer(4)),
                  "<v xsi:type=\"xsd:anyType\">4</v>"},
        WriteCase{"ShortInt", kVariant, OleVariant::ShortInt(-8),
                  "<v xsi:type=\"xsd:byte\">-8</v>"},
        WriteCase{"Byte", kVariant, OleVariant::Byte(255),
                  "<v xsi:type=\"xsd:unsignedByte\">255</v>"},
        WriteCase{"Word", kVariant, OleVariant::Word(65535),
                  "<v xsi:type=\"xsd:unsignedShort\">65535</v>"},
        WriteCase{"LongWord", kVariant, OleVariant::LongWord(4294967295u),
                  "<v xsi:type=\"xsd:unsignedInt\">4294967295</v>"},
        WriteCase{"Int64", kVariant, OleVariant::Int64(-9223372036854775807LL - 1),
                  "<v xsi:type=\"xsd:long\">-9223372036854775808</v>"},
        WriteCase{"AnsiVariant", kVariant, OleVariant::AnsiString("\xE7"),
                  "<v xsi:type=\"xsd:string\">\xC3\xA7</v>"},
        WriteCase{"ByteArray", kVariant, OleVariant::ByteArray({'a', 'b', 'c', 'd'}),
                  "<v xsi:type=\"xsd:base64Binary\">YWJjZA==</v>"},
        WriteCase{"EmptyStringArray", SoapType::kWideStringDynArray, TWideStringDynArray{},
                  "<v xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[0]\"/>"},
        WriteCase{"StringArray", SoapType::kWideStringDynArray, TWideStringDynArray{u"x", u""},
                  "<v xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[2]\">"
                  "<item>x</item><item/></v>"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// 8204 is the OLE array flag 8192 plus 12, the code for elements that are variants. Each container
// carries it, nested ones too, while a byte array is a single base64 value and not a container, so
// the last item has neither an arrayType nor a VarArrayType.
TEST(WriteVariantArray, ContainersAreUnqualifiedAndVarArrayTypeIsDeclaredOnTheBody) {
  const OleVariant params = OleVariant::VariantArray(
      {OleVariant::VariantArray(
           {OleVariant::WideString(u"PDESCRICAO"), OleVariant::Null(), OleVariant::Integer(1)}),
       OleVariant::ByteArray({1})});
  EXPECT_EQ(Written(kVariant, params),
            InResponse("<v xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[2]\" "
                       "NS2:VarArrayType=\"8204\"><V xsi:type=\"SOAP-ENC:Array\" "
                       "SOAP-ENC:arrayType=\"xsd:anyType[3]\" NS2:VarArrayType=\"8204\">"
                       "<V xsi:type=\"xsd:string\">PDESCRICAO</V><V xsi:nil=\"true\"/>"
                       "<V xsi:type=\"xsd:int\">1</V></V>"
                       "<V xsi:type=\"xsd:base64Binary\">AQ==</V></v>",
                       "xmlns:NS2=\"urn:example.org:pedidos-types\""));
  // Where the types namespace is in scope its prefix is used.
  EXPECT_EQ(Written(kVariant, OleVariant::VariantArray({OleVariant::Integer(1)}), kTypes),
            "<SOAP-ENV:Body><NS1:R xmlns:NS1=\"urn:example.org:pedidos-types\">"
            "<v xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[1]\" "
            "NS1:VarArrayType=\"8204\"><V xsi:type=\"xsd:int\">1</V></v></NS1:R>"
            "</SOAP-ENV:Body>");
}

TEST(WriteVariantArray, MultiDimensionalArraysAreWalkedRowMajorWithTheirOwnTypeCode) {
  // Each pair is a lower bound and an element count: indexes 1 to 2 and -1 to 1, six elements.
  // With i * 10 + j as the value, an element shows its own position: the first, (1, -1), is 9 and
  // the last, (2, 1), is 21.
  OleVariant matrix = OleVariant::Array(kVarInteger, {{1, 2}, {-1, 3}});
  for (std::int32_t i = 1; i <= 2; ++i) {
    for (std::int32_t j = -1; j <= 1; ++j) {
      matrix.MutableArrayData().Set(matrix.ArrayData().FlatIndex({i, j}),
                                    OleVariant::Integer(i * 10 + j));
    }
  }
  // An array made for one element type is marked with that type's code, here 8192 plus 3 for
  // 32-bit integers, though arrayType still says anyType. The lower bounds do not reach the
  // document, just the counts 2 and 3.
  EXPECT_EQ(Written(kVariant, matrix),
            InResponse("<v xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[2,3]\" "
                       "NS2:VarArrayType=\"8195\"><V xsi:type=\"xsd:int\">9</V>"
                       "<V xsi:type=\"xsd:int\">10</V><V xsi:type=\"xsd:int\">11</V>"
                       "<V xsi:type=\"xsd:int\">19</V><V xsi:type=\"xsd:int\">20</V>"
                       "<V xsi:type=\"xsd:int\">21</V></v>",
                       "xmlns:NS2=\"urn:example.org:pedidos-types\""));
}

TEST(WriteVariantArray, Refusals) {
  // Arrays without elements are refused, whether the list is empty or, as in the second row, one
  // of two dimensions has the count 0. A box may hold a scalar but not an array. For types that
  // cannot be written, the message gives the name or the number.
  const std::pair<OleVariant, const char*> cases[] = {
      {OleVariant::VariantArray({}), "Variant or safe array index out of bounds"},
      {OleVariant::Array(kVarOleStr, {{0, 2}, {0, 0}}),
       "Variant or safe array index out of bounds"},
      {OleVariant::VariantArray({OleVariant::OfUnsupportedType(kVarDispatch)}),
       "varDispatch type not supported"},
      {OleVariant::Boxed(OleVariant::VariantArray({OleVariant::Integer(1)})),
       "Unsuppported variant type 8204"},
      {OleVariant::OfUnsupportedType(300), "Unsuppported variant type 300"},
  };
  for (const auto& [value, message] : cases) {
    try {
      (void)Written(kVariant, value);
      ADD_FAILURE() << message;
    } catch (const EVariantError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  // One array plus eight around it makes nine levels, one more than the 8 that Written allows.
  OleVariant deep = OleVariant::VariantArray({OleVariant::Integer(1)});
  for (int i = 0; i < 8; ++i) deep = OleVariant::VariantArray({deep});
  EXPECT_THROW((void)Written(kVariant, deep), EVariantError);
}

TEST(Base64, LinesOf76CharactersEachEndedByCrLf) {
  EXPECT_EQ(Base64Encode({}), "");
  EXPECT_EQ(Base64Encode({'M'}), "TQ==");
  EXPECT_EQ(Base64Encode({'M', 'a'}), "TWE=");
  EXPECT_EQ(Base64Encode({'M', 'a', 'n'}), "TWFu");
  const std::vector<std::uint8_t> packet(57, 0);
  // 57 bytes are 19 groups of three and fill a line of 76 characters exactly. The line end follows
  // a full line even when it is the last, which is why 57 zero bytes end in CR LF and 58 go on
  // with a short line that has none.
  EXPECT_EQ(Base64Encode(packet), std::string(76, 'A') + "\r\n");
  std::vector<std::uint8_t> longer(58, 0);
  EXPECT_EQ(Base64Encode(longer), std::string(76, 'A') + "\r\nAA==");
  std::vector<std::uint8_t> two_lines(114, 0xFF);
  EXPECT_EQ(Base64Encode(two_lines), std::string(76, '/') + "\r\n" + std::string(76, '/') + "\r\n");
}

// A byte array the caller holds is encoded while the document is
// serialised, one inside an array (a copy) when it is added: both come out
// as the same escaped text, and the size announced for the serialiser is
// exact.
TEST(Base64, PacketsAreWrittenAlikeAtTopLevelAndInsideArrays) {
  for (const std::size_t size : {1u, 56u, 57u, 58u, 114u, 1000u}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    std::string text = Base64Encode(bytes);
    // A bare carriage return in XML text would reach the receiver as a line feed, since parsers
    // normalise line ends; it is written as a character reference instead. The search resumes five
    // characters on, behind the inserted reference, and the line feed stays as it is.
    for (std::size_t at = 0; (at = text.find('\r', at)) != std::string::npos; at += 5) {
      text.replace(at, 1, "&#13;");
    }
    EXPECT_EQ(Written(kVariant, OleVariant::ByteArray(bytes)),
              InResponse("<v xsi:type=\"xsd:base64Binary\">" + text + "</v>"))
        << size;
    EXPECT_EQ(Written(kVariant, OleVariant::VariantArray({OleVariant::ByteArray(bytes)})),
              InResponse("<v xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[1]\" "
                         "NS2:VarArrayType=\"8204\"><V xsi:type=\"xsd:base64Binary\">" +
                             text + "</V></v>",
                         "xmlns:NS2=\"urn:example.org:pedidos-types\""))
        << size;
    std::string appended = "x";
    AppendBase64(appended, bytes, "&#13;\n");
    EXPECT_EQ(appended, "x" + text) << size;
    // The 6 is the length of the escaped line end, five characters for the reference and one line
    // feed, and must match the line end given to AppendBase64.
    EXPECT_EQ(Base64Size(size, 6), text.size()) << size;
  }
}

TEST(Base64, DecodingSkipsCharactersOutsideTheAlphabet) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
  // Blanks, line ends, the hyphen and the exclamation mark are dropped, leaving TWFu. The hyphen
  // has no value here, unlike in the URL form of base64.
  EXPECT_EQ(Base64Decode(" T\r\nW-F u!"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(Base64Decode("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  // Padding may be missing: TQ carries 12 bits, from which one whole byte is taken. A single
  // character has 6 bits, too few for a byte, and gives an empty result instead of an error.
  EXPECT_EQ(Base64Decode("TQ"), (std::vector<std::uint8_t>{'M'}));
  EXPECT_EQ(Base64Decode("T"), (std::vector<std::uint8_t>{}));
}

TEST(NumberText, IntegerSyntax) {
  // Hexadecimal may be marked by $, x or 0x, with a sign in front, so -$10 is -16. Its range is
  // that of the 32-bit pattern: $FFFFFFFF is accepted and gives -1, though decimal 2147483648 is
  // refused. A leading zero means nothing, so 007 is seven and not octal.
  const std::pair<const char*, std::int32_t> good[] = {
      {"12", 12},
      {"-12", -12},
      {"+7", 7},
      {"$1F", 31},
      {"x1f", 31},
      {"0x1F", 31},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"007", 7},
  };
  for (const auto& [text, value] : good) EXPECT_EQ(ParseInteger32(text), value) << text;
  for (const char* bad : {"", "12a", "1 2", "2147483648", "-2147483649", "$", "0x", "$1FFFFFFFF",
                          "1.0", "--1", "$G"}) {
    try {
      (void)ParseInteger32(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& error) {
      // The right side is a std::string, so the texts are compared. Between two character pointers
      // EXPECT_EQ would compare addresses, which is why other tests here use EXPECT_STREQ.
      EXPECT_EQ(error.what(), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
  EXPECT_EQ(ParseInteger64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseUnsigned32("4294967295"), 4294967295u);
  EXPECT_THROW((void)ParseUnsigned32("-1"), EConvertError);
}

TEST(NumberText, FloatingPointForms) {
  // At most 15 significant digits are written, and a whole number that needs more turns to the
  // exponent form: 123456789012345 stays plain, 1e15 with its 16 digits becomes 1E15. Small values
  // stay plain at 0.0001 and have an exponent at 1.5e-7. The exponent has no plus sign and no
  // leading zeros.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e20, "1E20"},
      {1.5e-7, "1.5E-7"},
      {0.0001, "0.0001"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatFloat(value), text);
  EXPECT_EQ(ParseFloat("1.5"), 1.5);
  EXPECT_EQ(ParseFloat("-1E3"), -1000);
  EXPECT_EQ(ParseFloat("+.5"), 0.5);
  EXPECT_TRUE(std::isnan(ParseFloat("nan")));
  EXPECT_EQ(ParseFloat("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("-Inf"), -std::numeric_limits<double>::infinity());
  // The C function strtod takes infinity and 0x10, and stops quietly at the x of 1.5x, so the
  // parser has to be stricter: the whole text must match.
  for (const char* bad : {"", "1,5", "abc", "1.5x", "infinity", "0x10"}) {
    try {
      (void)ParseFloat(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.what(), "'" + std::string(bad) + "' is not a valid floating point value");
    }
  }
}

// Runs the date tests in a fixed zone, restoring the process's zone afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  // Changing TZ is not enough by itself: tzset makes the C library take the new value over before
  // the next conversion. The setting is process-wide, so tests of this fixture cannot share the
  // process with threads that convert dates.
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    // A variable that was missing is removed again; setting it to an empty text would be a
    // different zone setting. This runs after a failed test as well.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Initialised when the fixture is built, before a test body can call SetZone. The text is copied
  // into a string because the pointer from getenv may go stale once setenv runs.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TimeZoneTest, DatesInLocalTimeWithTheHostsOffset) {
  // 2024-03-05 14:07:09.250 is day 45356 after 1899-12-30.
  const double when = 45356 + (14 * 3600 + 7 * 60 + 9.25) / 86400.0;
  SetZone("UTC0");
  EXPECT_EQ(FormatDateTime(when), "2024-03-05T14:07:09.250Z");
  EXPECT_EQ(FormatDateTime(0), "1899-12-30T00:00:00.000Z");
  // The tolerance of 1e-9 days is about 0.09 milliseconds, finer than the milliseconds the text
  // carries but wide enough for the rounding of a day count held in a double.
  EXPECT_NEAR(ParseDateTime("2024-03-05T14:07:09.250Z"), when, 1e-9);
  EXPECT_NEAR(ParseDateTime("2024-03-05T11:07:09.250-03:00"), when, 1e-9);
  // In POSIX notation the number counts hours west of UTC, so BRT3 is -03:00. The same day count
  // now gives the same clock time with another offset, because the count is in local time.
  SetZone("BRT3");
  EXPECT_EQ(FormatDateTime(when), "2024-03-05T14:07:09.250-03:00");
  EXPECT_NEAR(ParseDateTime("2024-03-05T17:07:09.250Z"), when, 1e-9);
  EXPECT_NEAR(ParseDateTime("2024-03-05T14:07:09.25"), when, 1e-9);
  EXPECT_NEAR(ParseDateTime("2024-03-05"), 45356, 1e-9);
  for (const char* bad : {"", "2024-3-05", "2024-13-01T00:00:00", "2024-03-05T1:00:00",
                          "2024-03-05T10:00:00+3", "yesterday"}) {
    EXPECT_THROW((void)ParseDateTime(bad), EConvertError) << bad;
  }
}

TEST_F(TimeZoneTest, DatesThatDoNotExistFailInsteadOfBecomingOtherDates) {
  SetZone("UTC0");
  for (const char* bad : {
           "2024-02-30T00:00:00Z",       // February of a leap year has 29 days
           "2023-02-29T00:00:00Z",       // ... of another year 28
           "1900-02-29",                 // a century is no leap year...
           "2024-04-31T10:00:00Z",       // April has 30 days
           "2024-06-00",                 //
           "0000-01-01T00:00:00Z",       // there is no year 0000
           "2024-03-05T24:30:00Z",       // nothing of hour 24 after 24:00:00
           "2024-03-05T24:00:01",        //
           "2024-03-05T24:00:00.001Z",   //
           "2024-03-05T23:60:00Z",       //
           "2016-12-31T23:59:60Z",       // no leap seconds
           "2024-03-05T10:00:00+05:60",  // offsets have minutes 00..59
           "2024-03-05T10:00:00+14:01",  // ... and reach 14 hours at most
           "2024-03-05T10:00:00-15:00",
       }) {
    try {
      (void)ParseDateTime(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.what(), "'" + std::string(bad) + "' is not a valid dateTime value");
    }
  }
  struct Case {
    const char* text;
    double days;
  };
  // The expected counts follow from day 45356 for 2024-03-05. Hour 24 is the next midnight, so
  // 1899-12-28T24:00:00 is 1899-12-29 and thus -1. With +14:00, midnight of March 6 is 10:00 UTC
  // on March 5, giving 45356 + 10/24.
  for (const Case& c : {
           Case{"2024-02-29T00:00:00Z", 45351},
           Case{"2000-02-29", 36585},            // ... but every 400th year is
           Case{"2024-03-05T24:00:00Z", 45357},  // the first moment of the next day
           Case{"2024-03-05T24:00:00.000", 45357},
           Case{"1899-12-28T24:00:00", -1},  // ... also before 1899-12-30
           Case{"2024-03-05T23:59:59.5Z", 45356 + 86399.5 / 86400},
           Case{"2024-03-06T00:00:00+14:00", 45356 + 10.0 / 24},
           Case{"2024-03-05T00:00:00-14:00", 45356 + 14.0 / 24},
       }) {
    EXPECT_NEAR(ParseDateTime(c.text), c.days, 1e-9) << c.text;
  }
}

// A host whose offset on the date has seconds (local mean time, before its
// zone took standard time) or whose local clock leaves the years 0001..9999:
// every value comes back naming the instant it was read as.
TEST_F(TimeZoneTest, WrittenDatesKeepTheInstantTheyWereReadAs) {
  struct Case {
    const char* zone;  // POSIX form: the offset is west of UTC
    const char* read;
    const char* written;
  };
  // The offset is rounded to whole minutes and the clock time written to match it: 3:06:28 becomes
  // -03:06, so midnight UTC reads 20:54:00 and not 20:53:32. Rounding goes both ways, 0:19:32 to
  // 20 minutes and 0:00:20 to none; the half minute of 0:44:30 goes up to 45. Where the local date
  // would leave the allowed years, UTC is written instead: 03:05:59 less 3:06 lies before year 1,
  // while 03:06:00 just reaches it.
  const Case cases[] = {
      {"<LMT>3:06:28", "1899-12-30T00:00:00Z", "1899-12-29T20:54:00.000-03:06"},
      {"<LMT>3:06:28", "2024-03-05T14:07:09.250Z", "2024-03-05T11:01:09.250-03:06"},
      {"<LMT>3:06:28", "2024-03-05T00:00:10Z", "2024-03-04T20:54:10.000-03:06"},
      {"<LMT>3:06:28", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {"<LMT>3:06:28", "0001-01-01T03:05:59Z", "0001-01-01T03:05:59.000Z"},
      {"<LMT>3:06:28", "0001-01-01T03:06:00Z", "0001-01-01T00:00:00.000-03:06"},
      {"<LMT>-0:19:32", "2024-01-01T00:00:00Z", "2024-01-01T00:20:00.000+00:20"},
      {"<MMT>0:44:30", "2024-01-01T12:00:00Z", "2024-01-01T11:15:00.000-00:45"},
      {"<LMT>0:00:20", "2024-01-01T12:00:00Z", "2024-01-01T12:00:00.000Z"},
      {"<CET>-1", "9999-12-31T23:30:00Z", "9999-12-31T23:30:00.000Z"},
      {"<CET>-1", "9999-12-31T22:30:00Z", "9999-12-31T23:30:00.000+01:00"},
      // mktime's answer for the second before 1970 is no failure.
      {"BRT3", "1969-12-31T23:59:59Z", "1969-12-31T20:59:59.000-03:00"},
      {"UTC0", "-0001-06-01T00:00:00Z", "-0001-06-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SetZone(c.zone);
    const double days = ParseDateTime(c.read);
    const std::string written = FormatDateTime(days);
    EXPECT_EQ(written, c.written) << c.zone << " " << c.read;
    EXPECT_NEAR(ParseDateTime(written), days, 1e-9) << c.zone << " " << c.read;
  }
}

TEST_F(TimeZoneTest, SaoPauloBefore1914KeepsTheInstant) {
  // The zone comes from the system's database and not from a rule in TZ. The C library gives no
  // error for an unknown zone name, so without this check the expectations would fail on a host
  // that lacks the data.
  if (!std::ifstream("/usr/share/zoneinfo/America/Sao_Paulo")) {
    GTEST_SKIP() << "no zone data for America/Sao_Paulo";
  }
  SetZone("America/Sao_Paulo");
  EXPECT_EQ(FormatDateTime(ParseDateTime("1899-12-30T00:00:00Z")), "1899-12-29T20:54:00.000-03:06");
  EXPECT_EQ(FormatDateTime(ParseDateTime("0001-01-01T00:00:00Z")), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatDateTime(ParseDateTime("2024-03-05T17:07:09.250Z")),
            "2024-03-05T14:07:09.250-03:00");
}

// ---------------------------------------------------------------------------
// Reading.

class ReadValueTest : public ::testing::Test {
 protected:
  // Parses a document whose root holds the parts; returns the root's first element child.
  xmlNode* Part(const std::string& part_xml) {
    const std::string text =
        "<r xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:t=\"urn:example.org:pedidos-types\">" +
        part_xml + "</r>";
    // Dropping blank text nodes matters because callers follow children pointers and expect an
    // element there. Resetting document_ frees the former tree, so nodes from an earlier Part call
    // must not be used after this.
    document_.reset(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NOBLANKS | XML_PARSE_NONET));
    EXPECT_NE(document_, nullptr) << text;
    xmlNode* root = xmlDocGetRootElement(document_.get());
    // The index and the budget belong to one document. The budget is used up while reading, so
    // without a new one each read in a table of cases would inherit the counts of those before it.
    index_ = ElementIndex(root);
    budget_ = ReadBudget(kMaxNodes, kMaxBytes, kMaxDepth);
    return root->children;
  }

  // The 4 below is the number of array levels allowed, kept apart from the depth limit in the
  // budget. With read false the content is ignored, as for an out parameter, and an integer slot
  // comes back as 0.
  CallSlot Read(const std::string& part_xml, SoapType type, bool read = true) {
    xmlNode* part = Part(part_xml);
    const ReadContext context{&index_, &AnsiCodePage::Windows1252(), kTypes, 4, &budget_};
    return ReadValue(context, part, type, read);
  }

  // The fault text of reading `part_xml` as a variant.
  std::string Refusal(const std::string& part_xml) {
    // Returns a text in both outcomes, so a table can compare it directly: the message when
    // reading fails, the marker at the end when it succeeds. The type of the exception is not
    // checked here.
    try {
      (void)Variant(part_xml);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(read)";
  }

  // Small enough that a few lines of XML reach each bound: 64 uses of one item exceed the nodes,
  // and five uses of a 100-character text exceed the bytes.
  static constexpr int kMaxNodes = 60;
  static constexpr std::size_t kMaxBytes = 400;
  static constexpr int kMaxDepth = 8;

  OleVariant Variant(const std::string& part_xml) {
    return std::get<OleVariant>(Read(part_xml, SoapType::kOleVariant));
  }

  struct DocumentDeleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
  };
  std::unique_ptr<xmlDoc, DocumentDeleter> document_;
  ElementIndex index_;
  ReadBudget budget_{kMaxNodes, kMaxBytes, kMaxDepth};
};

TEST_F(ReadValueTest, IntegerParts) {
  // Blanks around the number are trimmed and an empty element is 0. Nil wins over the content,
  // whether written as true, as 1 or with the NULL attribute, but nil set to false leaves the 5 in
  // force. The last row takes its value from the element named by href.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"<p>  12 </p>", 12},
      {"<p>$1F</p>", 31},
      {"<p/>", 0},
      {"<p xsi:nil=\"true\">5</p>", 0},
      {"<p xsi:nil=\"1\">5</p>", 0},
      {"<p xsi:NULL=\"TRUE\">5</p>", 0},
      {"<p xsi:nil=\"false\">5</p>", 5},
      {"<p href=\"#a\"/><q id=\"a\">9</q>", 9},
  };
  for (const auto& [xml, value] : cases) {
    EXPECT_EQ(std::get<std::int32_t>(Read(xml, SoapType::kInteger)), value) << xml;
  }
  try {
    (void)Read("<p> 12a </p>", SoapType::kInteger);
    FAIL();
  } catch (const EConvertError& error) {
    EXPECT_STREQ(error.what(), "'12a' is not a valid integer value");
  }
  // An href that resolves to nothing leaves the part itself, which has no text.
  EXPECT_THROW((void)Read("<p href=\"#none\"/>", SoapType::kInteger), EConvertError);
  // Out parameters are not read at all.
  EXPECT_EQ(std::get<std::int32_t>(Read("<p>junk</p>", SoapType::kInteger, false)), 0);
}

TEST_F(ReadValueTest, TextParts) {
  EXPECT_EQ(std::get<std::string>(Read("<p>\xC3\xA7\xC3\xA3o</p>", SoapType::kString)),
            "\xE7\xE3o");
  // Characters that the code page lacks get their nearest letter, or a question mark if there is
  // none: L with stroke becomes L, d with caron becomes d, the Chinese character a question mark,
  // while o acute exists as byte F3. The expected literal is split because the d would otherwise
  // be read as a further digit of the hexadecimal escape.
  EXPECT_EQ(
      std::get<std::string>(Read("<p>\xC5\x81\xC3\xB3\xC4\x8F\xE4\xB8\xAD</p>", SoapType::kString)),
      "L\xF3"
      "d?");
  EXPECT_EQ(std::get<std::u16string>(Read("<p> \xE4\xB8\xAD </p>", SoapType::kWideString)),
            u" \u4E2D ");
  // A CDATA section is passed on as its XML source, markers included, and not as the text inside
  // it.
  EXPECT_EQ(std::get<std::string>(Read("<p><![CDATA[x]]></p>", SoapType::kString)),
            "<![CDATA[x]]>");
}

TEST_F(ReadValueTest, VariantScalarsByXmlType) {
  struct Case {
    const char* xml;
    OleVariant expected;
  };
  // The byte, short and unsigned types shown become Integer, while long and integer become Int64.
  // A typed but empty string is Null and not an empty text, and decimal stays text, blanks
  // included. The date is expected through ParseDateTime because it has no offset and so depends
  // on the host's zone. The row with NaN needs an OleVariant equality that holds for two NaNs,
  // which plain double comparison does not give.
  const Case cases[] = {
      {"<p xsi:nil=\"true\"/>", OleVariant::Null()},
      {"<p/>", OleVariant::Null()},
      {"<p xsi:type=\"xsd:string\"/>", OleVariant::Null()},
      {"<p xsi:type=\"xsd:string\"> a </p>", OleVariant::WideString(u" a ")},
      {"<p xsi:type=\"xsd:token\">a</p>", OleVariant::WideString(u"a")},
      {"<p xsi:type=\"xsd:int\"> 5 </p>", OleVariant::Integer(5)},
      {"<p xsi:type=\"xsd:unsignedByte\">200</p>", OleVariant::Integer(200)},
      {"<p xsi:type=\"xsd:unsignedInt\">7</p>", OleVariant::Integer(7)},
      {"<p xsi:type=\"xsd:long\">-9000000000</p>", OleVariant::Int64(-9000000000LL)},
      {"<p xsi:type=\"xsd:integer\">3</p>", OleVariant::Int64(3)},
      {"<p xsi:type=\"xsd:double\">2.5</p>", OleVariant::Double(2.5)},
      {"<p xsi:type=\"xsd:float\">-INF</p>", OleVariant::Double(-INFINITY)},
      {"<p xsi:type=\"xsd:base64Binary\">YW\r\nJj</p>", OleVariant::ByteArray({'a', 'b', 'c'})},
      {"<p xsi:type=\"SOAP-ENC:base64\">YQ==</p>", OleVariant::ByteArray({'a'})},
      {"<p xsi:type=\"xsd:bin.base64\">YQ==</p>", OleVariant::ByteArray({'a'})},
      // The SOAP encoding's simple types read like their XML Schema namesakes,
      // as types and as the names of independent elements.
      {"<p xsi:type=\"SOAP-ENC:int\"> 5 </p>", OleVariant::Integer(5)},
      {"<p xsi:type=\"SOAP-ENC:short\">-3</p>", OleVariant::Integer(-3)},
      {"<p xsi:type=\"SOAP-ENC:byte\">7</p>", OleVariant::Integer(7)},
      {"<p xsi:type=\"SOAP-ENC:long\">-9000000000</p>", OleVariant::Int64(-9000000000LL)},
      {"<p xsi:type=\"SOAP-ENC:double\">2.5</p>", OleVariant::Double(2.5)},
      {"<p xsi:type=\"SOAP-ENC:float\">NaN</p>", OleVariant::Double(NAN)},
      {"<p xsi:type=\"SOAP-ENC:string\"> s </p>", OleVariant::WideString(u" s ")},
      {"<p xsi:type=\"SOAP-ENC:decimal\"> 2.5 </p>", OleVariant::WideString(u" 2.5 ")},
      {"<p xsi:type=\"SOAP-ENC:dateTime\">2026-12-01T10:00:00</p>",
       OleVariant::Date(ParseDateTime("2026-12-01T10:00:00"))},
      {"<p xsi:type=\"SOAP-ENC:base64Binary\">YQ==</p>", OleVariant::ByteArray({'a'})},
      {"<SOAP-ENC:int>12</SOAP-ENC:int>", OleVariant::Integer(12)},
      {"<SOAP-ENC:string>z</SOAP-ENC:string>", OleVariant::WideString(u"z")},
      // Type names of other schema versions are not recognised: read as text.
      {"<p xmlns:old=\"http://www.w3.org/1999/XMLSchema\" xsi:type=\"old:int\">5</p>",
       OleVariant::WideString(u"5")},
      // Older instance namespaces and a plain "type" attribute are still looked at.
      {"<p xmlns:i=\"http://www.w3.org/1999/XMLSchema-instance\" i:type=\"xsd:int\">6</p>",
       OleVariant::Integer(6)},
      {"<p xmlns:i=\"http://www.w3.org/2000/10/XMLSchema-instance\" i:type=\"xsd:int\">6</p>",
       OleVariant::Integer(6)},
      {"<p type=\"xsd:int\">8</p>", OleVariant::Integer(8)},
      // An unprefixed type takes the element's own namespace.
      {"<p xmlns=\"http://www.w3.org/2001/XMLSchema\" type=\"int\">9</p>", OleVariant::Integer(9)},
      // An element without a type is typed by its own name.
      {"<int xmlns=\"http://www.w3.org/2001/XMLSchema\">10</int>", OleVariant::Integer(10)},
      {"<SOAP-ENC:Array xsi:type=\"xsd:int\">11</SOAP-ENC:Array>", OleVariant::WideString(u"11")},
      {"<p xsi:type=\"xsd:unknownType\"> u </p>", OleVariant::WideString(u" u ")},
      // One element child and no VarArrayType: a scalar holding the child's XML.
      {"<p><V xsi:type=\"xsd:string\">a</V></p>",
       OleVariant::WideString(u"<V xsi:type=\"xsd:string\">a</V>")},
  };
  for (const Case& c : cases) EXPECT_EQ(Variant(c.xml), c.expected) << c.xml;
}

TEST_F(ReadValueTest, VariantArrays) {
  // Two element children make an array without a declaration; a single child does not, and needs a
  // mark such as the VarArrayType of the next case.
  EXPECT_EQ(Variant("<p><V xsi:type=\"xsd:string\">a</V><V xsi:type=\"xsd:string\">b</V></p>"),
            OleVariant::VariantArray({OleVariant::WideString(u"a"), OleVariant::WideString(u"b")}));
  EXPECT_EQ(Variant("<p t:VarArrayType=\"8204\"><V xsi:type=\"xsd:int\">1</V></p>"),
            OleVariant::VariantArray({OleVariant::Integer(1)}));
  // The nil test comes first: an empty element is Null even with VarArrayType.
  EXPECT_EQ(Variant("<p VarArrayType=\"1\"/>"), OleVariant::Null());
  // Nested arrays, nil children, untyped children trimmed, unsignedInt as LongWord.
  EXPECT_EQ(
      Variant("<p><V VarArrayType=\"8204\"><V xsi:type=\"xsd:string\">PDESCRICAO</V>"
              "</V><V xsi:nil=\"true\"/><V> x </V><V xsi:type=\"xsd:unsignedInt\">4000000000"
              "</V><V><a/><b/></V></p>"),
      OleVariant::VariantArray(
          {OleVariant::VariantArray({OleVariant::WideString(u"PDESCRICAO")}), OleVariant::Null(),
           OleVariant::WideString(u"x"), OleVariant::LongWord(4000000000u),
           OleVariant::VariantArray({OleVariant::Null(), OleVariant::Null()})}));
  // A VarArrayType in a foreign namespace does not make an array.
  EXPECT_EQ(Variant("<p xmlns:o=\"urn:o\" o:VarArrayType=\"8204\"><V>1</V></p>"),
            OleVariant::WideString(u"<V>1</V>"));
  // Booleans have no reading as array items: one such item makes the whole part fail instead of
  // being skipped or read as text.
  EXPECT_THROW((void)Variant("<p><V xsi:type=\"xsd:boolean\">true</V><V/></p>"), EVariantError);
}

// Standard toolkits declare their arrays the SOAP encoding's way: such an
// element is an array however many children it has.
TEST_F(ReadValueTest, SoapEncodedArraysWhateverTheirNumberOfItems) {
  const auto text = [](const char16_t* value) { return OleVariant::WideString(value); };
  const auto array = [](std::vector<OleVariant> items) {
    return OleVariant::VariantArray(std::move(items));
  };
  struct Case {
    const char* what;
    std::string xml;
    OleVariant expected;
  };
  // What decides is the resolved type name Array or the attribute arrayType, both in the
  // encoding's namespace, and not the item names. Such an element with no children is an empty
  // array, where other empty elements are Null, and nil still wins. Untyped items are trimmed. If
  // the namespace does not match, the usual rule applies and a single child is returned as XML
  // text.
  const Case cases[] = {
      {"one parameter as PHP's SoapClient sends it",
       "<p xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"SOAP-ENC:Array[1]\">"
       "<item xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:ur-type[4]\">"
       "<item xsi:type=\"xsd:string\">PDESCRICAO</item><item xsi:type=\"xsd:string\">%</item>"
       "<item xsi:type=\"xsd:int\">1</item><item xsi:type=\"xsd:int\">1</item></item></p>",
       array({array(
           {text(u"PDESCRICAO"), text(u"%"), OleVariant::Integer(1), OleVariant::Integer(1)})})},
      {"two parameters",
       "<p xsi:type=\"SOAP-ENC:Array\"><item xsi:type=\"SOAP-ENC:Array\"><item>A</item></item>"
       "<item xsi:type=\"SOAP-ENC:Array\"><item>B</item></item></p>",
       array({array({text(u"A")}), array({text(u"B")})})},
      {"no items", "<p xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[0]\"/>",
       array({})},
      {"no items, written open and closed", "<p xsi:type=\"SOAP-ENC:Array\"></p>", array({})},
      {"arrayType alone", "<p SOAP-ENC:arrayType=\"xsd:int[1]\"><i xsi:type=\"xsd:int\">5</i></p>",
       array({OleVariant::Integer(5)})},
      {"the encoding's namespace under another prefix",
       "<p xmlns:e=\"http://schemas.xmlsoap.org/soap/encoding/\" xsi:type=\"e:Array\"><item> a "
       "</item></p>",
       array({text(u"a")})},
      {"an older instance namespace",
       "<p xmlns:i=\"http://www.w3.org/1999/XMLSchema-instance\" "
       "i:type=\"SOAP-ENC:Array\"><v>1</v></p>",
       array({text(u"1")})},
      {"an empty array and a nil item inside",
       "<p xsi:type=\"SOAP-ENC:Array\"><item xsi:type=\"SOAP-ENC:Array\"/><item xsi:nil=\"true\"/>"
       "<item xsi:type=\"SOAP-ENC:Array\" xsi:nil=\"true\"/></p>",
       array({array({}), OleVariant::Null(), OleVariant::Null()})},
      {"a SOAP array inside a VarArrayType container",
       "<p t:VarArrayType=\"8204\"><V xsi:type=\"SOAP-ENC:Array\"><V "
       "xsi:type=\"xsd:int\">2</V></V></p>",
       array({array({OleVariant::Integer(2)})})},
      {"marked nil", "<p xsi:type=\"SOAP-ENC:Array\" xsi:nil=\"true\"/>", OleVariant::Null()},
      // The prefix is resolved, never compared as text.
      {"SOAP-ENC bound to another namespace",
       "<p xmlns:SOAP-ENC=\"urn:other\" xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"x[1]\">"
       "<item>a</item></p>",
       text(u"<item>a</item>")},
      {"arrayType in another namespace",
       "<p xmlns:o=\"urn:o\" o:arrayType=\"xsd:int[1]\"><i>1</i></p>", text(u"<i>1</i>")},
      {"Array of the schema namespace", "<p xsi:type=\"xsd:Array\"><i>1</i></p>",
       text(u"<i>1</i>")},
  };
  for (const Case& c : cases) EXPECT_EQ(Variant(c.xml), c.expected) << c.what;

  // Nesting is bounded as for the other containers (here at 4 levels).
  std::string deep = "<V xsi:type=\"xsd:int\">1</V>";
  // Three wrappers and the outer part make four array levels, the limit in Read; the int inside is
  // not counted. One wrapper more is refused below.
  for (int level = 0; level < 3; ++level) deep = "<V xsi:type=\"SOAP-ENC:Array\">" + deep + "</V>";
  EXPECT_NO_THROW((void)Variant("<p xsi:type=\"SOAP-ENC:Array\">" + deep + "</p>"));
  deep = "<V xsi:type=\"SOAP-ENC:Array\">" + deep + "</V>";
  try {
    (void)Variant("<p xsi:type=\"SOAP-ENC:Array\">" + deep + "</p>");
    FAIL();
  } catch (const EVariantError& error) {
    EXPECT_STREQ(error.what(), "Variant array nesting exceeds 4 levels");
  }
}

// Toolkits that write arrays as multiple references (an item names an
// independent element by href, which holds the value) are read as if the
// values stood in place.
TEST_F(ReadValueTest, ReferencesAreFollowedWhereverTheEncodingAllowsThem) {
  const auto text = [](const char16_t* value) { return OleVariant::WideString(value); };
  const auto array = [](std::vector<OleVariant> items) {
    return OleVariant::VariantArray(std::move(items));
  };
  const OleVariant one_parameter = array(
      {array({text(u"PDESCRICAO"), text(u"%"), OleVariant::Integer(1), OleVariant::Integer(1)})});
  struct Case {
    const char* what;
    std::string xml;
    OleVariant expected;
  };
  // The targets stand beside the part, so they are found by id and not by position. The type is
  // taken from the target, and an array may be known by its element name alone, as in the second
  // row. An item whose reference leads nowhere gives an empty text, whereas an item that is
  // plainly empty gives Null.
  const Case cases[] = {
      {"items by reference, one value used twice (Apache Axis)",
       "<p xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[1]\"><item "
       "href=\"#id0\"/></p>"
       "<multiRef id=\"id0\" SOAP-ENC:root=\"0\" xsi:type=\"SOAP-ENC:Array\" "
       "SOAP-ENC:arrayType=\"xsd:anyType[4]\"><item xsi:type=\"SOAP-ENC:string\">PDESCRICAO</item>"
       "<item xsi:type=\"SOAP-ENC:string\">%</item><item href=\"#id1\"/><item href=\"#id1\"/>"
       "</multiRef><multiRef id=\"id1\" SOAP-ENC:root=\"0\" xsi:type=\"SOAP-ENC:int\">1</multiRef>",
       one_parameter},
      {"the part and its items by reference to arrays named by their type (.NET)",
       "<p href=\"#id1\"/><SOAP-ENC:Array id=\"id1\" SOAP-ENC:arrayType=\"xsd:anyType[1]\">"
       "<Item href=\"#id2\"/></SOAP-ENC:Array><SOAP-ENC:Array id=\"id2\" "
       "SOAP-ENC:arrayType=\"xsd:anyType[4]\"><Item xsi:type=\"xsd:string\">PDESCRICAO</Item>"
       "<Item xsi:type=\"xsd:string\">%</Item><Item xsi:type=\"xsd:int\">1</Item>"
       "<Item xsi:type=\"xsd:int\">1</Item></SOAP-ENC:Array>",
       one_parameter},
      {"a container of the service's own form by reference",
       "<p href=\"#v\"/><m id=\"v\" t:VarArrayType=\"8204\"><V xsi:type=\"xsd:int\">2</V></m>",
       array({OleVariant::Integer(2)})},
      {"a chain of references",
       "<p href=\"#a\"/><x id=\"a\" href=\"#b\"/><y id=\"b\" xsi:type=\"xsd:int\">4</y>",
       OleVariant::Integer(4)},
      {"an item referring to a nil value",
       "<p xsi:type=\"SOAP-ENC:Array\"><item href=\"#n\"/></p><m id=\"n\" xsi:nil=\"true\"/>",
       array({OleVariant::Null()})},
      {"an item referring to nothing is an item without content",
       "<p xsi:type=\"SOAP-ENC:Array\"><item href=\"#none\"/></p>", array({text(u"")})},
      {"of two equal ids the first wins", "<p href=\"#d\"/><a id=\"d\">1</a><b id=\"d\">2</b>",
       text(u"1")},
  };
  for (const Case& c : cases) EXPECT_EQ(Variant(c.xml), c.expected) << c.what;

  EXPECT_EQ(std::get<TWideStringDynArray>(Read("<p href=\"#a\"/><m id=\"a\"><item href=\"#s\"/>"
                                               "<item>y</item></m><s id=\"s\">x</s>",
                                               SoapType::kWideStringDynArray)),
            (TWideStringDynArray{u"x", u"y"}));
  EXPECT_EQ(std::get<std::int32_t>(Read(
                "<p href=\"#a\"/><x id=\"a\" href=\"#b\"/><y id=\"b\">6</y>", SoapType::kInteger)),
            6);
}

// References may make a small document read as a large one, or never end:
// each use of an element counts toward the bounds, and a reference back into
// what is being read is refused.
TEST_F(ReadValueTest, ReferencesCannotMakeTheReadingLargeOrEndless) {
  const auto repeated = [](const std::string& item, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += item;
    return out;
  };
  const std::string long_text(100, 'a');
  std::string declarations;
  for (int i = 0; i < 40; ++i) declarations += " xmlns:n" + std::to_string(i) + "=\"urn:n\"";
  struct Case {
    const char* what;
    std::string xml;
    std::string refusal;
  };
  // Each case is small as a document and breaks one bound when its references are followed. The 8
  // x 8 case has 16 referring items but 64 uses of the inner value, above 60 nodes. Five uses of a
  // 100-character text come to 500 bytes, above 400, and the names of types and references count
  // like text. A cycle is reported at the reference that leads back, so p to a to b to a names #a.
  const Case cases[] = {
      {"a reference to itself", "<p id=\"s\" href=\"#s\"/>",
       "SOAP request whose href references form a cycle at \"#s\""},
      {"a chain that comes back",
       "<p href=\"#a\"/><x id=\"a\" href=\"#b\"/><y id=\"b\" href=\"#a\"/>",
       "SOAP request whose href references form a cycle at \"#a\""},
      {"an array holding itself",
       "<p href=\"#a\"/><m id=\"a\" xsi:type=\"SOAP-ENC:Array\"><item href=\"#a\"/></m>",
       "SOAP request whose href references form a cycle at \"#a\""},
      {"an item referring to an array it lies in",
       "<p id=\"o\" xsi:type=\"SOAP-ENC:Array\"><item xsi:type=\"SOAP-ENC:Array\">"
       "<item href=\"#o\"/></item></p>",
       "SOAP request whose href references form a cycle at \"#o\""},
      {"one value used 8 x 8 times",
       "<p xsi:type=\"SOAP-ENC:Array\">" + repeated("<item href=\"#a\"/>", 8) +
           "</p><m id=\"a\" xsi:type=\"SOAP-ENC:Array\">" + repeated("<item href=\"#b\"/>", 8) +
           "</m><n id=\"b\" xsi:type=\"xsd:int\">1</n>",
       "SOAP request with more than 60 elements and attributes once its href references are "
       "followed"},
      {"one text used five times",
       "<p xsi:type=\"SOAP-ENC:Array\">" + repeated("<item href=\"#t\"/>", 5) + "</p><s id=\"t\">" +
           long_text + "</s>",
       "SOAP request whose parts hold more than 400 bytes once their href references are followed"},
      {"one long type name used five times",
       "<p xsi:type=\"SOAP-ENC:Array\">" + repeated("<item href=\"#t\"/>", 5) +
           "<s id=\"t\" xsi:type=\"t:" + long_text + "\">1</s></p>",
       "SOAP request whose parts hold more than 400 bytes once their href references are followed"},
      {"one long reference followed from an array used five times",
       "<p xsi:type=\"SOAP-ENC:Array\">" + repeated("<item href=\"#a\"/>", 5) +
           "</p><m id=\"a\" xsi:type=\"SOAP-ENC:Array\"><item href=\"#" + long_text +
           "\"/></m><n id=\"" + long_text + "\">1</n>",
       "SOAP request whose parts hold more than 400 bytes once their href references are followed"},
      {"one type resolved among many namespace declarations, five times",
       "<w" + declarations + "><p xsi:type=\"SOAP-ENC:Array\">" +
           repeated("<item href=\"#t\"/>", 5) + "</p><s id=\"t\" xsi:type=\"xsd:int\">1</s></w>",
       "SOAP request whose parts hold more than 400 bytes once their href references are followed"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.xml), c.refusal) << c.what;
  // The same values in place, and a value used twice, are within the bounds.
  EXPECT_EQ(Refusal("<p xsi:type=\"SOAP-ENC:Array\">" + repeated("<item href=\"#t\"/>", 2) +
                    "</p><s id=\"t\">" + long_text + "</s>"),
            "(read)");

  // Nesting through references counts from where the element is used.
  std::string nested = "<p href=\"#l0\"/>";
  // Builds seven arrays, each holding one item that refers to the next, and an integer at the end.
  // As a document this is just three elements deep, since the arrays stand side by side; the depth
  // appears when the references are followed.
  for (int level = 0; level < 7; ++level) {
    nested += "<m id=\"l" + std::to_string(level) +
              "\" xsi:type=\"SOAP-ENC:Array\"><item href=\"#l" + std::to_string(level + 1) +
              "\"/></m>";
  }
  nested += "<n id=\"l7\" xsi:type=\"xsd:int\">1</n>";
  xmlNode* part = Part(nested);
  // Allows 32 array levels so that the budget's depth of 8 is reached first; with the 4 used by
  // Read, the array limit would answer instead. Part has just renewed the index and the budget
  // that this context points to.
  const ReadContext deep_arrays{&index_, &AnsiCodePage::Windows1252(), kTypes, 32, &budget_};
  try {
    (void)ReadValue(deep_arrays, part, SoapType::kOleVariant, true);
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(),
                 "XML document nesting exceeds 8 levels once its href references are followed");
  }
}

TEST_F(ReadValueTest, VariantArrayNestingIsBounded) {
  // Four marked elements inside each other are accepted and five are refused, though the innermost
  // has no children: a marked element counts as a level even when it is empty.
  EXPECT_NO_THROW(
      (void)Variant("<p VarArrayType=\"1\"><V VarArrayType=\"1\"><V VarArrayType=\"1\">"
                    "<V VarArrayType=\"1\"/></V></V></p>"));
  try {
    (void)Variant(
        "<p VarArrayType=\"1\"><V VarArrayType=\"1\"><V VarArrayType=\"1\">"
        "<V VarArrayType=\"1\"><V VarArrayType=\"1\"/></V></V></V></p>");
    FAIL();
  } catch (const EVariantError& error) {
    EXPECT_STREQ(error.what(), "Variant array nesting exceeds 4 levels");
  }
}

TEST_F(ReadValueTest, WrittenVariantsReadBack) {
  // The items are of types that come back unchanged, so the whole variant can be compared at once.
  // 1 shifted by 40 is too large for 32 bits, and the 200 bytes need several base64 lines, which
  // puts escaped line ends through the parser as well.
  const OleVariant params = OleVariant::VariantArray(
      {OleVariant::VariantArray({OleVariant::WideString(u"PFOR_CODIGO"), OleVariant::Integer(3),
                                 OleVariant::Integer(3), OleVariant::Integer(1),
                                 OleVariant::Integer(0), OleVariant::Integer(0),
                                 OleVariant::Integer(0)}),
       OleVariant::ByteArray(std::vector<std::uint8_t>(200, 7)), OleVariant::Null(),
       OleVariant::Double(0.25), OleVariant::Int64(1LL << 40)});
  std::string written = Written(kVariant, params);
  // Strip the Body and response element, keep the value element, re-declare its prefixes.
  const auto start = written.find("<v ");
  const auto end = written.find("</NS1:R>");
  // NS2 was declared on the Body that has been cut away, so VarArrayType would have an unknown
  // prefix without this wrapper; the other prefixes come from the root that Part adds.
  const std::string part = "<w xmlns:NS1=\"urn:r\" xmlns:NS2=\"urn:example.org:pedidos-types\">" +
                           written.substr(start, end - start) + "</w>";
  xmlNode* wrapper = Part(part);
  // A wider budget than the fixture's, whose 60 nodes and 400 bytes suit the refusal tests; the
  // base64 text alone takes more than 260 characters here.
  ReadBudget budget(100000, 1u << 20, 64);
  const ReadContext context{&index_, &AnsiCodePage::Windows1252(), kTypes, 4, &budget};
  EXPECT_EQ(
      std::get<OleVariant>(ReadValue(context, wrapper->children, SoapType::kOleVariant, true)),
      params);
}

}  // namespace
}  // namespace pedidos::soap_internal
