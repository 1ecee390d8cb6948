/*
 * Runs the shipped nginx configuration as a test fixture, in front of real service instances and a
 * test database. Start brings up the instances, creates TLS files, writes edited copies of the
 * configuration into a temporary folder and launches nginx there, each step using ports or paths
 * the earlier ones stored in the fixture. Tests then send requests through curl with Fetch or
 * Post, and StatusOf and BodyOf take the printed result apart. TearDown stops nginx first, then
 * the instances and the database, and removes the folder last.
 */
#include "deploy/nginx_proxy.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/loopback_port.h"

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
const std::string kNginx = PEDIDOS_NGINX;      // empty when not found
const std::string kOpenssl = PEDIDOS_OPENSSL;  // empty when not found
const std::string kCurl = PEDIDOS_CURL;        // empty when not found
const fs::path kProxyConfig = PEDIDOS_NGINX_CONFIG;
const fs::path kSnippets = PEDIDOS_NGINX_SNIPPETS;
const fs::path kSettingsSample = PEDIDOS_SETTINGS_SAMPLE;

// Replaces the one occurrence of `from`; fails the test when there is none,
// since then the shipped configuration changed shape.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to,
                 const fs::path& file) {
  // Only the first match is changed. A failed assertion returns from this helper alone, so the
  // caller carries on until something checks HasFatalFailure, as Start does.
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "'" << from << "' is not in " << file;
  text.replace(at, from.size(), to);
}

// What follows "server ADDRESS" up to the semicolon on its line in `text`
// (" max_fails=0", or empty); fails the test when there is no such line.
std::string ServerParameters(const std::string& text, const std::string& address,
                             const fs::path& file) {
  const std::string line = "server " + address;
  const std::size_t at = text.find(line);
  // A missing address leaves both positions at npos, so the one check below covers a missing line
  // and a missing semicolon alike.
  const std::size_t end = at == std::string::npos ? at : text.find(';', at);
  if (end == std::string::npos) {
    // ASSERT macros need a function returning void, so this records a non-fatal failure and hands
    // back an empty string.
    ADD_FAILURE() << "'" << line << "' is not in " << file;
    return {};
  }
  return text.substr(at + line.size(), end - at - line.size());
}

void Openssl(const std::vector<std::string>& args) {
  const RunResult made = RunToEnd(kOpenssl, args);
  ASSERT_EQ(made.exit_code, 0) << made.output;
}

void ChownToNobody(const fs::path& folder) {
  // Only root needs this: NginxProcess then runs nginx as nobody, which must read the keys and
  // create its logs, pid file and temporary folders here. Otherwise nginx runs as the user who
  // made the files.
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The iterator visits what is inside the folder but not the folder itself, hence the separate
  // chown above.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
}

}  // namespace

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

// Forks nginx on the nginx.conf in the folder, then polls the port until it stops refusing
// connections, for at most 10 seconds. Failure to come up is reported as a test failure, not
// thrown, so the caller must still check running().
NginxProcess::NginxProcess(const fs::path& folder, int port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before root is given up; the descriptors stay usable after the change of user. They
    // catch what nginx prints before its error log is open.
    const int out = ::open((folder / "nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      // Groups and gid must go before the uid: once the process is no longer root it may not
      // change them.
      if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        // _exit ends the child without running the exit handlers or flushing the stream buffers it
        // inherited from the test process.
        _exit(126);
      }
    }
    const std::string prefix = folder.string() + "/";
    const std::string errors = (folder / "error.log").string();
    const std::string config = (folder / "nginx.conf").string();
    ::execl(kNginx.c_str(), "nginx", "-p", prefix.c_str(), "-e", errors.c_str(), "-c",
            config.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, for instance because the program cannot be run.
    _exit(127);
  }
  pid_ = pid;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (!ConnectionRefused(port)) return;
    int status = 0;
    // With WNOHANG this returns the pid only once nginx has ended, so a configuration error ends
    // the wait at once instead of using up the 10 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so the destructor must not signal it.
      // After a mere timeout pid_ is kept and the destructor still stops nginx.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "nginx did not come up: " << ReadAll(folder / "nginx.out")
                << ReadAll(folder / "error.log");
}

