// Cost of the SOAP message layer, two ways.
//
// 1. One AtualizarEstoqueProduto call whose Operacao "*" is refused at once
//    (no database), against the bare libxml2 work any SOAP server does for the
//    same exchange: parse the request document, build the response document as
//    a tree and serialise it. Prints calls per second on one core (CPU time per
//    call) for both and the ratio of the two.
// 2. DispatchSoapCall on the worst request shapes we know, each at 1 MiB and at
//    16 MiB (the largest body the front end passes on): many small elements,
//    variant and SOAP-encoded arrays, nested variant arrays, distinct names,
//    namespace declarations nested or many, undeclared prefixes, long names,
//    wide elements, references, comments, CDATA sections, control characters,
//    other encodings, hrefs that all point at one large part; next to plain
//    requests of the same size (one large text or base64 part). A shape beyond
//    a limit is answered with a fault; the time to refuse it counts like the
//    time to answer. Reports per run the CPU time per MB of body and, from one
//    extra call outside the timing, the peak and the total of heap bytes
//    allocated per body byte (C++ allocations and libxml2's, through
//    xmlMemSetup). A closing table gives each shape's time per MB as a ratio
//    to the plain text request of its size; linear time shows as the same
//    figures at both sizes.
//
//   soap_dispatch_bench --benchmark_filter='BM_' --benchmark_repetitions=5   # the single call,
//   medians soap_dispatch_bench --benchmark_filter='shape/'                          # the shapes
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ansi_text.h"
#include "contract/funcoes_intf.h"
#include "heap_accounting.h"
#include "service/service_registrations.h"
#include "soap/soap_dispatch.h"

