// The machine-readable documents: WSDL per interface, WS-Inspection, the type
// system schemas, the port file and IWSDLPublish.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/ansi_text.h"
#include "description_test_support.h"
#include "host/wsdl_publish.h"

namespace pedidos {
namespace {

using testing_support::kTestTypesNamespace;
using testing_support::XmlDoc;

// The target namespace handed to the document builder in these tests. The root start tag test
// spells the same URI out as text, so a change here has to be made there too.
constexpr const char* kTarget = "http://example.org/pedidos/";

// Builds WSDL documents from a registry of the service's interfaces. Tests then check the result
// in two ways: XPath queries through XmlDoc where only the structure counts, and raw text
// comparison where attribute order, indentation or line ends are fixed, which a parser would hide.
class WsdlDocumentTest : public ::testing::Test {
 protected:
  std::string Wsdl(std::string_view name, std::vector<WsdlPort> ports = {}) {
    const std::optional<InvRegIntfEntry> entry = FindInterfaceByName(*registry_, name);
    EXPECT_TRUE(entry) << name;
    if (!entry) return {};
    if (ports.empty()) ports = {{std::string(name) + "Port", "http://h/soap/" + std::string(name)}};
    return BuildWsdlDocument(*entry, kTestTypesNamespace, std::string(kTarget), ports);
  }

