// `cmake --install` of this build into a staging folder (DESTDIR), and what
// the systemd unit relies on: the files in their places, a settings file that
// only the service may read and that a new install keeps, the installed front
// end finding the installed library, starts that fail at once naming the
// setting, exit codes the unit's restart rule knows, a unit systemd accepts.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontend/http_test_support.h"
#include "frontend/server_options.h"

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;

const std::string kCmake = PEDIDOS_CMAKE_COMMAND;
const std::string kBuildDir = PEDIDOS_BUILD_DIR;
const std::string kSystemdAnalyze = PEDIDOS_SYSTEMD_ANALYZE;  // empty when not found
// Install paths as configured, all absolute.
const std::string kBinDir = PEDIDOS_INSTALL_BINDIR;
const std::string kExtensionDir = PEDIDOS_INSTALL_EXTENSIONDIR;
const std::string kSettingsDir = PEDIDOS_INSTALL_SETTINGSDIR;
const std::string kUnitDir = PEDIDOS_INSTALL_UNITDIR;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = fs::temp_directory_path() / ("pedidos-install-" + std::to_string(getpid()));
    fs::remove_all(stage_);
    fs::create_directories(stage_);
    Install();
  }
  void TearDown() override { fs::remove_all(stage_); }

  void Install() {
    const RunResult run =
        RunToEnd(kCmake, {"--install", kBuildDir}, {"DESTDIR=" + stage_.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    last_install_output_ = run.output;
  }
  // An absolute install path inside the staging folder.
  [[nodiscard]] fs::path Staged(const std::string& path) const {
    return stage_ / fs::path(path).relative_path();
  }
  [[nodiscard]] fs::path Settings() const { return Staged(kSettingsDir + "/pedidos.conf"); }

  fs::path stage_;
  std::string last_install_output_;
};

TEST_F(InstallTest, PutsEachFileInItsPlace) {
  struct Case {
    std::string path;
    bool executable;
  } cases[] = {
      {kBinDir + "/pedidos-httpd", true},
      {kBinDir + "/pedidos-admin", true},
      {kExtensionDir + "/pedidos.so", false},
      {kUnitDir + "/pedidos-httpd@.service", false},
      {kSettingsDir + "/pedidos.conf.sample", false},
      {kSettingsDir + "/pedidos.conf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path staged = Staged(c.path);
    ASSERT_TRUE(fs::is_regular_file(staged));
    const bool runs = (fs::status(staged).permissions() & fs::perms::owner_exec) != fs::perms::none;
    EXPECT_EQ(runs, c.executable);
  }
}

TEST_F(InstallTest, TheSettingsFileIsTheServicesAloneAndSurvivesTheNextInstall) {
  struct stat info {};
  ASSERT_EQ(::stat(Settings().c_str(), &info), 0);
  const group* service_group = ::getgrnam("pedidos");
  const bool group_may_read = service_group != nullptr && info.st_gid == service_group->gr_gid;
  EXPECT_EQ(info.st_mode & 07777, group_may_read ? 0640u : 0600u) << std::oct << info.st_mode;
  EXPECT_EQ(info.st_uid, ::geteuid());

  // An edited file, even one made readable by its owner alone, stays as it is.
  {
    std::ofstream out(Settings(), std::ios::app);
    out << "Password = edited-by-the-administrator\n";
  }
  fs::permissions(Settings(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string edited = ReadAll(Settings());
  Install();
  EXPECT_EQ(ReadAll(Settings()), edited);
  ASSERT_EQ(::stat(Settings().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_NE(last_install_output_.find("Kept: " + Settings().string()), std::string::npos)
      << last_install_output_;
}

TEST_F(InstallTest, StartsFailAtOnceNamingTheSetting) {
  // What ExecStartPre (pedidos-admin settings --check) and ExecStart
  // (pedidos-httpd, loading the installed library by default) say about the
  // installed settings file, edited as given; 0 for the front end means it
  // came up (and was then stopped).
  const std::string admin = Staged(kBinDir + "/pedidos-admin").string();
  const std::string httpd = Staged(kBinDir + "/pedidos-httpd").string();
  const std::string library = Staged(kExtensionDir + "/pedidos.so").string();
  const std::string database = (stage_ / "orders.fdb").string();
  struct Case {
    const char* name;
    std::string settings_lines;
    int admin_code;
    int httpd_code;
    std::string message;  // in both outputs unless a code is 0
  } cases[] = {
      {"as installed", "", 1, kHttpdExitExtension, "ChaveCriptografia: the cipher key is empty"},
      {"no database", "ChaveCriptografia = k\n", 1, 0, "Database: the setting is empty"},
      {"bad code page", "ChaveCriptografia = k\nDatabase = " + database + "\nAnsiCodePage = 437\n",
       1, kHttpdExitExtension, "AnsiCodePage: unsupported code page '437'"},
      {"misspelt name", "ChaveCriptografa = k\n", 1, kHttpdExitExtension,
       "unknown setting 'ChaveCriptografa'"},
      {"unknown interface",
       "ChaveCriptografia = k\nDatabase = " + database +
           "\nServedInterfaces = Ifuncoes, IDMPedido\n",
       1, kHttpdExitExtension, "ServedInterfaces: unknown interface 'IDMPedido'"},
      {"bad origin", "ChaveCriptografia = k\nDatabase = " + database + "\nAllowedOrigins = null\n",
       1, kHttpdExitExtension, "AllowedOrigins: 'null' is not an origin"},
      {"bad base URL",
       "ChaveCriptografia = k\nDatabase = " + database + "\nPublicBaseUrl = https://h/?q\n", 1,
       kHttpdExitExtension, "PublicBaseUrl: 'https://h/?q' is not an http or https URL"},
      {"complete", "ChaveCriptografia = k\nDatabase = " + database + "\n", 0, 0, ""},
  };
  // The complete settings name a database that exists: the library refuses
  // to start on a database of the embedded engine that it cannot open.
  const RunResult created = RunToEnd(admin, {"create"},
                                     {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database,
                                      "PEDIDOS_CHAVECRIPTOGRAFIA=k"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  const std::string installed = ReadAll(Settings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(Settings(), std::ios::trunc);
      out << installed << c.settings_lines;
    }
    const std::vector<std::string> env = {"PEDIDOS_SETTINGS=" + Settings().string()};
    const RunResult checked = RunToEnd(admin, {"settings", "--check"}, env);
    EXPECT_EQ(checked.exit_code, c.admin_code) << checked.output;
    EXPECT_NE(checked.output.find(c.message), std::string::npos) << checked.output;
    if (c.httpd_code == 0) {
      ServerProcess server(httpd, {}, env);
      ASSERT_NE(server.port(), 0);
      EXPECT_NE(server.Output().find("serving " + library), std::string::npos) << server.Output();
      server.Signal(SIGTERM);
      EXPECT_EQ(server.Wait(10s), kHttpdExitOk);
    } else {
      const RunResult started = RunToEnd(httpd, {"--port", "0"}, env);
      EXPECT_EQ(started.exit_code, c.httpd_code) << started.output;
      EXPECT_NE(started.output.find("extension " + library + " refused to start"),
                std::string::npos)
          << started.output;
      EXPECT_NE(started.output.find(c.message), std::string::npos) << started.output;
    }
  }
  // A settings file that cannot be read: the unit names one that the
  // administrator may have removed.
  const std::vector<std::string> missing = {"PEDIDOS_SETTINGS=" +
                                            (stage_ / "absent.conf").string()};
  const RunResult checked = RunToEnd(admin, {"settings", "--check"}, missing);
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_NE(checked.output.find("absent.conf"), std::string::npos) << checked.output;
  const RunResult started = RunToEnd(httpd, {"--port", "0"}, missing);
  EXPECT_EQ(started.exit_code, kHttpdExitExtension);
  EXPECT_NE(started.output.find("absent.conf"), std::string::npos) << started.output;
}

// The unit's second pre-start command: a database that is missing, or
// lacks part of the schema, fails the start before the front end runs.
TEST_F(InstallTest, ThePreStartCheckRefusesADatabaseTheServiceCannotUse) {
  const std::string admin = Staged(kBinDir + "/pedidos-admin").string();
  const std::string database = (stage_ / "orders.fdb").string();
  {
    std::ofstream out(Settings(), std::ios::app);
    out << "ChaveCriptografia = k\nDatabase = " << database << "\n";
  }
  const std::vector<std::string> env = {"PEDIDOS_SETTINGS=" + Settings().string()};
  const RunResult missing = RunToEnd(admin, {"check"}, env);
  EXPECT_EQ(missing.exit_code, 1) << missing.output;
  EXPECT_NE(missing.output.find(database), std::string::npos) << missing.output;
  const RunResult created = RunToEnd(admin, {"create"}, env);
  ASSERT_EQ(created.exit_code, 0) << created.output;
  const RunResult checked = RunToEnd(admin, {"check"}, env);
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_NE(
      checked.output.find("Schema: every table, column and key the service needs is there.\n"),
      std::string::npos)
      << checked.output;
}

TEST_F(InstallTest, TheUnitDoesNotRestartAStartThatCannotSucceed) {
  const std::string unit = ReadAll(Staged(kUnitDir + "/pedidos-httpd@.service"));
  const std::string expected = "RestartPreventExitStatus=" + std::to_string(kHttpdExitUsage) + " " +
                               std::to_string(kHttpdExitExtension) + "\n";
  EXPECT_NE(unit.find(expected), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=PEDIDOS_SETTINGS=" + kSettingsDir + "/pedidos.conf\n"),
            std::string::npos);
  // Neither a wrong setting nor a database the service cannot use starts it,
  // while a database server that answers late (at boot) is waited for, within
  // the start's own time limit; the embedded engine's lock folder is the
  // service's own.
  EXPECT_NE(unit.find("ExecStartPre=" + kBinDir + "/pedidos-admin settings --check\nExecStartPre=" +
                      kBinDir + "/pedidos-admin check --wait 120\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nTimeoutStartSec=150\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=FIREBIRD_LOCK=%S/pedidos/firebird-lock\n"), std::string::npos);
  EXPECT_NE(unit.find("StateDirectory=pedidos pedidos/firebird-lock\n"), std::string::npos);
}

TEST_F(InstallTest, SystemdAcceptsTheUnit) {
  if (kSystemdAnalyze.empty()) GTEST_SKIP() << "systemd-analyze not found (package systemd)";
  // An instance of the template whose programs are the staged ones; any
  // warning about the unit fails the test.
  std::string unit = ReadAll(Staged(kUnitDir + "/pedidos-httpd@.service"));
  const std::string programs = kBinDir + "/";
  for (std::size_t at = unit.find(programs); at != std::string::npos;
       at = unit.find(programs, at)) {
    const std::string staged = Staged(kBinDir).string() + "/";
    unit.replace(at, programs.size(), staged);
    at += staged.size();
  }
  const fs::path instance = stage_ / "units" / "pedidos-httpd@8081.service";
  fs::create_directories(instance.parent_path());
  std::ofstream(instance) << unit;
  const RunResult verified = RunToEnd(kSystemdAnalyze, {"verify", instance.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
}

}  // namespace
}  // namespace pedidos::testing
