/*
 * Keeps two lists in registration order, interfaces and implementing classes, and links each
 * interface to one class. The link is made from whichever side is registered second, so interfaces
 * and classes may be added in either order. A request is resolved to an interface by action or
 * path, and the class found there is then passed to NewImplementation to get an object. Public
 * operations of the registry take its lock, while the private FindEntry relies on its caller
 * holding it.
 */
#include "soap/invoke_registry.h"

#include <cstdio>

#include "common/ascii_text.h"

namespace pedidos {
namespace {

// Without a "#", find gives npos and substr keeps the whole text.
std::string_view BeforeHash(std::string_view text) { return text.substr(0, text.find('#')); }

}  // namespace

Guid Guid::FromString(std::string_view text) {
  // 36 characters are 32 hex digits and 4 hyphens; braces make 38. A single brace fails the length
  // test below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) throw std::invalid_argument("Invalid GUID text");
  Guid guid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Between hyphens the digits come in whole pairs (8, 4, 4, 4 and 12), so reading text[i + 1]
    // stays within the 36 characters and exactly 16 bytes are filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') throw std::invalid_argument("Invalid GUID text");
      ++i;
      continue;
    }
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("Invalid GUID text");
    // Bytes are kept in the order of the text, without swapping the leading groups: "1F" gives 1 *
    // 16 + 15 = 31. ToString relies on the same order.
    guid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return guid;
}

std::string Guid::ToString() const {
  std::string text = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens precede bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and 23 without the
    // brace.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    AppendHexByte(text, bytes[i], kUpperHexDigits);
  }
  text += '}';
  return text;
}

CallSlot EmptySlot(SoapType type) {
  // The C++ type of each returned value selects the variant's alternative, so it must match the
  // one CallSlot assigns to the SoapType.
  switch (type) {
    case SoapType::kString:
      return std::string();
    case SoapType::kWideString:
      return std::u16string();
    case SoapType::kInteger:
      return std::int32_t{0};
    case SoapType::kBoolean:
      return false;
    case SoapType::kOleVariant:
      return OleVariant::Null();
    case SoapType::kWideStringDynArray:
      return TWideStringDynArray();
    case SoapType::kStructure:
      break;
  }
  return std::monostate();
}

// Lists are not merged: a class that declares any interface hides its ancestors' lists. The result
// is empty when nobody in the chain declares one, and the reference lives as long as the class
// information does.
const std::vector<Guid>& InvokableClassInfo::InterfaceTable() const {
  const InvokableClassInfo* cls = this;
  while (cls->interfaces.empty() && cls->parent) cls = cls->parent.get();
  return cls->interfaces;
}

TInvokableClassRegistry::TInvokableClassRegistry(std::string namespace_prefix)
    : namespace_prefix_(std::move(namespace_prefix)) {}

// Identity is the address of the type information, not its identifier, so two InterfaceInfo
// objects with equal ids are separate entries.
InvRegIntfEntry* TInvokableClassRegistry::FindEntry(const InterfaceInfo& info) {
  for (auto& entry : interfaces_) {
    if (entry.info == &info) return &entry;
  }
  return nullptr;
}

const InvRegIntfEntry* TInvokableClassRegistry::FindEntry(const InterfaceInfo& info) const {
  for (const auto& entry : interfaces_) {
    if (entry.info == &info) return &entry;
  }
  return nullptr;
}

void TInvokableClassRegistry::AddInterface(const InterfaceInfo& info,
                                           std::string_view namespace_uri,
                                           std::string_view wsdl_encoding,
                                           std::string_view documentation,
                                           std::string_view external_name) {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  if (FindEntry(info) != nullptr) return;
  InvRegIntfEntry entry;
  entry.info = &info;
  entry.external_name = external_name;
  entry.wsdl_encoding = wsdl_encoding;
  entry.documentation = documentation;
  if (!namespace_uri.empty()) {
    entry.namespace_uri = namespace_uri;
    entry.options |= kIntfHasExplicitNamespace;
  } else {
    // With no prefix, unit "Orders" and name "IOrders" give "urn:Orders-IOrders"; with prefix
    // "Test" it is "urn:Test-Orders-IOrders".
    entry.namespace_uri = "urn:";
    if (!namespace_prefix_.empty()) entry.namespace_uri += namespace_prefix_ + "-";
    entry.namespace_uri += info.unit_name + "-" + info.name;
  }
  // Covers classes registered before this interface; AddInvokableClass covers the opposite order.
  for (const auto& class_entry : classes_) {
    bool implements = false;
    for (const Guid& id : class_entry.cls->InterfaceTable())
      implements = implements || id == info.id;
    if (implements) {
      entry.implementation = class_entry.cls.get();
      break;
    }
  }
  interfaces_.push_back(std::move(entry));
}