  // GoogleTest constructs a new fixture object for each test, so each one works on its own
  // registry.
  std::unique_ptr<TInvokableClassRegistry> registry_ = testing_support::ServiceRegistry();
};

TEST_F(WsdlDocumentTest, IfuncoesDocumentHasTheFixedNamesAndOrder) {
  // The search for the line end starts at "<definitions", not at the start of the text. Otherwise
  // it would stop at the break after the XML declaration and the root's attributes would not be
  // compared.
  const std::string text = Wsdl("Ifuncoes");
  // Declaration and root start tag, attributes in their fixed order.
  EXPECT_EQ(text.substr(0, text.find("\r\n", text.find("<definitions"))),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
            "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" name=\"Ifuncoesservice\" "
            "targetNamespace=\"http://example.org/pedidos/\" "
            "xmlns:tns=\"http://example.org/pedidos/\" "
            "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
            "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\">");
  const XmlDoc doc(text);
  ASSERT_TRUE(doc.Ok());
  // Children of the root in order; no types: every parameter is a simple type.
  std::vector<std::string> children;
  // This collects name attributes, so a child without one would not show up in the list. A types
  // element has no name, which is why its absence is checked separately below.
  for (const std::string& name : doc.Values("/w:definitions/*/@name")) children.push_back(name);
  EXPECT_EQ(doc.Values("/w:definitions/w:types").size(), 0u);
  // The number in a message name is the operation's zero-based position in the interface, shared
  // by its request and response: AlterarStatusPedido is the third operation, hence 2. Reordering
  // operations would therefore rename messages.
  EXPECT_EQ(children, (std::vector<std::string>{
                          "MontaPedidos0Request", "MontaPedidos0Response",
                          "AtualizarEstoqueProduto1Request", "AtualizarEstoqueProduto1Response",
                          "AlterarStatusPedido2Request", "AlterarStatusPedido2Response",
                          "IdentificaFornecedor3Request", "IdentificaFornecedor3Response",
                          "Ifuncoes", "Ifuncoesbinding", "Ifuncoesservice"}));
}

TEST_F(WsdlDocumentTest, MessagePartsPutReturnFirstThenVarAndOutParameters) {
  struct Case {
    const char* interface_name;
    const char* message;
    std::vector<std::string> parts;  // name=type
  };
  // A parameter passed both ways is listed in both messages: Codigo and Nome of
  // IdentificaFornecedor are in the request and again in the response, after return. One that only
  // comes back, such as ErrorCount of SAS_ApplyUpdates, is in the response alone. An operation
  // without a result, such as SAS_Execute, has no return part, and an empty list means the message
  // exists but has no parts.
  const Case cases[] = {
      {"Ifuncoes", "MontaPedidos0Request", {}},
      {"Ifuncoes", "MontaPedidos0Response", {"return=xs:string"}},
      {"Ifuncoes",
       "AtualizarEstoqueProduto1Request",
       {"CodigoProduto=xs:string", "Qntde=xs:string", "Operacao=xs:string"}},
      {"Ifuncoes", "AtualizarEstoqueProduto1Response", {"return=xs:boolean"}},
      {"Ifuncoes", "AlterarStatusPedido2Request", {"CodigoPedido=xs:string", "Status=xs:string"}},
      {"Ifuncoes",
       "IdentificaFornecedor3Request",
       {"Usuario=xs:string", "Senha=xs:string", "Codigo=xs:string", "Nome=xs:string"}},
      {"Ifuncoes",
       "IdentificaFornecedor3Response",
       {"return=xs:boolean", "Codigo=xs:string", "Nome=xs:string"}},
      {"IDMPedidos",
       "SAS_ApplyUpdates0Request",
       {"ProviderName=xs:string", "Delta=xs:anyType", "MaxErrors=xs:int", "OwnerData=xs:anyType"}},
      {"IDMPedidos",
       "SAS_ApplyUpdates0Response",
       {"return=xs:anyType", "ErrorCount=xs:int", "OwnerData=xs:anyType"}},
      {"IDMPedidos",
       "SAS_GetRecords1Response",
       {"return=xs:anyType", "RecsOut=xs:int", "Params=xs:anyType", "OwnerData=xs:anyType"}},
      {"IDMPedidos", "SAS_GetProviderNames3Request", {}},
      {"IDMPedidos", "SAS_GetProviderNames3Response", {"return=ns1:TWideStringDynArray"}},
      {"IDMPedidos", "SAS_Execute6Response", {"Params=xs:anyType", "OwnerData=xs:anyType"}},
      {"IAppServer", "AS_GetProviderNames3Response", {"return=xs:anyType"}},
      {"IWSDLPublish", "GetWSDLForPortType1Request", {"PortType=xs:string"}},
      {"IWSDLPublish", "GetTypeSystemsList2Response", {"return=ns1:TWideStringDynArray"}},
  };
  for (const Case& c : cases) {
    const XmlDoc doc(Wsdl(c.interface_name));
    ASSERT_TRUE(doc.Ok());
    const std::string base = std::string("/w:definitions/w:message[@name='") + c.message + "']";
    // Exactly one message may carry the name. With none, an expected empty part list would match
    // by accident; with two, their parts would run together.
    ASSERT_EQ(doc.Values(base.c_str()).size(), 1u) << c.message;
    const std::vector<std::string> names = doc.Values((base + "/w:part/@name").c_str());
    const std::vector<std::string> types = doc.Values((base + "/w:part/@type").c_str());
    // Names and types come from two separate queries and are paired by index, so a part lacking
    // its type attribute would shift the pairs or run past the end. The equal sizes are asserted
    // before the loop for that reason.
    ASSERT_EQ(names.size(), types.size());
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < names.size(); ++i) parts.push_back(names[i] + "=" + types[i]);
    EXPECT_EQ(parts, c.parts) << c.interface_name << " " << c.message;
  }
}

TEST_F(WsdlDocumentTest, PortTypeBindingAndServiceOfIfuncoes) {
  // The port is given explicitly, with a port number in its address, so that the checks on the
  // service element at the end show both values arriving unchanged.
  const XmlDoc doc(Wsdl("Ifuncoes", {{"IfuncoesPort", "http://h:8080/soap/Ifuncoes"}}));
  ASSERT_TRUE(doc.Ok());
  EXPECT_EQ(doc.Value("/w:definitions/w:portType/@name"), "Ifuncoes");
  EXPECT_EQ(doc.Values("/w:definitions/w:portType/w:operation/@name"),
            (std::vector<std::string>{"MontaPedidos", "AtualizarEstoqueProduto",
                                      "AlterarStatusPedido", "IdentificaFornecedor"}));
  // The wildcard step takes whatever children the operation has, in document order, so this also
  // fixes that the input comes before the output.
  EXPECT_EQ(
      doc.Values("/w:definitions/w:portType/w:operation[@name='AlterarStatusPedido']/*/@message"),
      (std::vector<std::string>{"tns:AlterarStatusPedido2Request",
                                "tns:AlterarStatusPedido2Response"}));
  EXPECT_EQ(doc.Value("/w:definitions/w:binding/@name"), "Ifuncoesbinding");
  EXPECT_EQ(doc.Value("/w:definitions/w:binding/@type"), "tns:Ifuncoes");
  EXPECT_EQ(doc.Value("/w:definitions/w:binding/s:binding/@style"), "rpc");
  EXPECT_EQ(doc.Value("/w:definitions/w:binding/s:binding/@transport"),
            "http://schemas.xmlsoap.org/soap/http");
  EXPECT_EQ(doc.Values("/w:definitions/w:binding/w:operation/s:operation/@soapAction"),
            (std::vector<std::string>{"urn:funcoesIntf-Ifuncoes#MontaPedidos",
                                      "urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto",
                                      "urn:funcoesIntf-Ifuncoes#AlterarStatusPedido",
                                      "urn:funcoesIntf-Ifuncoes#IdentificaFornecedor"}));
  EXPECT_EQ(doc.Values("//w:binding/w:operation/s:operation/@style").size(), 4u);
  for (const char* attribute : {"use", "encodingStyle", "namespace"}) {
    // The wildcard matches input and output alike, so one query covers both directions of each
    // operation.
    const std::string xpath = std::string("//w:binding/w:operation/*/s:body/@") + attribute;
    const std::vector<std::string> values = doc.Values(xpath.c_str());
    ASSERT_EQ(values.size(), 8u) << attribute;  // input and output of four operations
    for (const std::string& value : values) {
      // `attribute` is a char pointer, and comparing it with a literal directly would compare
      // addresses. Wrapping the literal in std::string compares the characters.
      EXPECT_EQ(value, attribute == std::string("use") ? "encoded"
                       : attribute == std::string("encodingStyle")
                           ? "http://schemas.xmlsoap.org/soap/encoding/"
                           : "urn:funcoesIntf-Ifuncoes");
    }
  }
  EXPECT_EQ(doc.Value("/w:definitions/w:service/@name"), "Ifuncoesservice");
  EXPECT_EQ(doc.Value("//w:service/w:port/@name"), "IfuncoesPort");
  EXPECT_EQ(doc.Value("//w:service/w:port/@binding"), "tns:Ifuncoesbinding");
  EXPECT_EQ(doc.Value("//w:service/w:port/s:address/@location"), "http://h:8080/soap/Ifuncoes");
}

TEST_F(WsdlDocumentTest, DefaultActionsOfThePlatformInterfaces) {
  const XmlDoc app_server(Wsdl("IAppServerSOAP"));
  // The operations of this interface share one action, made of the namespace and the interface
  // name with no "#operation" suffix. IDMPedidos below is the contrasting case, where the
  // operation name is appended.
  for (const std::string& action : app_server.Values("//s:operation/@soapAction")) {
    EXPECT_EQ(action, std::string(kTestTypesNamespace) + "-IAppServerSOAP");
  }
  const XmlDoc module(Wsdl("IDMPedidos"));
  // Index 1 is the second operation, the same position that numbers its message SAS_GetRecords1.
  // Using at() makes a list that is too short throw instead of reading past its end.
  EXPECT_EQ(module.Values("//s:operation/@soapAction").at(1),
            "urn:uDMPedidos-IDMPedidos#SAS_GetRecords");
  EXPECT_EQ(module.Values("//s:body/@namespace").at(0), "urn:uDMPedidos-IDMPedidos");
}

TEST_F(WsdlDocumentTest, SoapActionsFollowTheRegistry) {
  std::size_t operations = 0;
  // SoapActionOf, given an entry, and the registry's ActionOf, given the interface description,
  // have to agree for every operation. If they drifted apart, the documents would advertise
  // actions that differ from the registry's own.
  for (const InvRegIntfEntry& entry : registry_->InterfaceEntries()) {
    for (const OperationInfo& operation : entry.info->operations) {
      EXPECT_EQ(SoapActionOf(entry, operation.name),
                registry_->ActionOf(*entry.info, operation.name))
          << entry.info->name << "." << operation.name;
      ++operations;
    }
  }
  // One term for each of the six registered interfaces, 38 operations in all. The total shows that
  // the loop really visited them, and it has to be updated when an operation or interface is added
  // or removed.
  EXPECT_EQ(operations, 9u + 4u + 7u + 7u + 7u + 4u);
  // This is a copy of the entry, so changing its default action leaves the registry as it was.
  InvRegIntfEntry templated = *FindInterfaceByName(*registry_, "IWSDLPublish");
  templated.default_action = "urn:x-%operationName%-%operationName%";
  // Only the first %operationName% is replaced; the second stays in the action as literal text.
  EXPECT_EQ(SoapActionOf(templated, "GetPortTypeList"), "urn:x-GetPortTypeList-%operationName%");
}

TEST_F(WsdlDocumentTest, IDMPedidosDefinesTWideStringDynArrayAndImportsSoapEncoding) {
  const std::string text = Wsdl("IDMPedidos");
  // The closing ">" in the expected text pins ns1 as the last attribute of the root, after those
  // the other documents have too.
  EXPECT_NE(text.find(" xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\" "
                      "xmlns:ns1=\"urn:example.org:pedidos-types\">"),
            std::string::npos);
  // Compared as text to fix indentation and CRLF line ends as well as content. The arrayType
  // attribute belongs to the WSDL namespace, so its prefix n1 is declared on the same element that
  // uses it.
  EXPECT_NE(
      text.find("  <types>\r\n"
                "    <xs:schema targetNamespace=\"urn:example.org:pedidos-types\" "
                "xmlns=\"urn:example.org:pedidos-types\">\r\n"
                "      <xs:import namespace=\"http://schemas.xmlsoap.org/soap/encoding/\"/>\r\n"
                "      <xs:complexType name=\"TWideStringDynArray\">\r\n"
                "        <xs:complexContent>\r\n"
                "          <xs:restriction base=\"soapenc:Array\">\r\n"
                "            <xs:attribute ref=\"soapenc:arrayType\" n1:arrayType=\"xs:string[]\" "
                "xmlns:n1=\"http://schemas.xmlsoap.org/wsdl/\"/>\r\n"
                "          </xs:restriction>\r\n"
                "        </xs:complexContent>\r\n"
                "      </xs:complexType>\r\n"
                "    </xs:schema>\r\n"
                "  </types>\r\n"),
      std::string::npos)
      << text;
  const XmlDoc doc(text);
  ASSERT_TRUE(doc.Ok());
  EXPECT_EQ(doc.Values("/w:definitions/w:types/xs:schema").size(), 1u);
  // types comes right after the root's start, ahead of the messages.
  EXPECT_LT(text.find("<types>"), text.find("<message"));
}

TEST_F(WsdlDocumentTest, OnlyInterfacesWithArrayTypesGetATypesSection) {
  // IAppServer has no types section although it also returns provider names, because it declares
  // that result as xs:anyType. The section and the ns1 prefix go together: ns1 names the schema
  // that the section defines, so one without the other would be wrong.
  for (const auto& [name, has_types] :
       std::vector<std::pair<std::string, bool>>{{"Ifuncoes", false},
                                                 {"IAppServer", false},
                                                 {"IAppServerSOAP", true},
                                                 {"IDMPedidos", true},
                                                 {"IWSDLPublish", true}}) {
    const std::string text = Wsdl(name);
    EXPECT_EQ(text.find("<types>") != std::string::npos, has_types) << name;
    EXPECT_EQ(text.find("xmlns:ns1=") != std::string::npos, has_types) << name;
  }
}

TEST_F(WsdlDocumentTest, EveryRegisteredInterfaceGivesAWellFormedDocument) {
  for (const InvRegIntfEntry& entry : registry_->InterfaceEntries()) {
    const std::string text = Wsdl(entry.info->name);
    EXPECT_TRUE(XmlDoc(text).Ok()) << entry.info->name;
  }
  // The UDDI interface names its own encoding.
  EXPECT_EQ(Wsdl("InquireSoap").rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
}

TEST_F(WsdlDocumentTest, AddressesFromOutsideAreEscaped) {
  // The port name and address hold quotes, angle brackets and an ampersand, which would end the
  // attribute or break the markup if written raw. Reading back the exact originals also rules out
  // escaping twice, since the parser would then return text such as &amp;.
  const std::string text = Wsdl("Ifuncoes", {{"p\"<&>", "http://a\"b<c&d/soap/Ifuncoes"}});
  const XmlDoc doc(text);
  ASSERT_TRUE(doc.Ok());
  EXPECT_EQ(doc.Value("//w:port/@name"), "p\"<&>");
  EXPECT_EQ(doc.Value("//s:address/@location"), "http://a\"b<c&d/soap/Ifuncoes");
}

// The list is not simply the registry's: InquireSoap is registered but left out, and IWSDLPublish,
// second in the port type list, moves to the end.
TEST(InspectionDocumentTest, ListsThePublishedInterfacesWithIWSDLPublishLast) {
  const auto registry = testing_support::ServiceRegistry();
  const std::string text = BuildInspectionDocument(*registry, "http://h:8080");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\r\n<inspection "
                       "xmlns=\"http://schemas.xmlsoap.org/ws/2001/10/inspection/\">\r\n",
                       0),
            0u);
  const XmlDoc doc(text);
  ASSERT_TRUE(doc.Ok());
  const std::vector<std::string> names = {"IAppServer", "IAppServerSOAP", "IDMPedidos", "Ifuncoes",
                                          "IWSDLPublish"};
  EXPECT_EQ(doc.Values("/i:inspection/i:service/i:name"), names);
  std::vector<std::string> locations;
  for (const std::string& name : names) locations.push_back("http://h:8080/wsdl/" + name);
  EXPECT_EQ(doc.Values("/i:inspection/i:service/i:description/@location"), locations);
  for (const std::string& ns : doc.Values("//i:description/@referencedNamespace")) {
    EXPECT_EQ(ns, "http://schemas.xmlsoap.org/wsdl/");
  }
  // The empty strings count: an interface without a description still gets an abstract element,
  // and leaving it out would shorten this list.
  EXPECT_EQ(doc.Values("/i:inspection/i:service/i:abstract"),
            (std::vector<std::string>{"", "", "", "",
                                      "Lists all the PortTypes published by this Service"}));
  // Element order inside a service.
  EXPECT_EQ(doc.Values("/i:inspection/i:service[1]/*/@referencedNamespace").size(), 1u);
  // find returns the first occurrence, and IAppServer is the first service with an empty abstract,
  // so these positions all lie within that one service: abstract, then name, then description.
  EXPECT_LT(text.find("<abstract/>"), text.find("<name>IAppServer</name>"));
  EXPECT_LT(text.find("<name>IAppServer</name>"), text.find("<description "));
}

