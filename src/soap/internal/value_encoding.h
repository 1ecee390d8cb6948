// The SOAP form of every value that crosses the service's interfaces: how a result
// or an output parameter is written into its element of a response, and how a
// request part is read into a parameter slot (SOAP 1.1 section 5 encoding with
// XML Schema 2001 type names).
//
// Text: ANSI parameters go through the configured AnsiCodePage in both directions,
// wide strings through UTF-8/UTF-16. Integers use the host's integer syntax (sign,
// decimal digits, or hexadecimal after "$", "x" or "0x"). Floating-point values
// use "." and up to 15 significant digits; dates "yyyy-mm-ddThh:nn:ss.zzz" in
// local time with the host's offset. Every failure is an exception whose message
// becomes a fault string.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ansi_text.h"
#include "common/convert_error.h"
#include "contract/ole_variant.h"
#include "soap/internal/xml_writer.h"
#include "soap/invoke_registry.h"

namespace pedidos {

inline constexpr std::string_view kSoapEnvelopeNamespace =
    "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoapEncodingNamespace =
    "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr std::string_view kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXmlSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXmlSchemaInstance1999Namespace =
    "http://www.w3.org/1999/XMLSchema-instance";
inline constexpr std::string_view kXmlSchemaInstance2000Namespace =
    "http://www.w3.org/2000/10/XMLSchema-instance";

namespace soap_internal {

// Owns a string allocated by libxml2.
struct XmlFreeDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlString = std::unique_ptr<xmlChar, XmlFreeDeleter>;

// The elements of a request by their "id" attribute (without prefix), for
// its href references: Find("#x") is the first element in document order
// whose id is "x". The ids are collected and sorted when the first reference
// is looked up, so a request with n ids and m references costs
// O((n + m) log n) and nothing it holds is hashed: no choice of ids can make
// a look-up slow, and a request without references costs nothing. The tree
// must outlive the index; an index serves one thread.
class ElementIndex {
 public:
  ElementIndex() = default;
  // Over `root` and every element below it.
  explicit ElementIndex(xmlNode* root) : root_(root) {}

  // The element `reference` ("#" and an id) names, or nullptr.
  [[nodiscard]] xmlNode* Find(std::string_view reference) const;

 private:
  struct Entry {
    std::string id;
    xmlNode* element;
  };
  xmlNode* root_ = nullptr;
  mutable bool built_ = false;
  mutable std::vector<Entry> entries_;  // by id; equal ids in document order
};

// What reading one request's values may still cost. Every element read
// counts, with its attributes, each time it is read (an element that several
// href references name counts at each), and so do the bytes of every text
// read and of the attribute values of every element read: without
// references this never exceeds what the document holds, and with them a
// small request cannot make its reading large. Failures:
//   "SOAP request with more than N elements and attributes once its href
//    references are followed"
//   "SOAP request whose parts hold more than N bytes once their href
//    references are followed"
//   "XML document nesting exceeds N levels once its href references are
//    followed"
class ReadBudget {
 public:
  ReadBudget(int max_nodes, std::size_t max_bytes, int max_depth)
      : max_nodes_(max_nodes), max_bytes_(max_bytes), max_depth_(max_depth) {}

  // Counts `element` and its attributes, and the bytes of their values;
  // fails beyond the bound on nodes or on bytes.
  void CountElement(const xmlNode* element);
  // Counts `bytes` of text; fails beyond the bound on bytes.
  void CountBytes(std::size_t bytes);
  // Fails when `depth` (the level an element is read at, the Envelope being
  // level 1) is deeper than the bound on nesting.
  void CheckDepth(int depth) const;

 private:
  int max_nodes_;
  std::size_t max_bytes_;
  int max_depth_;
  int nodes_ = 0;
  std::size_t bytes_ = 0;
};

struct WriteContext {
  XmlOutDocument* document;
  // Where namespace declarations needed by values go (the SOAP-ENV:Body element).
  XmlOutElement* body;
  const AnsiCodePage* code_page;
  std::string_view types_namespace;
  int max_variant_nesting;
};

struct ReadContext {
  const ElementIndex* index;
  const AnsiCodePage* code_page;
  std::string_view types_namespace;
  int max_variant_nesting;
  // What the reading may still cost; shared by the parts of one request.
  ReadBudget* budget;
};

// Appends the value element `name` for `value` (whose alternative matches `type`)
// to `parent`. A byte array is encoded only when the document is serialised,
// so `value` must stay alive until then.
void WriteValue(const WriteContext& context, XmlOutElement* parent, std::string_view name,
                SoapType type, const CallSlot& value);

// The element a value is read from: `element` itself, or, when it carries an
// href attribute naming an element of the index, that element (followed
// again while the one found refers on). A reference the index does not hold
// leaves the element that carries it (read as an element without content).
// `path` holds the elements being read around this one (the part and the
// arrays it lies in, each as found through its references); a reference to
// one of them, or a chain of references that comes back on itself, fails
// with "SOAP request whose href references form a cycle at "#id"".
[[nodiscard]] xmlNode* ReferencedElement(const ReadContext& context, xmlNode* element,
                                         const std::vector<const xmlNode*>& path = {});

// Reads a request part into a slot of `type`, following href references
// wherever the SOAP encoding allows them (the part, the items of arrays,
// nested arrays), within the budget of the context. `read` false (out
// parameters of scalar types) leaves the slot at its empty value without
// looking at the part.
[[nodiscard]] CallSlot ReadValue(const ReadContext& context, xmlNode* part, SoapType type,
                                 bool read);

// The text of an element: its single text child, else its children serialised.
[[nodiscard]] std::string ElementText(xmlNode* element);

}  // namespace soap_internal
}  // namespace pedidos
