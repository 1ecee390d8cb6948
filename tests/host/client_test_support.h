// What the tests of real SOAP toolkits as clients share: the service on a
// fresh demo database, a scratch folder for generated code, and the rule for
// a toolkit that is not installed.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/http_test_support.h"
#include "support/test_database.h"

namespace pedidos::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// pedidos-httpd with the service library `extension` on a fresh embedded demo
// database, with the cipher key "chave".
class RunningService {
 public:
  RunningService(const std::string& httpd, const std::string& extension)
      : database_(TestDatabase::Embedded(TestDatabase::Content::kDemo)),
        server_(httpd, {"--extension", extension},
                {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database_->path(),
                 "PEDIDOS_USER_NAME=SYSDBA", "PEDIDOS_CHAVECRIPTOGRAFIA=chave"}) {}
  [[nodiscard]] std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port());
  }
  [[nodiscard]] int port() const { return server_.port(); }
  [[nodiscard]] std::string Output() const { return server_.Output(); }
  TestDatabase& database() { return *database_; }

 private:
  std::unique_ptr<TestDatabase> database_;
  ServerProcess server_;
};

// A fresh folder under the temporary directory, removed with its content.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("pedidos-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] std::string path() const { return path_.string(); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

// Runs the shell commands `script` in `folder` (at most `timeout`); the exit
// code and standard output, standard error in `errors`.
inline RunResult RunInFolder(const std::string& folder, const std::string& script,
                             const std::vector<std::string>& env, std::string& errors,
                             std::chrono::seconds timeout) {
  const std::string error_file = folder + "/.stderr";
  RunResult run =
      RunToEnd("/bin/bash", {"-c", "cd \"$0\" && { " + script + "\n} 2>\"$0/.stderr\"", folder},
               env, timeout);
  errors = ReadText(error_file);
  return run;
}

// The Java stack: Axis 1.4 from Debian's libaxis-java on the JDK.
inline bool AxisInstalled() {
  return ::access("/usr/share/java/axis.jar", R_OK) == 0 && ::access("/usr/bin/javac", X_OK) == 0 &&
         RunToEnd("/usr/bin/javac", {"-version"}).exit_code == 0;
}

// The .NET stack: Mono's wsdl and mcs from Debian's mono-devel.
inline bool MonoInstalled() {
  return ::access("/usr/bin/wsdl", X_OK) == 0 && ::access("/usr/bin/mcs", X_OK) == 0 &&
         ::access("/usr/bin/mono", X_OK) == 0;
}

// A toolkit that is missing skips its test, unless the run requires every
// server and toolkit (PEDIDOS_REQUIRE_SERVER=1, as scripts/test sets): then
// it fails, since scripts/install-deps test installs it.
#define PEDIDOS_REQUIRE_TOOLKIT(installed, what)                                           \
  do {                                                                                     \
    if (!(installed)) {                                                                    \
      if (::pedidos::testing::TestDatabase::ServerRequired()) {                            \
        FAIL() << what << " is not installed (scripts/install-deps test installs it)";     \
      }                                                                                    \
      GTEST_SKIP() << what << " is not installed (scripts/install-deps test installs it)"; \
    }                                                                                      \
  } while (false)

}  // namespace pedidos::testing
