// An extension library loaded by path: its entry points, started once and
// terminated once.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "contract/extension_api.h"

namespace pedidos {

// Failure of the front end to load or start its extension; the message names
// the library and the cause.
class EExtensionLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ExtensionLibrary {
 public:
  // Loads the library and looks up its entry points (GetExtensionVersion,
  // HttpExtensionProc and TerminateExtension are required,
  // GetExtensionStartupError, GetExtensionServiceInfo, GetExtensionMetrics
  // and GetExtensionHealth are optional). Fails with EExtensionLoadError.
  explicit ExtensionLibrary(const std::string& path);
  // Calls TerminateExtension when Start succeeded and Terminate was not called.
  // The library stays loaded until the process ends: its threads may outlive
  // this object by moments, and unloading code that still runs is never safe.
  ~ExtensionLibrary();
  ExtensionLibrary(const ExtensionLibrary&) = delete;
  ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;

  // Calls GetExtensionVersion. Fails with EExtensionLoadError carrying the
  // library's own explanation (GetExtensionStartupError) when it returns 0.
  void Start();
  // Calls TerminateExtension once (later calls do nothing); returns its result.
  bool Terminate();

  // The request entry point; thread-safe as far as the library is.
  [[nodiscard]] uint32_t HttpExtensionProc(ExtensionControlBlock* ecb) const { return proc_(ecb); }
  // GetExtensionServiceInfo's line after Start; empty when the library has
  // none.
  [[nodiscard]] const std::string& service_info() const { return service_info_; }
  // GetExtensionMetrics's text; empty when the library has none. Thread-safe
  // as far as the library is.
  [[nodiscard]] std::string Metrics() const;
  // GetExtensionHealth's answer: true, or false with its reason. A library
  // without the entry point is healthy once started. May block (see
  // extension_api.h): never call it on a thread that serves requests.
  [[nodiscard]] bool Healthy(std::string& reason) const;

 private:
  std::string path_;
  void* handle_ = nullptr;
  GetExtensionVersionEntry get_version_ = nullptr;
  HttpExtensionProcEntry proc_ = nullptr;
  TerminateExtensionEntry terminate_ = nullptr;
  GetExtensionStartupErrorEntry startup_error_ = nullptr;
  GetExtensionServiceInfoEntry service_info_entry_ = nullptr;
  GetExtensionMetricsEntry metrics_entry_ = nullptr;
  GetExtensionHealthEntry health_entry_ = nullptr;
  std::string service_info_;
  bool started_ = false;
  std::atomic<bool> terminated_{false};
};

}  // namespace pedidos
