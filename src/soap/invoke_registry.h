// TInvokableClassRegistry, the invokable registry: the process's table of
// SOAP-callable interfaces and of the classes that implement them.
//
// It answers which interface and implementing class a request is meant for (by
// SOAPAction or by request path), each interface's XML namespace and each
// operation's SOAPAction, and creates a fresh implementing object for every call.
// Interfaces are described by static type information (InterfaceInfo): name, unit,
// identifier and the operation table with one invoker per operation that calls the
// C++ interface with the call's argument slots. Tables are built with
// OperationTable (soap/operation_table.h), which derives each invoker and each
// parameter's SoapType from the C++ method, so that they cannot disagree.
//
// Thread safety: every operation of TInvokableClassRegistry holds one re-entrant
// lock for its whole duration, NewImplementation's factory or constructor
// included, so the creation of implementing objects is serialised across threads.
// Entries are filled at start-up and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/adaptive_mutex.h"
#include "contract/app_server_intf.h"
#include "contract/ole_variant.h"

namespace pedidos {

// Raised by the registry's own failures (a class that implements no interface).
class EInvokableRegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An interface identifier.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, either case);
  // fails with std::invalid_argument on any other text.
  [[nodiscard]] static Guid FromString(std::string_view text);
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
  [[nodiscard]] std::string ToString() const;
  friend bool operator==(const Guid&, const Guid&) = default;
};

// The types of the service's operation parameters and results.
enum class SoapType {
  kString,              // single-byte ANSI text, std::string
  kWideString,          // UTF-16 text, std::u16string
  kInteger,             // std::int32_t
  kBoolean,             // bool
  kOleVariant,          // OleVariant
  kWideStringDynArray,  // std::vector<std::u16string>
  kStructure,           // a structured argument the service never decodes (UDDI inquiry)
};

enum class ParamMode {
  kValue,  // input
  kConst,  // input
  kVar,    // input and output
  kOut,    // output only
};

// One argument or result of a call. The alternative in use is the one of the
// parameter's SoapType; std::monostate stands for "no value" (kStructure, or the
// result of an operation without one).
using CallSlot = std::variant<std::monostate, std::string, std::u16string, std::int32_t, bool,
                              OleVariant, TWideStringDynArray>;

// The empty starting value of a slot of the given type: empty text, 0, false,
// Null, an empty array.
[[nodiscard]] CallSlot EmptySlot(SoapType type);

struct ParamInfo {
  std::string name;
  SoapType type;
  ParamMode mode;
};

// Calls the operation on `intf`, which is the object's interface pointer for the
// interface the table belongs to (as returned by TInvokableClass::GetInterface).
// Reads the input slots and fills the result and the var and out slots.
using OperationInvoker =
    std::function<void(void* intf, std::vector<CallSlot>& params, CallSlot& result)>;

struct OperationInfo {
  std::string name;
  std::vector<ParamInfo> params;
  std::optional<SoapType> result;
  OperationInvoker invoke;
};

// Static type information of one invokable interface. Registry entries refer to it
// by address, so it must outlive the registry (the service's are static).
struct InterfaceInfo {
  std::string name;
  std::string unit_name;
  Guid id;
  // Inherited operations first, then the interface's own, each in declaration order.
  std::vector<OperationInfo> operations;
};

// A SOAP header entry of a request (the service registers no header types).
struct SoapHeader {
  std::string namespace_uri;
  std::string local_name;
};

// Base of every implementing object the registry hands out. Objects are shared and
// reference counted (std::shared_ptr); the last reference released destroys them.
class TInvokableClass {
 public:
  TInvokableClass() = default;
  TInvokableClass(const TInvokableClass&) = delete;
  TInvokableClass& operator=(const TInvokableClass&) = delete;
  virtual ~TInvokableClass() = default;

  // The object as the C++ interface behind `id`, or nullptr when the object does
  // not implement it. The pointer is valid as long as the object lives.
  [[nodiscard]] virtual void* GetInterface(const Guid& id) noexcept = 0;

  // The header lists of the current call; the message layer sets them before the
  // operation runs and clears the incoming list afterwards.
  void SetSoapHeaders(std::vector<SoapHeader>* incoming, std::vector<SoapHeader>* outgoing) {
    incoming_headers_ = incoming;
    outgoing_headers_ = outgoing;
  }

 protected:
  std::vector<SoapHeader>* incoming_headers_ = nullptr;
  std::vector<SoapHeader>* outgoing_headers_ = nullptr;
};

using InvokableFactory = std::function<std::shared_ptr<TInvokableClass>()>;

// Type information of an implementing class: its name, the interfaces it declares
// itself (when it declares none, its parent's list counts), and, for classes that
// descend from TInvokableClass, the constructor the registry uses when no factory
// is registered.
struct InvokableClassInfo {
  std::string name;
  std::vector<Guid> interfaces;
  std::shared_ptr<const InvokableClassInfo> parent;
  InvokableFactory constructor;

