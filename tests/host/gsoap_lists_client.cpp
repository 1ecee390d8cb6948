// A gSOAP client of IDMPedidos, its code generated from the served WSDL
// (wsdl2h, soapcpp2 -j): a read with a positive Count, whose Params it sends
// and reads back, and the provider's parameter list. Argument: base URL.
// Prints the lists as [a, b, ...]; compiled by the test, not by the build.
#include <iostream>
#include <string>

#include "IDMPedidosbinding.nsmap"
#include "soapIDMPedidosbindingProxy.h"

namespace {

std::string List(xsd__anyType* value) {
  if (value == nullptr) return "null";
  switch (value->soap_type()) {
    case SOAP_TYPE_SOAP_ENC__Array: {
      const auto* array = static_cast<SOAP_ENC__Array*>(value);
      std::string text = "[";
      for (int i = 0; i < array->__size; ++i) text += (i == 0 ? "" : ", ") + List(array->__ptr[i]);
      return text + "]";
    }
    case SOAP_TYPE_xsd__int_:
      return std::to_string(static_cast<xsd__int_*>(value)->__item);
    case SOAP_TYPE_xsd__string_:
      return static_cast<xsd__string_*>(value)->__item;
    default:
      return "(a value of another type)";
  }
}

SOAP_ENC__Array* Array(struct soap* soap, std::initializer_list<xsd__anyType*> items) {
  auto* array = soap_new_SOAP_ENC__Array(soap);
  array->__size = static_cast<int>(items.size());
  array->__ptr =
      static_cast<xsd__anyType**>(soap_malloc(soap, items.size() * sizeof(xsd__anyType*)));
  int i = 0;
  for (xsd__anyType* item : items) array->__ptr[i++] = item;
  return array;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  IDMPedidosbindingProxy proxy;
  const std::string endpoint = std::string(argv[1]) + "/soap/IDMPedidos";
  proxy.soap_endpoint = endpoint.c_str();
  struct soap* soap = proxy.soap;
  auto* name = soap_new_xsd__string_(soap);
  name->__item = "PDESCRICAO";
  auto* pattern = soap_new_xsd__string_(soap);
  pattern->__item = "C%";
  auto* one = soap_new_xsd__int_(soap);
  one->__item = 1;
  // Params: one parameter [name, value, data type 1 text, param type 1 input].
  SOAP_ENC__Array* params = Array(soap, {Array(soap, {name, pattern, one, one})});

  ns3__SAS_USCOREGetRecordsResponse records;
  if (proxy.SAS_USCOREGetRecords("dspProdutos", 2, 8, "", params, nullptr, records) != SOAP_OK) {
    proxy.soap_stream_fault(std::cerr);
    return 1;
  }
  std::cout << "Params answer: RecsOut " << records.RecsOut << ", " << List(records.Params) << "\n";
  ns3__SAS_USCOREGetParamsResponse parameters;
  if (proxy.SAS_USCOREGetParams("dspProdutos", nullptr, parameters) != SOAP_OK) {
    proxy.soap_stream_fault(std::cerr);
    return 1;
  }
  std::cout << "provider parameters: " << List(parameters.return_) << "\n";
  return 0;
}
