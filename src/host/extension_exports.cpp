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
#include "data/sql_connection.h"
#include "host/extension_api.h"
#include "host/isapi_application.h"
#include "soap/invoke_registry.h"

namespace {

pedidos::TISAPIApplication& Application() {
  static pedidos::TISAPIApplication application([] {
    pedidos::ApplicationOptions options;
    options.registry = &pedidos::InvRegistry();
    return options;
  }());
  return application;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(ExtensionVersion* version) {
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

}  // extern "C"
