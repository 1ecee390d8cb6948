// What the web modules of one application share: the invokable registry, the
// SOAP endpoint built from the settings, the settings themselves and where the
// library lives. Built once at start-up and only read afterwards, so any
// number of requests may read it at once.
#pragma once

#include <string>

#include "common/settings.h"
#include "soap/invoke_registry.h"
#include "soap/soap_dispatch.h"

namespace pedidos {

struct HostServices {
  const TInvokableClassRegistry* registry = nullptr;
  SoapEndpoint soap_endpoint;
  // The deployment settings; they hold secrets, never print them.
  Settings settings;
  // Full path of the library (or program) that holds the host code.
  std::string library_path;

  // The library's file name without folder and extension ("pedidos").
  [[nodiscard]] std::string LibraryName() const;
};

}  // namespace pedidos
