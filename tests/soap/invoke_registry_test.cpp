/*
 * Checks how a registry of SOAP interfaces and implementing classes resolves action strings and
 * URL paths, binds classes to interfaces and creates instances. The first group of tests compares
 * the registry of a ServiceUnderTest, and the operation tables behind it, with literal
 * expectations, so a changed name, namespace, parameter mode or registration order shows up here.
 * The second group fills small registries from two sample interfaces to show single rules:
 * duplicates, default actions, binding order, inherited interfaces, creation and locking. A test
 * that needs a registry makes its own, so no registration carries over to another test.
 */
#include "soap/invoke_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "soap_test_support.h"

namespace pedidos {
namespace {

using testing_support::kAppServerNamespace;
using testing_support::kTypesNamespace;
using testing_support::ServiceUnderTest;

// Reduces the entries to their names in list order, so that one comparison covers both the order
// and the count.
std::vector<std::string> Names(const std::vector<InvRegIntfEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.info->name);
  return names;
}

TEST(ServiceRegistry, EntriesInRegistrationOrderWithNamespacesActionsAndImplementations) {
  ServiceUnderTest service;
  const auto entries = service.registry.InterfaceEntries();
  // ASSERT, not EXPECT: the loop below uses the position in entries as an index into expected, so
  // a longer list must end the test here.
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"InquireSoap", "IWSDLPublish", "IAppServer",
                                                      "IAppServerSOAP", "IDMPedidos", "Ifuncoes"}));
  // One row per interface, in registration order. A null implementation means that no class is
  // bound to the interface.
  struct Expected {
    const char* unit;
    const char* id;
    std::string namespace_uri;
    std::string default_action;
    unsigned options;
    const char* implementation;
    const char* wsdl_encoding;
    const char* documentation;
  };
  const std::string types = kTypesNamespace;
  // An empty default_action is not the same as having none: InquireSoap and IAppServer both show
  // "", but only InquireSoap carries kIntfHasDefaultAction. Rows with options 0 have a namespace
  // built from unit and interface name, as in "urn:uDMPedidos-IDMPedidos".
  const Expected expected[] = {
      {"inquire_v1", "{C2AD6D0F-0875-EF31-4035-8D59DF59CBFA}", "urn:uddi-org:api", "",
       kIntfDocumentStyle | kIntfLiteral | kIntfHasDefaultAction | kIntfHasExplicitNamespace,
       nullptr, "UTF-8", ""},
      {"WSDLPub", "{ECD820DD-F242-11D4-928A-00C04F990435}", types, types + "-IWSDLPublish",
       kIntfHasDefaultAction | kIntfHasExplicitNamespace, "TWSDLPublish", "",
       "Lists all the PortTypes published by this Service"},
      {"AppServer", "{1AEFCC20-7A24-11D2-98B0-C69BEB4B5B6D}", kAppServerNamespace, "",
       kIntfHasExplicitNamespace, "TDMPedidos", "", ""},
      {"SOAPAppServer", "{C99F4735-D6D2-495C-8CA2-E53E5A439E61}", types, types + "-IAppServerSOAP",
       kIntfHasDefaultAction | kIntfHasExplicitNamespace, "TDMPedidos", "", ""},
      {"uDMPedidos", "{7B2189C8-13E8-4186-BBCA-BC62CB3C7B60}", "urn:uDMPedidos-IDMPedidos", "", 0,
       "TDMPedidos", "", ""},
      {"funcoesIntf", "{B77BC3CA-28CF-4ABA-B0EF-5DD2694DC956}", "urn:funcoesIntf-Ifuncoes", "", 0,
       "Tfuncoes", "", ""},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].info->name);
    EXPECT_EQ(entries[i].info->unit_name, expected[i].unit);
    EXPECT_EQ(entries[i].info->id.ToString(), expected[i].id);
    EXPECT_EQ(entries[i].namespace_uri, expected[i].namespace_uri);
    EXPECT_EQ(entries[i].default_action, expected[i].default_action);
    EXPECT_EQ(entries[i].options, expected[i].options);
    EXPECT_EQ(entries[i].wsdl_encoding, expected[i].wsdl_encoding);
    EXPECT_EQ(entries[i].documentation, expected[i].documentation);
    EXPECT_EQ(entries[i].external_name, "");
    if (expected[i].implementation == nullptr) {
      EXPECT_EQ(entries[i].implementation, nullptr);
    } else {
      // Ends the test on a null pointer before the next line reads the name through it.
      ASSERT_NE(entries[i].implementation, nullptr);
      EXPECT_EQ(entries[i].implementation->name, expected[i].implementation);
    }
  }
  // Folds the presence of a factory into the name, so one list checks both. Three classes serve
  // five of the six interfaces: TDMPedidos implements three of them, and InquireSoap has no class.
  std::vector<std::string> classes;
  for (const auto& entry : service.registry.ClassEntries()) {
    classes.push_back(entry.cls->name + (entry.factory ? "+factory" : ""));
  }
  EXPECT_EQ(classes, (std::vector<std::string>{"TWSDLPublish", "TDMPedidos+factory", "Tfuncoes"}));
}