// SIGQUIT asks nginx for a graceful stop. It gets about 2 seconds (200 polls of 10 ms) before
// SIGKILL, and either way the child is reaped so that no zombie remains.
NginxProcess::~NginxProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Skips and assertions return from Start at the point where they occur, possibly with only part of
// the fixture built; TearDown copes with that. The order matters: the configuration needs the
// instances' ports and the certificate paths, and nginx needs all the files in place.
void ProxyTest::Start(const Layout& layout) {
  if (kService.empty())
    GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
  for (const auto& [program, package] :
       {std::pair{kNginx, "nginx"}, {kOpenssl, "openssl"}, {kCurl, "curl"}}) {
    if (program.empty()) {
      // Where a database server is required, a missing program is a failure rather than a skip, so
      // such a run cannot pass without testing the proxy.
      if (TestDatabase::ServerRequired())
        FAIL() << package << " is not installed (scripts/install-deps)";
      GTEST_SKIP() << package << " is not installed (scripts/install-deps)";
    }
  }
  database_ = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(database_);
  auth_ = layout.auth;
  supplier_port_ = FreeLoopbackPort();
  back_office_port_ = FreeLoopbackPort();
  ASSERT_NE(supplier_port_, 0);
  ASSERT_NE(back_office_port_, 0);

  // The name depends on the process id alone, so tests of one process share it and must run one
  // after another. Leftovers under the same name are removed first.
  folder_ = fs::temp_directory_path() / ("pedidos-nginx-" + std::to_string(getpid()));
  fs::remove_all(folder_);
  fs::create_directories(folder_ / "snippets");
  // The instances run on the shipped settings sample, with the database,
  // its user and the key filled in as an operator does: what it says of the
  // published addresses must hold behind the TLS blocks. (Not pedidos.conf:
  // nginx's file of that name goes beside it, and an instance started again
  // reads its settings anew.)
  const fs::path settings = folder_ / "pedidos-service.conf";
  {
    // The inner block closes the stream, so the settings are on disk before any instance starts
    // and reads them.
    std::ofstream out(settings);
    out << ReadAll(kSettingsSample) << "\nDatabase = " << database_->settings().database
        << "\nUser_Name = " << database_->settings().user_name
        << "\nPassword = " << database_->settings().password << "\nChaveCriptografia = chave\n";
  }
  const std::vector<std::string> common = {"PEDIDOS_SETTINGS=" + settings.string()};
  // What pedidos-httpd-PORT.env holds for each kind of instance.
  std::vector<std::string> supplier_env = common;
  // Only the suppliers' instances get this entry; the back office's runs with the common
  // environment.
  supplier_env.push_back("PEDIDOS_SERVEDINTERFACES=Ifuncoes");
  std::vector<std::string> back_office_env = common;
  // A stop that takes longer than this ends with exit code 1 and says so.
  // nginx connects from 127.0.0.1; the tests' clients come from other
  // loopback addresses, which the default (all of loopback) would trust as
  // proxies too.
  const std::vector<std::string> args = {"--extension", kService,          "--shutdown-timeout",
                                         "15",          "--trusted-proxy", "127.0.0.1"};
  for (int i = 0; i < layout.supplier_instances; ++i) {
    if (layout.restartable_suppliers) {
      // A restartable instance is given its port here, while a ServerProcess is asked for its port
      // after it has started.
      const int port = FreeLoopbackPort();
      ASSERT_NE(port, 0);
      restartable_suppliers_.push_back(
          std::make_unique<RestartableInstance>(kHttpd, args, supplier_env, port));
      ASSERT_TRUE(restartable_suppliers_.back()->Start())
          << restartable_suppliers_.back()->Output();
    } else {
      suppliers_.push_back(std::make_unique<ServerProcess>(kHttpd, args, supplier_env));
      ASSERT_NE(suppliers_.back()->port(), 0) << suppliers_.back()->Output();
    }
  }
  back_office_ = std::make_unique<ServerProcess>(kHttpd, args, back_office_env);
  ASSERT_NE(back_office_->port(), 0) << back_office_->Output();

  MakeTlsFiles();
  // An assertion that failed inside the helper has only left the helper, so Start has to stop by
  // itself here and after the next two steps.
  if (HasFatalFailure()) return;
  WriteConfiguration(layout);
  if (HasFatalFailure()) return;
  ChownToNobody(folder_);
  if (HasFatalFailure()) return;
  nginx_ = std::make_unique<NginxProcess>(folder_, supplier_port_);
  ASSERT_TRUE(nginx_->running());
  // The constructor waited for the suppliers' port only, so the back office's block is checked
  // separately.
  ASSERT_FALSE(ConnectionRefused(back_office_port_));
}

