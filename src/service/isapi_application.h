// TISAPIApplication: the service library's application object, behind the
// three extension entry points.
//
// Start-up (the constructor) loads and checks the settings, registers the
// served invokable interfaces (ServedInterfaces) with factories that make a
// fresh Tfuncoes or orders data module per call, builds the SOAP endpoint and
// the origin gate (AllowedOrigins) and registers TWMPedidos as the only web
// module class. A failed start-up is kept as a text, and GetExtensionVersion
// then refuses to start.
//
// Every request passes the origin gate first (origin_gate.h), in both modes:
// one from a web page of a foreign origin is answered 403 by
// HttpExtensionProc itself, never queued.
//
// Pool mode (the default on this platform) queues each request to the worker
// pool and answers the server at once with "pending"; the worker reports the
// request complete through ServerSupportFunction with done-with-session. GET
// and HEAD requests (the service page, the listing, the WSDL documents and
// the WS-Inspection document, which need no database) go to a pool of
// kDescriptionWorkerCount workers of their own, so that they are answered
// while every worker of the main pool waits on the database (a row lock may
// hold a call for up to its 30 s of database work).
// Direct mode (a host program named "httpd.exe", case ignored) handles each
// request on the server's calling thread and reports by its return value.
//
// Thread safety: HttpExtensionProc may be called from any number of threads
// at once. The server calls GetExtensionVersion before the first request and
// TerminateExtension after the last one has been handed over; those two are
// not meant to run concurrently with HttpExtensionProc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/settings.h"
#include "contract/extension_api.h"
#include "host/host_services.h"
#include "host/module_pool.h"
#include "host/origin_gate.h"
#include "host/worker_pool.h"
#include "soap/invoke_registry.h"

namespace pedidos {

class AttachmentPool;

// True when the host program's image file name, without its folder, is
// "httpd.exe", case ignored: such a host runs the library in direct mode.
[[nodiscard]] bool IsDirectModeHost(std::string_view image_path) noexcept;

// The path of the running program (/proc/self/exe), empty when unreadable.
[[nodiscard]] std::string HostImagePath();

struct ApplicationOptions {
  // The settings to run with; unset: LoadSettings() at start-up.
  std::optional<Settings> settings;
  // Pool or direct mode; unset: decided from the host program's name.
  std::optional<bool> pool_mode;
  // The registry to fill; null: a registry owned by the application. The
  // library passes the process's registry, InvRegistry().
  TInvokableClassRegistry* registry = nullptr;
  std::uint8_t worker_thread_count = TISAPIThreadPool::kDefaultWorkerThreadCount;
  int max_active_module_sets = TWebRequestHandler::kDefaultMaxActiveModuleSets;
  bool cache_module_sets = true;
  std::chrono::milliseconds stop_wait = TISAPIThreadPool::kDefaultStopWait;
  // Where the host code lives; empty: found from this code's own address.
  std::string library_path;
  // Whether start-up opens the database once, as the library does: a
  // database on the embedded engine that cannot be opened (missing,
  // unreadable, in use by another process) refuses the start, since the
  // service could serve nothing from it; a database server that cannot be
  // reached is logged and the start goes on, since it may come back.
  bool check_database = false;
  // Where the origin gate logs its refusals; unset: standard error, under
  // the error log's flood bound.
  OriginGate::LogLine refusal_log;
};

class TISAPIApplication {
 public:
  // The workers that serve only GET and HEAD requests, beside the main pool.
  static constexpr std::uint8_t kDescriptionWorkerCount = 2;

  // Runs the start-up; never throws (see StartupError).
  explicit TISAPIApplication(ApplicationOptions options);
  // Stops and frees the worker pool (when TerminateExtension has not), then
  // frees the module pool with every module set.
  ~TISAPIApplication();
  TISAPIApplication(const TISAPIApplication&) = delete;
  TISAPIApplication& operator=(const TISAPIApplication&) = delete;