// Renders an operation as Pascal-like text, so that a whole table can be compared as strings and a
// mismatch is readable. An operation without parameters still gets its parentheses:
// "MontaPedidos(): string".
std::string Signature(const OperationInfo& operation) {
  // Both tables are indexed by the numeric value of the enums in ParamInfo, so their order must
  // follow the enumerators. A new enumerator needs its text at the same position here.
  static const char* kTypes[] = {"string",     "WideString",          "Integer",  "Boolean",
                                 "OleVariant", "TWideStringDynArray", "structure"};
  static const char* kModes[] = {"", "const ", "var ", "out "};
  std::string text = operation.name + "(";
  for (std::size_t i = 0; i < operation.params.size(); ++i) {
    const ParamInfo& param = operation.params[i];
    if (i > 0) text += "; ";
    text += std::string(kModes[static_cast<int>(param.mode)]) + param.name + ": " +
            kTypes[static_cast<int>(param.type)];
  }
  text += ")";
  // The result is optional and is dereferenced only when set; a procedure such as SAS_Execute ends
  // at the closing parenthesis.
  if (operation.result) text += ": " + std::string(kTypes[static_cast<int>(*operation.result)]);
  return text;
}

std::vector<std::string> Signatures(const InterfaceInfo& info) {
  std::vector<std::string> signatures;
  for (const auto& operation : info.operations) signatures.push_back(Signature(operation));
  return signatures;
}