void ProxyTest::MakeTlsFiles() {
  const auto file = [&](const char* name) { return (folder_ / name).string(); };
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  const auto request = [&](std::vector<std::string> args) {
    // The key options go right after the subcommand: {"req", "-x509", ...} becomes "req -newkey ec
    // ... -nodes -x509 ...". With -nodes the key is not encrypted, so nginx and curl can read it
    // without a passphrase.
    args.insert(args.begin() + 1, ec_key.begin(), ec_key.end());
    Openssl(args);
  };
  // The proxy's certificate, which clients check against itself.
  certificate_ = file("pedidos.pem");
  key_ = file("pedidos.key");
  request({"req", "-x509", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
           "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", certificate_});
  // The back-office CA and a client certificate it signed.
  client_ca_ = file("backoffice-ca.pem");
  const std::string ca_key = file("backoffice-ca.key");
  request({"req", "-x509", "-days", "1", "-subj", "/CN=pedidos test back office CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
           "-keyout", ca_key, "-out", client_ca_});
  client_certificate_ = file("compras.pem");
  client_key_ = file("compras.key");
  const std::string signing_request = file("compras.csr");
  request({"req", "-new", "-subj", "/CN=compras-teste", "-keyout", client_key_, "-out",
           signing_request});
  Openssl({"x509", "-req", "-in", signing_request, "-CA", client_ca_, "-CAkey", ca_key,
           "-set_serial", "2", "-days", "1", "-out", client_certificate_});
  // The same name, signed by itself rather than by the CA.
  foreign_certificate_ = file("foreign.pem");
  foreign_key_ = file("foreign.key");
  request({"req", "-x509", "-days", "1", "-subj", "/CN=compras-teste", "-keyout", foreign_key_,
           "-out", foreign_certificate_});
  // The back office's user, its password as SHA-256 crypt.
  htpasswd_ = file("backoffice.htpasswd");
  const RunResult hashed =
      RunToEnd(kOpenssl, {"passwd", "-5", "-salt", "pedidosteste", kBackOfficePassword});
  ASSERT_EQ(hashed.exit_code, 0) << hashed.output;
  // The line break at its end comes from openssl's own output.
  std::ofstream(htpasswd_) << kBackOfficeUser << ":" << hashed.output;
}

