/*
 * Turns the registry's interface entries and registered types into the XML that describes the
 * service: WSDL documents, the inspection list and type schemas. BuildWsdlDocument is the main
 * path. It collects the types that need a definition first, because the root element must already
 * declare their prefixes, and then writes types, messages, port type, binding and service, where
 * later parts refer to earlier ones by name. The ports it lists are passed in; PortsOf supplies
 * them from an INI file or falls back to one default port. The TWSDLPublish methods call the same
 * builders and convert between UTF-16 and UTF-8.
 */
#include "host/wsdl_publish.h"

#include <cstdio>
#include <map>

#include "common/ansi_text.h"
#include "common/ascii_text.h"
#include "host/internal/description_xml.h"
#include "host/internal/remotable_types.h"

namespace pedidos {
namespace {

// A port file is a few lines; only this much of a larger one is read.
constexpr std::size_t kMaxPortFileBytes = 1u << 20;

// A type that a document's types section defines: its namespace and definition.
struct DefinedType {
  RemotableType type;
  std::string prefix;  // the generated prefix bound to its namespace
};

// The element type of a dynamic array as it is written inside its definition.
std::string ArrayTypeText(const RemotableType& type) {
  std::string text = "xs:" + type.element_xml_name + "[";
  // One comma fewer than there are dimensions: 1 gives "xs:int[]", 3 gives "xs:int[,,]". The test
  // keeps a count of 0 from turning into a huge size after the cast.
  text.append(static_cast<std::size_t>(type.dimensions > 1 ? type.dimensions - 1 : 0), ',');
  text += ']';
  return text;
}

// Writes the definition of one registered type into an open xs:schema.
void WriteTypeDefinition(IndentedXmlWriter& writer, const RemotableType& type) {
  if (type.shape != RemotableShape::kDynamicArray) return;
  const std::string array_type = ArrayTypeText(type);
  writer.Open("xs:complexType", {{"name", type.xml_name}});
  writer.Open("xs:complexContent");
  writer.Open("xs:restriction", {{"base", "soapenc:Array"}});
  // WSDL 1.1 puts the arrayType attribute in its own namespace. The prefix n1 is bound right on
  // this element, so the definition also works in BuildTypeSystemSchema, whose root does not
  // declare the WSDL namespace; xs and soapenc must still come from the root.
  writer.Empty(
      "xs:attribute",
      {{"ref", "soapenc:arrayType"}, {"n1:arrayType", array_type}, {"xmlns:n1", kWsdlNamespace}});
  writer.Close();
  writer.Close();
  writer.Close();
}

// Uses the same shape test as WriteTypeDefinition, which is where soapenc:Array is named. If
// another shape starts to use that namespace, both must change, or the import goes missing.
bool NeedsSoapEncoding(const std::vector<RemotableType>& types) {
  for (const RemotableType& type : types) {
    if (type.shape == RemotableShape::kDynamicArray) return true;
  }
  return false;
}

// The types of an interface's operations that need a definition, grouped by
// namespace in the order first met (per operation: parameters, then result).
struct TypeSections {
  // Keeps the order first met, which the maps below lose because they sort by URI. The position
  // gives the prefix: the first namespace is ns1.
  std::vector<std::string> namespaces;
  std::map<std::string, std::vector<RemotableType>> types;
  std::map<std::string, std::string> prefixes;
};

// Visits the parameter and result types through one lambda that filters, groups and removes
// duplicates. QualifiedTypeName must later be given the same types_namespace, since both derive a
// type's namespace from it.
TypeSections CollectTypes(const InterfaceInfo& info, std::string_view types_namespace) {
  TypeSections sections;
  const auto meet = [&](SoapType soap_type) {
    if (IsXmlSchemaType(soap_type)) return;
    const std::optional<RemotableType> type = XmlTypeOf(soap_type, types_namespace);
    if (!type || IsXmlSchemaNamespace(type->namespace_uri)) return;
    std::vector<RemotableType>& list = sections.types[type->namespace_uri];
    // The look-up above has just created the list if the namespace is new. An empty list means a
    // first meeting, and since it holds no duplicate to return on, push_back below always fills
    // it. So each namespace gets its place and prefix once.
    if (list.empty()) {
      sections.namespaces.push_back(type->namespace_uri);
      sections.prefixes[type->namespace_uri] = "ns" + std::to_string(sections.namespaces.size());
    }
    // A type used by several operations is defined once, as a schema may not define the same type
    // name twice.
    for (const RemotableType& known : list) {
      if (known.xml_name == type->xml_name) return;
    }
    list.push_back(*type);
  };
  for (const OperationInfo& operation : info.operations) {
    for (const ParamInfo& param : operation.params) meet(param.type);
    if (operation.result) meet(*operation.result);
  }
  return sections;
}

// Gives the text for a part's type attribute. The sections must come from CollectTypes for the
// same operations: the prefix is fetched with at, which throws std::out_of_range for a namespace
// that was not collected.
std::string QualifiedTypeName(SoapType soap_type, std::string_view types_namespace,
                              const TypeSections& sections) {
  const std::string_view name = XmlTypeNameOf(soap_type);
  if (name.empty()) return "xs:anyType";
  if (IsXmlSchemaType(soap_type)) return "xs:" + std::string(name);
  const std::optional<RemotableType> type = XmlTypeOf(soap_type, types_namespace);
  return sections.prefixes.at(type->namespace_uri) + ":" + std::string(name);
}

}  // namespace

std::string PortFileOf(std::string_view library_path) {
  const std::size_t slash = library_path.rfind('/');
  const std::size_t dot = library_path.rfind('.');
  std::string_view stem = library_path;
  // A dot starts an extension only in the last path part and not right after the slash. In
  // "/opt/app.d/pedidos" the dot lies before the last slash, and in "/opt/.pedidos" directly
  // behind it, so both keep their full text as the stem.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1)) {
    stem = library_path.substr(0, dot);
  }
  return std::string(stem) + "_WSDLADMIN.INI";
}

