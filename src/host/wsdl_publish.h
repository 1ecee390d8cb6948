// The machine-readable description of the service: one WSDL 1.1 document per
// registered interface, the WS-Inspection document, the schemas of the type
// systems, the port file, and TWSDLPublish, which hands these out over SOAP as
// the IWSDLPublish interface.
//
// Every document is built afresh from the registry for each call; nothing is
// cached, and the port file is read anew each time and never written. The
// builders only read the registry (which guards itself), so any number of
// threads may build documents at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/wsdl_publish_intf.h"
#include "soap/invoke_registry.h"

namespace pedidos {

inline constexpr std::string_view kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
inline constexpr std::string_view kWsdlSoapNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
inline constexpr std::string_view kWsdlMimeNamespace = "http://schemas.xmlsoap.org/wsdl/mime/";
inline constexpr std::string_view kSoapHttpTransport = "http://schemas.xmlsoap.org/soap/http";
inline constexpr std::string_view kInspectionNamespace =
    "http://schemas.xmlsoap.org/ws/2001/10/inspection/";

// One port of a WSDL service element.
struct WsdlPort {
  std::string name;
  std::string address;
  friend bool operator==(const WsdlPort&, const WsdlPort&) = default;
};

// The port file of a library: its full path without the extension, followed by
// "_WSDLADMIN.INI" ("/opt/pedidos/pedidos.so" gives
// "/opt/pedidos/pedidos_WSDLADMIN.INI").
[[nodiscard]] std::string PortFileOf(std::string_view library_path);

// The ports of `section` in the INI file `port_file`, in file order: every
// "name=value" line of the section (section names compared without regard to
// ASCII case, blanks around names and values removed, lines starting with ';'
// ignored; at most the first MiB is read). Empty when the file cannot be read
// or lacks the section. Only reads.
[[nodiscard]] std::vector<WsdlPort> ReadPortFile(const std::string& port_file,
                                                 std::string_view section);

// The ports of an interface as requested in the URL: those of the port file,
// else the default port `requested_name` "Port" at `base_url` "/soap/"
// `requested_name`.
[[nodiscard]] std::vector<WsdlPort> PortsOf(const std::string& port_file,
                                            std::string_view requested_name,
                                            std::string_view base_url);

// The interfaces that have an implementing class, in registration order, except
// that IWSDLPublish comes last.
[[nodiscard]] std::vector<InvRegIntfEntry> PublishedInterfaces(
    const TInvokableClassRegistry& registry);

// The first registered interface whose name equals `name` without regard to
// ASCII case.
[[nodiscard]] std::optional<InvRegIntfEntry> FindInterfaceByName(
    const TInvokableClassRegistry& registry, std::string_view name);

// The port type name of an interface: its external name, else its name.
[[nodiscard]] std::string PortTypeNameOf(const InvRegIntfEntry& entry);

// The SOAPAction of an operation of `entry`, by the registry's rule (its
// ActionOf): the default action with its first "%operationName%" replaced, or
// namespace "#" operation. Works on the entry's copy, so a document takes the
// registry lock once, not once per operation.
[[nodiscard]] std::string SoapActionOf(const InvRegIntfEntry& entry, std::string_view operation);

// The WSDL 1.1 document (UTF-8, rpc style, section 5 encoding) of `entry`.
// With a target namespace, "tns" is bound to it and the service element lists
// `ports`; without one (the SOAP caller's document) the root carries no
// targetNamespace, references to the document's own definitions are unprefixed
// and the service element has no port. No line end after the last tag.
[[nodiscard]] std::string BuildWsdlDocument(const InvRegIntfEntry& entry,
                                            std::string_view types_namespace,
                                            const std::optional<std::string>& target_namespace,
                                            const std::vector<WsdlPort>& ports);

// The WS-Inspection document: one service per published interface, its WSDL at
// `base_url` "/wsdl/" name.
[[nodiscard]] std::string BuildInspectionDocument(const TInvokableClassRegistry& registry,
                                                  std::string_view base_url);

// The namespaces of the registered remotable types, each once, in registration
// order.
[[nodiscard]] std::vector<std::string> TypeSystems(std::string_view types_namespace);

// The XML schema document of the registered types of `type_system`, built per
// matching type with the last one returned; empty when no type has that
// namespace.
[[nodiscard]] std::string BuildTypeSystemSchema(std::string_view types_namespace,
                                                std::string_view type_system);

// IWSDLPublish for SOAP callers. Holds a reference to `registry`, which must
// outlive it. One object serves one call; it keeps no state between calls.
class TWSDLPublish final : public IWSDLPublish {
 public:
  TWSDLPublish(const TInvokableClassRegistry& registry, std::string types_namespace);

  // Names of all registered interfaces, implemented or not, in registration order.
  TWideStringDynArray GetPortTypeList() override;
  // The WSDL document without target namespace and without ports; empty text
  // when no interface has that name (case ignored).
  WideString GetWSDLForPortType(const WideString& port_type) override;
  TWideStringDynArray GetTypeSystemsList() override;
  WideString GetXSDForTypeSystem(const WideString& type_system) override;

 private:
  // Fixed after construction.
  const TInvokableClassRegistry& registry_;
  const std::string types_namespace_;
};

}  // namespace pedidos
