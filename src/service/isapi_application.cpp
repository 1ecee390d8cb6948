#include "service/isapi_application.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>

#include "common/ascii_text.h"
#include "common/client_error.h"
#include "common/error_log.h"
#include "common/memory_return.h"
#include "data/attachment_pool.h"
#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/embedded_engine.h"
#include "data/sql_connection.h"
#include "funcoes/funcoes_impl.h"
#include "host/host_error.h"
#include "host/isapi_request.h"
#include "host/service_page_style.h"
#include "host/wsdl_publish.h"
#include "service/service_registrations.h"
#include "service/wm_pedidos.h"
#include "soap/soap_dispatch.h"

namespace pedidos {
namespace {

// Parsed into a document, and read into values, a request takes many times
// its body's size: about 20 times for a body of 4.7 MB made of small variant
// array elements.
constexpr std::size_t kParsedBodyWeight = 16;
constexpr std::uint64_t kMaxNotedBody = std::uint64_t{1} << 40;

// A request the SOAP layer cannot read or bind (a malformed envelope, an
// unknown operation, an argument of the wrong type) is the client's failure,
// like every EClientError.
FailureKind ClassifyFailure(const std::exception& error) {
  if (dynamic_cast<const EDatabaseError*>(&error) != nullptr) return FailureKind::kDatabase;
  if (dynamic_cast<const EClientError*>(&error) != nullptr ||
      dynamic_cast<const ERemotableException*>(&error) != nullptr ||
      dynamic_cast<const ESoapBindingError*>(&error) != nullptr) {
    return FailureKind::kClient;
  }
  return FailureKind::kOther;
}

std::string DescribeDatabase(const ConnectionSettings& connection, std::size_t kept_attachments) {
  std::string text =
      "database " + connection.database +
      (IsLocalDatabase(connection.database) ? " on the embedded engine" : " on a Firebird server");
  if (kept_attachments > 0) {
    text += ", up to " + std::to_string(kept_attachments) + " attachment" +
            (kept_attachments == 1 ? "" : "s") + " kept open";
  }
  return text;
}

// `text` on one line: the client library's texts put each item of the
// status on a line of its own.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string InUseMessage(const std::string& database, const std::string& holder) {
  return "the database " + database + " is in use by another process" + holder +
         ": the embedded engine serves one process at a time (put the database on a Firebird "
         "server "
         "to share it)";
}

// Marks the embedded database at `path` as served by this process, for the
// life of the process: an abstract Unix socket named after the file's device
// and inode, which the kernel frees when the process ends, however it ends.
// The engine itself keeps the file only while connections are open, so
// without this mark a second instance would start whenever the first was
// idle, and the two would then fail each other's calls. Returns the socket
// (kept open), or -1 when the mark cannot be made (no such file: the attach
// has said why already). Fails with EDatabaseError when another process has
// the mark.
int MarkDatabaseServed(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "pedidos-embedded-database-" + std::to_string(file.st_dev) + "-" +
                           std::to_string(file.st_ino);
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    ::listen(fd, 1);
    return fd;
  }
  const bool taken = errno == EADDRINUSE;
  ::close(fd);
  if (!taken) return -1;
  // The holder's process id, when its socket still takes a connection.
  std::string holder;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe >= 0) {
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.pid > 0) {
      holder = " (process " + std::to_string(peer.pid) + ", another instance of the service)";
    }
    ::close(probe);
  }
  throw EDatabaseError(InUseMessage(path, holder));
}