void ProxyTest::WriteConfiguration(const Layout& layout) {
  std::string proxy = ReadAll(kProxyConfig);
  // One server line per suppliers' instance, each with the parameters the
  // shipped lines give.
  std::vector<int> supplier_ports;
  for (const auto& instance : suppliers_) supplier_ports.push_back(instance->port());
  for (const auto& instance : restartable_suppliers_) supplier_ports.push_back(instance->port());
  // Read before any replacement, while the shipped addresses are still in the text.
  const std::string shipped_parameters = ServerParameters(proxy, "127.0.0.1:8081", kProxyConfig);
  ASSERT_EQ(ServerParameters(proxy, "127.0.0.1:8082", kProxyConfig), shipped_parameters)
      << "the suppliers' two server lines differ";
  std::string supplier_servers;
  for (const int port : supplier_ports) {
    supplier_servers += "server 127.0.0.1:" + std::to_string(port) + shipped_parameters + ";\n    ";
  }
  ReplaceOnce(proxy, "server 127.0.0.1:8081" + shipped_parameters + ";", supplier_servers,
              kProxyConfig);
  ReplaceOnce(proxy, "server 127.0.0.1:8082" + shipped_parameters + ";", "", kProxyConfig);
  // The pattern stops at the port, so any parameters after it stay as shipped.
  ReplaceOnce(proxy, "server 127.0.0.1:8091",
              "server 127.0.0.1:" + std::to_string(back_office_->port()), kProxyConfig);
  // A free loopback port replaces 443, which an unprivileged nginx normally may not bind. The IPv6
  // lines are removed, as the tests connect over IPv4 only.
  ReplaceOnce(proxy, "listen 443 ssl;",
              "listen 127.0.0.1:" + std::to_string(supplier_port_) + " ssl;", kProxyConfig);
  ReplaceOnce(proxy, "listen [::]:443 ssl;", "", kProxyConfig);
  ReplaceOnce(proxy, "listen 8443 ssl;",
              "listen 127.0.0.1:" + std::to_string(back_office_port_) + " ssl;", kProxyConfig);
  ReplaceOnce(proxy, "listen [::]:8443 ssl;", "", kProxyConfig);
  ReplaceOnce(proxy, "/etc/ssl/certs/pedidos.pem", certificate_, kProxyConfig);
  ReplaceOnce(proxy, "/etc/ssl/private/pedidos.key", key_, kProxyConfig);
  ReplaceOnce(proxy, "/etc/ssl/certs/pedidos-backoffice.pem", certificate_, kProxyConfig);
  ReplaceOnce(proxy, "/etc/ssl/private/pedidos-backoffice.key", key_, kProxyConfig);
  if (layout.auth == BackOfficeAuth::kBasic) {
    // The documented switch: the other include line is the active one.
    ReplaceOnce(proxy, "    include snippets/pedidos-backoffice-mtls.conf;",
                "    # include snippets/pedidos-backoffice-mtls.conf;", kProxyConfig);
    ReplaceOnce(proxy, "# include snippets/pedidos-backoffice-basic.conf;",
                "include snippets/pedidos-backoffice-basic.conf;", kProxyConfig);
  }
  // These come after the fixed edits, so each `from` must match the text as it now stands: "listen
  // 443 ssl;", for example, has already been replaced.
  for (const auto& [from, to] : layout.config_changes) ReplaceOnce(proxy, from, to, kProxyConfig);
  std::ofstream(folder_ / "pedidos.conf") << proxy;

  // Every snippet is copied, and three of them get paths inside the test folder. nginx resolves
  // the relative "include snippets/..." against the folder of nginx.conf, so it finds these
  // copies.
  for (const auto& entry : fs::directory_iterator(kSnippets)) {
    std::string snippet = ReadAll(entry.path());
    if (entry.path().filename() == "pedidos-backoffice-mtls.conf") {
      ReplaceOnce(snippet, "ssl_client_certificate /etc/nginx/pedidos/backoffice-ca.pem;",
                  "ssl_client_certificate " + client_ca_ + ";", entry.path());
    } else if (entry.path().filename() == "pedidos-proxy.conf") {
      ReplaceOnce(snippet, "access_log /var/log/nginx/pedidos-access.log pedidos;",
                  "access_log " + (folder_ / "pedidos-access.log").string() + " pedidos;",
                  entry.path());
    } else if (entry.path().filename() == "pedidos-backoffice-basic.conf") {
      ReplaceOnce(snippet, "auth_basic_user_file /etc/nginx/pedidos/backoffice.htpasswd;",
                  "auth_basic_user_file " + htpasswd_ + ";", entry.path());
    }
    std::ofstream(folder_ / "snippets" / entry.path().filename()) << snippet;
  }

  const std::string f = folder_.string();
  // With "daemon off" the master stays the very process that was forked, so pid_ is valid for
  // signals and waitpid. Logs, pid file and temporary paths all point into the test folder, where
  // the unprivileged user can write.
  std::ofstream(folder_ / "nginx.conf")
      << "daemon off;\nworker_processes 2;\npid " << f << "/nginx.pid;\nerror_log " << f
      << "/error.log;\n"
      << "events { worker_connections 256; }\nhttp {\n  access_log " << f << "/access.log;\n"
      << "  client_body_temp_path " << f << "/body;\n  proxy_temp_path " << f << "/proxy;\n"
      << "  fastcgi_temp_path " << f << "/fastcgi;\n  uwsgi_temp_path " << f << "/uwsgi;\n"
      << "  scgi_temp_path " << f << "/scgi;\n  include " << f << "/pedidos.conf;\n}\n";
}

void ProxyTest::TearDown() {
  // nginx goes first, so it has finished writing its error log before that is read and no longer
  // needs the instances stopped below.
  nginx_.reset();
  if (HasFailure() && !folder_.empty()) {
    // Refused connections are what a stopped instance leaves, one per
    // request picked for it: counted, not shown.
    std::istringstream lines(ReadAll(folder_ / "error.log"));
    std::string errors;
    int refused = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("connect() failed (111: Connection refused)") != std::string::npos) {
        ++refused;
      } else {
        errors += line + "\n";
      }
    }
    // At most the last 4000 bytes are shown: of 5000, output starts at offset 1000; shorter text
    // is shown whole.
    std::cerr << "nginx's error log (besides " << refused << " refused connections), last part:\n"
              << errors.substr(errors.size() > 4000 ? errors.size() - 4000 : 0);
  }
  suppliers_.clear();
  restartable_suppliers_.clear();
  back_office_.reset();
  database_.reset();
  // The path is empty when Start was left before choosing the folder, and then there is nothing to
  // remove.
  if (!folder_.empty()) fs::remove_all(folder_);
}

