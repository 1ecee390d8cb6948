/*
 * Describes the service's SOAP interfaces as operation tables and enters them, with the classes
 * that implement them, into an invokable registry. RegisterServiceInterfaces drives it: for what
 * the served list admits, it takes an interface description from an accessor, adds it to the
 * registry and registers a class with a factory. Each description is built once, on first use, and
 * pairs names and an id with a table that binds operation names to C++ methods. When a factory
 * runs, it wraps a new implementation in an InterfaceObject, which hands out the typed pointer by
 * interface id. The ids therefore tie the two halves together: a class must list the same id as
 * the description it serves.
 */
#include "service/service_registrations.h"

#include "soap/operation_table.h"
#include "soap/soap_dispatch.h"

namespace pedidos {
namespace {

const Guid kInquireSoapId = Guid::FromString("{C2AD6D0F-0875-EF31-4035-8D59DF59CBFA}");
const Guid kIWSDLPublishId = Guid::FromString("{ECD820DD-F242-11D4-928A-00C04F990435}");
const Guid kIAppServerId = Guid::FromString("{1AEFCC20-7A24-11D2-98B0-C69BEB4B5B6D}");
const Guid kIAppServerSOAPId = Guid::FromString("{C99F4735-D6D2-495C-8CA2-E53E5A439E61}");
const Guid kIDMPedidosId = Guid::FromString("{7B2189C8-13E8-4186-BBCA-BC62CB3C7B60}");
const Guid kIfuncoesId = Guid::FromString("{B77BC3CA-28CF-4ABA-B0EF-5DD2694DC956}");

// AS_GetProviderNames: the provider names as an OleVariant array of wide strings.
OleVariant ProviderNamesAsVariant(IAppServerSOAP& module) {
  const TWideStringDynArray names = module.SAS_GetProviderNames();
  OleVariant array = OleVariant::Array(kVarOleStr, {{0, static_cast<std::int32_t>(names.size())}});
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An empty name list skips the loop and still returns an array; with two names, elements 0 and
    // 1 are set.
    array.MutableArrayData().Set(i, OleVariant::WideString(names[i]));
  }
  return array;
}

// The provider operations under a name prefix ("SAS_" or "AS_"); both call the
// IAppServerSOAP methods. provider_names_as_variant: AS_GetProviderNames answers
// an OleVariant array of wide strings instead of a TWideStringDynArray.
std::vector<OperationInfo> ProviderOperations(const std::string& prefix,
                                              bool provider_names_as_variant) {
  using I = IAppServerSOAP;
  OperationTable<I> table;
  // Only the published name takes the prefix: with "AS_" this entry is AS_ApplyUpdates, yet it is
  // still bound to SAS_ApplyUpdates.
  table.Add(prefix + "ApplyUpdates", &I::SAS_ApplyUpdates, Const("ProviderName"), Value("Delta"),
            Value("MaxErrors"), Out("ErrorCount"), Var("OwnerData"));
  table.Add(prefix + "GetRecords", &I::SAS_GetRecords, Const("ProviderName"), Value("Count"),
            Out("RecsOut"), Value("Options"), Const("CommandText"), Var("Params"),
            Var("OwnerData"));
  table.Add(prefix + "DataRequest", &I::SAS_DataRequest, Const("ProviderName"), Value("Data"));
  if (provider_names_as_variant) {
    // A free function taking the module by reference stands in for a member pointer here, so the
    // result type can change without adding a method to IAppServerSOAP.
    table.Add(prefix + "GetProviderNames", &ProviderNamesAsVariant);
  } else {
    table.Add(prefix + "GetProviderNames", &I::SAS_GetProviderNames);
  }
  table.Add(prefix + "GetParams", &I::SAS_GetParams, Const("ProviderName"), Var("OwnerData"));
  table.Add(prefix + "RowRequest", &I::SAS_RowRequest, Const("ProviderName"), Value("Row"),
            Value("RequestType"), Var("OwnerData"));
  table.Add(prefix + "Execute", &I::SAS_Execute, Const("ProviderName"), Const("CommandText"),
            Var("Params"), Var("OwnerData"));
  return std::move(table).Take();
}

// UDDI inquiry: registered, never implemented by any class.
class InquireSoap {};

// The InquireSoap parameter only gives the table an object type to bind to. The exception leaves
// before any result is built.
SoapStructure InquiryNotImplemented(InquireSoap&, SoapStructure) {
  throw ERemotableException("UDDI inquiry is not implemented");
}

std::vector<OperationInfo> InquireOperations() {
  OperationTable<InquireSoap> table;
  for (const char* name :
       {"find_binding", "find_business", "find_service", "find_tModel", "get_bindingDetail",
        "get_businessDetail", "get_businessDetailExt", "get_serviceDetail", "get_tModelDetail"}) {
    // All nine operations share one handler and a single structure parameter, so adding a name to
    // the list is enough to declare another.
    table.Add(name, &InquiryNotImplemented, Value("body"));
  }
  return std::move(table).Take();
}

std::vector<OperationInfo> FuncoesOperations() {
  using I = Ifuncoes;
  OperationTable<I> table;
  table.Add("MontaPedidos", &I::MontaPedidos);
  table.Add("AtualizarEstoqueProduto", &I::AtualizarEstoqueProduto, Value("CodigoProduto"),
            Value("Qntde"), Value("Operacao"));
  table.Add("AlterarStatusPedido", &I::AlterarStatusPedido, Value("CodigoPedido"), Value("Status"));
  table.Add("IdentificaFornecedor", &I::IdentificaFornecedor, Value("Usuario"), Value("Senha"),
            Var("Codigo"), Var("Nome"));
  return std::move(table).Take();
}

std::vector<OperationInfo> WsdlPublishOperations() {
  using I = IWSDLPublish;
  OperationTable<I> table;
  table.Add("GetPortTypeList", &I::GetPortTypeList);
  table.Add("GetWSDLForPortType", &I::GetWSDLForPortType, Const("PortType"));
  table.Add("GetTypeSystemsList", &I::GetTypeSystemsList);
  table.Add("GetXSDForTypeSystem", &I::GetXSDForTypeSystem, Const("TypeSystem"));
  return std::move(table).Take();
}

// An implementing object that serves the interfaces `ids` through one C++
// interface pointer of type Interface.
template <class Interface>
class InterfaceObject final : public TInvokableClass {
 public:
  InterfaceObject(std::shared_ptr<Interface> implementation, std::vector<Guid> ids)
      : implementation_(std::move(implementation)), ids_(std::move(ids)) {}

