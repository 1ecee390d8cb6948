// pedidos-admin and pedidos-httpd as processes: a create interrupted by
// SIGINT part way leaves no database (and --if-missing and check then say
// so or create it), and both programs work as a user other than root, whoever
// ran the embedded engine first.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "data/schema.h"
#include "data/sql_connection.h"
#include "frontend/http_test_support.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;

const std::string kAdmin = PEDIDOS_ADMIN_PATH;
const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;  // empty when not built
const std::string kSetpriv = PEDIDOS_SETPRIV;                 // empty when not found

// A folder of its own for each test, removed at its end.
class AdminProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("pedidos-admin-process-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  [[nodiscard]] std::string Database() const { return (folder_ / "pedidos.fdb").string(); }
  [[nodiscard]] std::vector<std::string> Env(const std::string& database) const {
    return {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database,
            "PEDIDOS_USER_NAME=SYSDBA", "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
  }
  // The files left in the test's folder.
  [[nodiscard]] std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path folder_;
};

// SIGINT after the first table, once the schema is complete, and in the
// middle of the demo data: never a database, never a file left behind.
TEST_F(AdminProcessTest, AnInterruptedCreateLeavesNoDatabase) {
  const int schema = static_cast<int>(SchemaStatements().size());
  for (const int after : {1, schema, schema + 4}) {
    SCOPED_TRACE("interrupted after statement " + std::to_string(after));
    std::vector<std::string> env = Env(Database());
    env.push_back("PEDIDOS_ADMIN_TEST_INTERRUPT_AFTER=" + std::to_string(after));
    const RunResult interrupted = RunToEnd(kAdmin, {"create", "--demo"}, env);
    EXPECT_EQ(interrupted.exit_code, 1);
    EXPECT_EQ(
        interrupted.output,
        "pedidos-admin: interrupted (signal 2); no database was created at " + Database() + "\n");
    EXPECT_EQ(Files(), std::vector<std::string>{});
  }
  const RunResult checked = RunToEnd(kAdmin, {"check"}, Env(Database()));
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_NE(checked.output.find("pedidos-admin: "), std::string::npos) << checked.output;
  EXPECT_EQ(Files(), std::vector<std::string>{});

  const RunResult created = RunToEnd(kAdmin, {"create", "--demo", "--if-missing"}, Env(Database()));
  EXPECT_EQ(created.exit_code, 0) << created.output;
  EXPECT_EQ(created.output, "Created database " + Database() + " with demo data.\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"pedidos.fdb"});
  const RunResult complete = RunToEnd(kAdmin, {"check"}, Env(Database()));
  EXPECT_EQ(complete.exit_code, 0) << complete.output;
  EXPECT_NE(complete.output.find("sqlProdutos: 6 rows"), std::string::npos) << complete.output;
}

// Without a settings file, a setting the service needs is reported missing
// together with the file that was not found.
TEST_F(AdminProcessTest, AMissingSettingNamesTheMissingSettingsFile) {
  if (fs::exists("/etc/pedidos/pedidos.conf"))
    GTEST_SKIP() << "this machine has /etc/pedidos/pedidos.conf";
  const RunResult checked = RunToEnd(kAdmin, {"settings", "--check"}, {"PEDIDOS_SETTINGS="});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.output,
            "pedidos-admin: ChaveCriptografia: the cipher key is empty (no settings file was read: "
            "PEDIDOS_SETTINGS is not set and /etc/pedidos/pedidos.conf does not exist)\n");
  const RunResult named = RunToEnd(kAdmin, {"check"}, {"PEDIDOS_SETTINGS=" + Database() + ".conf"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.output, "pedidos-admin: Cannot read the settings file " + Database() +
                              ".conf (named by PEDIDOS_SETTINGS): No such file or directory\n");
}

// Both programs tell their version and commit, the same for both, and need
// no settings for it (an unreadable settings file does not stop them).
TEST_F(AdminProcessTest, BothProgramsTellTheSameVersionWithoutSettings) {
  const std::vector<std::string> env = {"PEDIDOS_SETTINGS=" + Database() + ".missing.conf"};
  const RunResult admin = RunToEnd(kAdmin, {"--version"}, env);
  const RunResult httpd = RunToEnd(kHttpd, {"--version"}, env);
  EXPECT_EQ(admin.exit_code, 0) << admin.output;
  EXPECT_EQ(httpd.exit_code, 0) << httpd.output;
  const std::regex line(
      "pedidos-(admin|httpd) ([0-9]+\\.[0-9]+\\.[0-9]+) \\(commit "
      "([0-9a-f]{12}(-modified)?|unknown)\\)\n");
  std::smatch admin_match;
  std::smatch httpd_match;
  ASSERT_TRUE(std::regex_match(admin.output, admin_match, line)) << admin.output;
  ASSERT_TRUE(std::regex_match(httpd.output, httpd_match, line)) << httpd.output;
  EXPECT_EQ(admin_match[2], httpd_match[2]);
  EXPECT_EQ(admin_match[3], httpd_match[3]);
  EXPECT_EQ(RunToEnd(kAdmin, {"--version", "x"}, env).exit_code, 2);
}

// The engine's default lock folder belongs to root (or to the server's
// user) here; the programs still work as nobody, with no FIREBIRD_LOCK set.
TEST_F(AdminProcessTest, BothProgramsWorkAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the programs as nobody";
  if (kSetpriv.empty()) GTEST_SKIP() << "setpriv is not installed (package util-linux)";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ::unsetenv("FIREBIRD_LOCK");
  // The engine's default folder as root leaves it: root's alone.
  {
    const auto root_only = TestDatabase::Embedded(TestDatabase::Content::kSchema);
    static_cast<void>(root_only->Scalar("SELECT COUNT(*) FROM PRODUTOS"));
  }
  ASSERT_EQ(::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The programs run from copies in the test's folder: the build folder may
  // sit in a folder nobody cannot enter (a clone in root's home, mode 0700).
  const auto copy_of = [&](const std::string& program) {
    const fs::path copy = folder_ / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy.string();
  };
  const std::string admin = copy_of(kAdmin);
  // Under a sanitizer, the suppression files its options name lie in the
  // clone as well: the programs get copies they can read.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_options;
  for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::string rewritten;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      std::string option(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (option.starts_with("suppressions=")) {
        const fs::path original = option.substr(std::string_view("suppressions=").size());
        const fs::path copy =
            folder_ / (std::string(variable) + "-" + original.filename().string());
        fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
        option = "suppressions=" + copy.string();
      }
      if (!rewritten.empty()) rewritten += ':';
      rewritten += option;
    }
    saved_options.emplace_back(variable, value);
    ::setenv(variable, rewritten.c_str(), 1);
  }
  struct RestoreOptions {
    std::vector<std::pair<std::string, std::optional<std::string>>>& saved;
    ~RestoreOptions() {
      for (const auto& [variable, value] : saved) ::setenv(variable.c_str(), value->c_str(), 1);
    }
  } restore_options{saved_options};
  const std::vector<std::string> as_nobody = {"--reuid=" + std::to_string(nobody->pw_uid),
                                              "--regid=" + std::to_string(nobody->pw_gid),
                                              "--clear-groups", "--"};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), admin);
    args.insert(args.begin(), as_nobody.begin(), as_nobody.end());
    return RunToEnd(kSetpriv, args, Env(Database()));
  };

  const RunResult created = run({"create", "--demo"});
  EXPECT_EQ(created.exit_code, 0) << created.output;
  EXPECT_EQ(created.output, "Created database " + Database() + " with demo data.\n");
  const RunResult checked = run({"check"});
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_NE(checked.output.find("sqlProdutos: 6 rows"), std::string::npos) << checked.output;

  if (kService.empty()) return;
  std::vector<std::string> args = as_nobody;
  args.insert(args.end(), {copy_of(kHttpd), "--extension", copy_of(kService)});
  ServerProcess server(kSetpriv, args, Env(Database()));
  ASSERT_NE(server.port(), 0) << server.Output();
  const auto answer = Exchange(
      server.port(),
      Request(
          "POST", "/soap/Ifuncoes",
          {"Content-Type: text/xml", "SOAPAction: \"urn:funcoesIntf-Ifuncoes#MontaPedidos\""},
          std::string("<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
                      "<NS1:MontaPedidos xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\"/></SOAP-ENV:Body>"
                      "</SOAP-ENV:Envelope>")));
  ASSERT_TRUE(answer) << server.Output();
  EXPECT_NE(answer->body.find("Pedidos encaminhados aos fornecedores com sucesso!"),
            std::string::npos)
      << answer->body << server.Output();
}