// Opens the database once. An embedded database that cannot be opened ends
// the start; an unreachable server is only logged. Returns the mark of an
// embedded database (see MarkDatabaseServed), else -1.
int CheckDatabase(const ConnectionSettings& connection, const std::string& settings_note) {
  if (connection.database.empty()) {
    // A settings mistake that pedidos-admin settings --check names; the
    // description pages still serve.
    LogServiceLine(
        "warning: the setting Database is empty; every database call fails with \"Missing "
        "Database property\"" +
            settings_note,
        LogPriority::kWarning);
    return -1;
  }
  const bool local = IsLocalDatabase(connection.database);
  const int mark = local ? MarkDatabaseServed(connection.database) : -1;
  try {
    SqlConnection probe("sqlConexao", connection);
    probe.Open();
    probe.Close();
    return mark;
  } catch (const std::exception& error) {
    if (mark >= 0) ::close(mark);
    const auto* firebird = dynamic_cast<const EFirebirdError*>(&error);
    if (!local && firebird != nullptr) {
      LogServiceLine(
          "warning: the database " + connection.database +
              " cannot be reached at start; the service starts and tries again on every call: " +
              error.what(),
          LogPriority::kWarning);
      return -1;
    }
    if (firebird != nullptr && IsOpenInAnotherEngine(*firebird)) {
      throw EDatabaseError(InUseMessage(connection.database, "") + ": " + OneLine(error.what()));
    }
    throw EDatabaseError("the database " + connection.database +
                         " cannot be opened: " + OneLine(error.what()));
  }
}

std::string OwnLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnLibraryPath), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return HostImagePath();
}

}  // namespace

bool IsDirectModeHost(std::string_view image_path) noexcept {
  const std::size_t slash = image_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  constexpr std::string_view kDirectHost = "httpd.exe";
  return name.size() == kDirectHost.size() &&
         std::equal(name.begin(), name.end(), kDirectHost.begin(),
                    [](char a, char b) { return AsciiLower(a) == b; });
}