  // The pointer has the exact type Interface* behind the void*, so a caller must cast it back to
  // that type and no other. It carries no ownership: this object has to stay alive while the
  // pointer is in use. An id outside the list gives null.
  void* GetInterface(const Guid& id) noexcept override {
    for (const Guid& served : ids_) {
      if (served == id) return static_cast<void*>(implementation_.get());
    }
    return nullptr;
  }

 private:
  const std::shared_ptr<Interface> implementation_;
  const std::vector<Guid> ids_;
};

template <class Interface>
InvokableFactory WrapFactory(std::function<std::shared_ptr<Interface>()> make,
                             std::vector<Guid> ids) {
  // An empty `make` yields an empty factory rather than one that fails when called, so that
  // RegisterServiceInterfaces can test for it and put a fallback in place.
  if (!make) return {};
  return [make = std::move(make), ids = std::move(ids)]() -> std::shared_ptr<TInvokableClass> {
    std::shared_ptr<Interface> implementation = make();
    // A null implementation is passed on as a null object; wrapping it would make GetInterface
    // return null for an id the object claims to serve.
    if (!implementation) return nullptr;
    // The ids are copied, not moved, because the same factory runs again for later objects and
    // needs its list intact.
    return std::make_shared<InterfaceObject<Interface>>(std::move(implementation), ids);
  };
}

}  // namespace

// The static local is initialised on the first call, once even under concurrent calls, so each
// call returns a reference to the same object. The accessors below work the same way.
const InterfaceInfo& InquireSoapInterface() {
  static const InterfaceInfo info{"InquireSoap", "inquire_v1", kInquireSoapId, InquireOperations()};
  return info;
}

const InterfaceInfo& IWSDLPublishInterface() {
  static const InterfaceInfo info{"IWSDLPublish", "WSDLPub", kIWSDLPublishId,
                                  WsdlPublishOperations()};
  return info;
}

const InterfaceInfo& IAppServerInterface() {
  static const InterfaceInfo info{"IAppServer", "AppServer", kIAppServerId,
                                  ProviderOperations("AS_", true)};
  return info;
}

const InterfaceInfo& IAppServerSOAPInterface() {
  static const InterfaceInfo info{"IAppServerSOAP", "SOAPAppServer", kIAppServerSOAPId,
                                  ProviderOperations("SAS_", false)};
  return info;
}