int ProxyTest::ProxyPort(Block block) const {
  return block == Block::kSuppliers ? supplier_port_ : back_office_port_;
}

std::string ProxyTest::ProxyUrl(Block block) const {
  return "https://127.0.0.1:" + std::to_string(ProxyPort(block));
}

RunResult ProxyTest::Fetch(Block block, const std::string& path, const Client& client,
                           std::vector<std::string> extra) const {
  // The -w format adds a line break and the status code after the body, which is what StatusOf and
  // BodyOf rely on. The self-signed certificate serves as its own CA, so verification stays on.
  std::vector<std::string> args = {"-sS", "--max-time",    "10", "--cacert", certificate_,
                                   "-w",  "\n%{http_code}"};
  if (!client.source_address.empty())
    args.insert(args.end(), {"--interface", client.source_address});
  if (client.foreign_certificate)
    args.insert(args.end(), {"--cert", foreign_certificate_, "--key", foreign_key_});
  if (client.wrong_password) {
    args.insert(args.end(),
                {"--user", std::string(kBackOfficeUser) + ":" + kBackOfficePassword + "x"});
  }
  // Sent in the form the layout's back office expects. When a foreign certificate or wrong
  // password is set as well, curl uses the last value given for the same option, so these win.
  if (client.credentials) {
    if (auth_ == BackOfficeAuth::kClientCertificate) {
      args.insert(args.end(), {"--cert", client_certificate_, "--key", client_key_});
    } else {
      args.insert(args.end(), {"--user", std::string(kBackOfficeUser) + ":" + kBackOfficePassword});
    }
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(ProxyUrl(block) + path);
  return RunToEnd(kCurl, args);
}

RunResult ProxyTest::Post(Block block, const std::string& path,
                          const std::vector<std::string>& actions, const std::string& envelope,
                          const Client& client, std::vector<std::string> extra) const {
  // Shared by all calls and atomic, so posts made from several threads at once each get a file of
  // their own: post-1.xml, post-2.xml and so on.
  static std::atomic<int> posts{0};
  const fs::path body = folder_ / ("post-" + std::to_string(++posts) + ".xml");
  // The temporary stream is closed at the end of this statement, so the body is complete before
  // curl reads it.
  std::ofstream(body) << envelope;
  // --data-binary sends the file byte for byte, whereas plain --data would strip its line breaks.
  extra.insert(extra.end(), {"-H", "Content-Type: text/xml", "--data-binary", "@" + body.string()});
  // One header per action: an empty list sends no SOAPAction at all, and two entries send the
  // header twice.
  for (const std::string& action : actions)
    extra.insert(extra.end(), {"-H", "SOAPAction: " + action});
  RunResult result = Fetch(block, path, client, extra);
  fs::remove(body);
  return result;
}

// Describes the credentials as one string: "none", "cert:CERTIFICATE:KEY" or
// "basic:USER:PASSWORD", depending on the block and the layout's kind of authentication.
std::string ProxyTest::ClientCredentials(bool back_office) const {
  if (!back_office) return "none";
  if (auth_ == BackOfficeAuth::kClientCertificate)
    return "cert:" + client_certificate_ + ":" + client_key_;
  return std::string("basic:") + kBackOfficeUser + ":" + kBackOfficePassword;
}

std::string StatusOf(const RunResult& result) {
  // "<a/>\n200" gives "200". Without a line break rfind returns npos, adding 1 wraps to 0, and the
  // whole output is returned.
  return result.output.substr(result.output.rfind('\n') + 1);
}

std::string BodyOf(const RunResult& result) {
  // The last line break is the one Fetch added, so line breaks within the body are kept.
  const std::size_t end = result.output.rfind('\n');
  return end == std::string::npos ? std::string() : result.output.substr(0, end);
}

std::string Envelope(const std::string& body) {
  // The body is inserted unescaped, so it must already be well-formed XML; it may use the
  // SOAP-ENV, xsd and xsi prefixes declared here.
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

}  // namespace pedidos::testing
