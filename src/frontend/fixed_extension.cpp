// A trivial extension library that answers every request at once, on the
// calling thread, with status 200, content type text/xml and a fixed body: the
// bytes of the file PEDIDOS_FIXED_BODY_FILE names, else PEDIDOS_FIXED_BODY_SIZE
// bytes (default 512), read once at start. It measures what the front end
// itself costs per request, next to the service library.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "contract/extension_api.h"

namespace {

std::string g_header;
std::string g_body;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(ExtensionVersion* version) {
  if (const char* path = std::getenv("PEDIDOS_FIXED_BODY_FILE")) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return 0;
    g_body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else {
    std::size_t size = 512;
    if (const char* text = std::getenv("PEDIDOS_FIXED_BODY_SIZE"))
      size = std::strtoul(text, nullptr, 10);
    g_body.assign(size, 'x');
    if (!g_body.empty()) g_body.back() = '\n';
  }
  g_header =
      "Content-Type: text/xml\r\nContent-Length: " + std::to_string(g_body.size()) + "\r\n\r\n";
  version->dwExtensionVersion = PEDIDOS_EXTENSION_VERSION;
  std::strncpy(version->lpszExtensionDesc, "fixed body", PEDIDOS_EXTENSION_DESCRIPTION_SIZE - 1);
  return 1;
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(ExtensionControlBlock* ecb) {
  ecb->dwHttpStatusCode = 200;
  char status[] = "200 OK";
  if (!ecb->ServerSupportFunction(ecb->ConnID, PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER, status,
                                  nullptr, g_header.data())) {
    return PEDIDOS_HSE_STATUS_ERROR;
  }
  auto bytes = static_cast<uint32_t>(g_body.size());
  if (!ecb->WriteClient(ecb->ConnID, g_body.data(), &bytes, 0)) return PEDIDOS_HSE_STATUS_ERROR;
  return PEDIDOS_HSE_STATUS_SUCCESS;
}

__attribute__((visibility("default"))) int TerminateExtension(uint32_t) { return 1; }

}  // extern "C"
