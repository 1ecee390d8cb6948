// SOAP requests through DispatchSoapCall on the service's registrations, with
// implementing objects that touch no database: envelope parsing, value
// decoding (variant arrays and data packets included) and dispatch.
//
// Input: the SOAPAction line, the path line, then the request body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "soap/soap_dispatch.h"
#include "soap/soap_test_support.h"

namespace {

pedidos::testing_support::ServiceUnderTest& Service() {
  static auto* service = new pedidos::testing_support::ServiceUnderTest();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pedidos::fuzzing::FuzzInput input(data, size);
  const std::string_view soap_action = input.Line();
  const std::string_view path = input.Line();
  std::string response;
  pedidos::SoapBindingKind kind = pedidos::SoapBindingKind::kPlainXml;
  try {
    pedidos::DispatchSoapCall(Service().endpoint, path, soap_action, input.Rest(), response, kind);
  } catch (const pedidos::ESoapBindingError&) {
    return 0;  // the HTTP layer answers these itself
  }
  // Every other outcome is a complete response or fault document.
  if (response.empty()) __builtin_trap();
  return 0;
}
