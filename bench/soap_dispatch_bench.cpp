// Cost of the SOAP message layer for one AtualizarEstoqueProduto call whose
// Operacao "*" is refused at once (no database), against the bare libxml2 work
// any SOAP server does for the same exchange: parse the request document, build
// the response document as a tree and serialise it. Prints calls per second on
// one core (CPU time per call) for both and the ratio of the two. Run it as
//   soap_dispatch_bench --benchmark_repetitions=5
// to compare medians.
#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/ansi_text.h"
#include "funcoes/funcoes_intf.h"
#include "soap/service_registrations.h"
#include "soap/soap_dispatch.h"

namespace {

using namespace pedidos;

const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">"
    "<CodigoProduto xsi:type=\"xsd:string\">3A5C7E</CodigoProduto>"
    "<Qntde xsi:type=\"xsd:string\">1B2D</Qntde>"
    "<Operacao xsi:type=\"xsd:string\">*</Operacao>"
    "</NS1:AtualizarEstoqueProduto></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Refuses every Operacao but "+" and "-" at once, as the real operation does
// before it opens any connection.
class RefusingFuncoes final : public Ifuncoes {
 public:
  std::string MontaPedidos() override { return {}; }
  bool AtualizarEstoqueProduto(const std::string&, const std::string&,
                               const std::string& operacao) override {
    if (operacao != "+" && operacao != "-") return false;
    throw std::logic_error("the benchmark touches no database");
  }
  std::string AlterarStatusPedido(const std::string&, const std::string&) override { return {}; }
  bool IdentificaFornecedor(const std::string&, const std::string&, std::string&,
                            std::string&) override {
    return false;
  }
};

struct Service {
  TInvokableClassRegistry registry;
  SoapEndpoint endpoint;
  Service() {
    ServiceFactories factories;
    factories.tfuncoes = [] { return std::make_shared<RefusingFuncoes>(); };
    RegisterServiceInterfaces(registry,
                              {"urn:example.org:pedidos-types", "urn:example.org:pedidos-appserver"},
                              factories);
    endpoint.registry = &registry;
    endpoint.code_page = &AnsiCodePage::Windows1252();
    endpoint.types_namespace = "urn:example.org:pedidos-types";
  }
};

void BM_DispatchSoapCall(benchmark::State& state) {
  static Service service;
  std::string response;
  SoapBindingKind kind = SoapBindingKind::kPlainXml;
  for (auto _ : state) {
    DispatchSoapCall(service.endpoint, "/soap/Ifuncoes", "\"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"",
                     kRequest, response, kind);
    benchmark::DoNotOptimize(response.data());
  }
  if (response.find("<return xsi:type=\"xsd:boolean\">false</return>") == std::string::npos) {
    state.SkipWithError("unexpected response");
  }
}
BENCHMARK(BM_DispatchSoapCall);

const xmlChar* XmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

void BM_BareLibxml2(benchmark::State& state) {
  xmlInitParser();
  std::size_t bytes = 0;
  for (auto _ : state) {
    xmlDoc* request = xmlReadMemory(kRequest.data(), static_cast<int>(kRequest.size()), nullptr,
                                    nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    benchmark::DoNotOptimize(request);
    xmlFreeDoc(request);

    xmlDoc* response = xmlNewDoc(XmlText("1.0"));
    xmlNode* envelope = xmlNewDocNode(response, nullptr, XmlText("Envelope"), nullptr);
    xmlDocSetRootElement(response, envelope);
    xmlNs* soap_env = xmlNewNs(envelope, XmlText("http://schemas.xmlsoap.org/soap/envelope/"),
                               XmlText("SOAP-ENV"));
    xmlNewNs(envelope, XmlText("http://www.w3.org/2001/XMLSchema"), XmlText("xsd"));
    xmlNs* xsi = xmlNewNs(envelope, XmlText("http://www.w3.org/2001/XMLSchema-instance"),
                          XmlText("xsi"));
    xmlNewNs(envelope, XmlText("http://schemas.xmlsoap.org/soap/encoding/"), XmlText("SOAP-ENC"));
    xmlSetNs(envelope, soap_env);
    xmlNode* body = xmlNewChild(envelope, soap_env, XmlText("Body"), nullptr);
    xmlNewNsProp(body, soap_env, XmlText("encodingStyle"),
                 XmlText("http://schemas.xmlsoap.org/soap/encoding/"));
    xmlNode* answer = xmlNewChild(body, nullptr, XmlText("AtualizarEstoqueProdutoResponse"), nullptr);
    xmlNs* ns1 = xmlNewNs(answer, XmlText("urn:funcoesIntf-Ifuncoes"), XmlText("NS1"));
    xmlSetNs(answer, ns1);
    xmlNode* result = xmlNewChild(answer, nullptr, XmlText("return"), XmlText("false"));
    xmlNewNsProp(result, xsi, XmlText("type"), XmlText("xsd:boolean"));
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(response, &text, &length);
    bytes = static_cast<std::size_t>(length);
    benchmark::DoNotOptimize(text);
    xmlFree(text);
    xmlFreeDoc(response);
  }
  if (bytes == 0) state.SkipWithError("nothing serialised");
}
BENCHMARK(BM_BareLibxml2);

// Prints the usual table, then calls per second and the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median counts, otherwise the single run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        seconds_per_call_[run.run_name.function_name] = run.GetAdjustedCPUTime() * 1e-9;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = seconds_per_call_.find("BM_DispatchSoapCall");
    const auto bare = seconds_per_call_.find("BM_BareLibxml2");
    if (ours == seconds_per_call_.end() || bare == seconds_per_call_.end()) return;
    std::printf("DispatchSoapCall: %.0f calls/s on one core\n", 1.0 / ours->second);
    std::printf("bare libxml2 parse + serialise: %.0f calls/s on one core\n", 1.0 / bare->second);
    std::printf("ratio (ours / bare): %.2f (target <= 2.00)\n", ours->second / bare->second);
  }

 private:
  std::map<std::string, double> seconds_per_call_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