std::vector<WsdlPort> ReadPortFile(const std::string& port_file, std::string_view section) {
  std::vector<WsdlPort> ports;
  // Most deployments have no port file; finding that out must stay cheap.
  std::FILE* file = std::fopen(port_file.c_str(), "rb");
  if (file == nullptr) return ports;
  std::string content;
  char buffer[4096];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    content.append(buffer, read);
    // Tested after the block is added, so the content can pass the limit by at most one buffer.
    if (content.size() > kMaxPortFileBytes) break;
  }
  std::fclose(file);
  bool in_section = false;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t line_end = rest.find('\n');
    // When the last line has no line break, line_end is npos and substr takes all that remains.
    // Trimming also removes the carriage return of CRLF line ends.
    const std::string_view text = Trim(rest.substr(0, line_end), kSpacesTabsAndLineBreaks);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    if (text.empty() || text.front() == ';') continue;
    if (text.front() == '[') {
      const std::size_t end = text.find(']');
      // Each header decides anew whether the following lines count, so a section that appears
      // twice adds ports from both places. A header without a closing bracket switches reading
      // off.
      in_section =
          end != std::string_view::npos &&
          EqualsIgnoreAsciiCase(Trim(text.substr(1, end - 1), kSpacesTabsAndLineBreaks), section);
      continue;
    }
    if (!in_section) continue;
    // The first equals sign splits the line, so an address may contain more of them, as in a query
    // string.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = Trim(text.substr(0, equals), kSpacesTabsAndLineBreaks);
    if (name.empty()) continue;
    // Copied, because content ends with this call. Nothing after the equals sign still makes a
    // port, with an empty address.
    ports.push_back(
        {std::string(name), std::string(Trim(text.substr(equals + 1), kSpacesTabsAndLineBreaks))});
  }
  return ports;
}

