// TWebRequestHandler: the pool of module sets that lets several requests run
// at once, each on a web module of its own.
//
// A request activates a module set (the oldest idle one, else a new one),
// fills it with the modules it lacks, lets the set's web dispatcher answer,
// sends the response if nothing sent it, and returns the set on every path:
// to the idle list (CacheModuleSets) or to destruction. With
// MaxActiveModuleSets above 0, a request beyond that many active sets is
// refused with EWebHostException.
//
// Thread safety: HandleRequest may run on many threads at once; a set serves
// one request at a time. The lock guards only the active and idle lists and
// the factory list; no lock is held while a request is handled. Every request
// takes it twice, for a few instructions each time: it spins a moment before
// it sleeps (AdaptiveMutex), and it has a cache line of its own, apart from
// what requests only read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/adaptive_mutex.h"
#include "common/thread_annotations.h"
#include "host/isapi_request.h"
#include "host/isapi_response.h"
#include "host/web_module.h"

namespace pedidos {

// A web module class: its name and its constructor (a new module, owned by
// the caller).
struct TWebModuleClass {
  std::string name;
  std::function<std::unique_ptr<TWebModule>()> create;
};

// How a factory creates and keeps its modules: "always" creates one with
// every new set; "cache" keeps it when the set goes idle ("destroy" would free
// it).
enum class TModuleCreateMode { kAlways, kOnDemand };
enum class TModuleCacheMode { kCache, kDestroy };

struct TWebModuleFactory {
  const TWebModuleClass* module_class;
  TModuleCreateMode create_mode = TModuleCreateMode::kAlways;
  TModuleCacheMode cache_mode = TModuleCacheMode::kCache;
};

class TWebRequestHandler {
 public:
  static constexpr int kDefaultMaxActiveModuleSets = 32;

  explicit TWebRequestHandler(int max_active_module_sets = kDefaultMaxActiveModuleSets,
                              bool cache_module_sets = true);
  // Frees every active and idle set with its modules.
  ~TWebRequestHandler();
  TWebRequestHandler(const TWebRequestHandler&) = delete;
  TWebRequestHandler& operator=(const TWebRequestHandler&) = delete;

  // Sets the application's web module class. The same class again is
  // accepted; a different one fails with EWebHostException("Only one data
  // module per application"). Call at start-up, before the first request.
  void SetWebModuleClass(TWebModuleClass module_class);

  // Serves one request through a module set; returns whether it was handled.
  // Raises EWebHostException for the refusal ("Maximum number of concurrent
  // connections exceeded.  Please try again later") and for a pool that
  // cannot make a module or find a dispatcher; errors that the module's own
  // handling does not take propagate too. The set is returned in every case.
  bool HandleRequest(TISAPIRequest& request, TISAPIResponse& response);

  [[nodiscard]] std::size_t ActiveCount() const;
  [[nodiscard]] std::size_t IdleCount() const;

 private:
  struct ModuleSet {
    struct Entry {
      const TWebModuleFactory* factory;
      std::unique_ptr<TWebModule> module;
    };
    std::vector<Entry> modules;
  };

  ModuleSet* ActivateModules();
  void DeactivateModules(ModuleSet* set) noexcept;
  // Reads factories_ without the lock (see the definition).
  void CreateMissingModules(ModuleSet& set) NO_THREAD_SAFETY_ANALYSIS;
  static TWebDispatcher* FindDispatcher(ModuleSet& set);

  // Fixed after construction.
  const int max_active_module_sets_;
  const bool cache_module_sets_;

  // Set at start-up, before the first request.
  std::unique_ptr<TWebModuleClass> module_class_ GUARDED_BY(mutex_);
  // Written under mutex_; read without it once the first set exists (see
  // CreateMissingModules), so kept off the lock's cache line.
  std::vector<std::unique_ptr<TWebModuleFactory>> factories_ GUARDED_BY(mutex_);

  alignas(64) mutable AdaptiveMutex mutex_;
  std::vector<std::unique_ptr<ModuleSet>> active_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<ModuleSet>> idle_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace pedidos
