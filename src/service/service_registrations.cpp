/*
 * Describes the invokable interfaces as tables of operations and registers them together with the
 * classes that implement them. A table entry joins a name, a parameter list and a result type to a
 * lambda that reads the call slots by position, calls the C++ method and stores its return value
 * in the result slot. The untyped pointer the lambda receives comes from an InterfaceObject, which
 * WrapFactory builds around a newly made implementation. Parameter list, slot positions and cast
 * type must agree, and the compiler checks none of this.
 */
#include "service/service_registrations.h"

#include "soap/soap_dispatch.h"

namespace pedidos {
namespace {

constexpr auto kValue = ParamMode::kValue;
constexpr auto kConst = ParamMode::kConst;
constexpr auto kVar = ParamMode::kVar;
constexpr auto kOut = ParamMode::kOut;
constexpr auto kString = SoapType::kString;
constexpr auto kWide = SoapType::kWideString;
constexpr auto kInteger = SoapType::kInteger;
constexpr auto kBoolean = SoapType::kBoolean;
constexpr auto kVariant = SoapType::kOleVariant;
constexpr auto kWideArray = SoapType::kWideStringDynArray;

const Guid kInquireSoapId = Guid::FromString("{C2AD6D0F-0875-EF31-4035-8D59DF59CBFA}");
const Guid kIWSDLPublishId = Guid::FromString("{ECD820DD-F242-11D4-928A-00C04F990435}");
const Guid kIAppServerId = Guid::FromString("{1AEFCC20-7A24-11D2-98B0-C69BEB4B5B6D}");
const Guid kIAppServerSOAPId = Guid::FromString("{C99F4735-D6D2-495C-8CA2-E53E5A439E61}");
const Guid kIDMPedidosId = Guid::FromString("{7B2189C8-13E8-4186-BBCA-BC62CB3C7B60}");
const Guid kIfuncoesId = Guid::FromString("{B77BC3CA-28CF-4ABA-B0EF-5DD2694DC956}");

// The cast from void* neither checks nor adjusts anything, so the pointer must have been converted
// from exactly a T*. InterfaceObject<T> does that conversion, which means the ids given to one
// object may only belong to operations that cast to its Interface type.
template <class T>
T& As(void* intf) {
  return *static_cast<T*>(intf);
}

// These slot helpers return references into the vector, so a method that takes a reference
// parameter writes straight into the caller's slot. The index is not checked, so there must be a
// slot for each declared parameter; a slot holding another type makes std::get throw
// std::bad_variant_access.
std::string& Ansi(std::vector<CallSlot>& slots, std::size_t i) {
  return std::get<std::string>(slots[i]);
}
std::u16string& Wide(std::vector<CallSlot>& slots, std::size_t i) {
  return std::get<std::u16string>(slots[i]);
}
std::int32_t& Int(std::vector<CallSlot>& slots, std::size_t i) {
  return std::get<std::int32_t>(slots[i]);
}
OleVariant& Variant(std::vector<CallSlot>& slots, std::size_t i) {
  return std::get<OleVariant>(slots[i]);
}

// The provider operations under a name prefix ("SAS_" or "AS_"); both call the
// IAppServerSOAP methods. provider_names_as_variant: AS_GetProviderNames answers
// an OleVariant array of wide strings instead of a TWideStringDynArray.
std::vector<OperationInfo> ProviderOperations(const std::string& prefix,
                                              bool provider_names_as_variant) {
  // The prefix changes only the published name: with "AS_" the second entry is called
  // AS_GetRecords, yet its lambda still calls SAS_GetRecords. An object serving either set of
  // names must therefore hand out an IAppServerSOAP pointer.
  std::vector<OperationInfo> operations;
  operations.push_back(
      {prefix + "ApplyUpdates",
       {{"ProviderName", kWide, kConst},
        {"Delta", kVariant, kValue},
        {"MaxErrors", kInteger, kValue},
        {"ErrorCount", kInteger, kOut},
        {"OwnerData", kVariant, kVar}},
       kVariant,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         // Slots 3 (ErrorCount, out) and 4 (OwnerData, var) are passed as references into the
         // vector, so they can carry values back beside the variant result.
         result = As<IAppServerSOAP>(intf).SAS_ApplyUpdates(Wide(a, 0), Variant(a, 1), Int(a, 2),
                                                            Int(a, 3), Variant(a, 4));
       }});
  operations.push_back(
      {prefix + "GetRecords",
       {{"ProviderName", kWide, kConst},
        {"Count", kInteger, kValue},
        {"RecsOut", kInteger, kOut},
        {"Options", kInteger, kValue},
        {"CommandText", kWide, kConst},
        {"Params", kVariant, kVar},
        {"OwnerData", kVariant, kVar}},
       kVariant,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         // Slots 1, 2 and 3 are Count, RecsOut and Options, all 32-bit integers. Swapping them
         // here or in the list above would still compile and pass std::get, so the two orders must
         // be changed together.
         result = As<IAppServerSOAP>(intf).SAS_GetRecords(Wide(a, 0), Int(a, 1), Int(a, 2),
                                                          Int(a, 3), Wide(a, 4), Variant(a, 5),
                                                          Variant(a, 6));
       }});
  operations.push_back(
      {prefix + "DataRequest",
       {{"ProviderName", kWide, kConst}, {"Data", kVariant, kValue}},
       kVariant,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         result = As<IAppServerSOAP>(intf).SAS_DataRequest(Wide(a, 0), Variant(a, 1));
       }});
  // The declared result type and the value stored by the lambda change together: kVariant goes
  // with an OleVariant, kWideArray with a TWideStringDynArray.
  if (provider_names_as_variant) {
    operations.push_back({prefix + "GetProviderNames",
                          {},
                          kVariant,
                          [](void* intf, std::vector<CallSlot>&, CallSlot& result) {
                            const TWideStringDynArray names =
                                As<IAppServerSOAP>(intf).SAS_GetProviderNames();
                            // The variant array starts at index 0 and is sized from the list. For
                            // three names the loop below sets elements 0, 1 and 2; for an empty
                            // list it sets none.
                            OleVariant array = OleVariant::Array(
                                kVarOleStr, {{0, static_cast<std::int32_t>(names.size())}});
                            for (std::size_t i = 0; i < names.size(); ++i) {
                              array.MutableArrayData().Set(i, OleVariant::WideString(names[i]));
                            }
                            result = std::move(array);
                          }});
  } else {
    operations.push_back({prefix + "GetProviderNames",
                          {},
                          kWideArray,
                          [](void* intf, std::vector<CallSlot>&, CallSlot& result) {
                            result = As<IAppServerSOAP>(intf).SAS_GetProviderNames();
                          }});
  }
  operations.push_back(
      {prefix + "GetParams",
       {{"ProviderName", kWide, kConst}, {"OwnerData", kVariant, kVar}},
       kVariant,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         result = As<IAppServerSOAP>(intf).SAS_GetParams(Wide(a, 0), Variant(a, 1));
       }});
  operations.push_back(
      {prefix + "RowRequest",
       {{"ProviderName", kWide, kConst},
        {"Row", kVariant, kValue},
        {"RequestType", kInteger, kValue},
        {"OwnerData", kVariant, kVar}},
       kVariant,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         result = As<IAppServerSOAP>(intf).SAS_RowRequest(Wide(a, 0), Variant(a, 1), Int(a, 2),
                                                          Variant(a, 3));
       }});
  // Execute declares no result type, so its lambda leaves the result slot untouched; only the var
  // parameters Params (slot 2) and OwnerData (slot 3) can bring data back.
  operations.push_back(
      {prefix + "Execute",
       {{"ProviderName", kWide, kConst},
        {"CommandText", kWide, kConst},
        {"Params", kVariant, kVar},
        {"OwnerData", kVariant, kVar}},
       std::nullopt,
       [](void* intf, std::vector<CallSlot>& a, CallSlot&) {
         As<IAppServerSOAP>(intf).SAS_Execute(Wide(a, 0), Wide(a, 1), Variant(a, 2),
                                              Variant(a, 3));
       }});
  return operations;
}