namespace {

using namespace pedidos;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kTypesNamespace = "urn:example.org:pedidos-types";

const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">"
    "<CodigoProduto xsi:type=\"xsd:string\">3A5C7E</CodigoProduto>"
    "<Qntde xsi:type=\"xsd:string\">1B2D</Qntde>"
    "<Operacao xsi:type=\"xsd:string\">*</Operacao>"
    "</NS1:AtualizarEstoqueProduto></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Refuses every Operacao but "+" and "-" at once, as the real operation does
// before it opens any connection.
class RefusingFuncoes final : public Ifuncoes {
 public:
  std::string MontaPedidos() override { return {}; }
  bool AtualizarEstoqueProduto(const std::string&, const std::string&,
                               const std::string& operacao) override {
    if (operacao != "+" && operacao != "-") return false;
    throw std::logic_error("the benchmark touches no database");
  }
  std::string AlterarStatusPedido(const std::string&, const std::string&) override { return {}; }
  bool IdentificaFornecedor(const std::string&, const std::string&, std::string&,
                            std::string&) override {
    return false;
  }
};

// Answers every provider call with Null and leaves the var parameters as the
// request gave them, so that they travel back in the response, as owner data
// does through the real module.
class EchoingModule final : public IAppServerSOAP {
 public:
  OleVariant SAS_ApplyUpdates(const WideString&, const OleVariant&, std::int32_t,
                              std::int32_t& error_count, OleVariant&) override {
    error_count = 0;
    return OleVariant::Null();
  }
  OleVariant SAS_GetRecords(const WideString&, std::int32_t, std::int32_t& recs_out, std::int32_t,
                            const WideString&, OleVariant&, OleVariant&) override {
    recs_out = 0;
    return OleVariant::Null();
  }
  OleVariant SAS_DataRequest(const WideString&, const OleVariant&) override {
    return OleVariant::Null();
  }
  TWideStringDynArray SAS_GetProviderNames() override { return {}; }
  OleVariant SAS_GetParams(const WideString&, OleVariant&) override { return OleVariant::Null(); }
  OleVariant SAS_RowRequest(const WideString&, const OleVariant&, std::int32_t,
                            OleVariant&) override {
    return OleVariant::Null();
  }
  void SAS_Execute(const WideString&, const WideString&, OleVariant&, OleVariant&) override {}
};

struct Service {
  TInvokableClassRegistry registry;
  SoapEndpoint endpoint;
  Service() {
    ServiceFactories factories;
    factories.tfuncoes = [] { return std::make_shared<RefusingFuncoes>(); };
    factories.tdm_pedidos = [] { return std::make_shared<EchoingModule>(); };
    RegisterServiceInterfaces(registry, {kTypesNamespace, "urn:example.org:pedidos-appserver"},
                              factories);
    endpoint.registry = &registry;
    endpoint.code_page = &AnsiCodePage::Windows1252();
    endpoint.types_namespace = kTypesNamespace;
  }
};

Service& TheService() {
  static Service service;
  return service;
}

void BM_DispatchSoapCall(benchmark::State& state) {
  Service& service = TheService();
  std::string response;
  SoapBindingKind kind = SoapBindingKind::kPlainXml;
  for (auto _ : state) {
    DispatchSoapCall(service.endpoint, "/soap/Ifuncoes",
                     "\"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"", kRequest, response,
                     kind);
    benchmark::DoNotOptimize(response.data());
  }
  if (response.find("<return xsi:type=\"xsd:boolean\">false</return>") == std::string::npos) {
    state.SkipWithError("unexpected response");
  }
}
BENCHMARK(BM_DispatchSoapCall);

const xmlChar* XmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

void BM_BareLibxml2(benchmark::State& state) {
  xmlInitParser();
  std::size_t bytes = 0;
  for (auto _ : state) {
    xmlDoc* request = xmlReadMemory(kRequest.data(), static_cast<int>(kRequest.size()), nullptr,
                                    nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    benchmark::DoNotOptimize(request);
    xmlFreeDoc(request);

    xmlDoc* response = xmlNewDoc(XmlText("1.0"));
    xmlNode* envelope = xmlNewDocNode(response, nullptr, XmlText("Envelope"), nullptr);
    xmlDocSetRootElement(response, envelope);
    xmlNs* soap_env = xmlNewNs(envelope, XmlText("http://schemas.xmlsoap.org/soap/envelope/"),
                               XmlText("SOAP-ENV"));
    xmlNewNs(envelope, XmlText("http://www.w3.org/2001/XMLSchema"), XmlText("xsd"));
    xmlNs* xsi =
        xmlNewNs(envelope, XmlText("http://www.w3.org/2001/XMLSchema-instance"), XmlText("xsi"));
    xmlNewNs(envelope, XmlText("http://schemas.xmlsoap.org/soap/encoding/"), XmlText("SOAP-ENC"));
    xmlSetNs(envelope, soap_env);
    xmlNode* body = xmlNewChild(envelope, soap_env, XmlText("Body"), nullptr);
    xmlNewNsProp(body, soap_env, XmlText("encodingStyle"),
                 XmlText("http://schemas.xmlsoap.org/soap/encoding/"));
    xmlNode* answer =
        xmlNewChild(body, nullptr, XmlText("AtualizarEstoqueProdutoResponse"), nullptr);
    xmlNs* ns1 = xmlNewNs(answer, XmlText("urn:funcoesIntf-Ifuncoes"), XmlText("NS1"));
    xmlSetNs(answer, ns1);
    xmlNode* result = xmlNewChild(answer, nullptr, XmlText("return"), XmlText("false"));
    xmlNewNsProp(result, xsi, XmlText("type"), XmlText("xsd:boolean"));
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(response, &text, &length);
    bytes = static_cast<std::size_t>(length);
    benchmark::DoNotOptimize(text);
    xmlFree(text);
    xmlFreeDoc(response);
  }
  if (bytes == 0) state.SkipWithError("nothing serialised");
}
BENCHMARK(BM_BareLibxml2);

// ---------------------------------------------------------------------------
// Shapes

const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:enc=\"http://schemas.xmlsoap.org/soap/encoding/\"><soap:Body>";
const std::string kEnvelopeEnd = "</soap:Body></soap:Envelope>";

// Where a request goes: an Ifuncoes call or a data module call.
struct Target {
  std::string path;
  std::string action;
};
const Target kFuncoes{"/soap/Ifuncoes", ""};
const Target kModule{"/soap/IDMPedidos", "urn:uDMPedidos-IDMPedidos#SAS_GetRecords"};
const Target kApplyUpdates{"/soap/IDMPedidos", "urn:uDMPedidos-IDMPedidos#SAS_ApplyUpdates"};

// `head`, then `unit(0)`, `unit(1)`, ... while the whole stays within `size`,
// then `tail`.
std::string Filled(std::size_t size, const std::string& head,
                   const std::function<std::string(std::size_t)>& unit, const std::string& tail) {
  std::string text = head;
  text.reserve(size);
  for (std::size_t n = 0;; ++n) {
    const std::string next = unit(n);
    if (text.size() + next.size() + tail.size() > size) break;
    text += next;
  }
  return text + tail;
}

std::function<std::string(std::size_t)> Same(std::string unit) {
  return [unit = std::move(unit)](std::size_t) { return unit; };
}

// Inside the operation element of an AtualizarEstoqueProduto call, before
// its Operacao "*": parts that match no parameter, or (in_part) the content
// of the CodigoProduto part.
std::string StockCall(std::size_t size, const std::function<std::string(std::size_t)>& unit,
                      bool in_part = false) {
  const std::string head = kEnvelopeStart +
                           "<NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" +
                           (in_part ? "<CodigoProduto>" : "");
  const std::string tail = std::string(in_part ? "</CodigoProduto>" : "") +
                           "<Operacao>*</Operacao></NS1:AtualizarEstoqueProduto>" + kEnvelopeEnd;
  return Filled(size, head, unit, tail);
}

// A SAS_GetRecords call whose Params part holds `unit`s after `params_open`.
std::string RecordsCall(std::size_t size, const std::string& params_open,
                        const std::function<std::string(std::size_t)>& unit,
                        const std::string& params_close) {
  const std::string head =
      kEnvelopeStart +
      "<NS1:SAS_GetRecords xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\">"
      "<ProviderName xsi:type=\"xsd:string\">dspProdutos</ProviderName>"
      "<Count xsi:type=\"xsd:int\">-1</Count><Options xsi:type=\"xsd:int\">0</Options>"
      "<CommandText xsi:type=\"xsd:string\"></CommandText>" +
      params_open;
  const std::string tail =
      params_close + "<OwnerData xsi:nil=\"true\"/></NS1:SAS_GetRecords>" + kEnvelopeEnd;
  return Filled(size, head, unit, tail);
}

std::string VariantItems(std::size_t size, const std::string& item) {
  return RecordsCall(size, "<Params VarArrayType=\"8204\">", Same(item), "</Params>");
}

// As many `item`s (each `nodes` nodes) as the bound on nodes lets the Params
// of a SAS_GetRecords call hold, the CommandText filling the rest of the
// request: the most memory a request within every limit can take.
std::string ItemsAtLimit(std::size_t size, const std::string& item, int nodes) {
  std::string params = "<Params VarArrayType=\"8204\">";
  // The envelope and the other parts hold 20 nodes.
  for (int i = 0; i < (SoapLimits().max_nodes - 20) / nodes; ++i) params += item;
  params += "</Params>";
  const std::string head =
      kEnvelopeStart +
      "<NS1:SAS_GetRecords xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\">"
      "<ProviderName xsi:type=\"xsd:string\">dspProdutos</ProviderName>"
      "<Count xsi:type=\"xsd:int\">-1</Count><Options xsi:type=\"xsd:int\">0</Options>"
      "<CommandText xsi:type=\"xsd:string\">";
  const std::string tail = "</CommandText>" + params +
                           "<OwnerData xsi:nil=\"true\"/></NS1:SAS_GetRecords>" + kEnvelopeEnd;
  return Filled(size, head, Same(std::string(1024, 'c')), tail);
}

// `levels` variant arrays, each of one scalar and the next level.
std::string NestedArrays(int levels) {
  std::string unit;
  for (int level = 0; level < levels; ++level) unit += "<V VarArrayType=\"8204\"><V>1</V>";
  for (int level = 0; level < levels; ++level) unit += "</V>";
  return unit;
}

// One element with `count` attributes, named a0, a1, ...
std::string WideElement(const std::string& name, std::size_t count, const std::string& value) {
  std::string element = "<" + name;
  for (std::size_t a = 0; a < count; ++a)
    element += " a" + std::to_string(a) + "=\"" + value + "\"";
  return element + "/>";
}

// `levels` elements nested, each declaring `per_level` prefixes; inside the
// innermost, elements in the namespace of the prefix that every look-up finds
// last (declared first, on the outermost element).
std::string NestedNamespaces(std::size_t size, int levels, int per_level,
                             const std::string& inner_unit) {
  std::string open;
  std::string close;
  for (int level = 0; level < levels; ++level) {
    open += "<n";
    for (int p = 0; p < per_level; ++p) {
      open += " xmlns:p" + std::to_string(level) + "_" + std::to_string(p) +
              "=\"urn:" + std::to_string(level) + ":" + std::to_string(p) + "\"";
    }
    open += ">";
    close += "</n>";
  }
  const std::string head = kEnvelopeStart +
                           "<NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" +
                           open;
  const std::string tail =
      close + "<Operacao>*</Operacao></NS1:AtualizarEstoqueProduto>" + kEnvelopeEnd;
  return Filled(size, head, Same(inner_unit), tail);
}

// Every part of a SAS_GetRecords call refers to one element holding text
// that fills the request.
std::string HrefFanOut(std::size_t size) {
  const std::string head = kEnvelopeStart +
                           "<NS1:SAS_GetRecords xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\">"
                           "<ProviderName href=\"#t\"/><Count>0</Count><Options>0</Options>"
                           "<CommandText href=\"#t\"/><Params href=\"#t\"/><OwnerData href=\"#t\"/>"
                           "</NS1:SAS_GetRecords><text id=\"t\">";
  const std::string tail = "</text>" + kEnvelopeEnd;
  return Filled(size, head, Same(std::string(1024, 'x')), tail);
}

std::string Base64Text(std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(bytes / 57 * 78 + 80);
  for (std::size_t i = 0; i < bytes / 3 * 4; ++i) {
    text.push_back(kAlphabet[(i * 7 + i / 13) % 64]);
    if (i % 76 == 75) text += "\r\n";
  }
  return text;
}

// A SAS_ApplyUpdates call whose Delta is a base64 data packet filling the
// request: the largest request a client of this service really sends.
std::string ApplyUpdates(std::size_t size) {
  const std::string head = kEnvelopeStart +
                           "<NS1:SAS_ApplyUpdates xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\">"
                           "<ProviderName xsi:type=\"xsd:string\">dspProdutos</ProviderName>"
                           "<Delta xsi:type=\"xsd:base64Binary\">";
  const std::string tail =
      "</Delta><MaxErrors xsi:type=\"xsd:int\">-1</MaxErrors>"
      "<OwnerData xsi:nil=\"true\"/></NS1:SAS_ApplyUpdates>" +
      kEnvelopeEnd;
  const std::size_t room = size - head.size() - tail.size();
  return head + Base64Text(room / 78 * 57) + tail;
}

std::string Converted(const std::string& utf8, const char* encoding, const std::string& mark) {
  iconv_t converter = iconv_open(encoding, "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("no iconv for the shape");
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* target = out.data();
  std::size_t target_left = out.size();
  iconv(converter, &in, &in_left, &target, &target_left);
  iconv_close(converter);
  out.resize(out.size() - target_left);
  return mark + out;
}

// `text` with its XML declaration naming `encoding`.
std::string Declared(std::string text, const std::string& encoding) {
  const std::string utf8 = "encoding=\"UTF-8\"";
  text.replace(text.find(utf8), utf8.size(), "encoding=\"" + encoding + "\"");
  return text;
}

// `depth` elements nested in each other.
std::string Nested(int depth) {
  std::string unit;
  for (int d = 0; d < depth; ++d) unit += "<a>";
  for (int d = 0; d < depth; ++d) unit += "</a>";
  return unit;
}

struct Shape {
  std::string name;
  Target target;
  std::function<std::string(std::size_t)> make;
};

std::vector<Shape> Shapes() {
  using std::string;
  return {
      {"plain_text", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same(string(1024, 't')), true); }},
      {"plain_base64", kApplyUpdates, ApplyUpdates},
      {"plain_text_utf16", kFuncoes,
       [](std::size_t s) {
         return Converted(Declared(StockCall(s / 2, Same(string(1024, 't')), true), "UTF-16"),
                          "UTF-16LE", "\xFF\xFE");
       }},
      {"many_small_elements", kFuncoes, [](std::size_t s) { return StockCall(s, Same("<x/>")); }},
      {"many_text_parts", kFuncoes, [](std::size_t s) { return StockCall(s, Same("<x>1</x>")); }},
      {"variant_items", kModule, [](std::size_t s) { return VariantItems(s, "<V>1</V>"); }},
      {"variant_typed_items", kModule,
       [](std::size_t s) { return VariantItems(s, "<V xsi:type=\"xsd:int\">1</V>"); }},
      {"variant_items_at_limit", kModule,
       [](std::size_t s) { return ItemsAtLimit(s, "<V xsi:type=\"xsd:int\">1</V>", 2); }},
      {"variant_nil_items", kModule, [](std::size_t s) { return VariantItems(s, "<V/>"); }},
      {"soap_encoded_array", kModule,
       [](std::size_t s) {
         return RecordsCall(s, "<Params xsi:type=\"enc:Array\" enc:arrayType=\"xsd:anyType[]\">",
                            Same("<item xsi:type=\"xsd:string\">x</item>"), "</Params>");
       }},
      {"nested_variant_arrays", kModule,
       [](std::size_t s) { return VariantItems(s, NestedArrays(31)); }},
      {"nested_variant_arrays_at_limit", kModule,
       [](std::size_t s) { return ItemsAtLimit(s, NestedArrays(31), 3 * 31); }},
      {"distinct_element_names", kFuncoes,
       [](std::size_t s) {
         return StockCall(s, [](std::size_t n) { return "<e" + std::to_string(n) + "/>"; });
       }},
      {"distinct_attribute_names", kFuncoes,
       [](std::size_t s) {
         return StockCall(s, [](std::size_t n) { return "<x a" + std::to_string(n) + "=\"\"/>"; });
       }},
      {"distinct_prefixes", kFuncoes,
       [](std::size_t s) {
         return StockCall(s, [](std::size_t n) {
           return "<x xmlns:p" + std::to_string(n) + "=\"urn:" + std::to_string(n) + "\"/>";
         });
       }},
      {"distinct_instruction_names", kFuncoes,
       [](std::size_t s) {
         return StockCall(s, [](std::size_t n) { return "<?p" + std::to_string(n) + "?>"; });
       }},
      {"long_names", kFuncoes,
       [](std::size_t s) {
         return StockCall(
             s, [](std::size_t n) { return "<" + string(40000, 'n') + std::to_string(n) + "/>"; });
       }},
      {"long_attribute_values", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same("<x a=\"" + string(100000, 'v') + "\"/>")); }},
      {"widest_elements", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same(WideElement("x", 256, ""))); }},
      {"attributes_over_limit", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same(WideElement("x", s / 16, ""))); }},
      {"attributes_over_limit_utf16", kFuncoes,
       [](std::size_t s) {
         // The first value holds U+2200, whose UTF-16 form holds the byte of
         // '"', then '>': a scan of the bytes sees the tag end there.
         const string element = "<x v=\"\xE2\x88\x80>\"" + WideElement("", s / 32, "").substr(1);
         return Converted(Declared(StockCall(s / 2, Same(element)), "UTF-16"), "UTF-16LE",
                          "\xFF\xFE");
       }},
      {"attributes_over_limit_ebcdic", kFuncoes,
       [](std::size_t s) {
         return Converted(Declared(StockCall(s, Same(WideElement("x", s / 16, ""))), "IBM037"),
                          "IBM037", "");
       }},
      {"nested_namespaces", kFuncoes,
       [](std::size_t s) { return NestedNamespaces(s, 60, 256, "<p0_0:x/>"); }},
      {"nested_namespaces_prefixed_attributes", kFuncoes,
       [](std::size_t s) {
         string element = "<x";
         for (int a = 0; a < 250; ++a) element += " p0_0:a" + std::to_string(a) + "=\"\"";
         return NestedNamespaces(s, 60, 256, element + "/>");
       }},
      {"undeclared_prefixes", kFuncoes, [](std::size_t s) { return StockCall(s, Same("<p:x/>")); }},
      {"nested_at_limit", kFuncoes, [](std::size_t s) { return StockCall(s, Same(Nested(61))); }},
      {"entity_references", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same("&amp;"), true); }},
      {"character_references", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same("&#233;"), true); }},
      {"many_comments", kFuncoes, [](std::size_t s) { return StockCall(s, Same("<!---->")); }},
      {"many_instructions", kFuncoes, [](std::size_t s) { return StockCall(s, Same("<?p?>")); }},
      {"many_cdata_sections", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same("<![CDATA[]]>x"), true); }},
      {"control_characters", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same("\x01"), true); }},
      {"undefined_entities", kFuncoes,
       [](std::size_t s) { return StockCall(s, Same("&e;"), true); }},
      {"href_fan_out", kModule, HrefFanOut},
  };
}