std::vector<WsdlPort> PortsOf(const std::string& port_file, std::string_view requested_name,
                              std::string_view base_url) {
  std::vector<WsdlPort> ports = ReadPortFile(port_file, requested_name);
  // A section without a usable line is treated like a missing one. The default port uses the name
  // as the caller spelled it, not as registered.
  if (ports.empty()) {
    ports.push_back({std::string(requested_name) + "Port",
                     std::string(base_url) + "/soap/" + std::string(requested_name)});
  }
  return ports;
}

std::vector<InvRegIntfEntry> PublishedInterfaces(const TInvokableClassRegistry& registry) {
  std::vector<InvRegIntfEntry> published;
  std::vector<InvRegIntfEntry> last;
  for (InvRegIntfEntry& entry : registry.InterfaceEntries()) {
    if (entry.implementation == nullptr) continue;
    (entry.info->name == "IWSDLPublish" ? last : published).push_back(std::move(entry));
  }
  for (InvRegIntfEntry& entry : last) published.push_back(std::move(entry));
  return published;
}

// Unlike PublishedInterfaces this does not ask for an implementing class, so it also finds
// interfaces that the inspection list leaves out. Where two names differ only in case, the one
// registered first hides the other.
std::optional<InvRegIntfEntry> FindInterfaceByName(const TInvokableClassRegistry& registry,
                                                   std::string_view name) {
  for (InvRegIntfEntry& entry : registry.InterfaceEntries()) {
    if (EqualsIgnoreAsciiCase(entry.info->name, name)) return std::move(entry);
  }
  return std::nullopt;
}

std::string PortTypeNameOf(const InvRegIntfEntry& entry) {
  return entry.external_name.empty() ? entry.info->name : entry.external_name;
}

std::string SoapActionOf(const InvRegIntfEntry& entry, std::string_view operation) {
  if ((entry.options & kIntfHasDefaultAction) != 0) {
    // A copy, so the entry keeps its placeholder for the next operation. With the default action
    // "urn:orders#%operationName%" the operation Save gives "urn:orders#Save"; an action without
    // the placeholder is returned unchanged and is then the same for every operation.
    std::string action = entry.default_action;
    static constexpr std::string_view kPlaceholder = "%operationName%";
    if (const std::size_t at = action.find(kPlaceholder); at != std::string::npos) {
      action.replace(at, kPlaceholder.size(), operation);
    }
    return action;
  }
  return entry.namespace_uri + "#" + std::string(operation);
}

