// nginx with deploy/nginx/pedidos.conf in front of two pedidos-httpd
// instances on one database of the Firebird server, all on loopback: TLS with
// a certificate made here, calls balanced over both instances, one instance
// stopped in the middle of a load of stock updates while the other carries
// on, and the published addresses naming the proxy. nginx runs from a folder
// of its own (as nobody when the test runs as root); no system file is used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "support/loopback_port.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
const std::string kNginx = PEDIDOS_NGINX;      // empty when not found
const std::string kOpenssl = PEDIDOS_OPENSSL;  // empty when not found
const std::string kCurl = PEDIDOS_CURL;        // empty when not found
const std::string kProxyConfig = PEDIDOS_NGINX_CONFIG;
constexpr char16_t kKey[] = u"chave";
constexpr char kTrue[] = R"(<return xsi:type="xsd:boolean">true</return>)";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the one occurrence of `from`; fails the test when there is none,
// since then the shipped configuration changed shape.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "'" << from << "' is not in " << kProxyConfig;
  text.replace(at, from.size(), to);
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// nginx in the foreground with the configuration in `folder`, as nobody when
// this process is root. Stopped (SIGQUIT, then SIGKILL) by the destructor.
class NginxProcess {
 public:
  NginxProcess(const fs::path& folder, int port) : folder_(folder) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open((folder / "nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0) {
          _exit(126);
        }
      }
      const std::string prefix = folder.string() + "/";
      const std::string errors = (folder / "error.log").string();
      const std::string config = (folder / "nginx.conf").string();
      ::execl(kNginx.c_str(), "nginx", "-p", prefix.c_str(), "-e", errors.c_str(), "-c", config.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_ = pid;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (!ConnectionRefused(port)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "nginx did not come up: " << ReadAll(folder / "nginx.out") << ReadAll(folder / "error.log");
  }
  ~NginxProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kService.empty()) GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
    for (const auto& [program, package] : {std::pair{kNginx, "nginx"}, {kOpenssl, "openssl"}, {kCurl, "curl"}}) {
      if (program.empty()) {
        if (TestDatabase::ServerRequired()) FAIL() << package << " is not installed (scripts/install-deps)";
        GTEST_SKIP() << package << " is not installed (scripts/install-deps)";
      }
    }
    database_ = TestDatabase::OnServer(TestDatabase::Content::kDemo);
    PEDIDOS_REQUIRE_TEST_SERVER(database_);

    const std::vector<std::string> env = {
        "PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database_->settings().database,
        "PEDIDOS_USER_NAME=" + database_->settings().user_name,
        "PEDIDOS_PASSWORD=" + database_->settings().password, "PEDIDOS_CHAVECRIPTOGRAFIA=chave",
        "PEDIDOS_PUBLISHLOCATIONASSECURE=True"};
    for (auto& instance : instances_) {
      // A stop that takes longer than this ends with exit code 1 and says so.
      instance = std::make_unique<ServerProcess>(
          kHttpd, std::vector<std::string>{"--extension", kService, "--shutdown-timeout", "15"}, env);
      ASSERT_NE(instance->port(), 0) << instance->Output();
    }

