// Test databases: a fresh orders database per fixture, on the embedded engine
// or on the Firebird server, dropped again when the fixture ends.
//
// The server is found through PEDIDOS_TEST_SERVER (host, e.g. "localhost"),
// PEDIDOS_TEST_SERVER_USER and PEDIDOS_TEST_SERVER_PASSWORD; scripts/test
// starts the server and sets them. Without them server cases skip, unless
// PEDIDOS_REQUIRE_SERVER=1, which turns the skip into a failure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  [[nodiscard]] const std::string& path() const { return path_; }

  // Runs statements on a connection of their own, each committed by itself.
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
#define PEDIDOS_REQUIRE_TEST_SERVER(db)                                              \
  do {                                                                               \
    if (!(db)) {                                                                     \
      if (::pedidos::testing::TestDatabase::ServerRequired())                        \
        FAIL() << ::pedidos::testing::TestDatabase::ServerMissingMessage();          \
      GTEST_SKIP() << ::pedidos::testing::TestDatabase::ServerMissingMessage();      \
    }                                                                                \
  } while (false)
