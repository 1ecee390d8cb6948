// Helpers for the service description tests: a registry registered like the
// service's, and a strict XML reader with XPath queries over the documents.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/wsdl_publish.h"
#include "service/service_registrations.h"

namespace pedidos::testing_support {

inline constexpr const char* kTestTypesNamespace = "urn:example.org:pedidos-types";
inline constexpr const char* kTestAppServerNamespace = "urn:example.org:pedidos-appserver";

// A registry with the service's registrations; TWSDLPublish serves IWSDLPublish.
inline std::unique_ptr<TInvokableClassRegistry> ServiceRegistry() {
  auto registry = std::make_unique<TInvokableClassRegistry>();
  ServiceFactories factories;
  TInvokableClassRegistry* raw = registry.get();
  factories.twsdl_publish = [raw]() -> std::shared_ptr<IWSDLPublish> {
    return std::make_shared<TWSDLPublish>(*raw, kTestTypesNamespace);
  };
  RegisterServiceInterfaces(*registry, {kTestTypesNamespace, kTestAppServerNamespace}, factories);
  return registry;
}

// A parsed document that remembers whether it was well-formed, namespaces
// included (an unbound or empty prefix counts as a fault).
class XmlDoc {
 public:
  explicit XmlDoc(std::string_view text) {
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    doc_ = xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), "doc.xml",
                             nullptr, XML_PARSE_NONET);
    well_formed_ = context->wellFormed != 0 && context->nsWellFormed != 0;
    xmlFreeParserCtxt(context);
  }
  ~XmlDoc() { xmlFreeDoc(doc_); }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  [[nodiscard]] bool Ok() const { return doc_ != nullptr && well_formed_; }

  // String values of the nodes the XPath expression selects, in document order.
  // Prefixes: w (WSDL), s (WSDL SOAP binding), xs, i (WS-Inspection).
  [[nodiscard]] std::vector<std::string> Values(const char* xpath) const {
    std::vector<std::string> values;
    if (doc_ == nullptr) return values;
    xmlXPathContextPtr context = xmlXPathNewContext(doc_);
    const auto bind = [&](const char* prefix, std::string_view uri) {
      xmlXPathRegisterNs(context, reinterpret_cast<const xmlChar*>(prefix),
                         reinterpret_cast<const xmlChar*>(std::string(uri).c_str()));
    };
    bind("w", kWsdlNamespace);
    bind("s", kWsdlSoapNamespace);
    bind("xs", "http://www.w3.org/2001/XMLSchema");
    bind("i", kInspectionNamespace);
    xmlXPathObjectPtr result =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), context);
    if (result != nullptr && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
        values.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
        xmlFree(text);
      }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return values;
  }
  [[nodiscard]] std::string Value(const char* xpath) const {
    const std::vector<std::string> values = Values(xpath);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " nodes>";
  }

 private:
  bool well_formed_ = false;
  xmlDocPtr doc_ = nullptr;
};

}  // namespace pedidos::testing_support