// The nine operations share one shape, a structure in and a structure out, and one lambda that
// throws without touching the interface pointer or the slots. No class registered in
// RegisterServiceInterfaces lists this interface's id.
std::vector<OperationInfo> InquireOperations() {
  std::vector<OperationInfo> operations;
  for (const char* name :
       {"find_binding", "find_business", "find_service", "find_tModel", "get_bindingDetail",
        "get_businessDetail", "get_businessDetailExt", "get_serviceDetail", "get_tModelDetail"}) {
    operations.push_back({name,
                          {{"body", SoapType::kStructure, kValue}},
                          SoapType::kStructure,
                          [](void*, std::vector<CallSlot>&, CallSlot&) {
                            throw ERemotableException("UDDI inquiry is not implemented");
                          }});
  }
  return operations;
}

// Text parameters are declared kString here, so the lambdas read them with Ansi; using Wide on
// these slots would throw. Qntde also travels as text, which leaves its conversion to a number to
// the method.
std::vector<OperationInfo> FuncoesOperations() {
  return {
      {"MontaPedidos",
       {},
       kString,
       [](void* intf, std::vector<CallSlot>&, CallSlot& result) {
         result = As<Ifuncoes>(intf).MontaPedidos();
       }},
      {"AtualizarEstoqueProduto",
       {{"CodigoProduto", kString, kValue},
        {"Qntde", kString, kValue},
        {"Operacao", kString, kValue}},
       kBoolean,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         result = As<Ifuncoes>(intf).AtualizarEstoqueProduto(Ansi(a, 0), Ansi(a, 1), Ansi(a, 2));
       }},
      {"AlterarStatusPedido",
       {{"CodigoPedido", kString, kValue}, {"Status", kString, kValue}},
       kString,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         result = As<Ifuncoes>(intf).AlterarStatusPedido(Ansi(a, 0), Ansi(a, 1));
       }},
      {"IdentificaFornecedor",
       {{"Usuario", kString, kValue},
        {"Senha", kString, kValue},
        {"Codigo", kString, kVar},
        {"Nome", kString, kVar}},
       kBoolean,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         // Codigo and Nome are var parameters: slots 2 and 3 go in as references, so the method
         // can hand back both texts beside its boolean result.
         result = As<Ifuncoes>(intf).IdentificaFornecedor(Ansi(a, 0), Ansi(a, 1), Ansi(a, 2),
                                                          Ansi(a, 3));
       }},
  };
}

