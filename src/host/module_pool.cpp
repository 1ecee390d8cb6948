/*
 * Moves module sets between an active and an idle list around each request. HandleRequest drives
 * it: ActivateModules takes a set, CreateMissingModules fills it, FindDispatcher picks what
 * answers, and DeactivateModules takes the set back even when an exception passes through. The
 * lists change only under mutex_, while modules are created and requests dispatched outside it, so
 * a slow request does not block the others.
 */
#include "host/module_pool.h"

#include <algorithm>

#include "host/host_error.h"

namespace pedidos {

TWebRequestHandler::TWebRequestHandler(int max_active_module_sets, bool cache_module_sets)
    : max_active_module_sets_(max_active_module_sets), cache_module_sets_(cache_module_sets) {
  // A limit of 0 or below means no limit; 32 is then just the starting room.
  active_.reserve(max_active_module_sets > 0 ? static_cast<std::size_t>(max_active_module_sets)
                                             : 32u);
  // A new set is made only when idle_ is empty, so under a limit of 32 both lists together hold at
  // most 32 sets. The reserved room matters because DeactivateModules is noexcept: a failed
  // allocation there would end the process.
  idle_.reserve(active_.capacity());
}

TWebRequestHandler::~TWebRequestHandler() = default;

void TWebRequestHandler::SetWebModuleClass(TWebModuleClass module_class) {
  const AdaptiveMutexLock lock(mutex_);
  if (module_class_) {
    // Classes are compared by name alone; the first one's create function stays in use.
    if (module_class_->name == module_class.name) return;
    throw EWebHostException("Only one data module per application");
  }
  module_class_ = std::make_unique<TWebModuleClass>(std::move(module_class));
}

std::size_t TWebRequestHandler::ActiveCount() const {
  const AdaptiveMutexLock lock(mutex_);
  return active_.size();
}

std::size_t TWebRequestHandler::IdleCount() const {
  const AdaptiveMutexLock lock(mutex_);
  return idle_.size();
}

TWebRequestHandler::ModuleSet* TWebRequestHandler::ActivateModules() {
  const AdaptiveMutexLock lock(mutex_);
  // Checked before a set is taken, so a refusal leaves both lists as they were.
  if (max_active_module_sets_ > 0 &&
      active_.size() >= static_cast<std::size_t>(max_active_module_sets_)) {
    throw EWebHostException(
        "Maximum number of concurrent connections exceeded.  Please try again later");
  }
  std::unique_ptr<ModuleSet> set;
  if (!idle_.empty()) {
    set = std::move(idle_.front());
    idle_.erase(idle_.begin());
  } else {
    // Built on first need. The factory points into module_class_, which therefore must not be
    // replaced afterwards.
    if (factories_.empty() && module_class_) {
      factories_.push_back(std::make_unique<TWebModuleFactory>(TWebModuleFactory{
          module_class_.get(), TModuleCreateMode::kAlways, TModuleCacheMode::kCache}));
    }
    if (factories_.empty()) throw EWebHostException("No data modules registered");
    set = std::make_unique<ModuleSet>();
  }
  // Taken before the move empties set. active_ owns the object; callers only borrow it until
  // DeactivateModules.
  ModuleSet* raw = set.get();
  active_.push_back(std::move(set));
  return raw;
}

void TWebRequestHandler::DeactivateModules(ModuleSet* set) noexcept {
  std::unique_ptr<ModuleSet> owned;
  {
    const AdaptiveMutexLock lock(mutex_);
    const auto it = std::find_if(active_.begin(), active_.end(),
                                 [set](const auto& active) { return active.get() == set; });
    if (it == active_.end()) return;
    owned = std::move(*it);
    active_.erase(it);
    // A set that goes idle may thus lack modules; CreateMissingModules makes them again on its
    // next use.
    std::erase_if(owned->modules, [](const ModuleSet::Entry& entry) {
      return entry.factory->cache_mode == TModuleCacheMode::kDestroy;
    });
    if (cache_module_sets_ && !owned->modules.empty()) {
      // The idle list has room for every set that was ever active, so this
      // never allocates once the pool has reached its size.
      idle_.push_back(std::move(owned));
      return;
    }
  }
  // Freed outside the lock: a module's destructor may take its time.
}

void TWebRequestHandler::CreateMissingModules(ModuleSet& set) {
  // factories_ gains its one entry under the lock before the first set exists
  // and never changes again, so a thread that has activated a set may read it
  // without the lock (a publication the analysis cannot follow).
  for (const auto& factory : factories_) {
    if (factory->create_mode != TModuleCreateMode::kAlways) continue;
    const bool present = std::any_of(
        set.modules.begin(), set.modules.end(),
        [&factory](const ModuleSet::Entry& entry) { return entry.factory == factory.get(); });
    // Runs without the lock, so create may be called on several threads at once and must allow
    // that.
    if (!present) set.modules.push_back({factory.get(), factory->module_class->create()});
  }
  if (set.modules.empty()) throw EWebHostException("No automatically activated data modules");
}

TWebDispatcher* TWebRequestHandler::FindDispatcher(ModuleSet& set) {
  // The first module that offers a dispatcher wins, in the order the modules were added.
  for (const ModuleSet::Entry& entry : set.modules) {
    if (TWebDispatcher* dispatcher = entry.module->FindWebDispatcher()) return dispatcher;
  }
  throw EWebHostException("No dispatcher component found on data module");
}

bool TWebRequestHandler::HandleRequest(TISAPIRequest& request, TISAPIResponse& response) {
  ModuleSet* set = ActivateModules();
  // Declared right after activation, before anything else can throw, so its destructor returns the
  // set on every way out. If ActivateModules itself throws, there is nothing to return.
  struct Return {
    TWebRequestHandler* pool;
    ModuleSet* set;
    ~Return() { pool->DeactivateModules(set); }
  } give_back{this, set};
  CreateMissingModules(*set);
  TWebDispatcher* dispatcher = FindDispatcher(*set);
  const bool handled = dispatcher->HandleRequest(request, response);
  // The set is still active while the response goes out, so a slow send counts against the limit.
  // An unhandled request is not answered here.
  if (handled && !response.Sent()) response.SendResponse();
  return handled;
}

}  // namespace pedidos