// ---------------------------------------------------------------------------
// Runs

struct Outcome {
  std::string label;
  double peak_per_byte = 0;
  double allocated_per_byte = 0;
};

std::string Answer(const Shape& shape, const std::string& body) {
  std::string response;
  SoapBindingKind kind = SoapBindingKind::kPlainXml;
  DispatchSoapCall(TheService().endpoint, shape.target.path, shape.target.action, body, response,
                   kind);
  return response;
}

std::string Describe(const std::string& response) {
  const std::size_t fault = response.find("<faultstring>");
  if (fault == std::string::npos) return "answered";
  const std::size_t start = fault + 13;
  return "fault: " +
         response.substr(start, std::min<std::size_t>(response.find('<', start) - start, 80));
}

Outcome CallOnce(const Shape& shape, const std::string& body) {
  Outcome outcome;
  std::string response;
  const bench::HeapUse heap =
      bench::MeasureHeap(body.size(), [&] { response = Answer(shape, body); });
  outcome.label = Describe(response);
  outcome.peak_per_byte = heap.peak_per_byte;
  outcome.allocated_per_byte = heap.allocated_per_byte;
  return outcome;
}

void ShapeBench(benchmark::State& state, const Shape& shape, const std::string& body) {
  const Outcome outcome = CallOnce(shape, body);
  for (auto _ : state) benchmark::DoNotOptimize(Answer(shape, body));
  const double megabytes = static_cast<double>(body.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(outcome.label);
  state.counters["MB"] = megabytes;
  state.counters["s_per_MB"] = benchmark::Counter(
      megabytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_B_per_B"] = outcome.peak_per_byte;
  state.counters["alloc_B_per_B"] = outcome.allocated_per_byte;
}

// Prints the usual table; then, for the single call, calls per second and the
// ratio to bare libxml2; then, per shape, the CPU time per MB as a ratio to
// the plain text request of the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median counts, otherwise the single run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration || median) {
        seconds_per_call_[name] = run.GetAdjustedCPUTime() * 1e-9;
      }
      if (run.run_type != Run::RT_Iteration || !run.counters.count("MB")) continue;
      Row row;
      row.name = name;
      row.ms_per_mb =
          run.GetAdjustedCPUTime() / run.counters.at("MB");  // the runs are in milliseconds
      row.peak = run.counters.at("peak_B_per_B");
      row.allocated = run.counters.at("alloc_B_per_B");
      row.label = run.report_label;
      rows_.push_back(row);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = seconds_per_call_.find("BM_DispatchSoapCall");
    const auto bare = seconds_per_call_.find("BM_BareLibxml2");
    if (ours != seconds_per_call_.end() && bare != seconds_per_call_.end()) {
      std::printf("DispatchSoapCall: %.0f calls/s on one core\n", 1.0 / ours->second);
      std::printf("bare libxml2 parse + serialise: %.0f calls/s on one core\n", 1.0 / bare->second);
      std::printf("ratio (ours / bare): %.2f (target <= 2.00)\n", ours->second / bare->second);
    }
    if (rows_.empty()) return;
    std::map<std::string, double> plain;  // size -> ms per MB of plain_text
    for (const Row& row : rows_) {
      if (row.name.find("/plain_text/") != std::string::npos)
        plain[row.name.substr(row.name.rfind('/'))] = row.ms_per_mb;
    }
    std::printf("\n%-52s %10s %9s %10s %10s  %s\n", "shape", "ms/MB", "x plain", "peak B/B",
                "alloc B/B", "outcome");
    for (const Row& row : rows_) {
      const auto base = plain.find(row.name.substr(row.name.rfind('/')));
      const double ratio =
          base != plain.end() && base->second > 0 ? row.ms_per_mb / base->second : 0;
      std::printf("%-52s %10.3f %9.2f %10.2f %10.2f  %s\n", row.name.c_str(), row.ms_per_mb, ratio,
                  row.peak, row.allocated, row.label.c_str());
    }
  }

 private:
  struct Row {
    std::string name;
    double ms_per_mb = 0;
    double peak = 0;
    double allocated = 0;
    std::string label;
  };
  std::map<std::string, double> seconds_per_call_;
  std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before libxml2 allocates anything, so that its blocks are counted too.
  pedidos::bench::CountLibxml2Allocations();
  benchmark::Initialize(&argc, argv);
  for (const std::size_t mib : {1, 16}) {
    for (const Shape& shape : Shapes()) {
      // Each body is made when its benchmark first runs (so that a filter
      // skips making the others) and kept for the repetitions.
      benchmark::RegisterBenchmark(
          ("shape/" + shape.name + "/" + std::to_string(mib) + "MiB").c_str(),
          [shape, mib, body = std::string()](benchmark::State& state) mutable {
            if (body.empty()) body = shape.make(mib * kMiB);
            ShapeBench(state, shape, body);
          })
          ->Unit(benchmark::kMillisecond);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