std::string HostImagePath() {
  std::array<char, 4096> buffer;
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

TISAPIApplication::TISAPIApplication(ApplicationOptions options)
    : worker_thread_count_(options.worker_thread_count),
      stop_wait_(options.stop_wait),
      module_pool_(options.max_active_module_sets, options.cache_module_sets) {
  pool_mode_ = options.pool_mode ? *options.pool_mode : !IsDirectModeHost(HostImagePath());
  try {
    StartUp(options);
  } catch (const std::exception& error) {
    startup_error_ = std::string("The service cannot start: ") + error.what();
    if (loaded_settings_) startup_error_ += MissingSettingNote(*loaded_settings_, error.what());
  } catch (...) {
    startup_error_ = "The service cannot start";
  }
}

TISAPIApplication::~TISAPIApplication() {
  {
    const MutexLock lock(pool_mutex_);
    pool_.reset();
    description_pool_.reset();
  }
  if (attachments_) attachments_->Close();
  if (database_mark_ >= 0) ::close(database_mark_);
}

void TISAPIApplication::StartUp(ApplicationOptions& options) {
  const bool from_file = !options.settings;
  Settings settings = from_file ? LoadSettings() : std::move(*options.settings);
  if (from_file) loaded_settings_ = settings;
  // Checked before anything is registered: the served interfaces, the allowed
  // origins, the public base URL, the cipher key (FuncoesContext reads it
  // with CipherKeyFromSetting), the code page of the endpoint and
  // MaxPacketSize.
  const ServedInterfaceList served = ServedInterfacesOf(settings);
  const std::size_t kept_attachments = KeptAttachmentsOf(settings);
  origin_gate_ = std::make_unique<const OriginGate>(AllowedOriginsOf(settings),
                                                    std::move(options.refusal_log));
  static_cast<void>(PublicBaseUrlOf(settings));
  FuncoesContext funcoes_context = FuncoesContext::FromSettings(settings);
  // Before any thread or attach: a usable lock folder for the embedded engine.
  PrepareEmbeddedEngine(funcoes_context.connection);
  // Every connection of the service takes its attachment here: kept ones
  // with KeptAttachments above 0, else one attached for it and detached
  // after it (the pool then only counts them).
  attachments_ = std::make_shared<AttachmentPool>(funcoes_context.connection, kept_attachments);
  funcoes_context.connection.attachments = attachments_;
  const ConnectionSettings connection = funcoes_context.connection;
  {
    ConnectionSettings probe = connection;
    probe.attachments = nullptr;
    probe.connect_timeout = kHealthTimeout;
    probe.answer_timeout = kHealthTimeout;
    health_check_ = [probe](std::string& reason) {
      if (probe.database.empty()) {
        reason = "the setting Database is empty";
        return false;
      }
      try {
        SqlConnection attachment("sqlSaude", probe);
        attachment.Open();
        attachment.Close();
        return true;
      } catch (const std::exception& error) {
        reason = "the database " + probe.database + " does not answer: " + OneLine(error.what());
        return false;
      }
    };
  }
  // On kept attachments a module is created without database work, so that
  // the registry, which creates under its lock, never holds it across a
  // round trip to the database.
  const ModuleLoading module_loading =
      kept_attachments > 0 ? ModuleLoading::kAtFirstUse : ModuleLoading::kAtCreation;

  TInvokableClassRegistry* registry = options.registry;
  if (registry == nullptr) {
    own_registry_ = std::make_unique<TInvokableClassRegistry>();
    registry = own_registry_.get();
  }
  services_.registry = registry;
  services_.soap_endpoint = MakeSoapEndpoint(*registry, settings);
  const ProviderLimits provider_limits = ProviderLimits::FromSettings(settings);
  services_.library_path =
      options.library_path.empty() ? OwnLibraryPath() : std::move(options.library_path);

  ServiceFactories factories;
  factories.tfuncoes = [funcoes_context]() -> std::shared_ptr<Ifuncoes> {
    return std::make_shared<Tfuncoes>(funcoes_context);
  };
  factories.tdm_pedidos = [connection, provider_limits,
                           module_loading]() -> std::shared_ptr<IAppServerSOAP> {
    return std::make_shared<TDMPedidos>(connection, provider_limits, module_loading);
  };
  factories.twsdl_publish = [registry,
                             types = settings.types_namespace]() -> std::shared_ptr<IWSDLPublish> {
    return std::make_shared<TWSDLPublish>(*registry, types);
  };
  RegisterServiceInterfaces(*registry, ServiceNamespacesOf(settings), factories, served);
  services_.settings = std::move(settings);

  SetFailureClassifier(&ClassifyFailure);
  if (options.check_database) {
    database_mark_ = CheckDatabase(
        connection, loaded_settings_ ? SettingsFileNote(*loaded_settings_) : std::string());
  }
  service_info_ = DescribeDatabase(connection, kept_attachments);

  module_pool_.SetWebModuleClass(TWMPedidos::ModuleClass(services_));
}

const char* TISAPIApplication::StartupError() const {
  return startup_error_.empty() ? nullptr : startup_error_.c_str();
}

int TISAPIApplication::GetExtensionVersion(ExtensionVersion* version) {
  if (!startup_error_.empty() || version == nullptr) return 0;
  try {
    if (pool_mode_) {
      const MutexLock lock(pool_mutex_);
      if (!pool_) {
        pool_ = std::make_unique<TISAPIThreadPool>(
            [this](ExtensionControlBlock& ecb) { HandleRequest(ecb); }, worker_thread_count_,
            stop_wait_);
      }
      if (!description_pool_) {
        description_pool_ = std::make_unique<TISAPIThreadPool>(
            [this](ExtensionControlBlock& ecb) { HandleRequest(ecb); }, kDescriptionWorkerCount,
            stop_wait_);
      }
    }
    version->dwExtensionVersion = PEDIDOS_EXTENSION_VERSION;
    // The application title, which this service leaves empty.
    constexpr std::string_view kTitle;
    const std::size_t length = std::min<std::size_t>(kTitle.size(), 255);
    kTitle.copy(version->lpszExtensionDesc, length);
    version->lpszExtensionDesc[length] = '\0';
    return 1;
  } catch (...) {
    return 0;
  }
}

std::uint32_t TISAPIApplication::HttpExtensionProc(ExtensionControlBlock* ecb) {
  if (ecb == nullptr || !startup_error_.empty()) return PEDIDOS_HSE_STATUS_ERROR;
  try {
    if (!origin_gate_->Admit(*ecb)) return PEDIDOS_HSE_STATUS_SUCCESS;
  } catch (...) {
    return PEDIDOS_HSE_STATUS_ERROR;
  }
  if (!pool_mode_) {
    const std::uint32_t status = HandleRequest(*ecb);
    ReturnMemoryAfterLargeWork();
    return status;
  }
  // A GET or HEAD never waits behind database work.
  const bool description =
      ecb->lpszMethod != nullptr && (MethodTypeOf(ecb->lpszMethod) == TMethodType::mtGet ||
                                     MethodTypeOf(ecb->lpszMethod) == TMethodType::mtHead);
  TISAPIThreadPool* pool = RequestPool(description);
  if (pool == nullptr) return PEDIDOS_HSE_STATUS_ERROR;
  try {
    pool->Start();
  } catch (...) {
    return PEDIDOS_HSE_STATUS_ERROR;
  }
  return pool->Queue(ecb) ? PEDIDOS_HSE_STATUS_PENDING : PEDIDOS_HSE_STATUS_ERROR;
}

// The analysis cannot see the server's order of calls: GetExtensionVersion
// and TerminateExtension, which alone change the pools, never run while a
// request is being handed over (the class's contract), so each request reads
// them without a lock of its own. pool_mutex_ orders those changes with the
// readers that may run at any time (MetricsText).
TISAPIThreadPool* TISAPIApplication::RequestPool(bool description) const {
  return description ? description_pool_.get() : pool_.get();
}

int TISAPIApplication::TerminateExtension(std::uint32_t) {
  if (pool_mode_) {
    std::unique_ptr<TISAPIThreadPool> pool;
    std::unique_ptr<TISAPIThreadPool> description_pool;
    {
      const MutexLock lock(pool_mutex_);
      pool.swap(pool_);
      description_pool.swap(description_pool_);
    }
    pool.reset();  // stops it first
    description_pool.reset();
  }
  // The workers have ended: the kept attachments go before the database
  // client shuts down.
  if (attachments_) attachments_->Close();
  return 1;
}

bool TISAPIApplication::CheckHealth(std::string& reason) const {
  if (!startup_error_.empty()) {
    reason = startup_error_;
    return false;
  }
  if (!health_check_) {
    reason = "the service has not started";
    return false;
  }
  return health_check_(reason);
}

std::string TISAPIApplication::MetricsText() const {
  std::string out;
  std::size_t queue_length = 0;
  std::vector<const DurationHistogram*> queue_waits;
  MutexLock lock(pool_mutex_);
  for (const TISAPIThreadPool* pool : {pool_.get(), description_pool_.get()}) {
    if (pool == nullptr) continue;
    queue_length += pool->QueueLength();
    queue_waits.push_back(&pool->QueueWait());
  }
  AppendMetricHeader(out, "pedidos_worker_queue_length", "gauge",
                     "Requests waiting for a worker of the service library.");
  AppendSample(out, "pedidos_worker_queue_length", "", queue_length);
  AppendMetricHeader(out, "pedidos_worker_queue_wait_seconds", "histogram",
                     "Time requests waited in the queue before a worker took them.");
  DurationHistogram::AppendSumTo(out, "pedidos_worker_queue_wait_seconds", "", queue_waits);
  lock.Unlock();
  const LoggedFailures& failures = LoggedFailureCounts();
  AppendMetricHeader(
      out, "pedidos_failures_total", "counter",
      "Failures answered as a failure result, a SOAP fault or an error page, by kind.");
  AppendSample(out, "pedidos_failures_total", "kind=\"database\"",
               failures.database.load(std::memory_order_relaxed));
  AppendSample(out, "pedidos_failures_total", "kind=\"client\"",
               failures.client.load(std::memory_order_relaxed));
  AppendSample(out, "pedidos_failures_total", "kind=\"other\"",
               failures.other.load(std::memory_order_relaxed));
  AppendMetricHeader(
      out, "pedidos_log_lines_held_back_total", "counter",
      "Lines of the service library (errors, refusals of foreign origins) not written on "
      "standard error, beyond 100 a second.");
  AppendSample(out, "pedidos_log_lines_held_back_total", "", HeldBackLogLines());
  if (attachments_) attachments_->AppendMetrics(out);
  return out;
}

namespace {

// The server's identifier of the request (server variable REQUEST_ID),
// empty when it gives none.
std::string RequestIdOf(ExtensionControlBlock& ecb) {
  if (ecb.GetServerVariable == nullptr) return {};
  char buffer[80];
  std::uint32_t size = sizeof buffer;
  if (ecb.GetServerVariable(ecb.ConnID, "REQUEST_ID", buffer, &size) == 0 || size == 0) return {};
  return std::string(buffer, size - 1);
}

std::string RouteOf(const ExtensionControlBlock& ecb) {
  std::string route = ecb.lpszMethod != nullptr ? ecb.lpszMethod : "";
  route.push_back(' ');
  if (ecb.lpszPathInfo != nullptr) route.append(std::string_view(ecb.lpszPathInfo).substr(0, 160));
  return route;
}

}  // namespace

std::uint32_t TISAPIApplication::HandleRequest(ExtensionControlBlock& ecb) noexcept {
  std::optional<RequestLogScope> log_scope;
  try {
    log_scope.emplace(RequestIdOf(ecb), RouteOf(ecb));
  } catch (...) {
    // Without memory for the scope the request is logged without its id.
  }
  try {
    TISAPIRequest request(ecb);
    TISAPIResponse response(request);
    const bool handled = module_pool_.HandleRequest(request, response);
    // A large body or answer leaves much freed memory behind (see
    // ReturnMemoryAfterLargeWork). A body counts kParsedBodyWeight times.
    NoteLargeWork(static_cast<std::size_t>(std::min(request.BodyBytesReceived(), kMaxNotedBody)) *
                      kParsedBodyWeight +
                  static_cast<std::size_t>(std::max<std::int64_t>(response.ContentLength(), 0)));
    return handled ? PEDIDOS_HSE_STATUS_SUCCESS : PEDIDOS_HSE_STATUS_ERROR;
  } catch (const std::exception& error) {
    LogCurrentException();
    SendServerErrorPage(ecb, ExceptionClassName(error), error.what());
  } catch (...) {
    LogCurrentException();
    SendServerErrorPage(ecb, "Exception", "");
  }
  return PEDIDOS_HSE_STATUS_ERROR;
}

void TISAPIApplication::SendServerErrorPage(ExtensionControlBlock& ecb, std::string_view class_name,
                                            std::string_view message) noexcept {
  try {
    std::string body =
        "<html><title>Internal Server Error 500</title>\r\n"
        "<h1>Internal Server Error 500</h1><hr>\r\nException: ";
    AppendHtml(body, class_name);
    body.append("<br>\r\nMessage: ");
    AppendHtml(body, message);
    body.append("<br></html>\r\n");
    std::string headers =
        "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A line break in the message must not end the status line.
    std::string status = "500 ";
    for (const char c : message) status += (c == '\r' || c == '\n') ? ' ' : c;
    ecb.dwHttpStatusCode = 500;
    if (ecb.ServerSupportFunction != nullptr) {
      std::uint32_t status_size = static_cast<std::uint32_t>(status.size());
      ecb.ServerSupportFunction(ecb.ConnID, PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER, status.data(),
                                &status_size, headers.data());
    }
    if (ecb.WriteClient != nullptr) {
      std::uint32_t bytes = static_cast<std::uint32_t>(body.size());
      ecb.WriteClient(ecb.ConnID, body.data(), &bytes, 0);
    }
  } catch (...) {
    // Nothing more can be told to this client.
  }
}

}  // namespace pedidos