// These lambdas cast to IWSDLPublish, so the object behind them must be an
// InterfaceObject<IWSDLPublish>, as the TWSDLPublish registration below provides.
std::vector<OperationInfo> WsdlPublishOperations() {
  return {
      {"GetPortTypeList",
       {},
       kWideArray,
       [](void* intf, std::vector<CallSlot>&, CallSlot& result) {
         result = As<IWSDLPublish>(intf).GetPortTypeList();
       }},
      {"GetWSDLForPortType",
       {{"PortType", kWide, kConst}},
       kWide,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         result = As<IWSDLPublish>(intf).GetWSDLForPortType(Wide(a, 0));
       }},
      {"GetTypeSystemsList",
       {},
       kWideArray,
       [](void* intf, std::vector<CallSlot>&, CallSlot& result) {
         result = As<IWSDLPublish>(intf).GetTypeSystemsList();
       }},
      {"GetXSDForTypeSystem",
       {{"TypeSystem", kWide, kConst}},
       kWide,
       [](void* intf, std::vector<CallSlot>& a, CallSlot& result) {
         result = As<IWSDLPublish>(intf).GetXSDForTypeSystem(Wide(a, 0));
       }},
  };
}

// An implementing object that serves the interfaces `ids` through one C++
// interface pointer of type Interface.
template <class Interface>
class InterfaceObject final : public TInvokableClass {
 public:
  InterfaceObject(std::shared_ptr<Interface> implementation, std::vector<Guid> ids)
      : implementation_(std::move(implementation)), ids_(std::move(ids)) {}

  // Gives the same pointer for each listed id, which is how one module answers IAppServer,
  // IAppServerSOAP and IDMPedidos calls. The conversion starts from Interface*, matching
  // As<Interface>; starting from the implementing class could yield another address under multiple
  // inheritance. The pointer is valid only while the implementation lives, and an unlisted id
  // gives null.
  void* GetInterface(const Guid& id) noexcept override {
    for (const Guid& served : ids_) {
      if (served == id) return static_cast<void*>(implementation_.get());
    }
    return nullptr;
  }

 private:
  // Shared ownership keeps the implementation alive at least as long as this wrapper.
  const std::shared_ptr<Interface> implementation_;
  const std::vector<Guid> ids_;
};

// Adapts a maker of typed objects to the registry's factory type, so that the registry needs no
// knowledge of Interface.
template <class Interface>
InvokableFactory WrapFactory(std::function<std::shared_ptr<Interface>()> make,
                             std::vector<Guid> ids) {
  // An unset maker becomes an empty factory rather than one that fails when called.
  // RegisterServiceInterfaces tests for this to install a fallback, and NewImplementation skips it
  // and returns null.
  if (!make) return {};
  // The returned factory runs once per created object, so ids is copied into each wrapper and
  // stays intact for the next run, while the fresh implementation is moved.
  return [make = std::move(make), ids = std::move(ids)]() -> std::shared_ptr<TInvokableClass> {
    std::shared_ptr<Interface> implementation = make();
    // A null from the maker is passed on as null, so the caller sees that no object was made
    // instead of receiving a wrapper around nothing.
    if (!implementation) return nullptr;
    return std::make_shared<InterfaceObject<Interface>>(std::move(implementation), ids);
  };
}

}  // namespace

