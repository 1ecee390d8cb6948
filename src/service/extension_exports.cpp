// The entry points that pedidos.so exports with C linkage. Everything else in
// the library is hidden.
//
// The application object (settings, registrations, module class) is built by
// the first entry point called, normally GetExtensionVersion right after the
// server loaded the library; not earlier, from a load-time constructor,
// because the static objects of the other parts of the library (interface
// identifiers among them) may not be initialised yet at that point. It is
// freed when the library unloads, which stops the worker pool if the server
// did not call TerminateExtension.
#include <algorithm>
#include <cstring>
#include <string>

#include "contract/extension_api.h"
#include "data/sql_connection.h"
#include "service/isapi_application.h"
#include "soap/invoke_registry.h"

namespace {

pedidos::TISAPIApplication& Application() {
  static pedidos::TISAPIApplication application([] {
    pedidos::ApplicationOptions options;
    options.registry = &pedidos::InvRegistry();
    options.check_database = true;
    return options;
  }());
  return application;
}

// On its first attach the Firebird client puts a handler of its own in front
// of the process's SIGINT and SIGTERM handlers; when one of those signals
// arrives it still passes it on, but also shuts itself down from a thread of
// its own, ending every attachment at once. The signals belong to the server
// that loaded this library: pedidos-httpd answers SIGTERM by letting the
// running requests finish, and those requests need their attachments until
// TerminateExtension. So the library refuses every shutdown the client asks
// to make because of a signal; TerminateExtension shuts it down instead.
void KeepSignalsForTheServer() { pedidos::RefuseDatabaseClientShutdownOnSignals(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(ExtensionVersion* version) {
  KeepSignalsForTheServer();
  return Application().GetExtensionVersion(version);
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(ExtensionControlBlock* ecb) {
  return Application().HttpExtensionProc(ecb);
}

__attribute__((visibility("default"))) int TerminateExtension(uint32_t flags) {
  const int agreed = Application().TerminateExtension(flags);
  // The workers have ended (or had two minutes to): stop the database client
  // too, whose embedded engine otherwise keeps threads of its own running
  // while the process exits and its libraries unload.
  pedidos::ShutdownDatabaseClient();
  return agreed;
}

__attribute__((visibility("default"))) const char* GetExtensionStartupError(void) {
  return Application().StartupError();
}

__attribute__((visibility("default"))) const char* GetExtensionServiceInfo(void) {
  return Application().ServiceInfo().c_str();
}

__attribute__((visibility("default"))) int GetExtensionMetrics(char* buffer, uint32_t* size) {
  if (size == nullptr) return 0;
  try {
    const std::string text = Application().MetricsText();
    if (buffer == nullptr || *size < text.size() + 1) {
      *size = static_cast<uint32_t>(text.size() + 1);
      return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<uint32_t>(text.size() + 1);
    return 1;
  } catch (...) {
    *size = 0;
    return 0;
  }
}

__attribute__((visibility("default"))) int GetExtensionHealth(char* reason, uint32_t size) {
  try {
    std::string why;
    if (Application().CheckHealth(why)) return 1;
    if (reason != nullptr && size > 0) {
      const std::size_t n = std::min<std::size_t>(why.size(), size - 1);
      std::memcpy(reason, why.data(), n);
      reason[n] = '\0';
    }
    return 0;
  } catch (...) {
    if (reason != nullptr && size > 0) reason[0] = '\0';
    return 0;
  }
}

}  // extern "C"