TEST(PortFileTest, NameIsTheLibraryPathWithoutExtension) {
  // An extension is cut only from the last path component. In /opt/v1.2/pedidos the dot belongs to
  // the folder, and cutting there would give /opt/v1_WSDLADMIN.INI. A bare file name without a
  // folder works the same way.
  for (const auto& [library, port_file] : std::vector<std::pair<std::string, std::string>>{
           {"/opt/pedidos/pedidos.so", "/opt/pedidos/pedidos_WSDLADMIN.INI"},
           {"/opt/pedidos/pedidos", "/opt/pedidos/pedidos_WSDLADMIN.INI"},
           {"/opt/v1.2/pedidos", "/opt/v1.2/pedidos_WSDLADMIN.INI"},
           {"pedidos.dll", "pedidos_WSDLADMIN.INI"},
       }) {
    EXPECT_EQ(PortFileOf(library), port_file) << library;
  }
}

// Gives each test a folder named after the process and the test, so runs side by side do not see
// each other's port file. SetUp creates the folder only; path_ names a file that does not exist
// until Write is called.
class PortFileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("pedidos-ports-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "pedidos_WSDLADMIN.INI").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on disk before the next PortsOf call, and binary mode keeps the line ends as given.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path folder_;
  std::string path_;
};

TEST_F(PortFileReadTest, SectionOfTheRequestedNameGivesItsPortsInFileOrder) {
  // The section [ifuncoes] answers a request for Ifuncoes, so case is ignored. Spaces around keys
  // and values are dropped, a line without "=" is skipped, and Second stays ahead of First because
  // ports keep the file's order instead of being sorted.
  Write(
      "; ports published by the service\r\n"
      "[IDMPedidos]\r\nDataPort=http://data/soap/IDMPedidos\r\n"
      "[ifuncoes]\r\n"
      "  Second = http://b:81/soap/Ifuncoes  \r\n"
      "First=http://a/soap/Ifuncoes\r\n"
      "not a port line\r\n"
      "[Other]\r\nX=y\r\n");
  EXPECT_EQ(PortsOf(path_, "Ifuncoes", "http://h"),
            (std::vector<WsdlPort>{{"Second", "http://b:81/soap/Ifuncoes"},
                                   {"First", "http://a/soap/Ifuncoes"}}));
  // A file without a section for the interface gives the default port, built from the base address
  // and the name.
  EXPECT_EQ(PortsOf(path_, "IAppServer", "http://h"),
            (std::vector<WsdlPort>{{"IAppServerPort", "http://h/soap/IAppServer"}}));
}

