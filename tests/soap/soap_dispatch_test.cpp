/*
 * Tests SOAP dispatch from end to end: a request text goes in with a SOAPAction and a URL path,
 * and the complete answer text is compared with the expected document. Typically a test creates a
 * ServiceUnderTest, sets results or hooks on its funcoes, module or endpoint, sends a body built
 * by Request through Call, and compares the answer with Response or Fault. The recorded operation
 * name and arguments then show whether, and with what, the operation ran. Binding errors are
 * expected as exceptions, while later errors are expected as fault documents. Tests that check
 * live_objects expect it back at zero, so no service object may outlive the call that created it.
 */
#include "soap/soap_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "soap_test_support.h"

namespace pedidos {
namespace {

using testing_support::Fault;
using testing_support::kEnvelopeEnd;
using testing_support::kEnvelopeStart;
using testing_support::live_objects;
using testing_support::Request;
using testing_support::Response;
using testing_support::ServiceUnderTest;

// These namespaces serve twice: as the SOAPAction text that selects an interface, and as the
// namespace expected on the answer's operation element.
constexpr const char* kFuncoesNs = "urn:funcoesIntf-Ifuncoes";
constexpr const char* kDmNs = "urn:uDMPedidos-IDMPedidos";
constexpr const char* kTypesNs = testing_support::kTypesNamespace;
// The data interface tests reuse this action for other operations, such as SAS_Execute. That works
// because the operation is taken from the body, and the action only selects the interface.
const std::string kDmAction = "urn:uDMPedidos-IDMPedidos#SAS_GetRecords";
// Has no '#', so the whole text is the interface's action. The namespace expected in the answer is
// kTypesNs alone, without this suffix.
const std::string kAppServerSoapAction = std::string(kTypesNs) + "-IAppServerSOAP";

// Inserts the text as it stands. Callers must pass it already escaped and in UTF-8, exactly as it
// should appear in the answer.
std::string StringReturn(const std::string& text) {
  return "<return xsi:type=\"xsd:string\">" + text + "</return>";
}
// Fixes the written form to the words true and false. An answer of 1 or 0 would also be a legal
// xsd:boolean but would fail the comparison.
std::string BooleanReturn(bool value) {
  return std::string("<return xsi:type=\"xsd:boolean\">") + (value ? "true" : "false") +
         "</return>";
}

// ---------------------------------------------------------------------------
// Responses of Ifuncoes, byte for byte.

struct ResponseCase {
  // Becomes the suffix of the generated test name, so it must be unique within its table and use
  // only characters that googletest accepts in names. The same holds for the name field of the
  // other case tables.
  const char* name;
  // The complete request document, envelope included, passed to Call unchanged.
  std::string body;
  std::string expected;
};

class IfuncoesResponseTest : public ::testing::TestWithParam<ResponseCase> {};

// Compares the full text, so a change in attribute order, prefixes or white space fails here even
// if the XML stays equivalent. The count after the call shows that the object created for the
// request is already gone while the service itself still exists.
TEST_P(IfuncoesResponseTest, AnswersTheExactDocument) {
  ServiceUnderTest service;
  EXPECT_EQ(service.Call(GetParam().body), GetParam().expected);
  EXPECT_EQ(live_objects, 0);
}

// The first three cases send the same operation under different spellings and namespaces, or none.
// Each answer must carry the registered name MontaPedidos and the Ifuncoes namespace, not what the
// caller wrote. StockWithPlus leaves out two parts and still gets a normal answer.
// IdentifyReturnsVarParts fixes the order of the answer: the return value first, then Codigo and
// Nome.
INSTANTIATE_TEST_SUITE_P(
    Operations, IfuncoesResponseTest,
    ::testing::Values(
        ResponseCase{"MontaPedidos",
                     Request("<ns:MontaPedidos xmlns:ns=\"urn:funcoesIntf-Ifuncoes\"/>"),
                     Response("MontaPedidos", kFuncoesNs,
                              StringReturn("Pedidos encaminhados aos fornecedores com sucesso!"))},
        ResponseCase{"OtherCaseAndNamespace", Request("<x:montapedidos xmlns:x=\"urn:other\"/>"),
                     Response("MontaPedidos", kFuncoesNs,
                              StringReturn("Pedidos encaminhados aos fornecedores com sucesso!"))},
        ResponseCase{"UnqualifiedOperation", Request("<MONTAPEDIDOS/>"),
                     Response("MontaPedidos", kFuncoesNs,
                              StringReturn("Pedidos encaminhados aos fornecedores com sucesso!"))},
        ResponseCase{"StockWithStar",
                     Request("<AtualizarEstoqueProduto><CodigoProduto>0A1B</CodigoProduto>"
                             "<Qntde>0C2D</Qntde><Operacao>*</Operacao></AtualizarEstoqueProduto>"),
                     Response("AtualizarEstoqueProduto", kFuncoesNs, BooleanReturn(false))},
        ResponseCase{"StockWithPlus",
                     Request("<AtualizarEstoqueProduto><Operacao>+</Operacao>"
                             "</AtualizarEstoqueProduto>"),
                     Response("AtualizarEstoqueProduto", kFuncoesNs, BooleanReturn(true))},
        ResponseCase{"StatusChange",
                     Request("<AlterarStatusPedido><CodigoPedido>01</CodigoPedido>"
                             "<Status>02</Status></AlterarStatusPedido>"),
                     Response("AlterarStatusPedido", kFuncoesNs,
                              StringReturn("Pedido atualizado com sucesso!"))},
        ResponseCase{
            "IdentifyReturnsVarParts",
            Request("<IdentificaFornecedor><Usuario>u</Usuario><Senha>s</Senha>"
                    "</IdentificaFornecedor>"),
            Response("IdentificaFornecedor", kFuncoesNs,
                     BooleanReturn(true) + "<Codigo xsi:type=\"xsd:string\">7</Codigo>"
                                           "<Nome xsi:type=\"xsd:string\">Fornecedor A</Nome>")}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The result is held in single-byte text and converted when written: 0xE7 becomes C3 A7 and 0xE3
// becomes C3 A3. Only the angle brackets and the ampersand are escaped; both kinds of quote stay
// as they are, since this is element text and not an attribute value.
TEST(IfuncoesResponse, AnsiResultTravelsAsUtf8AndMarkupIsEscaped) {
  ServiceUnderTest service;
  service.funcoes.status_result = "Problemas com a atualiza\xE7\xE3o do Pedido! <&> \"'";
  EXPECT_EQ(service.Call(Request("<AlterarStatusPedido/>")),
            Response("AlterarStatusPedido", kFuncoesNs,
                     StringReturn("Problemas com a atualiza\xC3\xA7\xC3\xA3o do Pedido! "
                                  "&lt;&amp;&gt; \"'")));
}

TEST(IfuncoesResponse, ControlCharactersOfAResultKeepTheDocumentWellFormed) {
  ServiceUnderTest service;
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // written together, "\x01b" would be the single character 0x1B instead of 0x01 followed by b.
  service.funcoes.monta_result = std::string("a\x01") + "b\rc\td";
  // XML 1.0 cannot carry U+0001 even as a character reference, so U+FFFD (EF BF BD) takes its
  // place. The carriage return must be written as a reference, because a parser turns a raw one
  // into a line feed. The tab is legal and stays. The expected literal is split for the same hex
  // escape reason as the input.
  EXPECT_EQ(service.Call(Request("<MontaPedidos/>")), Response("MontaPedidos", kFuncoesNs,
                                                               StringReturn("a\xEF\xBF\xBD"
                                                                            "b&#13;c\td")));
}

// An empty output string must still appear as an element with its type, so the caller can tell an
// empty value from a missing part. A false return does not suppress the output parts either.
TEST(IfuncoesResponse, EmptyResultTextIsAnEmptyTypedElement) {
  ServiceUnderTest service;
  service.funcoes.codigo_out.clear();
  service.funcoes.nome_out.clear();
  service.funcoes.identifica_result = false;
  EXPECT_EQ(service.Call(Request("<IdentificaFornecedor/>")),
            Response("IdentificaFornecedor", kFuncoesNs,
                     BooleanReturn(false) + "<Codigo xsi:type=\"xsd:string\"/>"
                                            "<Nome xsi:type=\"xsd:string\"/>"));
}

// ---------------------------------------------------------------------------
// What the operation receives.

struct ArgumentCase {
  const char* name;
  // Only the content of the body: the test wraps it with Request. It may hold further elements
  // after the operation, as the href case does with its multiRef elements.
  std::string operation_element;
  // Listed in the order Usuario, Senha, Codigo, Nome, whatever the order in the request, and in
  // code page bytes, not UTF-8.
  std::vector<std::string> expected_arguments;
};

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// The answer is dropped on purpose; only what the operation saw counts. If dispatch answered with
// a fault before the call, the recorded arguments would differ from the expected list and the test
// would fail.
TEST_P(ArgumentTest, ReachTheOperation) {
  ServiceUnderTest service;
  (void)service.Call(Request(GetParam().operation_element));
  EXPECT_EQ(service.funcoes.arguments, GetParam().expected_arguments);
}

// Parts are matched by name without regard to case; the first of two equal names wins, and a
// missing part arrives as an empty string. A part of blanks alone becomes empty, yet blanks around
// other text are kept. In the Unicode case ç becomes E7, the euro sign becomes 80, and U+4E2D,
// which the code page lacks, becomes a question mark. A CDATA section or nested markup arrives as
// its source text. For href, the first element with the id is used, and an unknown id gives an
// empty string.
INSTANTIATE_TEST_SUITE_P(
    Parts, ArgumentTest,
    ::testing::Values(
        ArgumentCase{"AnyOrderAndCase",
                     "<IdentificaFornecedor><NOME>n</NOME><senha>s</senha><Codigo>c</Codigo>"
                     "<USUARIO>u</USUARIO></IdentificaFornecedor>",
                     {"u", "s", "c", "n"}},
        ArgumentCase{"UnknownPartIgnoredMissingPartEmpty",
                     "<IdentificaFornecedor><Extra>x</Extra><Senha>s</Senha>"
                     "</IdentificaFornecedor>",
                     {"", "s", "", ""}},
        ArgumentCase{"EmptyAndBlankPartsAreEmpty",
                     "<IdentificaFornecedor><Usuario/><Senha>  </Senha></IdentificaFornecedor>",
                     {"", "", "", ""}},
        ArgumentCase{"SecondPartOfSameNameIgnored",
                     "<IdentificaFornecedor><Usuario>first</Usuario><Usuario>second</Usuario>"
                     "</IdentificaFornecedor>",
                     {"first", "", "", ""}},
        ArgumentCase{"TextIsNotTrimmed",
                     "<IdentificaFornecedor><Usuario> a b </Usuario></IdentificaFornecedor>",
                     {" a b ", "", "", ""}},
        ArgumentCase{"UnicodeBecomesCodePageBytes",
                     "<IdentificaFornecedor><Usuario>\xC3\xA7\xC3\xA3o</Usuario>"
                     "<Senha>&#x20AC;&#x4E2D;</Senha></IdentificaFornecedor>",
                     {"\xE7\xE3o", "\x80?", "", ""}},
        ArgumentCase{"CdataKeepsItsDelimiters",
                     "<IdentificaFornecedor><Usuario><![CDATA[a<b]]></Usuario>"
                     "</IdentificaFornecedor>",
                     {"<![CDATA[a<b]]>", "", "", ""}},
        ArgumentCase{"MixedContentIsSerialised",
                     "<IdentificaFornecedor><Usuario>a<b xsi:type=\"xsd:string\">c</b>d</Usuario>"
                     "</IdentificaFornecedor>",
                     {"a<b xsi:type=\"xsd:string\">c</b>d", "", "", ""}},
        ArgumentCase{"NilStringGivesItsText",
                     "<IdentificaFornecedor><Usuario xsi:nil=\"true\">x</Usuario>"
                     "</IdentificaFornecedor>",
                     {"x", "", "", ""}},
        ArgumentCase{"HrefIsResolvedThroughTheIdIndex",
                     "<IdentificaFornecedor><Usuario href=\"#u1\"/><Senha href=\"#missing\"/>"
                     "</IdentificaFornecedor><multiRef id=\"u1\">ref</multiRef>"
                     "<multiRef id=\"u1\">later</multiRef>",
                     {"ref", "", "", ""}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The action names MontaPedidos but the body holds AlterarStatusPedido. The part after '#' is only
// a hint, so a mismatch is not an error and the body decides.
TEST(Arguments, CallsTheBodysOperationWhateverTheActionNames) {
  ServiceUnderTest service;
  (void)service.Call(Request("<AlterarStatusPedido/>"), "urn:funcoesIntf-Ifuncoes#MontaPedidos");
  EXPECT_EQ(service.funcoes.called, "AlterarStatusPedido");
}

// ---------------------------------------------------------------------------
// Binding: raised to the caller, never answered with a fault.

struct BindingCase {
  const char* name;
  // Passed as the header value, quotes included where the case has them. When it is empty, or only
  // a pair of quotes, the path selects the interface.
  std::string soap_action;
  std::string path;
  std::string expected_error;  // empty: binds and calls Ifuncoes
};

class BindingTest : public ::testing::TestWithParam<BindingCase> {};

// A case has one of two outcomes. With no expected error the call must give the normal
// MontaPedidos answer; otherwise ESoapBindingError must leave Call with the exact text. No fault
// document is made, since no interface was found to answer for.
TEST_P(BindingTest, BindsOrRaises) {
  ServiceUnderTest service;
  const BindingCase& c = GetParam();
  if (c.expected_error.empty()) {
    EXPECT_EQ(service.Call(Request("<MontaPedidos/>"), c.soap_action, c.path),
              Response("MontaPedidos", kFuncoesNs,
                       StringReturn("Pedidos encaminhados aos fornecedores com sucesso!")));
    // Leaves before the final check, which expects that no operation ran and would fail after a
    // successful call.
    return;
  }
  try {
    (void)service.Call(Request("<MontaPedidos/>"), c.soap_action, c.path);
    // Reached only when Call returns normally. FAIL returns from the test body, so the check after
    // the catch is skipped in that case. An exception of another type is not caught here and makes
    // googletest fail the test.
    FAIL() << "no binding error";
  } catch (const ESoapBindingError& error) {
    EXPECT_STREQ(error.what(), c.expected_error.c_str());
  }
  // A request that could not be bound must not have reached the Ifuncoes object, even though its
  // body names a valid operation.
  EXPECT_EQ(service.funcoes.called, "");
}

// The action counts up to the first '#' and must match in exact case, whereas the last path
// segment matches in any case: /soap/IFUNCOES binds, urn:funcoesIntf-IFUNCOES does not. An action
// that is present but unknown is an error even when the path would bind, so there is no fallback.
// "#MontaPedidos" is not empty as a whole, but its part before '#' is; it selects the
// inquire_v1.InquireSoap entry, for which no class is registered. Messages quote the header as
// received, including its quotes.
INSTANTIATE_TEST_SUITE_P(
    Requests, BindingTest,
    ::testing::Values(
        BindingCase{"ActionWithOperation", "urn:funcoesIntf-Ifuncoes#MontaPedidos", "/x", ""},
        BindingCase{"QuotedAction", "\"urn:funcoesIntf-Ifuncoes#MontaPedidos\"", "/x", ""},
        BindingCase{"PlainNamespace", "urn:funcoesIntf-Ifuncoes", "/x", ""},
        BindingCase{"AnyTextAfterHash", "urn:funcoesIntf-Ifuncoes#anything#at all", "/x", ""},
        BindingCase{"EmptyActionUsesPath", "", "/soap/Ifuncoes", ""},
        BindingCase{"TwoQuotesUsePath", "\"\"", "/soap/IFUNCOES", ""},
        BindingCase{"ActionOtherCase", "urn:funcoesIntf-IFUNCOES#MontaPedidos", "/soap/Ifuncoes",
                    "No interface  registered for soap action "
                    "'urn:funcoesIntf-IFUNCOES#MontaPedidos'"},
        BindingCase{"UnknownQuotedAction", "\"urn:nothing\"", "/soap/Ifuncoes",
                    "No interface  registered for soap action '\"urn:nothing\"'"},
        BindingCase{"EmptyBeforeHashMatchesUddi", "#MontaPedidos", "/soap/Ifuncoes",
                    "No invokable class registered that implements interface "
                    "inquire_v1.InquireSoap of (soap action/path) #MontaPedidos"},
        BindingCase{"UddiByPath", "", "/soap/InquireSoap",
                    "No invokable class registered that implements interface "
                    "inquire_v1.InquireSoap of (soap action/path) /soap/InquireSoap"},
        BindingCase{"EmptyLastSegment", "", "/soap/Ifuncoes/",
                    "No interface  registered for URL '/soap/Ifuncoes/'"},
        BindingCase{"NoInterfaceSegment", "", "/soap", "No interface  registered for URL '/soap'"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---------------------------------------------------------------------------
// Request errors after binding: answered with a fault document.

struct FaultCase {
  const char* name;
  // The complete document rather than only body content, because many cases break the envelope
  // itself.
  std::string body;
  std::string expected_message;  // as escaped in the document
};

class RequestFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Each of these errors must be found before the operation is called: besides the fault text, the
// test checks that nothing was recorded as called and that no service object is left over.
TEST_P(RequestFaultTest, AnswersTheExactFault) {
  ServiceUnderTest service;
  EXPECT_EQ(service.Call(GetParam().body), Fault(GetParam().expected_message));
  EXPECT_EQ(service.funcoes.called, "");
  EXPECT_EQ(live_objects, 0);
}

// Declares the soap prefix for cases that build their own envelope. Request supplies its own
// declaration, so this is needed only where Request is not used.
const std::string kEnvelopeNs = "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"";

// An empty body and a blank one differ: the empty one is refused as no SOAP request, while the
// blank one reaches the parser and gets its message. SecondBody is refused although the first Body
// alone would be valid. encodingStyle is checked on the envelope, the operation and a known part,
// and even an empty value is unsupported, which leaves the message ending in a space. In BadUtf8
// the lead byte C3 is followed by 3C, which cannot continue it; the message shows C3 and the next
// three bytes, the start of the closing tag.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFaultTest,
    ::testing::Values(
        FaultCase{"NotWellFormed", "<soap:Envelope " + kEnvelopeNs + "><soap:Body>",
                  "Premature end of data in tag Body line 1"},
        FaultCase{"EmptyBody", "", "Invalid SOAP request"},
        FaultCase{"BlankBody", " \r\n", "Start tag expected, '&lt;' not found"},
        FaultCase{"EnvelopeInOtherNamespace",
                  "<soap:Envelope xmlns:soap=\"urn:other\"><soap:Body><MontaPedidos/></soap:Body>"
                  "</soap:Envelope>",
                  "Invalid SOAP request"},
        FaultCase{"RootIsNotEnvelope", "<soap:Body " + kEnvelopeNs + "/>", "Invalid SOAP request"},
        FaultCase{"EnvelopeWithoutChildren",
                  "<soap:Envelope " + kEnvelopeNs + ">  </soap:Envelope>", "Invalid SOAP request"},
        FaultCase{"EnvelopeWithoutBody",
                  "<soap:Envelope " + kEnvelopeNs + "><soap:Header/></soap:Envelope>",
                  "The SOAP request names no operation"},
        FaultCase{"BodyWithoutOperation", Request("text<!-- only -->"),
                  "The SOAP request names no operation"},
        FaultCase{"SecondBody",
                  "<soap:Envelope " + kEnvelopeNs +
                      "><soap:Body><MontaPedidos/></soap:Body><soap:Body/></soap:Envelope>",
                  "Multiple body elements not supported"},
        FaultCase{"UnknownOperation", Request("<X/>"),
                  "No method named 'X' is supported by interface 'Ifuncoes'"},
        FaultCase{"EnvelopeEncodingStyle",
                  "<soap:Envelope " + kEnvelopeNs +
                      " soap:encodingStyle=\"urn:mine\"><soap:Body><MontaPedidos/></soap:Body>"
                      "</soap:Envelope>",
                  "Unsupported SOAP encodingStyle urn:mine"},
        FaultCase{"OperationEncodingStyle",
                  Request("<MontaPedidos soap:encodingStyle=\"http://www.w3.org/2003/05/"
                          "soap-encoding\"/>"),
                  "Unsupported SOAP encodingStyle http://www.w3.org/2003/05/soap-encoding"},
        FaultCase{"PartEncodingStyle",
                  Request("<AlterarStatusPedido><Status soap:encodingStyle=\"\">x</Status>"
                          "</AlterarStatusPedido>"),
                  "Unsupported SOAP encodingStyle "},
        FaultCase{"UndefinedEntity", Request("<MontaPedidos>&nbsp;</MontaPedidos>"),
                  "Entity 'nbsp' not defined"},
        FaultCase{"BadUtf8", Request("<MontaPedidos>\xC3</MontaPedidos>"),
                  "Input is not proper UTF-8, indicate encoding !\nBytes: 0xC3 0x3C 0x2F 0x4D"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(RequestFault, EncodingStyleIsNotCheckedOnBodyHeaderOrNestedValues) {
  ServiceUnderTest service;
  const std::string body =
      "<soap:Envelope " + kEnvelopeNs +
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<soap:Header><h soap:encodingStyle=\"urn:a\"/></soap:Header>"
      "<soap:Body soap:encodingStyle=\"urn:b\"><AlterarStatusPedido "
      "soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<Status>x<y soap:encodingStyle=\"urn:c\"/></Status><Ignored soap:encodingStyle=\"urn:d\"/>"
      "</AlterarStatusPedido></soap:Body></soap:Envelope>";
  EXPECT_EQ(service.Call(body), Response("AlterarStatusPedido", kFuncoesNs,
                                         StringReturn("Pedido atualizado com sucesso!")));
}

// ---------------------------------------------------------------------------
// Header entries with mustUnderstand.

std::string MustUnderstandFault(const std::string& header) {
  // The detail's type prefix NS1 is declared on the same element that uses it, so this text does
  // not depend on prefixes declared elsewhere in the answer.
  return kEnvelopeStart +
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/>"
         "<faultcode>SOAP-ENV:MustUnderstand</faultcode><faultstring>Soap header " +
         header +
         " with attribute 'mustUnderstand' set to true was not handled</faultstring><detail>"
         "<NS1:ERemotableException xmlns:NS1=\"urn:InvokeRegistry\" "
         "xsi:type=\"NS1:ERemotableException\"/></detail></SOAP-ENV:Fault></SOAP-ENV:Body>" +
         kEnvelopeEnd;
}

struct HeaderCase {
  const char* name;
  // One child of soap:Header; the test adds the surrounding Header element itself.
  std::string header_entry;
  // True when the entry must stop the request before the operation is called.
  bool faults;
};

class MustUnderstandTest : public ::testing::TestWithParam<HeaderCase> {};

// Checks both sides: a faulting header must keep MontaPedidos from running, and a harmless one
// must let it run. The second branch looks only at the recorded call, since the normal answer is
// covered by the response tests.
TEST_P(MustUnderstandTest, FaultsOnlyForAnUnprefixedTrueValue) {
  ServiceUnderTest service;
  const std::string response = service.Call(
      Request("<MontaPedidos/>", "<soap:Header>" + GetParam().header_entry + "</soap:Header>"));
  if (GetParam().faults) {
    EXPECT_EQ(response, MustUnderstandFault("Auth"));
    EXPECT_EQ(service.funcoes.called, "");
  } else {
    EXPECT_EQ(service.funcoes.called, "MontaPedidos");
  }
}

// The values TRUE and 1 count as true, while 0, yes and a missing attribute do not. The attribute
// is recognised without a prefix only, so soap:mustUnderstand="1" lets the call go on. The first
// entry is in a namespace and the second is not; both fault alike.
INSTANTIATE_TEST_SUITE_P(
    Headers, MustUnderstandTest,
    ::testing::Values(HeaderCase{"UpperTrue", "<a:Auth xmlns:a=\"urn:a\" mustUnderstand=\"TRUE\"/>",
                                 true},
                      HeaderCase{"One", "<Auth mustUnderstand=\"1\">x</Auth>", true},
                      HeaderCase{"Zero", "<Auth mustUnderstand=\"0\"/>", false},
                      HeaderCase{"Absent", "<Auth/>", false},
                      HeaderCase{"Prefixed", "<Auth soap:mustUnderstand=\"1\"/>", false},
                      HeaderCase{"OtherValue", "<Auth mustUnderstand=\"yes\"/>", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---------------------------------------------------------------------------
// Errors of the call itself.

TEST(CallFault, AnErrorOfTheOperationBecomesItsFaultAndTheObjectIsReleased) {
  ServiceUnderTest service;
  service.funcoes.on_call = [] { throw std::runtime_error("database gone <now>"); };
  EXPECT_EQ(service.Call(Request("<MontaPedidos/>")), Fault("database gone &lt;now&gt;"));
  EXPECT_EQ(live_objects, 0);
}

// The bytes E7 E3 followed by o are not valid UTF-8, so the text is read in the code page and
// converted. Without that step the fault document itself would not be well-formed.
TEST(CallFault, NonUtf8MessagesAreReadInTheCodePage) {
  ServiceUnderTest service;
  service.funcoes.on_call = [] { throw std::runtime_error("atualiza\xE7\xE3o"); };
  EXPECT_EQ(service.Call(Request("<MontaPedidos/>")), Fault("atualiza\xC3\xA7\xC3\xA3o"));
}

// Empty factories register the interfaces but no way to create their objects. Binding therefore
// succeeds, and the lack of a class shows up later as a fault instead of an exception.
// DispatchSoapCall is used directly because the test supplies its own endpoint.
TEST(CallFault, MissingConstructorGivesTheNoClassFault) {
  TInvokableClassRegistry registry;
  RegisterServiceInterfaces(
      registry, {testing_support::kTypesNamespace, testing_support::kAppServerNamespace}, {});
  // The endpoint points to the registry and does not own it, so the registry must be declared
  // first and stay alive for both calls.
  SoapEndpoint endpoint{
      &registry, &AnsiCodePage::Windows1252(), testing_support::kTypesNamespace, {}, {}};
  std::string response;
  SoapBindingKind kind = SoapBindingKind::kPlainXml;
  DispatchSoapCall(endpoint, "/soap/Ifuncoes", "", Request("<MontaPedidos/>"), response, kind);
  EXPECT_EQ(response, Fault("No class registered for invokable interface Ifuncoes"));
  DispatchSoapCall(endpoint, "/soap/IWSDLPublish", "", Request("<GetPortTypeList/>"), response,
                   kind);
  EXPECT_EQ(response, Fault("No class registered for invokable interface IWSDLPublish"));
}

// Without a module factory the data interface still binds by its action. The fault carries its own
// message, different from the one for a class that is not registered.
TEST(CallFault, DataInterfacesWithoutModuleFactoryAnswerUnavailable) {
  ServiceUnderTest service(/*with_module=*/false);
  EXPECT_EQ(service.Call(Request("<SAS_GetProviderNames/>"), kDmAction),
            Fault("The orders data module is not available"));
}

// Shows the order of work: the request is read and its operation looked up before the factory
// runs. The same failing factory is in place for both calls, yet the unknown operation gets the
// method fault and not the database message.
TEST(CallFault, FactoryErrorBecomesAFaultAfterTheRequestWasRead) {
  ServiceUnderTest service;
  TInvokableClassRegistry registry;
  ServiceFactories factories;
  factories.tdm_pedidos = []() -> std::shared_ptr<IAppServerSOAP> {
    throw std::runtime_error("sqlConexao: unavailable database");
  };
  RegisterServiceInterfaces(registry, {kTypesNs, testing_support::kAppServerNamespace}, factories);
  // Replaces the registry that the service set up. The new one is local to this test and is only
  // pointed to, so no call may be made through this endpoint once the registry is gone.
  service.endpoint.registry = &registry;
  EXPECT_EQ(service.Call(Request("<SAS_GetProviderNames/>"), kDmAction),
            Fault("sqlConexao: unavailable database"));
  // A request error comes first: the factory is not reached.
  EXPECT_EQ(service.Call(Request("<Nope/>"), kDmAction),
            Fault("No method named 'Nope' is supported by interface 'IDMPedidos'"));
}

// The kind is an in-out argument. It starts as kMultipart so that an untouched value can be told
// from one that was set. A document that does not parse leaves it alone; once the operation is
// called it is kPlainXml, even though that call throws.
TEST(CallFault, BindingKindBecomesPlainXmlOnlyWhenTheOperationIsCalled) {
  ServiceUnderTest service;
  std::string response;
  SoapBindingKind kind = SoapBindingKind::kMultipart;
  DispatchSoapCall(service.endpoint, "/soap/Ifuncoes", "", "<bad", response, kind);
  EXPECT_EQ(kind, SoapBindingKind::kMultipart);
  service.funcoes.on_call = [] { throw std::runtime_error("late"); };
  DispatchSoapCall(service.endpoint, "/soap/Ifuncoes", "", Request("<MontaPedidos/>"), response,
                   kind);
  EXPECT_EQ(kind, SoapBindingKind::kPlainXml);
  EXPECT_EQ(response, Fault("late"));
}

// The operation has succeeded by the time the hook throws, so its result is lost and the caller
// gets a complete fault in its place. The exact comparison also rules out a half-written response
// in front of the fault.
TEST(CallFault, FailureWhileWritingTheResponseIsAnsweredWithAFault) {
  ServiceUnderTest service;
  service.endpoint.fault_injection = [](SoapStage stage) {
    if (stage == SoapStage::kWriteResponse) throw std::runtime_error("response writer failed");
  };
  EXPECT_EQ(service.Call(Request("<MontaPedidos/>")), Fault("response writer failed"));
  EXPECT_EQ(live_objects, 0);
}

// The unknown operation X leads to the fault writer without calling anything. The first fault,
// about X, fails while it is written; a second one reports the writer's own error instead, so the
// message about X does not appear.
TEST(CallFault, FailureWhileWritingTheFaultIsAnsweredByASecondFault) {
  ServiceUnderTest service;
  int fault_writes = 0;
  service.endpoint.fault_injection = [&](SoapStage stage) {
    // The stage test comes first, so only fault writes are counted and other stages do not change
    // the number. Only the first one throws; the second must succeed for an answer to exist.
    if (stage == SoapStage::kWriteFault && ++fault_writes == 1) {
      throw std::runtime_error("fault writer failed");
    }
  };
  EXPECT_EQ(service.Call(Request("<X/>")), Fault("fault writer failed"));
  EXPECT_EQ(fault_writes, 2);
}

// The hook now fails on each fault write. There is no third try: the error of the second fault
// leaves Call as an exception, and the transport has to deal with it.
TEST(CallFault, SecondFaultFailureReachesTheCaller) {
  ServiceUnderTest service;
  service.endpoint.fault_injection = [](SoapStage stage) {
    if (stage == SoapStage::kWriteFault) throw std::runtime_error("still failing");
  };
  EXPECT_THROW((void)service.Call(Request("<X/>")), std::runtime_error);
  EXPECT_EQ(live_objects, 0);
}

// ---------------------------------------------------------------------------
// The data interfaces.

// The form Apache Axis sends by default: every array and every boxed
// integer an independent element of the body, named by href from the part
// or item that holds it, typed with the SOAP encoding's own simple types.
TEST(DataInterfaces, GetRecordsReadsArgumentsSentAsMultipleReferences) {
  ServiceUnderTest service;
  const std::string response = service.Call(
      Request("<SAS_GetRecords><ProviderName xsi:type=\"enc:string\">dspProdutos</ProviderName>"
              "<Count xsi:type=\"xsd:int\">-1</Count><RecsOut xsi:type=\"xsd:int\">0</RecsOut>"
              "<Options xsi:type=\"xsd:int\">8</Options>"
              "<CommandText xsi:type=\"enc:string\"></CommandText><Params href=\"#id0\"/>"
              "<OwnerData xsi:type=\"xsd:anyType\" xsi:nil=\"true\"/></SAS_GetRecords>"
              "<multiRef id=\"id0\" enc:root=\"0\" xsi:type=\"enc:Array\" "
              "enc:arrayType=\"xsd:anyType[1]\"><item href=\"#id1\"/></multiRef>"
              "<multiRef id=\"id1\" enc:root=\"0\" xsi:type=\"enc:Array\" "
              "enc:arrayType=\"xsd:anyType[4]\"><item xsi:type=\"enc:string\">PDESCRICAO</item>"
              "<item xsi:type=\"enc:string\">%</item><item href=\"#id2\"/><item href=\"#id2\"/>"
              "</multiRef><multiRef id=\"id2\" enc:root=\"0\" xsi:type=\"enc:int\">1</multiRef>"),
      kDmAction);
  // Prints the answer when the check fails, since a fault document there tells why the operation
  // was not reached.
  EXPECT_EQ(service.module.called, "SAS_GetRecords") << response;
  EXPECT_EQ(service.module.provider_name, u"dspProdutos");
  EXPECT_EQ(service.module.count, -1);
  EXPECT_EQ(service.module.options, 8);
  EXPECT_EQ(service.module.params,
            OleVariant::VariantArray({OleVariant::VariantArray(
                {OleVariant::WideString(u"PDESCRICAO"), OleVariant::WideString(u"%"),
                 OleVariant::Integer(1), OleVariant::Integer(1)})}));
  EXPECT_EQ(service.module.owner_data, OleVariant::Null());
}

// Integer parts accept surrounding blanks and the $ form of hexadecimal: $1F is 1 * 16 + 15 = 31.
// Params has no array type of its own and is still read as an array because of its V children. The
// request's RecsOut of 99 does not come back; the answer has the 3 set by the module. Params and
// OwnerData are returned as well, after RecsOut.
TEST(DataInterfaces, GetRecordsDecodesArgumentsAndWritesEveryOutputPart) {
  ServiceUnderTest service;
  service.module.recs_out = 3;
  // 57 bytes fill exactly one base64 line: 57 / 3 * 4 = 76 characters. With all bits set, each
  // group of six bits is 63, which base64 writes as a slash. The expected text shows that a line
  // break follows even a last line that is just full, with its carriage return written as a
  // reference.
  service.module.result = OleVariant::ByteArray(std::vector<std::uint8_t>(57, 0xFF));
  const std::string response = service.Call(
      Request("<SAS_GetRecords><ProviderName>dspPedidos</ProviderName><Count>  12 </Count>"
              "<RecsOut>99</RecsOut><Options>$1F</Options><CommandText/>"
              "<Params><V xsi:type=\"xsd:string\">a</V><V xsi:type=\"xsd:string\">b</V></Params>"
              "<OwnerData xsi:type=\"xsd:int\">5</OwnerData></SAS_GetRecords>"),
      kDmAction);
  EXPECT_EQ(service.module.called, "SAS_GetRecords");
  EXPECT_EQ(service.module.provider_name, u"dspPedidos");
  EXPECT_EQ(service.module.count, 12);
  EXPECT_EQ(service.module.options, 31);
  EXPECT_EQ(service.module.params,
            OleVariant::VariantArray({OleVariant::WideString(u"a"), OleVariant::WideString(u"b")}));
  EXPECT_EQ(service.module.owner_data, OleVariant::Integer(5));
  EXPECT_EQ(
      response,
      Response("SAS_GetRecords", kDmNs,
               "<return xsi:type=\"xsd:base64Binary\">" + std::string(76, '/') +
                   "&#13;\n"
                   "</return><RecsOut xsi:type=\"xsd:int\">3</RecsOut>"
                   "<Params xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[2]\" "
                   "NS2:VarArrayType=\"8204\"><V xsi:type=\"xsd:string\">a</V>"
                   "<V xsi:type=\"xsd:string\">b</V></Params>"
                   "<OwnerData xsi:type=\"xsd:int\">5</OwnerData>",
               "xmlns:NS2=\"urn:example.org:pedidos-types\""));
}

// The array attribute VarArrayType lives in the types namespace. Here the answer's operation is in
// that same namespace and already has the prefix NS1, so the attribute reuses it. For the other
// interfaces the answer needs an extra NS2 declaration.
TEST(DataInterfaces, AppServerSoapDeclaresTheTypesNamespaceAsNS1) {
  ServiceUnderTest service;
  const std::string response = service.Call(
      Request("<SAS_GetParams><ProviderName>p</ProviderName>"
              "<OwnerData><V xsi:type=\"xsd:int\">1</V><V xsi:nil=\"true\"/></OwnerData>"
              "</SAS_GetParams>"),
      kAppServerSoapAction);
  EXPECT_EQ(response, Response("SAS_GetParams", kTypesNs,
                               "<return xsi:nil=\"true\"/><OwnerData xsi:type=\"SOAP-ENC:Array\" "
                               "SOAP-ENC:arrayType=\"xsd:anyType[2]\" NS1:VarArrayType=\"8204\">"
                               "<V xsi:type=\"xsd:int\">1</V><V xsi:nil=\"true\"/></OwnerData>"));
}

// An operation without a result gets no return element, only its output parts. OwnerData is
// missing from the request and still appears, as nil. The ErrorCount of 2 comes from the module
// and not from the request, whose text zz would have been an integer fault if it had been read.
TEST(DataInterfaces, ExecuteHasNoReturnAndOutPartsAreNotRead) {
  ServiceUnderTest service;
  EXPECT_EQ(
      service.Call(Request("<SAS_Execute><ProviderName>dspPedidos</ProviderName>"
                           "<Params xsi:nil=\"true\"/></SAS_Execute>"),
                   kDmAction),
      Response("SAS_Execute", kDmNs, "<Params xsi:nil=\"true\"/><OwnerData xsi:nil=\"true\"/>"));
  // ErrorCount is out: a malformed part for it is never read.
  EXPECT_EQ(service.Call(Request("<SAS_ApplyUpdates><ErrorCount>zz</ErrorCount>"
                                 "</SAS_ApplyUpdates>"),
                         kDmAction),
            Response("SAS_ApplyUpdates", kDmNs,
                     "<return xsi:nil=\"true\"/><ErrorCount xsi:type=\"xsd:int\">2</ErrorCount>"
                     "<OwnerData xsi:nil=\"true\"/>"));
}

// The same list of names is written in two shapes: SAS_GetProviderNames gives a string array with
// item elements, AS_GetProviderNames a variant array with V elements and VarArrayType. They also
// differ when the list is empty: the first gives a closed element of size 0, the second a fault
// about array bounds.
TEST(DataInterfaces, ProviderNamesAsStringArrayAndAsVariantArray) {
  ServiceUnderTest service;
  service.module.names = {u"dspFornecedores", u"dspItens_Pedido", u"dspPedidos",
                          u"dspPedidosPorFornecedor", u"dspProdutos"};
  std::string items;
  for (const char* name : {"dspFornecedores", "dspItens_Pedido", "dspPedidos",
                           "dspPedidosPorFornecedor", "dspProdutos"}) {
    items += std::string("<item>") + name + "</item>";
  }
  EXPECT_EQ(service.Call(Request("<SAS_GetProviderNames/>"), kDmAction),
            Response("SAS_GetProviderNames", kDmNs,
                     "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[5]\">" +
                         items + "</return>"));
  service.module.names = {u"a"};
  // Here the namespace itself is sent as the SOAPAction, without '#' or an operation name, and
  // selects the interface.
  EXPECT_EQ(service.Call(Request("<AS_GetProviderNames/>"), testing_support::kAppServerNamespace),
            Response("AS_GetProviderNames", testing_support::kAppServerNamespace,
                     "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[1]\" "
                     "NS2:VarArrayType=\"8200\"><V xsi:type=\"xsd:string\">a</V>"
                     "</return>",
                     "xmlns:NS2=\"urn:example.org:pedidos-types\""));
  service.module.names.clear();
  EXPECT_EQ(service.Call(Request("<SAS_GetProviderNames/>"), kDmAction),
            Response("SAS_GetProviderNames", kDmNs,
                     "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[0]\"/>"));
  EXPECT_EQ(service.Call(Request("<AS_GetProviderNames/>"), testing_support::kAppServerNamespace),
            Fault("Variant or safe array index out of bounds"));
}

// Each value fails while the arguments are decoded, so the module is not called. 99999999999
// consists of digits only but exceeds the 32-bit range, whose upper end is 2147483647, and gets
// the same message as text that is no number. A floating point value takes a point as decimal
// separator, so 1,5 is refused.
TEST(DataInterfaces, ValueFaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<SAS_GetRecords><Count>12a</Count></SAS_GetRecords>", "'12a' is not a valid integer value"},
      {"<SAS_GetRecords><Count>99999999999</Count></SAS_GetRecords>",
       "'99999999999' is not a valid integer value"},
      {"<SAS_GetRecords><Params xsi:type=\"xsd:boolean\">true</Params></SAS_GetRecords>",
       "Type cannot be cast as Variant"},
      {"<SAS_GetRecords><Params xsi:type=\"xsd:double\">1,5</Params></SAS_GetRecords>",
       "'1,5' is not a valid floating point value"},
  };
  for (const auto& [operation, message] : cases) {
    // A new service for each case keeps the recorded call of one case from hiding a failure in the
    // next.
    ServiceUnderTest service;
    EXPECT_EQ(service.Call(Request(operation), kDmAction), Fault(message)) << operation;
    EXPECT_EQ(service.module.called, "") << operation;
  }
}

// These faults arise after the operation has run, when its result is turned into XML. Dispatch and
// error and other types each have their own message, the last with the type number. An empty
// variant array fails with the same text as an empty name list. Messages are compared letter by
// letter, spelling included.
TEST(DataInterfaces, UnsupportedVariantResultsFault) {
  const std::vector<std::pair<OleVariant, std::string>> cases = {
      {OleVariant::OfUnsupportedType(kVarDispatch), "varDispatch type not supported"},
      {OleVariant::OfUnsupportedType(kVarError), "varError type not supported"},
      {OleVariant::OfUnsupportedType(kVarUnknown), "Unsuppported variant type 13"},
      {OleVariant::UInt64(1), "Unsuppported variant type 21"},
      {OleVariant::VariantArray({}), "Variant or safe array index out of bounds"},
  };
  for (const auto& [result, message] : cases) {
    ServiceUnderTest service;
    service.module.result = result;
    EXPECT_EQ(service.Call(Request("<SAS_DataRequest/>"), kDmAction), Fault(message)) << message;
  }
}

// ---------------------------------------------------------------------------
// Hostile documents.

TEST(HostileDocument, EntityExpansionIsRefusedBeforeAnyEntityIsDeclared) {
  ServiceUnderTest service;
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k)
      bomb += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    bomb += "\">";
  }
  // An XML declaration may stand only at the very start of a document, and this one already has
  // its own before the DOCTYPE. The declaration that Request writes is therefore cut off by its
  // length, so this literal must stay as long as the one Request produces.
  bomb += "]>" + Request("<AlterarStatusPedido><Status>&lol9;</Status></AlterarStatusPedido>")
                     .substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>").size());
  EXPECT_EQ(service.Call(bomb),
            Fault("Document type declarations are not allowed in SOAP messages"));
  EXPECT_EQ(service.funcoes.called, "");
}

// Covers three forms: an external general entity, an external subset and an external parameter
// entity. All get the message about the declaration itself, not an error about a file or a
// connection, so the answer does not depend on whether the target exists.
TEST(HostileDocument, ExternalEntitiesAndExternalDtdsAreRefused) {
  ServiceUnderTest service;
  for (const std::string doctype :
       {"<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>",
        "<!DOCTYPE e SYSTEM \"http://127.0.0.1:9/evil.dtd\">",
        "<!DOCTYPE e [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>"}) {
    EXPECT_EQ(service.Call("<?xml version=\"1.0\"?>" + doctype + "<soap:Envelope " + kEnvelopeNs +
                           "><soap:Body><MontaPedidos>&x;</MontaPedidos></soap:Body>"
                           "</soap:Envelope>"),
              Fault("Document type declarations are not allowed in SOAP messages"))
        << doctype;
  }
}

// The 100000 elements are never closed. The nesting fault, and not one about a missing or wrong
// end tag, shows that the limit stops the parser before it comes to the end of the input.
TEST(HostileDocument, DeepNestingIsRefused) {
  ServiceUnderTest service;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_EQ(service.Call(Request("<MontaPedidos>" + deep + "</MontaPedidos>")),
            Fault("XML document nesting exceeds 64 levels"));
  // Exactly at the limit is accepted: Envelope, Body, operation and 61 more levels.
  std::string open;
  std::string close;
  // Envelope, Body and MontaPedidos use three levels, so 61 more make 3 + 61 = 64, the last
  // accepted depth.
  for (int i = 0; i < 61; ++i) {
    open += "<a>";
    close = "</a>" + close;
  }
  EXPECT_EQ(service.Call(Request("<MontaPedidos>" + open + close + "</MontaPedidos>")),
            Response("MontaPedidos", kFuncoesNs,
                     StringReturn("Pedidos encaminhados aos fornecedores com sucesso!")));
}

// Every thread parses with one parser of its own; a refused or broken
// document must leave nothing behind for the next request on that thread.
TEST(HostileDocument, ARefusalLeavesTheThreadsParserReadyForTheNextRequest) {
  ServiceUnderTest service;
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  // Four different ways to stop in mid-document: a document type, 103 levels of nesting, a
  // premature end, and an unclosed document that declares another encoding. The last could make
  // the next UTF-8 request fail if the declared encoding stayed with the parser.
  const std::string refused[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x \"y\">]><e>&x;</e>",
      Request("<MontaPedidos>" + deep + "</MontaPedidos>"),
      "<soap:Envelope " + std::string(kEnvelopeNs) + "><soap:Body><MontaPedidos>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><x>\xe9",
  };
  const std::string fine =
      Response("MontaPedidos", kFuncoesNs,
               StringReturn("Pedidos encaminhados aos fornecedores com sucesso!"));
  // The valid request follows each refusal directly and on the same thread, so it meets the parser
  // in the state that the refusal left.
  for (const std::string& document : refused) {
    EXPECT_NE(service.Call(document), fine);
    EXPECT_EQ(service.Call(Request("<MontaPedidos/>")), fine) << document;
  }
}

// Shows the limit from both sides: 256 attributes pass and 200000 are refused. The last part makes
// sure that a count based on equals signs does not take ordinary content for attributes.
TEST(HostileDocument, HugeAttributeListsAreRefusedBeforeParsing) {
  ServiceUnderTest service;
  const auto with_attributes = [](int count) {
    std::string attributes;
    // Each value is itself an equals sign. With 256 attributes the tag holds 512 of them, so a
    // count that included quoted values would refuse the accepted case.
    for (int i = 0; i < count; ++i) attributes += " a" + std::to_string(i) + "=\"=\"";
    return Request("<MontaPedidos" + attributes + "/>");
  };
  // The limit itself is accepted.
  EXPECT_EQ(service.Call(with_attributes(256)),
            Response("MontaPedidos", kFuncoesNs,
                     StringReturn("Pedidos encaminhados aos fornecedores com sucesso!")));
  // A steady clock is used because it does not jump when the system time is set. The bound of two
  // seconds is wide; it is there to catch work that grows much faster than the number of
  // attributes.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service.Call(with_attributes(200000)),
            Fault("XML element with more than 256 attributes"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Equals signs in comments, CDATA sections, attribute values and text do not count.
  const std::string many_equals(1000, '=');
  EXPECT_EQ(
      service.Call(Request("<!--" + many_equals + "--><AlterarStatusPedido note=\"" + many_equals +
                           "\"><Status><![CDATA[" + many_equals + "]]></Status>" + many_equals +
                           "</AlterarStatusPedido>")),
      Response("AlterarStatusPedido", kFuncoesNs, StringReturn("Pedido atualizado com sucesso!")));
}

// The 1000 letters alone fill the limit, so the envelope around them takes the body past it. The
// size in the message is that of the whole request, which is why the test computes it from the
// body.
TEST(HostileDocument, OversizedDocumentIsRefusedUnread) {
  ServiceUnderTest service;
  service.endpoint.limits.max_document_bytes = 1000;
  const std::string body = Request("<MontaPedidos>" + std::string(1000, 'x') + "</MontaPedidos>");
  EXPECT_EQ(service.Call(body), Fault("SOAP request of " + std::to_string(body.size()) +
                                      " bytes exceeds the limit of 1000 bytes"));
}

// With a limit of 3, Params itself is the first level. nested(2) gives 1 + 2 = 3 array levels and
// passes; nested(3) gives 4 and is refused. The innermost V holds only text and has no
// VarArrayType, so it does not count.
TEST(HostileDocument, DeeplyNestedVariantArraysAreRefused) {
  ServiceUnderTest service;
  service.endpoint.limits.max_variant_nesting = 3;
  const auto nested = [](int levels) {
    std::string open;
    std::string close;
    for (int i = 0; i < levels; ++i) {
      open += "<V VarArrayType=\"8204\">";
      close += "</V>";
    }
    return "<SAS_GetRecords><Params VarArrayType=\"8204\">" + open + "<V>x</V>" + close +
           "</Params></SAS_GetRecords>";
  };
  // Only the absence of a fault matters here, so the answer is searched for the word and not
  // compared as a whole.
  EXPECT_EQ(service.Call(Request(nested(2)), kDmAction).find("Fault"), std::string::npos);
  EXPECT_EQ(service.Call(Request(nested(3)), kDmAction),
            Fault("Variant array nesting exceeds 3 levels"));
}

// A code page name that is not supported throws while the endpoint is being made, so a wrong
// setting shows up at start and not at the first request. The types namespace must come out the
// same through MakeSoapEndpoint and ServiceNamespacesOf, because the first serves the answers and
// the second the registration of the interfaces.
TEST(Endpoint, IsMadeFromTheSettings) {
  TInvokableClassRegistry registry;
  Settings settings;
  settings.ansi_code_page = "iso-8859-15";
  settings.types_namespace = "urn:t";
  const SoapEndpoint endpoint = MakeSoapEndpoint(registry, settings);
  EXPECT_EQ(endpoint.registry, &registry);
  EXPECT_EQ(endpoint.code_page->Name(), "iso-8859-15");
  EXPECT_EQ(endpoint.types_namespace, "urn:t");
  EXPECT_EQ(ServiceNamespacesOf(settings).types_namespace, "urn:t");
  settings.ansi_code_page = "koi8-r";
  EXPECT_THROW((void)MakeSoapEndpoint(registry, settings), EAnsiTextError);
}

// ---------------------------------------------------------------------------

// Keeps no state, so that many threads may call it at once.
class StatelessFuncoes final : public Ifuncoes {
 public:
  // Constructor and destructor run on the calling threads, so live_objects has to withstand
  // changes from several threads at once. A destructor that is not reached leaves the count above
  // zero at the end of the test.
  StatelessFuncoes() { ++live_objects; }
  ~StatelessFuncoes() override { --live_objects; }
  std::string MontaPedidos() override { return {}; }
  bool AtualizarEstoqueProduto(const std::string&, const std::string&,
                               const std::string& operacao) override {
    // Gives an answer that depends on the request: the star sent by the concurrency test must
    // yield false.
    return operacao == "+" || operacao == "-";
  }
  std::string AlterarStatusPedido(const std::string&, const std::string&) override { return {}; }
  bool IdentificaFornecedor(const std::string&, const std::string&, std::string&,
                            std::string&) override {
    return false;
  }
};

// Eight threads make 200 calls each, 1600 in all, through one endpoint and one registry. Both are
// complete before the first thread starts and are not changed afterwards. The factory returns a
// new object whenever it is asked, so calls do not share a service object.
TEST(Concurrency, ParallelCallsEachGetTheirOwnObjectAndAnswer) {
  ServiceUnderTest service;
  TInvokableClassRegistry registry;
  ServiceFactories factories;
  factories.tfuncoes = [] { return std::make_shared<StatelessFuncoes>(); };
  RegisterServiceInterfaces(registry, {kTypesNs, testing_support::kAppServerNamespace}, factories);
  service.endpoint.registry = &registry;
  const std::string expected =
      Response("AtualizarEstoqueProduto", kFuncoesNs, BooleanReturn(false));
  // The threads only count wrong answers, and the check is made once after the join. It is atomic
  // because several threads may raise it at the same time.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The answer and the kind are written by the call, so each call has its own. Moving them
        // out of the thread function would let the threads overwrite each other's answers.
        std::string response;
        SoapBindingKind kind = SoapBindingKind::kPlainXml;
        DispatchSoapCall(service.endpoint, "/soap/Ifuncoes", "",
                         Request("<AtualizarEstoqueProduto><Operacao>*</Operacao>"
                                 "</AtualizarEstoqueProduto>"),
                         response, kind);
        if (response != expected) ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so all of them must be joined before the
  // counts are read and before those locals go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(live_objects, 0);
}

}  // namespace
}  // namespace pedidos
