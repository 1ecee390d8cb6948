// The Java (Axis 1.4) and .NET (Mono) stacks as their users run them: client
// code generated at test time from the WSDL documents of the running
// service, compiled, and a small program that calls every Ifuncoes operation
// and the data providers (lists in Params written the toolkit's own way, with
// references; a Params answer read back; both packet forms; a one-record
// delta; a fault), with no setting or rewriting on the client side. And
// gSOAP, SOAP::Lite and suds on the lists the service answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/client_test_support.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
const std::string kSourceDir = PEDIDOS_SOURCE_DIR;

struct Stack {
  const char* name;
  const char* what;  // for the message when it is missing
  bool (*installed)();
  const char* source;  // the program, in tests/host
  // Bash commands run in the program's folder with PEDIDOS_URL set: they
  // generate the client code from the two WSDL documents, compile it with the
  // program, and run the program with the key "chave".
  const char* build;
  const char* run;
  const char* fault_class;  // what the toolkit raises a fault of the service as
};

// Debian's jars of Axis and of what it needs.
#define PEDIDOS_AXIS_CLASSPATH                                                         \
  "AXIS=/usr/share/java/axis.jar:/usr/share/java/jaxrpc.jar:/usr/share/java/saaj.jar:" \
  "/usr/share/java/commons-discovery.jar:/usr/share/java/commons-logging.jar:"         \
  "/usr/share/java/wsdl4j.jar:/usr/share/java/javax.activation.jar:/usr/share/java/"   \
  "javax.mail.jar\n"

const Stack kStacks[] = {
    {"Axis", "Java with Axis 1.4 (libaxis-java, a JDK)", AxisInstalled, "AxisClient.java",
     PEDIDOS_AXIS_CLASSPATH
     "set -e\n"
     "java -cp \"$AXIS\" org.apache.axis.wsdl.WSDL2Java -o generated -p pedidos.data "
     "\"$PEDIDOS_URL/wsdl/IDMPedidos\"\n"
     "java -cp \"$AXIS\" org.apache.axis.wsdl.WSDL2Java -o generated -p pedidos.funcoes "
     "\"$PEDIDOS_URL/wsdl/Ifuncoes\"\n"
     "javac -nowarn -cp \"$AXIS\" -d classes generated/pedidos/*/*.java AxisClient.java\n",
     PEDIDOS_AXIS_CLASSPATH "java -cp \"$AXIS:classes\" AxisClient chave", "AxisFault"},
    {"Mono", "Mono (mono-devel)", MonoInstalled, "MonoClient.cs",
     "set -e\n"
     "wsdl -nologo -n:Pedidos.Data -out:IDMPedidos.cs \"$PEDIDOS_URL/wsdl/IDMPedidos\"\n"
     "wsdl -nologo -n:Pedidos.Funcoes -out:Ifuncoes.cs \"$PEDIDOS_URL/wsdl/Ifuncoes\"\n"
     "mcs -nologo -r:System.Web.Services -out:client.exe MonoClient.cs IDMPedidos.cs Ifuncoes.cs\n",
     "mono client.exe chave",
     // A plain SoapException: the fault is the call's, not a header's.
     "SoapException"},
};

void PrintTo(const Stack& stack, std::ostream* out) { *out << stack.name; }

class ToolkitClientTest : public ::testing::TestWithParam<Stack> {};

TEST_P(ToolkitClientTest, GeneratedClientCallsEveryOperationAsDocumented) {
  if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
  const Stack& stack = GetParam();
  PEDIDOS_REQUIRE_TOOLKIT(stack.installed(), stack.what);
  RunningService service(kHttpd, kService);
  ASSERT_NE(service.port(), 0) << service.Output();
  ScratchFolder folder(std::string("toolkit-") + stack.name);
  folder.Write(stack.source, ReadText(kSourceDir + "/tests/host/" + stack.source));
  const std::vector<std::string> env = {"PEDIDOS_URL=" + service.Url()};

  std::string errors;
  const RunResult build = RunInFolder(folder.path(), stack.build, env, errors, 240s);
  ASSERT_EQ(build.exit_code, 0) << build.output << errors;
  const RunResult run = RunInFolder(folder.path(), stack.run, env, errors, 120s);
  EXPECT_EQ(run.exit_code, 0) << errors;
  EXPECT_EQ(run.output,
            "MontaPedidos: Pedidos encaminhados aos fornecedores com sucesso!\n"
            "AtualizarEstoqueProduto: true\n"
            "AlterarStatusPedido: Pedido atualizado com sucesso!\n"
            "AlterarStatusPedido: Problemas com a atualização do Pedido!\n"
            "IdentificaFornecedor: true 1 Distribuidora Central\n"
            "SAS_GetProviderNames: dspFornecedores dspItens_Pedido dspPedidos "
            "dspPedidosPorFornecedor dspProdutos\n"
            "SAS_GetRecords binary: 6 records, signature 96 19 E0 BD\n"
            "SAS_GetRecords XML: 6 records: Açúcar refinado 1 kg, Caderno universitário, Café "
            "torrado 500 g, "
            "Caneta esferográfica azul, Detergente neutro, Álcool 70%\n"
            // Options 4: every character beyond ASCII as a character reference.
            "SAS_GetRecords Count 2: A&#231;&#250;car refinado 1 kg, Caderno universit&#225;rio; "
            "Params [[PDESCRICAO, %, 1, 1, 0, 0, 0]]\n"
            "SAS_GetParams: [[PDESCRICAO, null, 1, 1, 0, 0, 0]]\n"
            "SAS_ApplyUpdates: 0 errors, error packet null\n"
            "fault: " +
                std::string(stack.fault_class) + " Server: Provider not exported: dspNada\n")
      << errors;
  // What the calls changed, in the database.
  EXPECT_EQ(
      service.database().Scalar("SELECT PRO_ESTOQUEATUAL || ' ' || PRO_ESTOQUEMINIMO FROM PRODUTOS "
                                "WHERE PRO_CODIGO = 2"),
      "65 20");
  EXPECT_EQ(
      service.database().Scalar("SELECT PRO_ESTOQUEMINIMO || ' ' || PRO_ESTOQUEATUAL FROM PRODUTOS "
                                "WHERE PRO_CODIGO = 3"),
      "25 15");
  EXPECT_EQ(service.database().Scalar("SELECT PED_STATUS FROM PEDIDOS WHERE PED_CODIGO = 1"), "F");
}

