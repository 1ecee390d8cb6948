// Reading a SOAP request body into a libxml2 document tree, in time and
// memory linear in the body, whatever the body holds.
//
// Private to the message layer. ParseRequestDocument is the only way a
// request body reaches libxml2; its limits are those of SoapLimits, its
// refusals faults of the layer (ERemotableException).
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string_view>

#include "soap/soap_dispatch.h"

namespace pedidos::soap_internal {

struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using DocumentPtr = std::unique_ptr<xmlDoc, DocumentDeleter>;

// The document of `body`, with the text nodes that hold only white space
// removed. Never returns null. Fails with ERemotableException, checks in this
// order:
//  - a body larger than max_document_bytes, unread: "SOAP request of N bytes
//    exceeds the limit of M bytes"; an empty body: "Invalid SOAP request";
//  - a body whose bytes cannot be read in its encoding: "SOAP request: "
//    followed by the reason (unsupported encoding "X", invalid X at byte N,
//    its bytes are not in the declared encoding "X"); one that announces by
//    its first bytes alone an encoding other than UTF-8 and UTF-16 (UCS-4,
//    EBCDIC): "SOAP request: unsupported encoding "X"";
//  - a scan of the markup, in document order: a document type declaration,
//    "Document type declarations are not allowed in SOAP messages"; a start
//    tag with more than max_attributes_per_element attributes (namespace
//    declarations included), "XML element with more than N attributes"; an
//    attribute value longer than 10 000 000 bytes, libxml2's bound, "AttValue
//    length too long";
//  - then, as libxml2 reads the document, the first of: its first error,
//    with libxml2's description (namespace errors included); nesting deeper
//    than max_element_depth, "XML document nesting exceeds N levels"; more
//    than max_nodes elements, attributes (namespace declarations included),
//    comments, processing instructions and CDATA sections, "SOAP request
//    with more than N elements, attributes, comments, processing
//    instructions and CDATA sections".
// The first failure ends the reading: the parser is given no more of the
// body, so a broken body costs no more than what precedes the break.
// Character data may be as long as the body; attribute values, comments,
// processing instructions and CDATA sections keep libxml2's limit of
// 10 000 000 bytes, names its limit of 50 000, the different names of one
// request its limit of 10 000 000 bytes in all.
//
// Thread-safe: each thread parses with a context of its own, kept between its
// calls (see the definition for why).
[[nodiscard]] DocumentPtr ParseRequestDocument(std::string_view body, const SoapLimits& limits);

}  // namespace pedidos::soap_internal