std::string BuildWsdlDocument(const InvRegIntfEntry& entry, std::string_view types_namespace,
                              const std::optional<std::string>& target_namespace,
                              const std::vector<WsdlPort>& ports) {
  const InterfaceInfo& info = *entry.info;
  const std::string port_type = PortTypeNameOf(entry);
  // Binding and service are named after the port type, while the root's name below uses the
  // interface's own name. The two differ when the entry has a different external name.
  const std::string binding = port_type + "binding";
  const std::string service = port_type + "service";
  const std::string encoding = entry.wsdl_encoding.empty() ? "utf-8" : entry.wsdl_encoding;
  // References to the document's own definitions.
  const std::string own_prefix = target_namespace ? "tns:" : "";
  const TypeSections sections = CollectTypes(info, types_namespace);

  IndentedXmlWriter writer("<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>");
  const std::string root_name = info.name + "service";
  std::vector<XmlAttribute> root = {
      {"xmlns", kWsdlNamespace}, {"xmlns:xs", kXmlSchema2001Namespace}, {"name", root_name}};
  if (target_namespace) {
    root.push_back({"targetNamespace", *target_namespace});
    root.push_back({"xmlns:tns", *target_namespace});
  }
  root.push_back({"xmlns:soap", kWsdlSoapNamespace});
  root.push_back({"xmlns:soapenc", kSoapEncodingUri});
  root.push_back({"xmlns:mime", kWsdlMimeNamespace});
  std::vector<std::string> prefix_declarations;
  // Reserving up front keeps the strings where they are while the loop adds to them. Growth would
  // move them, and an attribute that only refers to its name would be left dangling.
  prefix_declarations.reserve(sections.namespaces.size());
  for (const std::string& uri : sections.namespaces) {
    prefix_declarations.push_back("xmlns:" + sections.prefixes.at(uri));
    root.push_back({prefix_declarations.back(), uri});
  }
  writer.Open("definitions", root);

  if (!sections.namespaces.empty()) {
    writer.Open("types");
    for (const std::string& uri : sections.namespaces) {
      const std::vector<RemotableType>& types = sections.types.at(uri);
      writer.Open("xs:schema", {{"targetNamespace", uri}, {"xmlns", uri}});
      // A schema may refer only to namespaces it imports.
      if (NeedsSoapEncoding(types)) writer.Empty("xs:import", {{"namespace", kSoapEncodingUri}});
      for (const RemotableType& type : types) WriteTypeDefinition(writer, type);
      writer.Close();
    }
    writer.Close();
  }

  std::vector<std::string> message_names;
  for (std::size_t i = 0; i < info.operations.size(); ++i) {
    const OperationInfo& operation = info.operations[i];
    // The index keeps message names apart when operations are overloaded: two operations named
    // Find at positions 0 and 3 give Find0Request and Find3Request.
    const std::string stem = operation.name + std::to_string(i);
    writer.Open("message", {{"name", stem + "Request"}});
    for (const ParamInfo& param : operation.params) {
      // The request leaves out only kOut parameters and the response takes only kVar and kOut, so
      // a kVar parameter appears in both messages.
      if (param.mode == ParamMode::kOut) continue;
      writer.Empty("part", {{"name", param.name},
                            {"type", QualifiedTypeName(param.type, types_namespace, sections)}});
    }
    writer.Close();
    // The result part comes first, as in the response envelopes.
    writer.Open("message", {{"name", stem + "Response"}});
    if (operation.result) {
      writer.Empty("part",
                   {{"name", "return"},
                    {"type", QualifiedTypeName(*operation.result, types_namespace, sections)}});
    }
    for (const ParamInfo& param : operation.params) {
      if (param.mode != ParamMode::kVar && param.mode != ParamMode::kOut) continue;
      writer.Empty("part", {{"name", param.name},
                            {"type", QualifiedTypeName(param.type, types_namespace, sections)}});
    }
    writer.Close();
    message_names.push_back(stem);
  }

  writer.Open("portType", {{"name", port_type}});
  // Must walk the operations in the same order as the message loop, since message_names is matched
  // by position.
  for (std::size_t i = 0; i < info.operations.size(); ++i) {
    writer.Open("operation", {{"name", info.operations[i].name}});
    writer.Empty("input", {{"message", own_prefix + message_names[i] + "Request"}});
    writer.Empty("output", {{"message", own_prefix + message_names[i] + "Response"}});
    writer.Close();
  }
  writer.Close();

  writer.Open("binding", {{"name", binding}, {"type", own_prefix + port_type}});
  writer.Empty("soap:binding", {{"style", "rpc"}, {"transport", kSoapHttpTransport}});
  for (const OperationInfo& operation : info.operations) {
    writer.Open("operation", {{"name", operation.name}});
    writer.Empty("soap:operation",
                 {{"soapAction", SoapActionOf(entry, operation.name)}, {"style", "rpc"}});
    // Both directions carry the same body description. Its namespace is that of the interface
    // entry, not the one of the types.
    for (const char* direction : {"input", "output"}) {
      writer.Open(direction);
      writer.Empty("soap:body", {{"use", "encoded"},
                                 {"encodingStyle", kSoapEncodingUri},
                                 {"namespace", entry.namespace_uri}});
      writer.Close();
    }
    writer.Close();
  }
  writer.Close();

  writer.Open("service", {{"name", service}});
  // The test is on the namespace and not on the ports: a port refers to its binding by a tns name,
  // so without a target namespace any ports passed in are ignored.
  if (target_namespace) {
    for (const WsdlPort& port : ports) {
      writer.Open("port", {{"name", port.name}, {"binding", own_prefix + binding}});
      writer.Empty("soap:address", {{"location", port.address}});
      writer.Close();
    }
  }
  writer.Close();
  return writer.Finish();
}