void TInvokableClassRegistry::SetDefaultAction(const InterfaceInfo& info, std::string_view action) {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  if (InvRegIntfEntry* entry = FindEntry(info)) {
    // From here on LookupByAction compares this text instead of the namespace, so the interface is
    // no longer found by its namespace unless the two agree up to the "#".
    entry->default_action = action;
    entry->options |= kIntfHasDefaultAction;
  }
}

void TInvokableClassRegistry::SetInterfaceOptions(const InterfaceInfo& info, unsigned options) {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  if (InvRegIntfEntry* entry = FindEntry(info)) entry->options |= options;
}

void TInvokableClassRegistry::AddInvokableClass(InvokableClassRef cls, InvokableFactory factory) {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  const std::vector<Guid>& table = cls->InterfaceTable();
  // Checked before anything is stored, so a refused class leaves the registry unchanged.
  if (table.empty()) {
    throw EInvokableRegistryError("Invokable Class " + cls->name + " implements no interfaces");
  }
  // The class reference is copied, not moved, because it is used again below. The stored copy
  // keeps the class information alive for the plain pointers held by interface entries.
  classes_.push_back({cls, std::move(factory)});
  for (const Guid& id : table) {
    for (auto& entry : interfaces_) {
      // An interface already bound keeps its class, so the first registration wins.
      if (entry.info->id == id && entry.implementation == nullptr) {
        entry.implementation = cls.get();
      }
    }
  }
}

InterfaceLookup TInvokableClassRegistry::LookupByAction(std::string_view soap_action) const {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  std::string_view text = soap_action;
  // Each quote is removed on its own, so an unpaired one is dropped too. The quoted text
  // "urn:Orders-IOrders#Save" is thereby compared as urn:Orders-IOrders.
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const std::string_view wanted = BeforeHash(text);
  for (const auto& entry : interfaces_) {
    const std::string& key =
        (entry.options & kIntfHasDefaultAction) != 0 ? entry.default_action : entry.namespace_uri;
    if (BeforeHash(key) == wanted) return {true, entry.info, entry.implementation};
  }
  return {};
}

InterfaceLookup TInvokableClassRegistry::LookupByPath(std::string_view path) const {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  const auto slash = path.rfind('/');
  // "/soap/IOrders" gives "IOrders", and a path without a slash is taken whole; a path ending in a
  // slash gives an empty name.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& entry : interfaces_) {
    if (EqualsIgnoreAsciiCase(entry.info->name, name)) {
      return {true, entry.info, entry.implementation};
    }
  }
  return {};
}

std::string TInvokableClassRegistry::NamespaceOfInterface(const Guid& id) const {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  for (const auto& entry : interfaces_) {
    if (entry.info->id == id) return entry.namespace_uri;
  }
  return {};
}

std::string TInvokableClassRegistry::ActionOf(const InterfaceInfo& info,
                                              std::string_view operation) const {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  const InvRegIntfEntry* entry = FindEntry(info);
  // An unregistered interface yields an empty action rather than an error.
  if (entry == nullptr) return {};
  if ((entry->options & kIntfHasDefaultAction) != 0) {
    std::string action = entry->default_action;
    static constexpr std::string_view kPlaceholder = "%operationName%";
    // A default action "urn:x#%operationName%" becomes "urn:x#Save" for operation "Save"; one
    // without the placeholder is returned unchanged for every operation.
    if (const auto at = action.find(kPlaceholder); at != std::string::npos) {
      action.replace(at, kPlaceholder.size(), operation);
    }
    return action;
  }
  return entry->namespace_uri + "#" + std::string(operation);
}

std::shared_ptr<TInvokableClass> TInvokableClassRegistry::NewImplementation(
    const InvokableClassInfo* cls) const {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  if (cls == nullptr) return nullptr;
  for (const auto& entry : classes_) {
    // Runs with the lock held; since the lock is re-entrant, a factory may call the registry on
    // the same thread. An entry without a factory is passed over, so a later registration of the
    // same class can supply one.
    if (entry.cls.get() == cls && entry.factory) return entry.factory();
  }
  // Reached without a registered factory, even for a class that was never added to the registry.
  if (cls->constructor) return cls->constructor();
  return nullptr;
}

std::vector<InvRegIntfEntry> TInvokableClassRegistry::InterfaceEntries() const {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  // The entries are copied while the lock is held, but their pointers still refer to the shared
  // type information.
  return {interfaces_.begin(), interfaces_.end()};
}

std::vector<InvRegClassEntry> TInvokableClassRegistry::ClassEntries() const {
  const AdaptiveRecursiveMutexLock lock(mutex_);
  return {classes_.begin(), classes_.end()};
}

TInvokableClassRegistry& InvRegistry() {
  // Constructed on the first call, which C++ makes thread-safe, so start-up code in other source
  // files can register without depending on initialisation order.
  static TInvokableClassRegistry registry;
  return registry;
}

}  // namespace pedidos