INSTANTIATE_TEST_SUITE_P(Stacks, ToolkitClientTest, ::testing::ValuesIn(kStacks),
                         [](const ::testing::TestParamInfo<Stack>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Other toolkits, on the lists the service answers: each sends a
// one-parameter Params the toolkit's own way with a positive Count, and reads
// back that answer's Params and the provider's parameter list.
struct ListReader {
  const char* name;
  const char* what;                // for the message when it is missing
  std::vector<std::string> probe;  // a command that succeeds when it is installed
  const char* source;              // the program, in tests/host
  const char* build;  // bash commands that make it, in its folder, with PEDIDOS_URL set
  const char* run;
};

void PrintTo(const ListReader& reader, std::ostream* out) { *out << reader.name; }

const ListReader kListReaders[] = {
    {"gSOAP",
     "gSOAP (gsoap, libgsoap-dev, g++)",
     {"/bin/sh", "-c",
      "command -v wsdl2h && command -v soapcpp2 && command -v g++ && test -r "
      "/usr/include/stdsoap2.h"},
     "gsoap_lists_client.cpp",
     "set -e\n"
     "wsdl2h -o pedidos.h \"$PEDIDOS_URL/wsdl/IDMPedidos\" >/dev/null\n"
     "soapcpp2 -j -C -x -L -I/usr/share/gsoap/import pedidos.h >/dev/null\n"
     "g++ -std=c++17 -o client gsoap_lists_client.cpp soapC.cpp soapIDMPedidosbindingProxy.cpp "
     "-lgsoap++\n",
     "./client \"$PEDIDOS_URL\""},
    {"SoapLite",
     "SOAP::Lite (libsoap-lite-perl)",
     {"/usr/bin/perl", "-MSOAP::Lite", "-e", "1"},
     "soap_lite_lists_client.pl",
     "",
     "perl soap_lite_lists_client.pl \"$PEDIDOS_URL\""},
    {"suds",
     "suds (python3-suds)",
     {"/usr/bin/python3", "-c", "import suds"},
     "suds_lists_client.py",
     "",
     "/usr/bin/python3 suds_lists_client.py \"$PEDIDOS_URL\""},
};

class ListReaderTest : public ::testing::TestWithParam<ListReader> {};

TEST_P(ListReaderTest, SendsAndReadsTheLists) {
  if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
  const ListReader& reader = GetParam();
  const std::vector<std::string> probe_args(reader.probe.begin() + 1, reader.probe.end());
  PEDIDOS_REQUIRE_TOOLKIT(::access(reader.probe[0].c_str(), X_OK) == 0 &&
                              RunToEnd(reader.probe[0], probe_args).exit_code == 0,
                          reader.what);
  RunningService service(kHttpd, kService);
  ASSERT_NE(service.port(), 0) << service.Output();
  ScratchFolder folder(std::string("lists-") + reader.name);
  folder.Write(reader.source, ReadText(kSourceDir + "/tests/host/" + reader.source));
  const std::vector<std::string> env = {"PEDIDOS_URL=" + service.Url()};
  std::string errors;
  if (*reader.build != '\0') {
    const RunResult build = RunInFolder(folder.path(), reader.build, env, errors, 240s);
    ASSERT_EQ(build.exit_code, 0) << build.output << errors;
  }
  const RunResult run = RunInFolder(folder.path(), reader.run, env, errors, 60s);
  EXPECT_EQ(run.exit_code, 0) << errors;
  EXPECT_EQ(run.output,
            "Params answer: RecsOut 2, [[PDESCRICAO, C%, 1, 1, 0, 0, 0]]\n"
            "provider parameters: [[PDESCRICAO, null, 1, 1, 0, 0, 0]]\n")
      << errors;
}

INSTANTIATE_TEST_SUITE_P(Toolkits, ListReaderTest, ::testing::ValuesIn(kListReaders),
                         [](const ::testing::TestParamInfo<ListReader>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace pedidos::testing
