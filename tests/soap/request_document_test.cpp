#include "soap/internal/request_document.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "soap_test_support.h"

namespace pedidos {
namespace {

using testing_support::Fault;
using testing_support::Request;
using testing_support::Response;
using testing_support::ServiceUnderTest;

constexpr const char* kFuncoesNs = "urn:funcoesIntf-Ifuncoes";
const std::string kDmAction = "urn:uDMPedidos-IDMPedidos#SAS_GetRecords";
const std::string kApplyAction = "urn:uDMPedidos-IDMPedidos#SAS_ApplyUpdates";
const std::string kMontaAnswer = Response(
    "MontaPedidos", kFuncoesNs,
    "<return xsi:type=\"xsd:string\">Pedidos encaminhados aos fornecedores com sucesso!</return>");
const std::string kNodesFault = Fault(
    "SOAP request with more than 10000 elements, attributes, comments, processing instructions and "
    "CDATA sections");

// `utf8` in another encoding, through iconv.
std::string Encoded(const std::string& utf8, const char* encoding) {
  iconv_t converter = iconv_open(encoding, "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("iconv lacks the encoding");
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* target = out.data();
  std::size_t target_left = out.size();
  const std::size_t result = iconv(converter, &in, &in_left, &target, &target_left);
  iconv_close(converter);
  if (result == static_cast<std::size_t>(-1))
    throw std::runtime_error("iconv cannot convert the text");
  out.resize(out.size() - target_left);
  return out;
}

// Request() with its XML declaration naming `encoding`.
std::string DeclaredRequest(const std::string& content, const std::string& encoding) {
  std::string text = Request(content);
  const std::string utf8 = "encoding=\"UTF-8\"";
  return text.replace(text.find(utf8), utf8.size(), "encoding=\"" + encoding + "\"");
}

// Attributes a0="" a1="" ... filling `bytes`, about.
std::string Attributes(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 16);
  for (std::size_t a = 0; text.size() < bytes; ++a) text += " a" + std::to_string(a) + "=\"\"";
  return text;
}

std::string Repeated(const std::string& unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// One element named `name` with `count` attributes a0, a1, ... of `value`.
std::string WideElement(const std::string& name, std::size_t count, const std::string& value = "") {
  std::string element = "<" + name;
  for (std::size_t a = 0; a < count; ++a)
    element += " a" + std::to_string(a) + "=\"" + value + "\"";
  return element + "/>";
}

// ---------------------------------------------------------------------------
// The bound on nodes, with a small bound to show what counts.

struct CountCase {
  const char* name;
  std::string operation_content;  // inside <MontaPedidos>
  bool answered;
};

class NodeCountTest : public ::testing::TestWithParam<CountCase> {};

// Request() holds six nodes before the operation (the Envelope, its four
// namespace declarations, the Body); the operation element, with an
// attribute and a namespace declaration, three more. The content adds
// eleven: a comment, a processing instruction, an element with a CDATA
// section, seven empty elements (the first of which `first` spells).
constexpr int kMaxNodes = 20;
std::string Content(const std::string& first, const std::string& more = "") {
  return "<!--c--><?p d?><x><![CDATA[t]]></x>" + first + Repeated("<x/>", 6) +
         "text &amp; more &#233;" + more;
}
const std::string kAtTheLimit = Content("<x/>");

TEST_P(NodeCountTest, EveryMarkupNodeCountsButText) {
  ServiceUnderTest service;
  service.endpoint.limits.max_nodes = kMaxNodes;
  const std::string body = Request("<MontaPedidos a=\"1\" xmlns:p=\"urn:p\">" +
                                   GetParam().operation_content + "</MontaPedidos>");
  EXPECT_EQ(service.Call(body), GetParam().answered
                                    ? kMontaAnswer
                                    : Fault("SOAP request with more than 20 elements, attributes, "
                                            "comments, processing instructions "
                                            "and CDATA sections"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NodeCountTest,
    ::testing::Values(
        CountCase{"AtTheLimit", kAtTheLimit, true},
        CountCase{"OneElementMore", Content("<x/>", "<y/>"), false},
        CountCase{"OneAttributeMore", Content("<x b=\"1\"/>"), false},
        CountCase{"OneNamespaceDeclarationMore", Content("<x xmlns:q=\"urn:q\"/>"), false},
        CountCase{"OneCommentMore", Content("<x/>", "<!---->"), false},
        CountCase{"OneInstructionMore", Content("<x/>", "<?q?>"), false},
        CountCase{"OneCdataSectionMore", Content("<x/>", "<![CDATA[]]>"), false},
        CountCase{"TextAnywhereIsFree", Repeated("t&lt;t&#10;", 1000) + kAtTheLimit, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(NodeCount, TheDefaultBoundHoldsTenThousand) {
  ServiceUnderTest service;
  // Seven nodes before the parts: 9993 empty parts reach the bound.
  EXPECT_EQ(service.Call(Request("<MontaPedidos>" + Repeated("<x/>", 9993) + "</MontaPedidos>")),
            kMontaAnswer);
  EXPECT_EQ(service.Call(Request("<MontaPedidos>" + Repeated("<x/>", 9994) + "</MontaPedidos>")),
            kNodesFault);
  // The items of a variant array are nodes like any other.
  EXPECT_EQ(service.Call(Request("<SAS_GetRecords><Params>" + Repeated("<V>1</V>", 10000) +
                                 "</Params></SAS_GetRecords>"),
                         kDmAction),
            kNodesFault);
  EXPECT_EQ(service.module.called, "");
}

// ---------------------------------------------------------------------------
// Encodings, the scan of the markup and the first error.

struct DocumentCase {
  const char* name;
  std::string body;
  std::string expected;  // the whole answer
};

class RequestDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(RequestDocumentTest, AnswersTheExactDocument) {
  ServiceUnderTest service;
  EXPECT_EQ(service.Call(GetParam().body), GetParam().expected);
}

// U+2200 in UTF-16LE is the bytes 00 22, the second of which is a '"' to a
// scan of the bytes: a value holding it, then '>', seems to end the tag.
const std::string kHiddenAttributes = "<x v=\"\xE2\x88\x80>\"" + WideElement("", 300).substr(1);

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestDocumentTest,
    ::testing::Values(
        DocumentCase{"Utf16LittleEndianWithMark",
                     "\xFF\xFE" + Encoded(DeclaredRequest("<MontaPedidos/>", "UTF-16"), "UTF-16LE"),
                     kMontaAnswer},
        DocumentCase{"Utf16BigEndianWithoutMark",
                     Encoded(DeclaredRequest("<MontaPedidos/>", "UTF-16"), "UTF-16BE"),
                     kMontaAnswer},
        DocumentCase{
            "Utf16WithoutDeclaration",
            "\xFE\xFF" +
                Encoded(Request("<MontaPedidos/>").substr(Request("").find("?>") + 2), "UTF-16BE"),
            kMontaAnswer},
        DocumentCase{"DeclaredSingleByteEncoding",
                     DeclaredRequest("<MontaPedidos>\xE9</MontaPedidos>", "ISO-8859-1"),
                     kMontaAnswer},
        DocumentCase{"UnknownEncoding", DeclaredRequest("<MontaPedidos/>", "x-unknown"),
                     Fault("SOAP request: unsupported encoding \"x-unknown\"")},
        DocumentCase{"Utf16LabelOnSingleBytes", DeclaredRequest("<MontaPedidos/>", "UTF-16"),
                     Fault("SOAP request: its bytes are not in the declared encoding \"UTF-16\"")},
        // The bytes 3C 00, then a high surrogate (00 D8) that no low one follows.
        DocumentCase{"BrokenUtf16", std::string("\xFF\xFE<\0\0\xD8x\0", 8),
                     Fault("SOAP request: invalid UTF-16LE at byte 4")},
        DocumentCase{"Ebcdic", Encoded(DeclaredRequest("<MontaPedidos/>", "IBM037"), "IBM037"),
                     Fault("SOAP request: unsupported encoding \"EBCDIC\"")},
        DocumentCase{"Ucs4", Encoded(DeclaredRequest("<MontaPedidos/>", "UCS-4"), "UCS-4BE"),
                     Fault("SOAP request: unsupported encoding \"ISO-10646-UCS-4\"")},
        DocumentCase{"AttributesHiddenFromAByteScan",
                     "\xFF\xFE" + Encoded(DeclaredRequest("<MontaPedidos>" + kHiddenAttributes +
                                                              "</MontaPedidos>",
                                                          "UTF-16"),
                                          "UTF-16LE"),
                     Fault("XML element with more than 256 attributes")},
        DocumentCase{"DocumentTypeDeclarationInContent",
                     Request("<MontaPedidos><!DOCTYPE x></MontaPedidos>"),
                     Fault("Document type declarations are not allowed in SOAP messages")},
        DocumentCase{"AttributesBeforeAnyError",
                     Request("<MontaPedidos>" + WideElement("x", 257) + "</Broken>"),
                     Fault("XML element with more than 256 attributes")},
        // libxml2's own bound, met before libxml2 could miss it for its bound
        // on the text it holds.
        DocumentCase{"AttributeValueTooLong",
                     Request("<MontaPedidos a=\"" + std::string(10'000'001, 'v') + "\"/>"),
                     Fault("AttValue length too long")},
        DocumentCase{"UndeclaredPrefix", Request("<p:MontaPedidos/>"),
                     Fault("Namespace prefix p on MontaPedidos is not defined")},
        DocumentCase{"UndeclaredPrefixOfAnAttribute", Request("<MontaPedidos p:a=\"1\"/>"),
                     Fault("Namespace prefix p for a on MontaPedidos is not defined")},
        DocumentCase{"FirstOfManyControlCharacters",
                     Request("<MontaPedidos>\x01\x02\x03</MontaPedidos>"),
                     Fault("PCDATA invalid Char value 1")},
        DocumentCase{"FirstOfManyUndefinedEntities", Request("<MontaPedidos>&a;&b;</MontaPedidos>"),
                     Fault("Entity 'a' not defined")},
        DocumentCase{"ErrorAfterTheEnvelope", Request("<MontaPedidos/>") + "<x/>",
                     Fault("Extra content at the end of the document")}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(RequestDocument, ConvertedTextReachesTheOperation) {
  ServiceUnderTest service;
  for (const std::string& body :
       {DeclaredRequest("<AlterarStatusPedido><Status>\xE9</Status></AlterarStatusPedido>",
                        "ISO-8859-1"),
        "\xFF\xFE" +
            Encoded(DeclaredRequest(
                        "<AlterarStatusPedido><Status>\xC3\xA9</Status></AlterarStatusPedido>",
                        "UTF-16"),
                    "UTF-16LE")}) {
    service.funcoes.arguments.clear();
    (void)service.Call(body);
    EXPECT_EQ(service.funcoes.arguments, (std::vector<std::string>{"", "\xE9"}));
  }
}

// Each thread parses with a context of its own, whose table of names outlives
// the request; once the names in it took 10 000 000 bytes, libxml2 refused
// every new name on that thread, whatever the request.
TEST(RequestDocument, NamesOfEarlierRequestsDoNotFillTheThreadsTableOfNames) {
  ServiceUnderTest service;
  for (int request = 0; request < 8; ++request) {
    std::string names;
    for (int i = 0; i < 60; ++i)
      names += "<" + std::string(40000, 'n') + std::to_string(request * 100 + i) + "/>";
    EXPECT_EQ(service.Call(Request("<MontaPedidos>" + names + "</MontaPedidos>")), kMontaAnswer)
        << request;
  }
}

// ---------------------------------------------------------------------------
// href references.

TEST(References, PartsReadNoMoreThanTheBodyLimitThroughReferences) {
  ServiceUnderTest service;
  service.endpoint.limits.max_document_bytes = 4000;
  const std::string text(1500, 't');
  const auto call = [&](const std::string& parts) {
    return service.Call(Request("<IdentificaFornecedor>" + parts +
                                "</IdentificaFornecedor><m id=\"t\">" + text + "</m>"));
  };
  // Two parts read the element: 3000 bytes.
  EXPECT_EQ(call("<Usuario href=\"#t\"/><Senha href=\"#t\"/>").find("Fault"), std::string::npos);
  EXPECT_EQ(service.funcoes.arguments, (std::vector<std::string>{text, text, "", ""}));
  service.funcoes.arguments.clear();
  // A third makes 4500.
  EXPECT_EQ(call("<Usuario href=\"#t\"/><Senha href=\"#t\"/><Codigo href=\"#t\"/>"),
            Fault("SOAP request whose parts hold more than 4000 bytes once their href references "
                  "are followed"));
  EXPECT_TRUE(service.funcoes.arguments.empty());
}

TEST(References, TheFirstElementWithTheIdWinsWhereverItIs) {
  ServiceUnderTest service;
  (void)service.Call(
      Request("<IdentificaFornecedor><Usuario href=\"#a\"/><Senha href=\"#b\"/>"
              "<Codigo href=\"#c\"/></IdentificaFornecedor>"
              "<m><deep><n id=\"a\">first</n></deep></m><n id=\"a\">second</n>"
              "<n x:id=\"c\" id=\"b\" xmlns:x=\"urn:x\">b</n><n id=\"c\">c</n>"));
  // A prefixed id is not an id.
  EXPECT_EQ(service.funcoes.arguments, (std::vector<std::string>{"first", "b", "c", ""}));
}

// ---------------------------------------------------------------------------
// Bodies at the size limit: each is answered within a bound that only a cost
// growing faster than the body could exceed. Before the reading was made
// linear the first shape took 81 s, others longer; now each takes well under
// a second.

struct LargeCase {
  const char* name;
  std::string target;  // SOAPAction; empty for Ifuncoes by path
  std::function<std::string(std::size_t)> make;
  std::string expected_fault;  // empty: answered
};

constexpr std::size_t kBodyLimit = 16u * 1024u * 1024u;

// `unit(n)` for n = 0, 1, ... inside the operation element of a MontaPedidos
// call, while the body stays within `size`.
std::string Filled(std::size_t size, const std::function<std::string(std::size_t)>& unit,
                   const std::string& operation = "MontaPedidos") {
  const std::string head = Request("<" + operation + ">");
  const std::string empty = Request("<" + operation + "></" + operation + ">");
  const std::size_t split = head.size() - std::string("</soap:Body></soap:Envelope>").size();
  std::string body = empty.substr(0, split);
  const std::string tail = empty.substr(split);
  body.reserve(size);
  for (std::size_t n = 0;; ++n) {
    const std::string next = unit(n);
    if (body.size() + next.size() + tail.size() > size) break;
    body += next;
  }
  return body + tail;
}

std::function<std::string(std::size_t)> Same(std::string unit) {
  return [unit = std::move(unit)](std::size_t) { return unit; };
}

std::string NestedNamespaces(std::size_t size) {
  std::string open;
  for (int level = 0; level < 60; ++level) {
    open += "<n";
    for (int p = 0; p < 256; ++p)
      open += " xmlns:p" + std::to_string(level) + "_" + std::to_string(p) + "=\"urn:p\"";
    open += ">";
  }
  return Filled(size, [open](std::size_t n) { return n == 0 ? open : std::string("<p0_0:x/>"); });
}

std::string Utf16HiddenAttributes(std::size_t size) {
  const std::string element = "<x v=\"\xE2\x88\x80>\"" + Attributes(size / 2 - 2048) + "/>";
  return "\xFF\xFE" +
         Encoded(DeclaredRequest("<MontaPedidos>" + element + "</MontaPedidos>", "UTF-16"),
                 "UTF-16LE");
}

// Every part of a SAS_GetRecords call refers to one element whose text
// fills the body.
std::string HrefFanOut(std::size_t size) {
  const std::string parts =
      "<SAS_GetRecords><ProviderName href=\"#t\"/><CommandText href=\"#t\"/><Params href=\"#t\"/>"
      "<OwnerData href=\"#t\"/></SAS_GetRecords>";
  const std::string empty = Request(parts + "<t id=\"t\"></t>");
  const std::size_t split = empty.rfind("</t>");
  return empty.substr(0, split) + std::string(size - empty.size(), 't') + empty.substr(split);
}

// A data packet in base64 (lines of 76 characters) that fills the body.
std::string Base64Delta(std::size_t size, std::size_t& packet_bytes) {
  const std::string head = Request(
      "<SAS_ApplyUpdates><ProviderName>dspProdutos</ProviderName><Delta "
      "xsi:type=\"xsd:base64Binary\">");
  const std::string tail = "</Delta></SAS_ApplyUpdates>";
  const std::size_t split = head.size() - std::string("</soap:Body></soap:Envelope>").size();
  std::string body = head.substr(0, split);
  const std::size_t lines = (size - head.size() - tail.size()) / 78;
  packet_bytes = lines * 57;
  for (std::size_t line = 0; line < lines; ++line)
    body += std::string(76, 'A' + static_cast<char>(line % 26)) + "\r\n";
  return body + tail + head.substr(split);
}

TEST(LargeBodies, WorstShapesAreAnsweredInTimeLinearInTheBody) {
  const std::vector<LargeCase> cases = {
      {"distinct element names", "",
       [](std::size_t s) {
         return Filled(s, [](std::size_t n) { return "<e" + std::to_string(n) + "/>"; });
       },
       kNodesFault},
      {"distinct attribute names", "",
       [](std::size_t s) {
         return Filled(s, [](std::size_t n) { return "<x a" + std::to_string(n) + "=\"\"/>"; });
       },
       kNodesFault},
      {"distinct processing instructions", "",
       [](std::size_t s) {
         return Filled(s, [](std::size_t n) { return "<?p" + std::to_string(n) + "?>"; });
       },
       kNodesFault},
      {"many small elements", "", [](std::size_t s) { return Filled(s, Same("<x/>")); },
       kNodesFault},
      {"variant array items", kDmAction,
       [](std::size_t s) { return Filled(s, Same("<V>1</V>"), "SAS_GetRecords"); }, kNodesFault},
      {"namespace declarations nested", "", NestedNamespaces, kNodesFault},
      {"widest elements", "", [](std::size_t s) { return Filled(s, Same(WideElement("x", 256))); },
       kNodesFault},
      {"undeclared prefixes", "", [](std::size_t s) { return Filled(s, Same("<p:x/>")); },
       Fault("Namespace prefix p on x is not defined")},
      {"control characters", "", [](std::size_t s) { return Filled(s, Same("\x01")); },
       Fault("PCDATA invalid Char value 1")},
      {"undefined entities", "", [](std::size_t s) { return Filled(s, Same("&e;")); },
       Fault("Entity 'e' not defined")},
      {"attributes hidden from a byte scan in UTF-16", "", Utf16HiddenAttributes,
       Fault("XML element with more than 256 attributes")},
      {"attributes in EBCDIC", "",
       [](std::size_t s) {
         return Encoded(
             DeclaredRequest("<MontaPedidos><x" + Attributes(s - 2048) + "/></MontaPedidos>",
                             "IBM037"),
             "IBM037");
       },
       Fault("SOAP request: unsupported encoding \"EBCDIC\"")},
      {"parts that all refer to one large element", kDmAction, HrefFanOut,
       Fault("SOAP request whose parts hold more than 16777216 bytes once their href references "
             "are followed")},
      {"character references", "", [](std::size_t s) { return Filled(s, Same("&#233;&amp;")); },
       ""},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceUnderTest service;
    const std::string body = c.make(kBodyLimit);
    ASSERT_LE(body.size(), kBodyLimit);
    ASSERT_GT(body.size(), kBodyLimit - 1024 * 1024) << c.name;
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = service.Call(body, c.target);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (c.expected_fault.empty()) {
      EXPECT_EQ(answer.find("Fault"), std::string::npos) << answer.substr(0, 400);
    } else {
      EXPECT_EQ(answer, c.expected_fault);
    }
  }
}

// libxml2 by itself makes no text node longer than 10 000 000 bytes; a data
// packet may fill the body all the same.
TEST(LargeBodies, ADataPacketAsLargeAsTheBodyAllowsArrivesWhole) {
  ServiceUnderTest service;
  std::size_t packet_bytes = 0;
  const std::string body = Base64Delta(kBodyLimit, packet_bytes);
  ASSERT_GT(packet_bytes, 10'000'000u);
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = service.Call(body, kApplyAction);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(answer.find("Fault"), std::string::npos) << answer.substr(0, 400);
  ASSERT_TRUE(service.module.params.IsByteArray());
  const std::vector<std::uint8_t>& bytes = service.module.params.ArrayData().Bytes();
  ASSERT_EQ(bytes.size(), packet_bytes);
  // Line n holds 76 times the letter 'A' + n % 26, the base64 digit n % 26:
  // 57 bytes of the pattern of three that four such digits decode to.
  const auto decoded = [](std::size_t line) {
    const auto digit = static_cast<std::uint32_t>(line % 26);
    const std::uint32_t group = digit << 18 | digit << 12 | digit << 6 | digit;
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(group >> 16),
                                     static_cast<std::uint8_t>(group >> 8),
                                     static_cast<std::uint8_t>(group)};
  };
  for (const std::size_t line : {std::size_t{0}, std::size_t{1}, packet_bytes / 57 - 1}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(line * 57),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(line * 57 + 3)),
              decoded(line));
  }
}

}  // namespace
}  // namespace pedidos