std::string BuildInspectionDocument(const TInvokableClassRegistry& registry,
                                    std::string_view base_url) {
  IndentedXmlWriter writer("<?xml version=\"1.0\"?>");
  writer.Open("inspection", {{"xmlns", kInspectionNamespace}});
  for (const InvRegIntfEntry& entry : PublishedInterfaces(registry)) {
    writer.Open("service");
    writer.TextElement("abstract", entry.documentation);
    writer.TextElement("name", PortTypeNameOf(entry));
    // The address uses the interface's own name, the one FindInterfaceByName compares, and not the
    // external name that the name element may show.
    const std::string location = std::string(base_url) + "/wsdl/" + entry.info->name;
    writer.Empty("description", {{"referencedNamespace", kWsdlNamespace}, {"location", location}});
    writer.Close();
  }
  return writer.Finish();
}

std::vector<std::string> TypeSystems(std::string_view types_namespace) {
  std::vector<std::string> namespaces;
  for (const RemotableType& type : RegisteredRemotableTypes(types_namespace)) {
    bool known = false;
    for (const std::string& uri : namespaces) known = known || uri == type.namespace_uri;
    if (!known) namespaces.push_back(type.namespace_uri);
  }
  return namespaces;
}

std::string BuildTypeSystemSchema(std::string_view types_namespace, std::string_view type_system) {
  std::string document;
  for (const RemotableType& type : RegisteredRemotableTypes(types_namespace)) {
    if (type.namespace_uri != type_system) continue;
    IndentedXmlWriter writer("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    writer.Open("xs:schema", {{"xmlns:xs", kXmlSchema2001Namespace},
                              {"targetNamespace", type_system},
                              {"xmlns", type_system},
                              {"xmlns:soapenc", kSoapEncodingUri}});
    if (type.shape == RemotableShape::kDynamicArray) {
      writer.Empty("xs:import", {{"namespace", kSoapEncodingUri}});
      WriteTypeDefinition(writer, type);
    }
    // Each match replaces the whole text, root element included, instead of adding to it.
    document = writer.Finish();
  }
  return document;
}

TWSDLPublish::TWSDLPublish(const TInvokableClassRegistry& registry, std::string types_namespace)
    : registry_(registry), types_namespace_(std::move(types_namespace)) {}

TWideStringDynArray TWSDLPublish::GetPortTypeList() {
  TWideStringDynArray names;
  for (const InvRegIntfEntry& entry : registry_.InterfaceEntries()) {
    names.push_back(Utf8ToUtf16(entry.info->name));
  }
  return names;
}

WideString TWSDLPublish::GetWSDLForPortType(const WideString& port_type) {
  // Looks by the interface's own name, the one GetPortTypeList returns, so a listed name can be
  // passed in as it is.
  const std::optional<InvRegIntfEntry> entry =
      FindInterfaceByName(registry_, Utf16ToUtf8(port_type));
  if (!entry) return {};
  return Utf8ToUtf16(BuildWsdlDocument(*entry, types_namespace_, std::nullopt, {}));
}

TWideStringDynArray TWSDLPublish::GetTypeSystemsList() {
  TWideStringDynArray namespaces;
  for (const std::string& uri : TypeSystems(types_namespace_)) {
    namespaces.push_back(Utf8ToUtf16(uri));
  }
  return namespaces;
}

WideString TWSDLPublish::GetXSDForTypeSystem(const WideString& type_system) {
  // The namespace must match exactly, including case, unlike the port type names above; an unknown
  // one gives empty text.
  return Utf8ToUtf16(BuildTypeSystemSchema(types_namespace_, Utf16ToUtf8(type_system)));
}

}  // namespace pedidos
