// Test support for the shipped nginx configuration (deploy/nginx): nginx with
// pedidos.conf and its snippets, addresses and files substituted, in front of
// pedidos-httpd instances on one database of the Firebird server, all on
// loopback. The suppliers' block fronts instances that serve Ifuncoes only,
// the back-office block instances that serve everything. Certificates, the
// back-office CA with a client certificate, and the htpasswd file are made
// here with openssl. nginx runs from a folder of its own (as nobody when the
// test runs as root); no system file is used.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deploy/restartable_instance.h"
#include "frontend/http_test_support.h"
#include "support/test_database.h"

namespace pedidos::testing {

[[nodiscard]] std::string ReadAll(const std::filesystem::path& path);
[[nodiscard]] std::size_t Count(const std::string& text, const std::string& piece);

// nginx in the foreground with the configuration in `folder`, as nobody when
// this process is root, up once `port` accepts. Stopped (SIGQUIT, then
// SIGKILL) by the destructor.
class NginxProcess {
 public:
  NginxProcess(const std::filesystem::path& folder, int port);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// How the back-office block tells its clients from others: the two snippets
// the configuration ships, of which it includes one.
enum class BackOfficeAuth { kClientCertificate, kBasic };

// The two server blocks of the configuration.
enum class Block { kSuppliers, kBackOffice };

// Who a request comes from: which credentials it shows the back office and
// which loopback address it is sent from.
struct Client {
  bool credentials = false;          // the back office's client certificate or user
  bool foreign_certificate = false;  // a client certificate of another CA
  bool wrong_password = false;       // the back office's user with another password
  std::string source_address = {};   // e.g. "127.0.0.2"; empty: the system's choice
};

class ProxyTest : public ::testing::Test {
 protected:
  struct Layout {
    int supplier_instances = 1;
    // The suppliers' instances on fixed ports (restartable_suppliers_), so
    // that a test can restart each on its port, instead of on ports of their
    // own choosing (suppliers_).
    bool restartable_suppliers = false;
    BackOfficeAuth auth = BackOfficeAuth::kClientCertificate;
    // More replacements in pedidos.conf, each of a text it holds.
    std::vector<std::pair<std::string, std::string>> config_changes;
  };

  // The database, the instances (the given number for the suppliers, one for
  // the back office) and nginx. Fails the test (fatally) when one of them
  // does not come up; skips when a program is missing and the server tests
  // may skip.
  void Start(const Layout& layout);
  void TearDown() override;

  [[nodiscard]] int ProxyPort(Block block) const;
  [[nodiscard]] std::string ProxyUrl(Block block) const;

  // One request through nginx with curl, checking the proxy's certificate;
  // the response body followed by a line with the status (000 when none came).
  [[nodiscard]] RunResult Fetch(Block block, const std::string& path, const Client& client = {},
                                std::vector<std::string> extra = {}) const;
  // A POST of `envelope` with the given SOAPAction lines (none when empty).
  [[nodiscard]] RunResult Post(Block block, const std::string& path,
                               const std::vector<std::string>& actions, const std::string& envelope,
                               const Client& client = {},
                               std::vector<std::string> extra = {}) const;
  // The credentials argument of tests/deploy/proxy_client.*: "none" or those
  // of the back office in the layout's kind.
  [[nodiscard]] std::string ClientCredentials(bool back_office) const;
  // The CA file that checks the proxy's certificate.
  [[nodiscard]] const std::string& ProxyCa() const { return certificate_; }

  std::unique_ptr<TestDatabase> database_;
  std::vector<std::unique_ptr<ServerProcess>> suppliers_;
  std::vector<std::unique_ptr<RestartableInstance>> restartable_suppliers_;
  std::unique_ptr<ServerProcess> back_office_;
  BackOfficeAuth auth_ = BackOfficeAuth::kClientCertificate;
  std::filesystem::path folder_;
  std::unique_ptr<NginxProcess> nginx_;

 private:
  void MakeTlsFiles();
  void WriteConfiguration(const Layout& layout);

  std::string certificate_;
  std::string key_;
  std::string client_ca_;
  std::string client_certificate_;
  std::string client_key_;
  std::string foreign_certificate_;
  std::string foreign_key_;
  std::string htpasswd_;
  int supplier_port_ = 0;
  int back_office_port_ = 0;
};

// The status line curl's -w appends to a Fetch, and the body before it.
[[nodiscard]] std::string StatusOf(const RunResult& result);
[[nodiscard]] std::string BodyOf(const RunResult& result);

// A SOAP 1.1 envelope with the usual namespace declarations around `body`.
[[nodiscard]] std::string Envelope(const std::string& body);

// The back office's user and password in the htpasswd file.
inline constexpr char kBackOfficeUser[] = "compras-teste";
inline constexpr char kBackOfficePassword[] = "s3nha-longa-do-escritorio";

}  // namespace pedidos::testing
