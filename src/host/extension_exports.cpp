// The entry points that pedidos.so exports with C linkage. Everything else in
// the library is hidden.
//
// The application object is built while the library loads (registrations,
// settings, module class) and freed when it unloads, which stops the worker
// pool if the server did not call TerminateExtension.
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

__attribute__((constructor)) void LibraryStartUp() { static_cast<void>(Application()); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(ExtensionVersion* version) {
  return Application().GetExtensionVersion(version);
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(ExtensionControlBlock* ecb) {
  return Application().HttpExtensionProc(ecb);
}

__attribute__((visibility("default"))) int TerminateExtension(uint32_t flags) {
  return Application().TerminateExtension(flags);
}

__attribute__((visibility("default"))) const char* GetExtensionStartupError(void) {
  return Application().StartupError();
}

}  // extern "C"