TEST_F(PortFileReadTest, ReadAfreshEachTimeAndNeverWritten) {
  // With no file at all the default port is used. It keeps the path of the base address (/x) and
  // the caller's spelling of the name, here in lower case.
  EXPECT_EQ(PortsOf(path_, "ifuncoes", "http://h:8080/x"),
            (std::vector<WsdlPort>{{"ifuncoesPort", "http://h:8080/x/soap/ifuncoes"}}));
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the port file must never be created";

  Write("[Ifuncoes]\nA=http://one\n");
  EXPECT_EQ(PortsOf(path_, "Ifuncoes", "http://h"), (std::vector<WsdlPort>{{"A", "http://one"}}));
  // The file is rewritten between two calls for the same name, so a cached answer would still show
  // port A.
  Write("[Ifuncoes]\nB=http://two\n");
  EXPECT_EQ(PortsOf(path_, "Ifuncoes", "http://h"), (std::vector<WsdlPort>{{"B", "http://two"}}));
  std::ifstream in(path_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[Ifuncoes]\nB=http://two\n");

  // An empty section publishes the default port as no section would.
  Write("[Ifuncoes]\n");
  EXPECT_EQ(PortsOf(path_, "Ifuncoes", "http://h"),
            (std::vector<WsdlPort>{{"IfuncoesPort", "http://h/soap/Ifuncoes"}}));
}

TEST(WSDLPublishTest, PortTypesAndTypeSystems) {
  const auto registry = testing_support::ServiceRegistry();
  TWSDLPublish publish(*registry, kTestTypesNamespace);
  std::vector<std::string> names;
  // The service answers in UTF-16; the names are converted so they can be compared with plain
  // literals.
  for (const auto& name : publish.GetPortTypeList()) names.push_back(Utf16ToUtf8(name));
  EXPECT_EQ(names, (std::vector<std::string>{"InquireSoap", "IWSDLPublish", "IAppServer",
                                             "IAppServerSOAP", "IDMPedidos", "Ifuncoes"}));
  std::vector<std::string> systems;
  for (const auto& uri : publish.GetTypeSystemsList()) systems.push_back(Utf16ToUtf8(uri));
  // The two standard namespaces come first and the one given to the constructor last. These are
  // the URIs a caller would pass on to GetXSDForTypeSystem.
  EXPECT_EQ(systems, (std::vector<std::string>{"http://www.w3.org/2001/XMLSchema",
                                               "http://schemas.xmlsoap.org/soap/encoding/",
                                               kTestTypesNamespace}));
}

TEST(WSDLPublishTest, WsdlForSoapCallersHasNoTargetNamespaceAndNoPorts) {
  const auto registry = testing_support::ServiceRegistry();
  TWSDLPublish publish(*registry, kTestTypesNamespace);
  // The name is passed in lower case, yet the document uses the registered spelling, as the name
  // Ifuncoesservice below shows.
  const std::string text = Utf16ToUtf8(publish.GetWSDLForPortType(u"ifuncoes"));
  const XmlDoc doc(text);
  ASSERT_TRUE(doc.Ok()) << text;
  EXPECT_EQ(text.find("targetNamespace"), std::string::npos);
  // Without a target namespace there is nothing for a tns prefix to refer to, so neither its
  // declaration nor a prefixed reference may remain. The binding type is therefore plain Ifuncoes,
  // where the served document has tns:Ifuncoes.
  EXPECT_EQ(text.find("tns"), std::string::npos);
  EXPECT_EQ(doc.Value("/w:definitions/@name"), "Ifuncoesservice");
  EXPECT_EQ(doc.Values("//w:service/*").size(), 0u);
  EXPECT_EQ(doc.Value("//w:binding/@type"), "Ifuncoes");
  EXPECT_EQ(doc.Values("//w:portType/w:operation/w:input/@message").at(0), "MontaPedidos0Request");

  // An unknown or empty port type gives an empty string, not an exception or a partial document.
  EXPECT_EQ(publish.GetWSDLForPortType(u"NoSuchIntf"), u"");
  EXPECT_EQ(publish.GetWSDLForPortType(u""), u"");
}

TEST(WSDLPublishTest, SchemaOfEachTypeSystem) {
  const auto registry = testing_support::ServiceRegistry();
  TWSDLPublish publish(*registry, kTestTypesNamespace);
  // The schema that the WSDL embeds in its types section is here a document of its own, with the
  // same import and array type.
  const std::string types =
      Utf16ToUtf8(publish.GetXSDForTypeSystem(Utf8ToUtf16(kTestTypesNamespace)));
  const XmlDoc doc(types);
  ASSERT_TRUE(doc.Ok()) << types;
  EXPECT_EQ(doc.Value("/xs:schema/@targetNamespace"), kTestTypesNamespace);
  EXPECT_EQ(doc.Value("/xs:schema/xs:import/@namespace"),
            "http://schemas.xmlsoap.org/soap/encoding/");
  EXPECT_EQ(doc.Value("/xs:schema/xs:complexType/@name"), "TWideStringDynArray");
  EXPECT_EQ(doc.Value("//xs:restriction/@base"), "soapenc:Array");

  const std::string builtin =
      Utf16ToUtf8(publish.GetXSDForTypeSystem(u"http://www.w3.org/2001/XMLSchema"));
  EXPECT_TRUE(XmlDoc(builtin).Ok());
  // A built-in type system still gets a well-formed schema element, but with no children. That
  // differs from an unknown URI, which gives an empty string.
  EXPECT_EQ(XmlDoc(builtin).Values("/xs:schema/*").size(), 0u);
  EXPECT_EQ(publish.GetXSDForTypeSystem(u"urn:nothing"), u"");
}

}  // namespace
}  // namespace pedidos
