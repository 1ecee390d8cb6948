// Test doubles and helpers for the SOAP layer: a recording business object, a
// scriptable data module, a registry filled like the service's, and envelope
// builders.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ansi_text.h"
#include "contract/app_server_intf.h"
#include "contract/funcoes_intf.h"
#include "service/service_registrations.h"
#include "soap/invoke_registry.h"
#include "soap/soap_dispatch.h"

namespace pedidos::testing_support {

inline constexpr const char* kTypesNamespace = "urn:example.org:pedidos-types";
inline constexpr const char* kAppServerNamespace = "urn:example.org:pedidos-appserver";

// Counts live business and module objects, to show that every call releases its
// implementing object.
inline std::atomic<int> live_objects{0};

// Records the arguments of the last call and answers what the test set.
struct FuncoesScript {
  // Replaced as a whole by each call, in the order of the method's parameters, so a test that
  // makes two calls sees just the second. IdentificaFornecedor also stores what its two out
  // parameters held on entry.
  std::vector<std::string> arguments;
  std::string called;
  std::string monta_result = "Pedidos encaminhados aos fornecedores com sucesso!";
  std::string status_result = "Pedido atualizado com sucesso!";
  std::string codigo_out = "7";
  std::string nome_out = "Fornecedor A";
  bool identifica_result = true;
  // Runs once the call is recorded and before the answer is taken from the script. A throwing hook
  // therefore still leaves called and arguments for the test to check, and a hook may change a
  // result that the running call then returns.
  std::function<void()> on_call;  // may throw to simulate a failing operation
};

// Holds a plain pointer to its script, so the script must outlive the object. The state a test
// looks at lives in the script, as the object itself may be gone by the time the call returns.
class FakeFuncoes final : public Ifuncoes {
 public:
  explicit FakeFuncoes(FuncoesScript* script) : script_(script) { ++live_objects; }
  ~FakeFuncoes() override { --live_objects; }

  std::string MontaPedidos() override {
    Record("MontaPedidos", {});
    return script_->monta_result;
  }
  bool AtualizarEstoqueProduto(const std::string& codigo_produto, const std::string& qntde,
                               const std::string& operacao) override {
    Record("AtualizarEstoqueProduto", {codigo_produto, qntde, operacao});
    // The answer follows from the argument and not from the script: plus and minus give true, and
    // another operation such as an asterisk gives false without an error.
    return operacao == "+" || operacao == "-";
  }
  std::string AlterarStatusPedido(const std::string& codigo_pedido,
                                  const std::string& status) override {
    Record("AlterarStatusPedido", {codigo_pedido, status});
    return script_->status_result;
  }
  bool IdentificaFornecedor(const std::string& usuario, const std::string& senha,
                            std::string& codigo, std::string& nome) override {
    // Recording comes before the two assignments, which overwrite codigo and nome; in the other
    // order the test would see the script's own values instead of those passed in.
    Record("IdentificaFornecedor", {usuario, senha, codigo, nome});
    codigo = script_->codigo_out;
    nome = script_->nome_out;
    return script_->identifica_result;
  }

 private:
  void Record(const char* name, std::vector<std::string> arguments) {
    script_->called = name;
    script_->arguments = std::move(arguments);
    if (script_->on_call) script_->on_call();
  }
  FuncoesScript* script_;
};

// A data module that echoes its inputs so that tests see what the layer decoded.
struct ModuleScript {
  std::string called;
  std::u16string provider_name;
  std::int32_t count = 0;
  std::int32_t options = 0;
  // Filled with the delta by SAS_ApplyUpdates and with params by SAS_GetRecords and SAS_Execute.
  // The other operations leave it alone, so after them it still holds the value of an earlier
  // call.
  OleVariant params;
  OleVariant owner_data;
  OleVariant result = OleVariant::Null();
  std::int32_t recs_out = 0;
  TWideStringDynArray names;
  std::function<void()> on_call;
};

class FakeDataModule final : public IAppServerSOAP {
 public:
  explicit FakeDataModule(ModuleScript* script) : script_(script) { ++live_objects; }
  ~FakeDataModule() override { --live_objects; }