  // The interface table: the class's own interfaces, else its nearest ancestor's.
  [[nodiscard]] const std::vector<Guid>& InterfaceTable() const;
};

using InvokableClassRef = std::shared_ptr<const InvokableClassInfo>;

enum InterfaceOption : unsigned {
  kIntfDocumentStyle = 1u << 0,
  kIntfLiteral = 1u << 1,
  kIntfHasDefaultAction = 1u << 2,
  kIntfHasExplicitNamespace = 1u << 3,
};

// One registered interface. Wide texts of the registry are held as UTF-8.
struct InvRegIntfEntry {
  const InterfaceInfo* info = nullptr;
  std::string external_name;
  const InvokableClassInfo* implementation = nullptr;
  std::string namespace_uri;
  std::string wsdl_encoding;
  std::string documentation;
  std::string default_action;
  unsigned options = 0;
};

struct InvRegClassEntry {
  InvokableClassRef cls;
  InvokableFactory factory;
};

// The answer of LookupByAction and LookupByPath.
struct InterfaceLookup {
  bool found = false;
  const InterfaceInfo* info = nullptr;
  const InvokableClassInfo* implementation = nullptr;  // may be null when found
};

class TInvokableClassRegistry {
 public:
  // namespace_prefix: the NamespacePrefix setting for interfaces registered without
  // a namespace (empty in this service).
  explicit TInvokableClassRegistry(std::string namespace_prefix = {});
  TInvokableClassRegistry(const TInvokableClassRegistry&) = delete;
  TInvokableClassRegistry& operator=(const TInvokableClassRegistry&) = delete;

  // Registers an interface; a second registration of the same type information is
  // ignored. An empty namespace gives "urn:" [prefix "-"] unit "-" name. Binds the
  // first registered class whose interface table holds the identifier.
  void AddInterface(const InterfaceInfo& info, std::string_view namespace_uri = {},
                    std::string_view wsdl_encoding = {}, std::string_view documentation = {},
                    std::string_view external_name = {});
  // Gives the interface one SOAPAction for all operations; no effect when the
  // interface is not registered.
  void SetDefaultAction(const InterfaceInfo& info, std::string_view action);
  // Adds options (kIntfDocumentStyle, kIntfLiteral) to a registered interface.
  void SetInterfaceOptions(const InterfaceInfo& info, unsigned options);
  // Registers a class with an optional factory and binds it to every registered
  // interface of its interface table that has no implementation yet. Fails with
  // EInvokableRegistryError "Invokable Class %s implements no interfaces".
  void AddInvokableClass(InvokableClassRef cls, InvokableFactory factory = {});

  // Interface by SOAPAction header text: quotes and everything from the first "#"
  // removed, compared case-sensitively with each entry's default action (when it has
  // one) or namespace, cut the same way. First match wins.
  [[nodiscard]] InterfaceLookup LookupByAction(std::string_view soap_action) const;
  // Interface by the request path's last segment, compared with the names without
  // regard to ASCII case. First match wins.
  [[nodiscard]] InterfaceLookup LookupByPath(std::string_view path) const;
  // Namespace of the first entry with that identifier; empty when there is none.
  [[nodiscard]] std::string NamespaceOfInterface(const Guid& id) const;
  // SOAPAction of an operation: the default action (its first "%operationName%"
  // replaced by the operation's name) or namespace "#" operation.
  [[nodiscard]] std::string ActionOf(const InterfaceInfo& info, std::string_view operation) const;
  // A new implementing object for the class: from its factory, else from its
  // constructor, else null. Errors of the factory or constructor propagate; the
  // lock is released on every path.
  [[nodiscard]] std::shared_ptr<TInvokableClass> NewImplementation(
      const InvokableClassInfo* cls) const;

  // Copies of the entries in registration order (for the service description).
  [[nodiscard]] std::vector<InvRegIntfEntry> InterfaceEntries() const;
  [[nodiscard]] std::vector<InvRegClassEntry> ClassEntries() const;

 private:
  InvRegIntfEntry* FindEntry(const InterfaceInfo& info) REQUIRES(mutex_);
  const InvRegIntfEntry* FindEntry(const InterfaceInfo& info) const REQUIRES(mutex_);

  // Fixed after construction.
  const std::string namespace_prefix_;

  // Re-entrant; spins a moment before it sleeps, since every call takes it
  // a few times for a few instructions each (see AdaptiveRecursiveMutex).
  mutable AdaptiveRecursiveMutex mutex_;  // guards what follows
  std::deque<InvRegIntfEntry> interfaces_ GUARDED_BY(mutex_);
  std::deque<InvRegClassEntry> classes_ GUARDED_BY(mutex_);
};

// The process's registry, filled at start-up (see service_registrations.h).
[[nodiscard]] TInvokableClassRegistry& InvRegistry();

}  // namespace pedidos