TEST(ServiceRegistry, OperationTables) {
  EXPECT_EQ(Signatures(IfuncoesInterface()),
            (std::vector<std::string>{
                "MontaPedidos(): string",
                "AtualizarEstoqueProduto(CodigoProduto: string; Qntde: string; Operacao: string): "
                "Boolean",
                "AlterarStatusPedido(CodigoPedido: string; Status: string): string",
                "IdentificaFornecedor(Usuario: string; Senha: string; var Codigo: string; "
                "var Nome: string): Boolean"}));
  // Shared by three interfaces: IAppServerSOAP and IDMPedidos must match it exactly, and the
  // IAppServer list is derived from it below.
  const std::vector<std::string> provider = {
      "SAS_ApplyUpdates(const ProviderName: WideString; Delta: OleVariant; MaxErrors: Integer; "
      "out ErrorCount: Integer; var OwnerData: OleVariant): OleVariant",
      "SAS_GetRecords(const ProviderName: WideString; Count: Integer; out RecsOut: Integer; "
      "Options: Integer; const CommandText: WideString; var Params: OleVariant; "
      "var OwnerData: OleVariant): OleVariant",
      "SAS_DataRequest(const ProviderName: WideString; Data: OleVariant): OleVariant",
      "SAS_GetProviderNames(): TWideStringDynArray",
      "SAS_GetParams(const ProviderName: WideString; var OwnerData: OleVariant): OleVariant",
      "SAS_RowRequest(const ProviderName: WideString; Row: OleVariant; RequestType: Integer; "
      "var OwnerData: OleVariant): OleVariant",
      "SAS_Execute(const ProviderName: WideString; const CommandText: WideString; "
      "var Params: OleVariant; var OwnerData: OleVariant)"};
  EXPECT_EQ(Signatures(IAppServerSOAPInterface()), provider);
  EXPECT_EQ(Signatures(IDMPedidosInterface()), provider);
  std::vector<std::string> app_server = provider;
  for (auto& signature : app_server) signature.erase(0, 1);  // "SAS_" becomes "AS_"
  // Index 3 is SAS_GetProviderNames in the list above, the one operation whose result type differs
  // in IAppServer. Reordering provider means changing this index too.
  app_server[3] = "AS_GetProviderNames(): OleVariant";
  EXPECT_EQ(Signatures(IAppServerInterface()), app_server);
  EXPECT_EQ(
      Signatures(IWSDLPublishInterface()),
      (std::vector<std::string>{"GetPortTypeList(): TWideStringDynArray",
                                "GetWSDLForPortType(const PortType: WideString): WideString",
                                "GetTypeSystemsList(): TWideStringDynArray",
                                "GetXSDForTypeSystem(const TypeSystem: WideString): WideString"}));
  // This interface is only sampled: the number of operations, and the seventh signature for the
  // "structure" type that the other tables do not use.
  EXPECT_EQ(InquireSoapInterface().operations.size(), 9u);
  EXPECT_EQ(Signature(InquireSoapInterface().operations[6]),
            "get_businessDetailExt(body: structure): structure");
}

struct ActionCase {
  std::string action;
  const char* interface_name;  // null: not found
  const char* implementation;  // null: none
};

