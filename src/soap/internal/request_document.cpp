#include "soap/internal/request_document.h"

#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <string>

#include "xml/xml_reader.h"

namespace pedidos::soap_internal {
namespace {

// The reading of the body is xml/xml_reader.h's: the body as UTF-8, a scan
// of its markup, then libxml2 building the tree through callbacks that
// count nesting and nodes and stop at the first failure. The bound on nodes
// bounds the tree, the values read from it, and the work of libxml2's
// look-ups per node: of namespaces (a walk of the declarations in scope), of
// names (its table of names stops growing its hash table at 16384 buckets,
// so each name costs more once it holds some 100 000; the nodes bring in a
// few names each).

// The parser pulls the body in pieces of this size, so that it holds little
// of the text that a failure makes it skip. Small pieces also let it shed
// what it has read: libxml2 drops the text behind it only when fewer than
// 500 bytes lie ahead, and refuses to hold more than 10 000 000 bytes
// ("Huge input lookup"); with larger pieces a body of large tokens (long
// attribute values or names, one after another) can keep it from ever
// dropping any.
constexpr std::size_t kInputPiece = 256;

// The fault of a refusal of the reader, in the layer's words.
std::string RefusalText(const xml::XmlFault& fault, const SoapLimits& limits) {
  switch (fault.kind) {
    case xml::XmlFaultKind::kEncoding:
      return "SOAP request: " + fault.detail;
    case xml::XmlFaultKind::kDocumentType:
      return "Document type declarations are not allowed in SOAP messages";
    case xml::XmlFaultKind::kTooManyAttributes:
      return "XML element with more than " + std::to_string(limits.max_attributes_per_element) +
             " attributes";
    case xml::XmlFaultKind::kAttributeValueTooLong:
      return "AttValue length too long";
    case xml::XmlFaultKind::kTooDeep:
      return "XML document nesting exceeds " + std::to_string(limits.max_element_depth) + " levels";
    case xml::XmlFaultKind::kTooManyNodes:
      return "SOAP request with more than " + std::to_string(limits.max_nodes) +
             " elements, attributes, comments, processing instructions and CDATA sections";
    case xml::XmlFaultKind::kNamespace:
    case xml::XmlFaultKind::kTooManyNames:
    case xml::XmlFaultKind::kMalformed:
      break;
  }
  return fault.detail.empty() ? std::string("The request is not well-formed XML") : fault.detail;
}

bool IsWhiteSpaceOnly(const xmlChar* text) {
  for (; text != nullptr && *text != 0; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  }
  return true;
}

// Drops the text nodes that hold only white space. Depth is bounded by the
// nesting limit.
void RemoveBlankText(xmlNode* element) {
  for (xmlNode* child = element->children; child != nullptr;) {
    xmlNode* next = child->next;
    if (child->type == XML_TEXT_NODE && IsWhiteSpaceOnly(child->content)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    } else if (child->type == XML_ELEMENT_NODE) {
      RemoveBlankText(child);
    }
    child = next;
  }
}

}  // namespace

DocumentPtr ParseRequestDocument(std::string_view body, const SoapLimits& limits) {
  if (body.size() > limits.max_document_bytes || body.size() > INT_MAX) {
    throw ERemotableException("SOAP request of " + std::to_string(body.size()) +
                              " bytes exceeds the limit of " +
                              std::to_string(limits.max_document_bytes) + " bytes");
  }
  // An empty body holds no document element at all.
  if (body.empty()) throw ERemotableException("Invalid SOAP request");
  xml::XmlLimits reader_limits;
  reader_limits.max_depth = static_cast<std::size_t>(std::max(limits.max_element_depth, 0));
  reader_limits.max_attributes =
      static_cast<std::size_t>(std::max(limits.max_attributes_per_element, 0));
  reader_limits.max_nodes = static_cast<std::size_t>(std::max(limits.max_nodes, 0));
  reader_limits.input_piece = kInputPiece;
  DocumentPtr document;
  try {
    document.reset(xml::ReadXmlTree(body, reader_limits).release());
  } catch (const xml::EXmlRefused& refused) {
    throw ERemotableException(RefusalText(refused.fault(), limits));
  }
  if (xmlNode* root = xmlDocGetRootElement(document.get())) RemoveBlankText(root);
  return document;
}

}  // namespace pedidos::soap_internal
