/*
 * Starts the service, takes requests from the web server and answers them through a pool of web
 * modules. The constructor chooses direct or pool mode and runs StartUp, whose failure is kept as
 * a text; while that text is set, GetExtensionVersion and HttpExtensionProc refuse to work. In
 * pool mode GetExtensionVersion must come first, because it creates the thread pool that
 * HttpExtensionProc queues to; in direct mode the request runs on the calling thread. Both modes
 * meet in HandleRequest, which turns an exception into a 500 page. TerminateExtension and the
 * destructor drop the pool under pool_mutex_.
 */
#include "host/isapi_application.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "common/ascii_text.h"
#include "common/memory_return.h"
#include "data/dm_pedidos.h"
#include "funcoes/funcoes_impl.h"
#include "host/host_error.h"
#include "host/service_page_style.h"
#include "host/wm_pedidos.h"
#include "host/wsdl_publish.h"
#include "soap/service_registrations.h"

namespace pedidos {
namespace {

// Parsed into a document, and read into values, a request takes many times
// its body's size: about 20 times for a body of 4.7 MB made of small variant
// array elements.
constexpr std::size_t kParsedBodyWeight = 16;
// Caps the body size before it is multiplied by kParsedBodyWeight: 2^40 times 16 is 2^44, which
// cannot overflow a 64-bit size.
constexpr std::uint64_t kMaxNotedBody = std::uint64_t{1} << 40;

std::string OwnLibraryPath() {
  Dl_info info{};
  // dladdr finds the loaded object that contains an address, so the address must be that of a
  // function compiled into this library. If the lookup fails, the path of the running executable
  // stands in.
  if (dladdr(reinterpret_cast<void*>(&OwnLibraryPath), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return HostImagePath();
}

}  // namespace

// Compares the part after the last slash with a lower-case name. Just the host's letters are
// lowered, so kDirectHost must itself stay in lower case. "/opt/HTTPD.EXE" matches;
// "/usr/sbin/httpd" does not, having 5 characters against 9. The size test comes first because
// std::equal is given no end for kDirectHost.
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
  // readlink adds no zero byte and cuts a long path without an error, so a result that fills all
  // 4096 bytes may be incomplete and counts as a failure. The empty path then makes
  // IsDirectModeHost false, which means pool mode.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

TISAPIApplication::TISAPIApplication(ApplicationOptions options)
    : worker_thread_count_(options.worker_thread_count),
      stop_wait_(options.stop_wait),
      module_pool_(options.max_active_module_sets, options.cache_module_sets) {
  // An explicit pool_mode option wins; the host's file name is looked at only without one.
  pool_mode_ = options.pool_mode ? *options.pool_mode : !IsDirectModeHost(HostImagePath());
  try {
    StartUp(options);
  } catch (const std::exception& error) {
    startup_error_ = std::string("The service cannot start: ") + error.what();
  } catch (...) {
    startup_error_ = "The service cannot start";
  }
}

TISAPIApplication::~TISAPIApplication() {
  // The pool's callback uses this object. Dropping the pool in the destructor's body ends it while
  // the other members still exist, whatever order they are declared in.
  const std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.reset();
}

// Consumes parts of `options` by moving them out, so they cannot be read again afterwards. An
// exception from a step here reaches the constructor, which records it as the startup error.
void TISAPIApplication::StartUp(ApplicationOptions& options) {
  Settings settings = options.settings ? std::move(*options.settings) : LoadSettings();
  // Checked before anything is registered: the served interfaces, the allowed
  // origins, the public base URL, the cipher key (FuncoesContext reads it
  // with CipherKeyFromSetting), the code page of the endpoint and
  // MaxPacketSize.
  const ServedInterfaceList served = ServedInterfacesOf(settings);
  // HttpExtensionProc dereferences this gate without a null test. That holds because it first
  // checks that startup_error_ is empty, which means StartUp got past this point.
  origin_gate_ = std::make_unique<const OriginGate>(AllowedOriginsOf(settings),
                                                    std::move(options.refusal_log));
  static_cast<void>(PublicBaseUrlOf(settings));
  const FuncoesContext funcoes_context = FuncoesContext::FromSettings(settings);
  const ConnectionSettings connection = funcoes_context.connection;

  // A registry passed in stays the caller's and is kept as a plain pointer, in services_ and in a
  // factory below, so it must outlive this application. Without one, own_registry_ holds a private
  // registry.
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
  // The factories can run after StartUp has returned, so they capture copies, not references to
  // its locals. Each call makes a new object.
  factories.tfuncoes = [funcoes_context]() -> std::shared_ptr<Ifuncoes> {
    return std::make_shared<Tfuncoes>(funcoes_context);
  };
  factories.tdm_pedidos = [connection, provider_limits]() -> std::shared_ptr<IAppServerSOAP> {
    return std::make_shared<TDMPedidos>(connection, provider_limits);
  };
  // `types` is copied here, before `settings` is moved into services_ below.
  factories.twsdl_publish = [registry, types = settings.types_namespace]()
      -> std::shared_ptr<IWSDLPublish> { return std::make_shared<TWSDLPublish>(*registry, types); };
  RegisterServiceInterfaces(*registry, ServiceNamespacesOf(settings), factories, served);
  // Moves the settings away, so whatever reads the local `settings` must stay above this line.
  services_.settings = std::move(settings);

  // Comes last because the module class is made from services_, whose registry, endpoint, library
  // path and settings are filled in above.
  module_pool_.SetWebModuleClass(TWMPedidos::ModuleClass(services_));
}

const char* TISAPIApplication::StartupError() const {
  return startup_error_.empty() ? nullptr : startup_error_.c_str();
}

int TISAPIApplication::GetExtensionVersion(ExtensionVersion* version) {
  if (!startup_error_.empty() || version == nullptr) return 0;
  try {
    if (pool_mode_) {
      const std::lock_guard<std::mutex> lock(pool_mutex_);
      // A repeated call keeps the existing pool instead of replacing one that may have work
      // queued.
      if (!pool_) {
        pool_ = std::make_unique<TISAPIThreadPool>(
            [this](ExtensionControlBlock& ecb) { HandleRequest(ecb); }, worker_thread_count_,
            stop_wait_);
      }
    }
    version->dwExtensionVersion = PEDIDOS_EXTENSION_VERSION;
    // The application title, which this service leaves empty.
    constexpr std::string_view kTitle;
    // string_view::copy writes no zero byte, so it is added by hand. The limit of 255 puts it at
    // index 255 at the latest.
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
    // The gate runs on the calling thread before either mode is chosen, so a refused request
    // reaches neither a module nor the queue. Refusal is reported to the server as success, while
    // an exception from the gate is reported as an error.
    if (!origin_gate_->Admit(*ecb)) return PEDIDOS_HSE_STATUS_SUCCESS;
  } catch (...) {
    return PEDIDOS_HSE_STATUS_ERROR;
  }
  if (!pool_mode_) {
    // The status is held in a local so that memory is returned after HandleRequest has ended and
    // its request and response objects are destroyed.
    const std::uint32_t status = HandleRequest(*ecb);
    ReturnMemoryAfterLargeWork();
    return status;
  }
  // Null before GetExtensionVersion has made the pool and again after TerminateExtension has taken
  // it away.
  TISAPIThreadPool* pool = pool_.get();
  if (pool == nullptr) return PEDIDOS_HSE_STATUS_ERROR;
  try {
    pool->Start();
  } catch (...) {
    return PEDIDOS_HSE_STATUS_ERROR;
  }
  // Pending tells the server that a worker will answer later, so the control block has to stay
  // valid after this function returns.
  return pool->Queue(ecb) ? PEDIDOS_HSE_STATUS_PENDING : PEDIDOS_HSE_STATUS_ERROR;
}

int TISAPIApplication::TerminateExtension(std::uint32_t) {
  if (pool_mode_) {
    std::unique_ptr<TISAPIThreadPool> pool;
    {
      // Only the swap happens under the lock. The pool is destroyed after the lock is released, so
      // the mutex is not held while the workers stop. With no pool the reset does nothing.
      const std::lock_guard<std::mutex> lock(pool_mutex_);
      pool.swap(pool_);
    }
    pool.reset();  // stops it first
  }
  return 1;
}

// Must not let an exception out, since it is called from pool workers and from the server's own
// thread. When the module pool reports the request as not handled, the error status is returned
// and no page is sent from here.
std::uint32_t TISAPIApplication::HandleRequest(ExtensionControlBlock& ecb) noexcept {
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
    // By now the request and response objects are gone, so the page is written straight through
    // the control block.
    SendServerErrorPage(ecb, ExceptionClassName(error), error.what());
  } catch (...) {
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
    // Built after the body is complete, so that Content-Length equals the number of bytes handed
    // to WriteClient. The second line break ends the headers.
    std::string headers =
        "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A line break in the message must not end the status line.
    std::string status = "500 ";
    // Replaces each break character by one space: "bad\r\nvalue" becomes "500 bad  value", with
    // two spaces.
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