TEST(ServiceRegistry, LookupByAction) {
  ServiceUnderTest service;
  const std::string types = kTypesNamespace;
  // The rows show the matching rules. A quote is dropped at either end, even without its partner,
  // and text from '#' on does not count. Case and a trailing space do count. An interface with a
  // default action is found by that action and not by its namespace, so "urn:uddi-org:api" finds
  // nothing. InquireSoap's default action is empty, so "", a pair of quotes and "#MontaPedidos"
  // (nothing left before '#') all lead to it.
  const ActionCase cases[] = {
      {"urn:funcoesIntf-Ifuncoes#MontaPedidos", "Ifuncoes", "Tfuncoes"},
      {"\"urn:funcoesIntf-Ifuncoes#MontaPedidos\"", "Ifuncoes", "Tfuncoes"},
      {"\"urn:funcoesIntf-Ifuncoes", "Ifuncoes", "Tfuncoes"},
      {"urn:funcoesIntf-Ifuncoes\"", "Ifuncoes", "Tfuncoes"},
      {"urn:funcoesIntf-Ifuncoes#", "Ifuncoes", "Tfuncoes"},
      {"urn:funcoesIntf-ifuncoes", nullptr, nullptr},
      {"urn:funcoesIntf-Ifuncoes ", nullptr, nullptr},
      {types + "-IAppServerSOAP", "IAppServerSOAP", "TDMPedidos"},
      {types + "-IWSDLPublish#GetPortTypeList", "IWSDLPublish", "TWSDLPublish"},
      {types, nullptr, nullptr},  // the namespace of an interface with a default action
      {"urn:uDMPedidos-IDMPedidos#SAS_GetRecords", "IDMPedidos", "TDMPedidos"},
      {kAppServerNamespace, "IAppServer", "TDMPedidos"},
      {"#MontaPedidos", "InquireSoap", nullptr},
      {"", "InquireSoap", nullptr},
      {"\"\"", "InquireSoap", nullptr},
      {"urn:uddi-org:api", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const InterfaceLookup lookup = service.registry.LookupByAction(c.action);
    ASSERT_EQ(lookup.found, c.interface_name != nullptr);
    // A row that expects no match has no interface name to compare, so the remaining checks are
    // skipped.
    if (!lookup.found) continue;
    EXPECT_EQ(lookup.info->name, c.interface_name);
    if (c.implementation == nullptr) {
      EXPECT_EQ(lookup.implementation, nullptr);
    } else {
      ASSERT_NE(lookup.implementation, nullptr);
      EXPECT_EQ(lookup.implementation->name, c.implementation);
    }
  }
}

TEST(ServiceRegistry, LookupByPath) {
  ServiceUnderTest service;
  // Only the text after the last slash counts, compared without regard to case, unlike actions.
  // "/soap/x/IDMPedidos" gives "IDMPedidos"; "/soap/Ifuncoes/" leaves an empty name and "/soap"
  // leaves "soap", and neither is an interface.
  const std::pair<std::string, const char*> cases[] = {
      {"/soap/Ifuncoes", "Ifuncoes"},
      {"/soap/IFUNCOES", "Ifuncoes"},
      {"Ifuncoes", "Ifuncoes"},
      {"/soap/x/IDMPedidos", "IDMPedidos"},
      {"/soap/iappserver", "IAppServer"},
      {"/soap/Ifuncoes/", nullptr},
      {"/soap", nullptr},
      {"", nullptr},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    const InterfaceLookup lookup = service.registry.LookupByPath(path);
    ASSERT_EQ(lookup.found, name != nullptr);
    if (lookup.found) {
      EXPECT_EQ(lookup.info->name, name);
    }
  }
}

TEST(ServiceRegistry, ActionOfAndNamespaceOfInterface) {
  ServiceUnderTest service;
  const std::string types = kTypesNamespace;
  EXPECT_EQ(service.registry.ActionOf(IfuncoesInterface(), "MontaPedidos"),
            "urn:funcoesIntf-Ifuncoes#MontaPedidos");
  EXPECT_EQ(service.registry.ActionOf(IDMPedidosInterface(), "SAS_GetRecords"),
            "urn:uDMPedidos-IDMPedidos#SAS_GetRecords");
  // A default action without a placeholder is returned as it stands, so the operation name does
  // not appear in it. Without a default action the result is the namespace, '#' and the operation.
  EXPECT_EQ(service.registry.ActionOf(IAppServerSOAPInterface(), "SAS_GetRecords"),
            types + "-IAppServerSOAP");
  EXPECT_EQ(service.registry.ActionOf(IWSDLPublishInterface(), "GetPortTypeList"),
            types + "-IWSDLPublish");
  EXPECT_EQ(service.registry.ActionOf(IAppServerInterface(), "AS_Execute"),
            std::string(kAppServerNamespace) + "#AS_Execute");
  // The empty default action is used as well; there is no fallback to
  // "urn:uddi-org:api#find_business".
  EXPECT_EQ(service.registry.ActionOf(InquireSoapInterface(), "find_business"), "");
  EXPECT_EQ(service.registry.NamespaceOfInterface(IDMPedidosInterface().id),
            "urn:uDMPedidos-IDMPedidos");
  // An id that was never registered gives an empty string, not an exception.
  EXPECT_EQ(service.registry.NamespaceOfInterface(
                Guid::FromString("{00000000-0000-0000-0000-000000000001}")),
            "");
}

// Small interfaces of our own for the registry's rules.
const InterfaceInfo kFirst{
    "IFirst", "unitA", Guid::FromString("{11111111-0000-0000-0000-000000000001}"), {}};
// Has its own id and unit, so that a class can name it before it is registered.
const InterfaceInfo kSecond{
    "ISecond", "unitB", Guid::FromString("{11111111-0000-0000-0000-000000000002}"), {}};

// The least that a factory or constructor can return. It answers every interface id with itself,
// since these tests only look at whether an instance was made.
class Dummy final : public TInvokableClass {
 public:
  void* GetInterface(const Guid&) noexcept override { return this; }
};

// Builds a class description without registering it. Empty ids leave the class to rely on its
// parent's interfaces, and an empty constructor means that the description itself offers no way to
// create an instance.
InvokableClassRef Class(std::string name, std::vector<Guid> ids, InvokableClassRef parent = nullptr,
                        InvokableFactory constructor = {}) {
  auto cls = std::make_shared<InvokableClassInfo>();
  cls->name = std::move(name);
  cls->interfaces = std::move(ids);
  cls->parent = std::move(parent);
  cls->constructor = std::move(constructor);
  return cls;
}

TEST(Registry, NamespacesWithPrefixAndFirstRegistrationWins) {
  TInvokableClassRegistry registry("acme");
  registry.AddInterface(kFirst);
  // The second registration changes nothing: there is still one entry, with the generated
  // namespace and no encoding.
  registry.AddInterface(kFirst, "urn:later", "UTF-8", "doc");
  // Setting a default action for an unknown interface neither throws nor adds an entry.
  registry.SetDefaultAction(kSecond, "ignored: not registered");
  const auto entries = registry.InterfaceEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The prefix goes before the unit: "urn:" + "acme" + "-unitA-IFirst". Without a prefix the same
  // interface gets "urn:unitA-IFirst".
  EXPECT_EQ(entries[0].namespace_uri, "urn:acme-unitA-IFirst");
  EXPECT_EQ(entries[0].options, 0u);
  EXPECT_EQ(entries[0].wsdl_encoding, "");
}

TEST(Registry, DefaultActionPlaceholderIsReplacedOnce) {
  TInvokableClassRegistry registry;
  registry.AddInterface(kFirst);
  registry.SetDefaultAction(kFirst, "urn:a#%operationName%/%operationName%");
  // Only the first placeholder becomes "Op"; the second stays as literal text.
  EXPECT_EQ(registry.ActionOf(kFirst, "Op"), "urn:a#Op/%operationName%");
  EXPECT_TRUE(registry.LookupByAction("urn:a#whatever").found);
}

TEST(Registry, ClassBindsInBothRegistrationOrdersAndEarlierBindingStays) {
  TInvokableClassRegistry registry;
  registry.AddInterface(kFirst);  // interface before class
  // TOne also claims kSecond, which is not registered yet. The claim has to be kept until
  // AddInterface(kSecond) can bind it.
  registry.AddInvokableClass(Class("TOne", {kFirst.id, kSecond.id}));
  registry.AddInterface(kSecond);  // class before interface
  // TTwo claims kFirst too late: TOne is already bound to it and stays.
  registry.AddInvokableClass(Class("TTwo", {kFirst.id}));
  const auto entries = registry.InterfaceEntries();
  EXPECT_EQ(entries[0].implementation->name, "TOne");
  EXPECT_EQ(entries[1].implementation->name, "TOne");
}

TEST(Registry, ClassWithoutInterfacesUsesItsParentsOrFails) {
  TInvokableClassRegistry registry;
  registry.AddInterface(kSecond);
  // TChild lists no interface and takes kSecond from TParent. The binding names TChild, so an
  // instance is made of the registered class and not of its parent.
  registry.AddInvokableClass(Class("TChild", {}, Class("TParent", {kSecond.id})));
  EXPECT_EQ(registry.InterfaceEntries()[0].implementation->name, "TChild");
  // A try block instead of EXPECT_THROW, because the exact message is checked too. FAIL() is
  // reached only when nothing was thrown.
  try {
    registry.AddInvokableClass(Class("TEmpty", {}, Class("TBase", {})));
    FAIL();
  } catch (const EInvokableRegistryError& error) {
    EXPECT_STREQ(error.what(), "Invokable Class TEmpty implements no interfaces");
  }
  // Only TChild counts: the rejected TEmpty leaves no entry, and being named as a parent does not
  // register TParent.
  EXPECT_EQ(registry.ClassEntries().size(), 1u);
}

TEST(Registry, NewImplementationPrefersTheFactoryThenTheConstructor) {
  TInvokableClassRegistry registry;
  int factory_calls = 0;
  int constructor_calls = 0;
  // Both classes below get this constructor and so share one counter. It must still be 0 after the
  // first creation, which shows that the factory was used in its place.
  const auto constructor = [&]() -> std::shared_ptr<TInvokableClass> {
    ++constructor_calls;
    return std::make_shared<Dummy>();
  };
  auto with_factory = Class("TFactory", {kFirst.id}, nullptr, constructor);
  auto with_constructor = Class("TConstructed", {kFirst.id}, nullptr, constructor);
  auto neither = Class("TPlain", {kFirst.id});
  registry.AddInvokableClass(with_factory, [&]() -> std::shared_ptr<TInvokableClass> {
    ++factory_calls;
    return std::make_shared<Dummy>();
  });
  registry.AddInvokableClass(with_constructor);
  registry.AddInvokableClass(neither);
  EXPECT_NE(registry.NewImplementation(with_factory.get()), nullptr);
  EXPECT_EQ(factory_calls, 1);
  EXPECT_EQ(constructor_calls, 0);
  EXPECT_NE(registry.NewImplementation(with_constructor.get()), nullptr);
  EXPECT_EQ(constructor_calls, 1);
  // With neither a factory nor a constructor the result is null, as it is for a null class;
  // neither case throws.
  EXPECT_EQ(registry.NewImplementation(neither.get()), nullptr);
  EXPECT_EQ(registry.NewImplementation(nullptr), nullptr);
}

TEST(Registry, LockIsHeldWhileTheFactoryRunsIsReentrantAndReleasedOnError) {
  TInvokableClassRegistry registry;
  registry.AddInterface(kFirst);
  // entered tells the main thread that the factory is running, and so that the lock is held;
  // release lets the factory finish.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool fail = false;
  auto cls = Class("TSlow", {kFirst.id});
  registry.AddInvokableClass(cls, [&]() -> std::shared_ptr<TInvokableClass> {
    // Re-entrant: a registry operation from inside the factory does not deadlock.
    EXPECT_EQ(registry.NamespaceOfInterface(kFirst.id), "urn:unitA-IFirst");
    // Has to come before set_value: the second run reuses the promise, and setting it again would
    // throw std::future_error instead of the expected error.
    if (fail) throw std::runtime_error("cannot connect");
    entered.set_value();
    released.wait();
    return std::make_shared<Dummy>();
  });
  std::thread creator([&] { (void)registry.NewImplementation(cls.get()); });
  entered.get_future().wait();
  std::atomic<bool> looked_up{false};
  std::thread reader([&] {
    (void)registry.LookupByPath("/IFirst");
    looked_up = true;
  });
  // Gives the reader time to reach the lock. A slow reader cannot make the check below fail, since
  // looked_up stays false until the lookup returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(looked_up) << "a lookup ran while the factory held the lock";
  // Must precede the joins: the creator waits for this inside the factory, and the reader waits
  // for the creator's lock.
  release.set_value();
  creator.join();
  reader.join();
  EXPECT_TRUE(looked_up);
  // Written only after the creator thread is joined, so the plain bool is not shared between
  // running threads.
  fail = true;
  EXPECT_THROW((void)registry.NewImplementation(cls.get()), std::runtime_error);
  EXPECT_TRUE(registry.LookupByPath("IFirst").found);  // the lock was released
}

TEST(Registry, GuidText) {
  // Lower case and missing braces are accepted on input; ToString gives upper case with braces.
  const Guid id = Guid::FromString("{b77bc3ca-28cf-4aba-b0ef-5dd2694dc956}");
  EXPECT_EQ(id.ToString(), "{B77BC3CA-28CF-4ABA-B0EF-5DD2694DC956}");
  EXPECT_EQ(Guid::FromString("B77BC3CA-28CF-4ABA-B0EF-5DD2694DC956"), id);
  // Rejected in turn: empty text, a last group of 11 digits instead of 12, an underscore in place
  // of a hyphen, and a digit that is not hexadecimal.
  for (const char* bad :
       {"", "{B77BC3CA-28CF-4ABA-B0EF-5DD2694DC95}", "{B77BC3CA_28CF-4ABA-B0EF-5DD2694DC956}",
        "{G77BC3CA-28CF-4ABA-B0EF-5DD2694DC956}"}) {
    EXPECT_THROW((void)Guid::FromString(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace pedidos