  // Null after a successful start-up; else why it failed, naming the setting
  // (never a secret's value).
  [[nodiscard]] const char* StartupError() const;
  [[nodiscard]] bool PoolMode() const { return pool_mode_; }
  // What the service serves, for the server's start-up line: "database
  // PATH on the embedded engine" or "database HOST:PATH on a Firebird
  // server" (the connection string, never the password). Empty after a
  // failed start-up.
  [[nodiscard]] const std::string& ServiceInfo() const { return service_info_; }
  // The library's metrics in the Prometheus text format: the worker queues'
  // length and waits (both pools together), the failures logged (database
  // and other), the database attachments (idle and busy, made, waits for a
  // kept one) and the log lines the flood bound held back.
  // Thread-safe.
  [[nodiscard]] std::string MetricsText() const;
  // Whether the database accepts an attachment within kHealthTimeout: true,
  // or false with `reason` (one line, no secret). Attaches afresh on a
  // connection of its own, never a kept attachment, so that a load that
  // takes every kept attachment does not make the service look down.
  // Thread-safe; blocks up to twice kHealthTimeout.
  [[nodiscard]] bool CheckHealth(std::string& reason) const;
  static constexpr std::chrono::seconds kHealthTimeout{2};

  // The entry points. GetExtensionVersion: 0 after a failed start-up or for
  // a null record; else creates the worker pools (pool mode), fills version
  // 2.0 and the empty description, returns 1. HttpExtensionProc: pool mode
  // queues and returns PEDIDOS_HSE_STATUS_PENDING (PEDIDOS_HSE_STATUS_ERROR
  // without a pool or when queuing fails); direct mode returns HandleRequest's
  // status. Before either, a request the origin gate refuses is answered 403
  // and PEDIDOS_HSE_STATUS_SUCCESS is returned. TerminateExtension: stops and
  // frees the pool; always 1.
  int GetExtensionVersion(ExtensionVersion* version);
  std::uint32_t HttpExtensionProc(ExtensionControlBlock* ecb);
  int TerminateExtension(std::uint32_t flags);

  // Handles one request on the calling thread: request and response objects,
  // the module pool, the server error page for an error that escapes it.
  // PEDIDOS_HSE_STATUS_SUCCESS when handled, else PEDIDOS_HSE_STATUS_ERROR.
  std::uint32_t HandleRequest(ExtensionControlBlock& ecb) noexcept;

  [[nodiscard]] TWebRequestHandler& ModulePool() { return module_pool_; }
  [[nodiscard]] const HostServices& Services() const { return services_; }

  // The server error page: status 500, status text "500 " and the message,
  // the class name and message in the body. Never throws.
  static void SendServerErrorPage(ExtensionControlBlock& ecb, std::string_view class_name,
                                  std::string_view message) noexcept;

 private:
  void StartUp(ApplicationOptions& options);
  // The pool a request goes to (null outside GetExtensionVersion ..
  // TerminateExtension), read without pool_mutex_: see the definition.
  [[nodiscard]] TISAPIThreadPool* RequestPool(bool description) const NO_THREAD_SAFETY_ANALYSIS;

  // Fixed after construction.
  std::unique_ptr<TInvokableClassRegistry> own_registry_;
  HostServices services_;
  std::string startup_error_;
  // The settings the start-up read, once it read them (for its messages).
  std::optional<Settings> loaded_settings_;
  std::string service_info_;
  // Attaches to the database on a connection of its own: see CheckHealth.
  std::function<bool(std::string&)> health_check_;
  int database_mark_ = -1;  // see CheckDatabase in the .cpp
  bool pool_mode_ = true;
  std::uint8_t worker_thread_count_;
  std::chrono::milliseconds stop_wait_;
  std::unique_ptr<const OriginGate> origin_gate_;
  // Where the service's connections take their attachments.
  std::shared_ptr<AttachmentPool> attachments_;
  TWebRequestHandler module_pool_;

  // Created by GetExtensionVersion, freed by TerminateExtension; pool_mutex_
  // guards the two changes.
  mutable Mutex pool_mutex_;
  std::unique_ptr<TISAPIThreadPool> pool_ GUARDED_BY(pool_mutex_);
  std::unique_ptr<TISAPIThreadPool> description_pool_ GUARDED_BY(pool_mutex_);
};

}  // namespace pedidos