// backup and restore with gbak, on the embedded engine and on the server: a
// round trip gives the data back, neither command overwrites what it should
// not, a database in use is never replaced, and a file that is no backup
// leaves the database as it was.
TEST_F(AdminProcessTest, BackupAndRestoreRoundTrip) {
  if (access("/usr/bin/gbak", X_OK) != 0)
    GTEST_SKIP() << "gbak is not installed (firebird3.0-utils)";
  for (const bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "embedded");
    auto db = server ? TestDatabase::OnServer(TestDatabase::Content::kDemo)
                     : TestDatabase::Embedded(TestDatabase::Content::kDemo);
    if (!db) {
      if (TestDatabase::ServerRequired()) ADD_FAILURE() << TestDatabase::ServerMissingMessage();
      continue;
    }
    ::chmod(folder_.c_str(), 0777);  // a server writes its databases as its own user
    const std::vector<std::string> env = {
        "PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + db->settings().database,
        "PEDIDOS_USER_NAME=" + db->settings().user_name,
        "PEDIDOS_PASSWORD=" + db->settings().password, "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
    const std::string backup = (folder_ / (server ? "server.fbk" : "embedded.fbk")).string();
    const auto tool = [&](std::vector<std::string> args) { return RunToEnd(kAdmin, args, env); };

    RunResult result = tool({"backup", backup});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.rfind("Backed up " + db->settings().database + " into " + backup, 0),
              0u)
        << result.output;
    EXPECT_EQ(
        result.output.find(db->settings().password.empty() ? "\x01" : db->settings().password),
        std::string::npos);
    result = tool({"backup", backup});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "pedidos-admin: backup: " + backup +
                                 " exists already; remove it or name another file\n");

    db->Exec("DELETE FROM ITENS_PEDIDO");
    db->Exec("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 0");
    result = tool({"restore", backup});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output,
              "pedidos-admin: restore: the database " + db->settings().database +
                  " exists; restore --replace FILE replaces it while no one uses it\n");
    // In use: never replaced.
    {
      SqlConnection holder("sqlHolder", db->settings());
      holder.Open();
      result = tool({"restore", "--replace", backup});
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(
          result.output.find(server ? " is in use (1 attachment besides this one): stop the "
                                      "service's instances first"
                                    : " cannot be opened (is the service running? stop it first)"),
          std::string::npos)
          << result.output;
    }
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM ITENS_PEDIDO"), "0");
    // A file that is no backup: the database stays as it is.
    const std::string bogus = (folder_ / "bogus.fbk").string();
    {
      std::ofstream out(bogus);
      out << "not a backup";
    }
    result = tool({"restore", "--replace", bogus});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("the restore of " + bogus + " failed: gbak: ERROR:"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_ESTOQUEATUAL = 0"), "6");
    result = tool({"restore", "--replace", backup});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "Replaced " + db->settings().database + " from " + backup + ".\n");
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM ITENS_PEDIDO"), "2");
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_ESTOQUEATUAL = 0"), "0");
    // Nothing left beside the database.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> "
                         "CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0"),
              "0");
  }
  for (const std::string& name : Files()) {
    EXPECT_EQ(name.find(".restoring-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace pedidos::testing