    folder_ = fs::temp_directory_path() / ("pedidos-nginx-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    certificate_ = (folder_ / "pedidos.pem").string();
    const std::string key = (folder_ / "pedidos.key").string();
    const RunResult made = RunToEnd(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                               "-keyout", key, "-out", certificate_});
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // The shipped configuration with this test's addresses and files.
    std::string proxy = ReadAll(kProxyConfig);
    port_ = FreeLoopbackPort();
    ReplaceOnce(proxy, "server 127.0.0.1:8081;", "server 127.0.0.1:" + std::to_string(instances_[0]->port()) + ";");
    ReplaceOnce(proxy, "server 127.0.0.1:8082;", "server 127.0.0.1:" + std::to_string(instances_[1]->port()) + ";");
    ReplaceOnce(proxy, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
    ReplaceOnce(proxy, "listen [::]:443 ssl;", "");
    ReplaceOnce(proxy, "/etc/ssl/certs/pedidos.pem", certificate_);
    ReplaceOnce(proxy, "/etc/ssl/private/pedidos.key", key);
    std::ofstream(folder_ / "pedidos.conf") << proxy;
    const std::string f = folder_.string();
    std::ofstream(folder_ / "nginx.conf")
        << "daemon off;\nworker_processes 2;\npid " << f << "/nginx.pid;\nerror_log " << f << "/error.log;\n"
        << "events { worker_connections 256; }\nhttp {\n  access_log " << f << "/access.log;\n"
        << "  client_body_temp_path " << f << "/body;\n  proxy_temp_path " << f << "/proxy;\n"
        << "  fastcgi_temp_path " << f << "/fastcgi;\n  uwsgi_temp_path " << f << "/uwsgi;\n"
        << "  scgi_temp_path " << f << "/scgi;\n  include " << f << "/pedidos.conf;\n}\n";
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      ASSERT_EQ(::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      for (const auto& entry : fs::directory_iterator(folder_)) {
        ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
    }
    nginx_ = std::make_unique<NginxProcess>(folder_, port_);
    ASSERT_TRUE(nginx_->running());
  }

  void TearDown() override {
    nginx_.reset();
    for (auto& instance : instances_) instance.reset();
    database_.reset();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  [[nodiscard]] std::string ProxyUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // One request through nginx with curl, checking the certificate; the
  // response body followed by a line with the status (000 when none came).
  [[nodiscard]] RunResult Fetch(const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-sS", "--max-time", "10", "--cacert", certificate_, "-w", "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(ProxyUrl() + path);
    return RunToEnd(kCurl, args);
  }

  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<ServerProcess> instances_[2];
  fs::path folder_;
  std::string certificate_;
  int port_ = 0;
  std::unique_ptr<NginxProcess> nginx_;
};

TEST_F(NginxTest, TheLoadCarriesOnWhenAnInstanceStops) {
  const std::string initial = database_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  const fs::path body = folder_ / "call.xml";
  std::ofstream(body)
      << "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\"><CodigoProduto>"
      << Encipher(u"2", kKey) << "</CodigoProduto><Qntde>" << Encipher(u"1", kKey)
      << "</Qntde><Operacao>+</Operacao></NS1:AtualizarEstoqueProduto></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::vector<std::string> call = {
      "-H", "Content-Type: text/xml", "-H", "SOAPAction: \"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"",
      "--data-binary", "@" + body.string()};

  constexpr int kClients = 4;
  constexpr int kCallsPerClient = 40;
  constexpr int kStopAfter = 50;  // calls answered before one instance is stopped
  std::atomic<int> answered{0};
  std::atomic<int> answered_true{0};
  std::atomic<bool> stopped{false};
  std::mutex failures_mutex;
  std::vector<std::string> failures_after_stop;  // guarded by failures_mutex
  int other_answers = 0;                         // guarded by failures_mutex

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kCallsPerClient; ++i) {
        const bool after_stop = stopped.load();
        const RunResult result = Fetch("/soap/Ifuncoes", call);
        ++answered;
        if (result.exit_code == 0 && result.output.find(kTrue) != std::string::npos) {
          ++answered_true;
          continue;
        }
        const std::lock_guard<std::mutex> lock(failures_mutex);
        ++other_answers;
        if (after_stop) failures_after_stop.push_back(result.output);
      }
    });
  }
  const auto deadline = Clock::now() + 30s;
  while (answered.load() < kStopAfter && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  instances_[0]->Signal(SIGTERM);
  EXPECT_EQ(instances_[0]->Wait(30s), 0) << instances_[0]->Output() << "\nlast requests:\n"
                                         << [&] {
                                              const std::string log = instances_[0]->AccessLog();
                                              return log.substr(log.size() > 800 ? log.size() - 800 : 0);
                                            }();
  stopped = true;
  const int answered_at_stop = answered.load();
  // Read once the instance has ended: its access log reaches the file once a
  // second and at exit, so a log read during a fast load may still be empty.
  const std::size_t calls_on_stopped = Count(instances_[0]->AccessLog(), "POST /soap/Ifuncoes");
  for (std::thread& client : clients) client.join();

  // Both instances had their share before the stop; afterwards every call
  // went to the one left and was answered.
  EXPECT_GT(calls_on_stopped, 0u);
  // The survivor still runs: its log reaches the file within a second.
  std::size_t calls_on_survivor = 0;
  for (const auto until = Clock::now() + 5s; calls_on_survivor == 0 && Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    calls_on_survivor = Count(instances_[1]->AccessLog(), "POST /soap/Ifuncoes");
  }
  EXPECT_GT(calls_on_survivor, 0u);
  EXPECT_LT(answered_at_stop, kClients * kCallsPerClient) << "the load ended before the stop";
  EXPECT_TRUE(failures_after_stop.empty()) << failures_after_stop.size() << " failed, the first: "
                                           << failures_after_stop.front();
  EXPECT_EQ(answered.load(), kClients * kCallsPerClient);
  // A call answered True was applied once; any other was not applied.
  const std::string final_stock = database_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  EXPECT_EQ(std::stoi(final_stock), std::stoi(initial) + answered_true.load())
      << answered_true.load() << " answered True, " << other_answers << " otherwise";
  EXPECT_GE(answered_true.load(), kClients * kCallsPerClient - kClients);
}

TEST_F(NginxTest, PublishedAddressesNameTheProxy) {
  const std::string proxy = ProxyUrl();
  struct Case {
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {"/",
       {"href=\"" + proxy + "?intf=Ifuncoes\"", "href=\"" + proxy + "/wsdl/Ifuncoes\"",
        "href=\"" + proxy + "/inspection.wsil\""}},
      {"/wsdl/Ifuncoes", {"location=\"" + proxy + "/soap/Ifuncoes\""}},
      {"/wsdl/IWSDLPublish", {"location=\"" + proxy + "/soap/IWSDLPublish\""}},
      {"/inspection.wsil", {"location=\"" + proxy + "/wsdl/Ifuncoes\"", "location=\"" + proxy + "/wsdl/IDMPedidos\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult result = Fetch(c.path);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.substr(result.output.rfind('\n') + 1), "200");
    for (const std::string& piece : c.expected) {
      EXPECT_NE(result.output.find(piece), std::string::npos) << piece << " in " << result.output.substr(0, 2000);
    }
    // No address of an instance and none with the wrong scheme.
    for (const auto& instance : instances_) {
      EXPECT_EQ(result.output.find("127.0.0.1:" + std::to_string(instance->port())), std::string::npos);
    }
    EXPECT_EQ(result.output.find("http://127.0.0.1"), std::string::npos);
  }
  // A SOAP call is balanced too and passes untouched.
  const RunResult soap = Fetch("/soap/Ifuncoes", {"-H", "SOAPAction: \"urn:nada#X\"", "--data-binary", "x"});
  EXPECT_NE(soap.output.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << soap.output;
}

}  // namespace
}  // namespace pedidos::testing