// Offers the same SAS_ operations as IAppServerSOAP under its own name and id, from a separately
// built table.
const InterfaceInfo& IDMPedidosInterface() {
  static const InterfaceInfo info{"IDMPedidos", "uDMPedidos", kIDMPedidosId,
                                  ProviderOperations("SAS_", false)};
  return info;
}

const InterfaceInfo& IfuncoesInterface() {
  static const InterfaceInfo info{"Ifuncoes", "funcoesIntf", kIfuncoesId, FuncoesOperations()};
  return info;
}

void RegisterServiceInterfaces(TInvokableClassRegistry& registry,
                               const ServiceNamespaces& namespaces,
                               const ServiceFactories& factories,
                               const ServedInterfaceList& served) {
  const auto serves = [&](const InterfaceInfo& info) { return served.Serves(info.name); };

  // The platform's units.
  if (served.all) {
    registry.AddInterface(InquireSoapInterface(), "urn:uddi-org:api", "UTF-8");
    registry.SetDefaultAction(InquireSoapInterface(), "");
    registry.SetInterfaceOptions(InquireSoapInterface(), kIntfDocumentStyle | kIntfLiteral);
  }

  if (serves(IWSDLPublishInterface())) {
    registry.AddInterface(IWSDLPublishInterface(), namespaces.types_namespace, {},
                          "Lists all the PortTypes published by this Service");
    // The default action is the namespace plus a suffix: "urn:x" gives "urn:x-IWSDLPublish". It is
    // set after AddInterface, once the registry knows the interface.
    registry.SetDefaultAction(IWSDLPublishInterface(),
                              namespaces.types_namespace + "-IWSDLPublish");
    auto wsdl_publish = std::make_shared<InvokableClassInfo>();
    wsdl_publish->name = "TWSDLPublish";
    wsdl_publish->interfaces = {kIWSDLPublishId};
    // There is no fallback here: without a factory from the caller, the class is registered with
    // an empty constructor.
    wsdl_publish->constructor = WrapFactory(factories.twsdl_publish, {kIWSDLPublishId});
    registry.AddInvokableClass(wsdl_publish);
  }

  if (serves(IAppServerInterface())) {
    registry.AddInterface(IAppServerInterface(), namespaces.app_server_namespace);
  }
  if (serves(IAppServerSOAPInterface())) {
    registry.AddInterface(IAppServerSOAPInterface(), namespaces.types_namespace);
    registry.SetDefaultAction(IAppServerSOAPInterface(),
                              namespaces.types_namespace + "-IAppServerSOAP");
  }

  // The service's units: uDMPedidos, funcoesIntf, funcoesImpl.
  if (serves(IAppServerInterface()) || serves(IAppServerSOAPInterface()) ||
      serves(IDMPedidosInterface())) {
    // The class lists all three ids even when only some of the interfaces are served; which ones
    // are published depends on the separate AddInterface calls. A single pointer can answer for
    // the three because their operation tables are all built on IAppServerSOAP.
    const std::vector<Guid> module_ids = {kIAppServerId, kIAppServerSOAPId, kIDMPedidosId};
    auto dm_pedidos = std::make_shared<InvokableClassInfo>();
    dm_pedidos->name = "TDMPedidos";
    dm_pedidos->interfaces = module_ids;
    InvokableFactory module_factory = WrapFactory(factories.tdm_pedidos, module_ids);
    // With no factory supplied, registration still succeeds and the error is raised when an object
    // is requested, so the interfaces stay described while calls to them fail with this message.
    if (!module_factory) {
      module_factory = []() -> std::shared_ptr<TInvokableClass> {
        throw ERemotableException("The orders data module is not available");
      };
    }
    // The factory goes in as a separate argument and the `constructor` field is left unset, unlike
    // for the other two classes.
    registry.AddInvokableClass(dm_pedidos, std::move(module_factory));
  }
  if (serves(IDMPedidosInterface())) registry.AddInterface(IDMPedidosInterface());

  if (serves(IfuncoesInterface())) {
    registry.AddInterface(IfuncoesInterface());
    auto funcoes = std::make_shared<InvokableClassInfo>();
    funcoes->name = "Tfuncoes";
    funcoes->interfaces = {kIfuncoesId};
    funcoes->constructor = WrapFactory(factories.tfuncoes, {kIfuncoesId});
    registry.AddInvokableClass(funcoes);
  }
}

}  // namespace pedidos
