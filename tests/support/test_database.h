// Test databases: a fresh orders database per fixture, on the embedded engine
// or on the Firebird server, dropped again when the fixture ends.
//
// With PEDIDOS_TEST_KEPTATTACHMENTS=N (N > 0; the "kept." runs of a suite)
// settings() names a pool of N kept attachments of the database's own, so
// that the code under test runs on kept attachments; the helpers Exec and
// Scalar attach on their own.
//
// The server is found through PEDIDOS_TEST_SERVER (host, e.g. "localhost"),
// PEDIDOS_TEST_SERVER_USER and PEDIDOS_TEST_SERVER_PASSWORD; scripts/test
// starts the server and sets them. Without them server cases skip, unless
// PEDIDOS_REQUIRE_SERVER=1, which turns the skip into a failure.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/dm_pedidos.h"
#include "data/sql_connection.h"

namespace pedidos::testing {

class TestDatabase {
 public:
  enum class Content { kEmptyFile, kSchema, kDemo };

  // A new database file on the embedded engine.
  static std::unique_ptr<TestDatabase> Embedded(Content content = Content::kSchema);
  // A new database on the server, or nullptr when no server is configured.
  static std::unique_ptr<TestDatabase> OnServer(Content content = Content::kSchema);
  // The message to skip (or fail) with when OnServer gives nullptr.
  static std::string ServerMissingMessage();
  static bool ServerRequired();

  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  [[nodiscard]] const ConnectionSettings& settings() const { return settings_; }
  // The kept attachments of PEDIDOS_TEST_KEPTATTACHMENTS: 0 without.
  [[nodiscard]] static std::size_t KeptAttachments() {
    const char* text = std::getenv("PEDIDOS_TEST_KEPTATTACHMENTS");
    return text == nullptr || *text == '\0'
               ? 0
               : static_cast<std::size_t>(std::strtoul(text, nullptr, 10));
  }
  // How the service loads its orders data modules in this run: at their
  // first operation on kept attachments, else when they are created.
  [[nodiscard]] static ModuleLoading ServiceModuleLoading() {
    return KeptAttachments() > 0 ? ModuleLoading::kAtFirstUse : ModuleLoading::kAtCreation;
  }
  // Detaches the attachments that settings()' pool keeps idle (statements
  // kept on them would make DDL on their tables wait).
  void DetachKeptAttachments() const;
  [[nodiscard]] const std::string& path() const { return path_; }

  // The attachments to the database that connections hold, besides the
  // asking one (the engine's own and the idle ones settings()' pool keeps
  // do not count): what code under test left open.
  [[nodiscard]] int AttachmentsInUse() const;

  // Runs statements on a connection of their own, each committed by itself
  // (after DetachKeptAttachments).
  void Exec(std::string_view sql) const;
  // The first column of the first row of `sql` as text ("" for NULL or no row).
  [[nodiscard]] std::string Scalar(std::string_view sql) const;

 private:
  TestDatabase(std::string path, ConnectionSettings settings, Content content);

  std::string path_;
  ConnectionSettings settings_;
};

}  // namespace pedidos::testing

// Skips the current test when no server is configured (fails when one is
// required).
#define PEDIDOS_REQUIRE_TEST_SERVER(db)                                         \
  do {                                                                          \
    if (!(db)) {                                                                \
      if (::pedidos::testing::TestDatabase::ServerRequired())                   \
        FAIL() << ::pedidos::testing::TestDatabase::ServerMissingMessage();     \
      GTEST_SKIP() << ::pedidos::testing::TestDatabase::ServerMissingMessage(); \
    }                                                                           \
  } while (false)
