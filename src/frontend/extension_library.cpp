/*
 * Loads an extension from a shared library and calls its entry points. The constructor resolves
 * them, Start must succeed before metrics or health are asked of the library, and Terminate ends
 * that period. started_ and terminated_ record where in this life the library is.
 */
#include "frontend/extension_library.h"

#include <dlfcn.h>

#include <cstring>

namespace pedidos {
namespace {

template <typename Entry>
Entry Lookup(void* handle, const char* name) {
  // POSIX guarantees that object and function pointers convert through dlsym.
  void* symbol = dlsym(handle, name);
  Entry entry;
  static_assert(sizeof(entry) == sizeof(symbol));
  // Copies the pointer's bits, so a symbol that was not found stays a null entry.
  std::memcpy(&entry, &symbol, sizeof(entry));
  return entry;
}

}  // namespace

ExtensionLibrary::ExtensionLibrary(const std::string& path) : path_(path) {
  // RTLD_NOW resolves undefined symbols here, so a missing function fails the load instead of a
  // later request.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw EExtensionLoadError("cannot load extension " + path + ": " +
                              (why ? why : "unknown error"));
  }
  get_version_ = Lookup<GetExtensionVersionEntry>(handle_, "GetExtensionVersion");
  proc_ = Lookup<HttpExtensionProcEntry>(handle_, "HttpExtensionProc");
  terminate_ = Lookup<TerminateExtensionEntry>(handle_, "TerminateExtension");
  startup_error_ = Lookup<GetExtensionStartupErrorEntry>(handle_, "GetExtensionStartupError");
  service_info_entry_ = Lookup<GetExtensionServiceInfoEntry>(handle_, "GetExtensionServiceInfo");
  metrics_entry_ = Lookup<GetExtensionMetricsEntry>(handle_, "GetExtensionMetrics");
  health_entry_ = Lookup<GetExtensionHealthEntry>(handle_, "GetExtensionHealth");
  for (const auto& [entry, name] : {std::pair{get_version_ != nullptr, "GetExtensionVersion"},
                                    std::pair{proc_ != nullptr, "HttpExtensionProc"},
                                    std::pair{terminate_ != nullptr, "TerminateExtension"}}) {
    if (!entry) throw EExtensionLoadError("extension " + path + " does not export " + name);
  }
}

ExtensionLibrary::~ExtensionLibrary() {
  if (started_) Terminate();
}

void ExtensionLibrary::Start() {
  ExtensionVersion version{};
  if (get_version_(&version) == 0) {
    const char* why = startup_error_ != nullptr ? startup_error_() : nullptr;
    throw EExtensionLoadError(
        "extension " + path_ + " refused to start" +
        (why != nullptr && *why != '\0' ? std::string(": ") + why : std::string()));
  }
  if (service_info_entry_ != nullptr) {
    const char* info = service_info_entry_();
    if (info != nullptr) service_info_ = info;
  }
  // Set last, so that after a failed start neither Terminate nor the destructor calls into the
  // library.
  started_ = true;
}

// On success the size includes the final zero, so 101 means 100 characters. On failure a larger
// size is what the library needs: 20000 against the first 16384 grows the buffer and tries again.
// The text may grow between calls, hence several attempts; a size over 64 MiB is given up as
// empty.
std::string ExtensionLibrary::Metrics() const {
  if (metrics_entry_ == nullptr || !started_ || terminated_) return {};
  std::string text(16 * 1024, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<uint32_t>(text.size());
    if (metrics_entry_(text.data(), &size) != 0) {
      text.resize(size > 0 ? size - 1 : 0);
      return text;
    }
    if (size <= text.size() || size > (64u << 20)) return {};
    text.resize(size);
  }
  return {};
}

bool ExtensionLibrary::Healthy(std::string& reason) const {
  if (!started_ || terminated_) {
    reason = "the extension is not running";
    return false;
  }
  if (health_entry_ == nullptr) return true;
  char text[512] = {};
  if (health_entry_(text, sizeof text) != 0) return true;
  // The buffer starts zeroed, so a library that writes no reason gets the general one.
  reason = text[0] != '\0' ? text : "the extension says it cannot serve";
  return false;
}

bool ExtensionLibrary::Terminate() {
  if (!started_ || terminated_) return true;
  // Set before the call, so that Metrics and Healthy stop entering the library while it shuts
  // down. A repeated call, or one without a successful Start, returns true.
  terminated_ = true;
  return terminate_(0) != 0;
}

}  // namespace pedidos