// The static is built once, on the first call, and keeps its address until the process ends. The
// registry identifies an interface by that address, so callers must pass this reference and never
// a copy.
const InterfaceInfo& InquireSoapInterface() {
  static const InterfaceInfo info{"InquireSoap", "inquire_v1", kInquireSoapId, InquireOperations()};
  return info;
}

const InterfaceInfo& IWSDLPublishInterface() {
  static const InterfaceInfo info{"IWSDLPublish", "WSDLPub", kIWSDLPublishId,
                                  WsdlPublishOperations()};
  return info;
}

// Differs from the IAppServerSOAP table in the name prefix and in GetProviderNames, which answers
// a variant array here.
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

// Has the same operations as IAppServerSOAP, but a separate table with its own name, unit and id,
// so the registry treats it as a distinct interface.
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
    // AddInterface has to come first: SetDefaultAction and SetInterfaceOptions silently do nothing
    // for an interface that has no entry yet.
    registry.AddInterface(InquireSoapInterface(), "urn:uddi-org:api", "UTF-8");
    registry.SetDefaultAction(InquireSoapInterface(), "");
    registry.SetInterfaceOptions(InquireSoapInterface(), kIntfDocumentStyle | kIntfLiteral);
  }

  if (serves(IWSDLPublishInterface())) {
    registry.AddInterface(IWSDLPublishInterface(), namespaces.types_namespace, {},
                          "Lists all the PortTypes published by this Service");
    // IWSDLPublish and IAppServerSOAP share types_namespace, so the namespace alone could not tell
    // them apart in LookupByAction and the first one registered would win. The suffix gives each
    // its own key: "urn:X" becomes "urn:X-IWSDLPublish" here and "urn:X-IAppServerSOAP" below.
    registry.SetDefaultAction(IWSDLPublishInterface(),
                              namespaces.types_namespace + "-IWSDLPublish");
    auto wsdl_publish = std::make_shared<InvokableClassInfo>();
    wsdl_publish->name = "TWSDLPublish";
    wsdl_publish->interfaces = {kIWSDLPublishId};
    // The id must appear both in the class's interface list, which binds the class to the entry,
    // and in the wrapper, which answers GetInterface; with only the first, the object would be
    // created but would return null.
    wsdl_publish->constructor = WrapFactory(factories.twsdl_publish, {kIWSDLPublishId});
    registry.AddInvokableClass(wsdl_publish);
  }

  if (serves(IAppServerInterface())) {
    // No default action is set, so lookup uses the namespace as key, and ActionOf builds texts
    // such as the namespace followed by "#AS_GetRecords".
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
    // All three ids are listed even when only one interface is served. The others bind to nothing,
    // because AddInvokableClass only fills entries that exist.
    const std::vector<Guid> module_ids = {kIAppServerId, kIAppServerSOAPId, kIDMPedidosId};
    auto dm_pedidos = std::make_shared<InvokableClassInfo>();
    dm_pedidos->name = "TDMPedidos";
    dm_pedidos->interfaces = module_ids;
    InvokableFactory module_factory = WrapFactory(factories.tdm_pedidos, module_ids);
    // Without this fallback NewImplementation would find neither a factory nor a constructor and
    // return null. The throwing factory gives the caller a specific message instead.
    if (!module_factory) {
      module_factory = []() -> std::shared_ptr<TInvokableClass> {
        throw ERemotableException("The orders data module is not available");
      };
    }
    registry.AddInvokableClass(dm_pedidos, std::move(module_factory));
  }
  // Added after the class, whereas the two platform interfaces came before it. Both orders bind:
  // AddInterface searches the registered classes, and AddInvokableClass searches the registered
  // interfaces.
  if (serves(IDMPedidosInterface())) registry.AddInterface(IDMPedidosInterface());

  if (serves(IfuncoesInterface())) {
    // With no namespace given, AddInterface derives one from unit and name:
    // "urn:funcoesIntf-Ifuncoes" when the registry has no prefix.
    registry.AddInterface(IfuncoesInterface());
    auto funcoes = std::make_shared<InvokableClassInfo>();
    funcoes->name = "Tfuncoes";
    funcoes->interfaces = {kIfuncoesId};
    // Set as the class's constructor, not as a registry factory, so NewImplementation reaches it
    // only after finding no factory for the class. An unset maker leaves it empty, and the call
    // then gets null.
    funcoes->constructor = WrapFactory(factories.tfuncoes, {kIfuncoesId});
    registry.AddInvokableClass(funcoes);
  }
}

}  // namespace pedidos
