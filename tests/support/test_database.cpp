/*
 * Builds a throwaway Firebird database per object, hands out the settings to reach it and drops it
 * on destruction. The two factories differ only in those settings; both end in the private
 * constructor, which sets up the optional pool, creates the schema and then drops the tables
 * again, adds demo rows or stops there. Exec, Scalar and the demo insert run on unpooled copies of
 * the settings, so they leave the pool's attachments to the code under test. The destructor closes
 * the pool before the drop.
 */
#include "support/test_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "data/attachment_pool.h"
#include "data/schema.h"
#include "data/sql_query.h"

namespace pedidos::testing {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Process id plus a counter keeps names apart across processes and within one: the second call in
// process 4711 gives pedidos-test-4711-1.fdb. The counter is atomic, so threads do not draw the
// same number.
std::string NewPath() {
  static std::atomic<int> counter{0};
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  return (dir / ("pedidos-test-" + std::to_string(getpid()) + "-" +
                 std::to_string(counter.fetch_add(1)) + ".fdb"))
      .string();
}

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::Embedded(Content content) {
  const std::string path = NewPath();
  ConnectionSettings settings;
  settings.database = path;
  settings.user_name = "SYSDBA";
  settings.password = "";
  return std::unique_ptr<TestDatabase>(new TestDatabase(path, settings, content));
}

std::unique_ptr<TestDatabase> TestDatabase::OnServer(Content content) {
  const std::string host = Env("PEDIDOS_TEST_SERVER");
  if (host.empty()) return nullptr;
  const std::string path = NewPath();
  ConnectionSettings settings;
  // The path handed to the constructor stays without the host prefix, because it goes to
  // filesystem calls there and in the destructor.
  settings.database = host + ":" + path;
  settings.user_name = Env("PEDIDOS_TEST_SERVER_USER");
  if (settings.user_name.empty()) settings.user_name = "SYSDBA";
  settings.password = Env("PEDIDOS_TEST_SERVER_PASSWORD");
  return std::unique_ptr<TestDatabase>(new TestDatabase(path, settings, content));
}

std::string TestDatabase::ServerMissingMessage() {
  return "no Firebird server configured (PEDIDOS_TEST_SERVER); scripts/test starts one";
}

bool TestDatabase::ServerRequired() { return Env("PEDIDOS_REQUIRE_SERVER") == "1"; }

void TestDatabase::DetachKeptAttachments() const {
  if (settings_.attachments) settings_.attachments->DetachIdle();
}

namespace {

// Works on its own copy, so the reset leaves the caller's pool in place.
ConnectionSettings Unpooled(ConnectionSettings settings) {
  settings.attachments.reset();
  return settings;
}

}  // namespace

TestDatabase::TestDatabase(std::string path, ConnectionSettings settings, Content content)
    : path_(std::move(path)), settings_(std::move(settings)) {
  if (const std::size_t kept = KeptAttachments(); kept > 0) {
    // The argument is evaluated before the assignment, so the pool is built from settings that
    // name no pool yet.
    settings_.attachments = std::make_shared<AttachmentPool>(settings_, kept);
  }
  std::filesystem::remove(path_);
  if (content == Content::kEmptyFile) {
    // A database with no table at all: create with the schema, then drop the
    // tables again.
    CreateOrdersDatabase(settings_);
    for (const char* table : {"ITENS_PEDIDO", "PEDIDOS", "PRODUTOS", "FORNECEDORES"}) {
      Exec(std::string("DROP TABLE ") + table);
    }
    return;
  }
  CreateOrdersDatabase(settings_);
  if (content == Content::kDemo) {
    SqlConnection connection("sqlConexao", Unpooled(settings_));
    connection.Open();
    InsertDemoData(connection);
  }
}

TestDatabase::~TestDatabase() {
  // Nothing may stay attached for the drop.
  if (settings_.attachments) settings_.attachments->Close();
  // An exception leaving a destructor would terminate the test run, so a failed drop falls back to
  // deleting the file, with the overload that reports errors instead of throwing.
  try {
    DropOrdersDatabase(settings_);
  } catch (const std::exception&) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

void TestDatabase::Exec(std::string_view sql) const {
  DetachKeptAttachments();
  SqlConnection connection("sqlTest", Unpooled(settings_));
  connection.Open();
  SqlQuery query("sqlTest", connection);
  query.SetSql(std::string(sql));
  query.Execute();
}

// With five other user attachments, two of them idle in the pool, the result is three.
int TestDatabase::AttachmentsInUse() const {
  const int others = std::stoi(
      Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
             "AND MON$SYSTEM_FLAG = 0"));
  const int idle =
      settings_.attachments ? static_cast<int>(settings_.attachments->counts().idle) : 0;
  return others - idle;
}

std::string TestDatabase::Scalar(std::string_view sql) const {
  SqlConnection connection("sqlTest", Unpooled(settings_));
  connection.Open();
  SqlQuery query("sqlTest", connection);
  query.SetSql(std::string(sql));
  query.Open();
  return query.Eof() ? std::string() : query.Value(0).ToText();
}

}  // namespace pedidos::testing