  OleVariant SAS_ApplyUpdates(const WideString& provider_name, const OleVariant& delta,
                              std::int32_t, std::int32_t& error_count,
                              OleVariant& owner_data) override {
    // In this class the name and provider are recorded, and the hook run, before the other inputs
    // are copied. When on_call throws, params and owner_data thus keep their former values.
    Record("SAS_ApplyUpdates", provider_name);
    script_->params = delta;
    script_->owner_data = owner_data;
    // A fixed non-zero count, whatever the delta holds, so that an out value lost on its way into
    // the response shows up as a difference.
    error_count = 2;
    return script_->result;
  }
  OleVariant SAS_GetRecords(const WideString& provider_name, std::int32_t count,
                            std::int32_t& recs_out, std::int32_t options, const WideString&,
                            OleVariant& params, OleVariant& owner_data) override {
    Record("SAS_GetRecords", provider_name);
    script_->count = count;
    script_->options = options;
    script_->params = params;
    script_->owner_data = owner_data;
    recs_out = script_->recs_out;
    return script_->result;
  }
  OleVariant SAS_DataRequest(const WideString& provider_name, const OleVariant&) override {
    Record("SAS_DataRequest", provider_name);
    return script_->result;
  }
  TWideStringDynArray SAS_GetProviderNames() override {
    // There is no provider to record, and the empty name wipes the one left by an earlier call.
    Record("SAS_GetProviderNames", u"");
    return script_->names;
  }
  OleVariant SAS_GetParams(const WideString& provider_name, OleVariant& owner_data) override {
    Record("SAS_GetParams", provider_name);
    script_->owner_data = owner_data;
    return script_->result;
  }
  OleVariant SAS_RowRequest(const WideString& provider_name, const OleVariant&, std::int32_t,
                            OleVariant& owner_data) override {
    Record("SAS_RowRequest", provider_name);
    script_->owner_data = owner_data;
    return script_->result;
  }
  void SAS_Execute(const WideString& provider_name, const WideString&, OleVariant& params,
                   OleVariant& owner_data) override {
    Record("SAS_Execute", provider_name);
    script_->params = params;
    script_->owner_data = owner_data;
  }

 private:
  void Record(const char* name, const std::u16string& provider_name) {
    script_->called = name;
    script_->provider_name = provider_name;
    if (script_->on_call) script_->on_call();
  }
  ModuleScript* script_;
};

// A registry filled as at start-up, with the fakes as implementations.
struct ServiceUnderTest {
  // The factories capture this and the endpoint points at the registry member, so an instance must
  // stay where it was built: a copy's endpoint would still use the registry of the original. The
  // scripts come first so that they are destroyed last, after the registry.
  FuncoesScript funcoes;
  ModuleScript module;
  TInvokableClassRegistry registry;
  SoapEndpoint endpoint;

  explicit ServiceUnderTest(bool with_module = true) {
    ServiceFactories factories;
    // A new object for each call of the factory, all sharing the one script; live_objects can
    // return to its former value just when the last pointer to each of them is gone.
    factories.tfuncoes = [this] { return std::make_shared<FakeFuncoes>(&funcoes); };
    if (with_module) {
      factories.tdm_pedidos = [this] { return std::make_shared<FakeDataModule>(&module); };
    }
    RegisterServiceInterfaces(registry, {kTypesNamespace, kAppServerNamespace}, factories);
    endpoint.registry = &registry;
    endpoint.code_page = &AnsiCodePage::Windows1252();
    endpoint.types_namespace = kTypesNamespace;
  }

  // Dispatches and returns the response body; binding errors propagate.
  std::string Call(const std::string& body, const std::string& soap_action = "",
                   const std::string& path = "/soap/Ifuncoes") {
    std::string response;
    SoapBindingKind kind = SoapBindingKind::kPlainXml;
    DispatchSoapCall(endpoint, path, soap_action, body, response, kind);
    return response;
  }
};

// These strings use the prefixes SOAP-ENV and SOAP-ENC, while Request uses soap and enc for the
// same namespaces. A reader that compares prefixes as text instead of resolving them fails on such
// requests.
inline const std::string kEnvelopeStart =
    "<?xml version=\"1.0\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">";
inline const std::string kEnvelopeEnd = "</SOAP-ENV:Envelope>";
inline const std::string kBodyStart =
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// A request envelope around `body_content` (placed inside SOAP-ENV:Body).
inline std::string Request(const std::string& body_content, const std::string& header = "") {
  // Both arguments go in unescaped: header stands before the Body and must be a complete Header
  // element or empty.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:enc=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
         header + "<soap:Body>" + body_content + "</soap:Body></soap:Envelope>";
}

// The exact response document for an operation's response element content.
inline std::string Response(const std::string& operation, const std::string& namespace_uri,
                            const std::string& content, const std::string& body_namespaces = "") {
  // body_namespaces is raw attribute text that lands before encodingStyle; the order matters
  // because the result stands for the exact document.
  std::string body = kBodyStart;
  if (!body_namespaces.empty()) {
    body = "<SOAP-ENV:Body " + body_namespaces +
           " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  }
  return kEnvelopeStart + body + "<NS1:" + operation + "Response xmlns:NS1=\"" + namespace_uri +
         "\">" + content + "</NS1:" + operation + "Response></SOAP-ENV:Body>" + kEnvelopeEnd;
}

// The exact fault document for a fault string (escaped as in the document).
// The empty `detail` marks a fault of the call, not of a header entry.
inline std::string Fault(const std::string& escaped_message) {
  return kEnvelopeStart +
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/><faultcode>SOAP-ENV:Server</faultcode>"
         "<faultstring>" +
         escaped_message + "</faultstring><detail/></SOAP-ENV:Fault></SOAP-ENV:Body>" +
         kEnvelopeEnd;
}

}  // namespace pedidos::testing_support
