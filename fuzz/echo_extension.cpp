// The extension behind the front-end fuzz target: for every request it reads
// the server variables an extension asks for, reads the whole body through
// ReadClient, and answers with what it saw. The first body byte chooses the
// answer's form: with a Content-Length, without one (so that the front end
// frames it), a header block with a malformed line, or a failure status.
#include <cstdint>
#include <cstring>
#include <string>

#include "contract/extension_api.h"

namespace {

std::string Variable(ExtensionControlBlock* ecb, const char* name) {
  char small[16];
  std::uint32_t size = sizeof small;
  if (ecb->GetServerVariable(ecb->ConnID, name, small, &size)) return std::string(small, size - 1);
  if (size == 0) return "(none)";
  std::string value(size, '\0');
  if (!ecb->GetServerVariable(ecb->ConnID, name, value.data(), &size)) return "(failed)";
  value.resize(size - 1);
  return value;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(ExtensionVersion* version) {
  version->dwExtensionVersion = PEDIDOS_EXTENSION_VERSION;
  std::strncpy(version->lpszExtensionDesc, "echo", PEDIDOS_EXTENSION_DESCRIPTION_SIZE - 1);
  return 1;
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(ExtensionControlBlock* ecb) {
  std::string body;
  for (const char* name : {"SERVER_PROTOCOL", "URL", "SCRIPT_NAME", "PATH_INFO", "QUERY_STRING",
                           "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH", "SERVER_NAME",
                           "HTTP_HOST", "HTTP_SOAPACTION", "HTTP_COOKIE", "ALL_HTTP", "NO_SUCH"}) {
    body.append(name).append("=").append(Variable(ecb, name)).append("\n");
  }
  std::string request_body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  for (;;) {
    char chunk[1000];
    std::uint32_t size = sizeof chunk;
    if (!ecb->ReadClient(ecb->ConnID, chunk, &size)) {
      body.append("(read failed)\n");
      break;
    }
    if (size == 0) break;
    request_body.append(chunk, size);
  }
  body.append(request_body);

  const char form = request_body.empty() ? 'L' : request_body[0];
  std::string status = "200 OK";
  std::string header = "Content-Type: text/plain\r\n";
  if (form == 'L' || form == 'l')
    header += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (form == 'M') header += "Bad line without colon\r\nConnection: close\r\nX: a\rb\r\n";
  if (form == 'S') status = request_body.substr(1, request_body.find('\n'));
  header += "\r\n";
  ecb->dwHttpStatusCode = 200;
  if (!ecb->ServerSupportFunction(ecb->ConnID, PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER, status.data(),
                                  nullptr, header.data())) {
    return PEDIDOS_HSE_STATUS_ERROR;
  }
  auto bytes = static_cast<std::uint32_t>(body.size());
  if (!ecb->WriteClient(ecb->ConnID, body.data(), &bytes, 0)) return PEDIDOS_HSE_STATUS_ERROR;
  return form == 'E' ? PEDIDOS_HSE_STATUS_ERROR : PEDIDOS_HSE_STATUS_SUCCESS;
}

__attribute__((visibility("default"))) int TerminateExtension(std::uint32_t) { return 1; }

}  // extern "C"
