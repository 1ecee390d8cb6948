// The bound on a connection's database work, met by a row lock that another
// connection holds: scenarios that run both on the embedded engine
// (deadline_test.cpp) and on the server (server_test.cpp).
//
// Every scenario bounds the connections under test to kBound, far below the
// service's default, and tells "bounded" from "unbounded" with kUnbounded:
// a call that has not ended by then waits on the lock for good, and the
// holder lets go of it so that the test ends instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ansi_text.h"
#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/internal/firebird_client.h"
#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "funcoes/criptografia.h"
#include "funcoes/funcoes_impl.h"
#include "packets/data_packet.h"
#include "support/test_database.h"

namespace pedidos::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kBound = 2s;
inline constexpr auto kUnbounded = 60s;
inline const std::string kTimedOut = "The database server did not answer within 2 s: ";
inline const std::string kCancelled = kTimedOut + "operation was cancelled";
inline const std::string kRefused =
    kTimedOut + "operation not sent: the connection has used up its time for database work";

inline ConnectionSettings Bounded(const TestDatabase& db) {
  ConnectionSettings settings = db.settings();
  settings.answer_timeout = kBound;
  return settings;
}

inline void RunSql(SqlConnection& connection, const std::string& sql) {
  SqlQuery query("sqlTeste", connection);
  query.SetSql(sql);
  query.Execute();
}

// What a call ended with: the exception's text ("" when it returned), and
// whether it was an EAnswerTimeout.
struct Outcome {
  std::string error;
  bool timed_out = false;
};

inline Outcome OutcomeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EAnswerTimeout& e) {
    return {e.what(), true};
  } catch (const std::exception& e) {
    return {e.what(), false};
  }
  return {};
}

// A connection of its own (unbounded for the test's purposes: the service's
// default) that holds a row lock: an uncommitted UPDATE in its explicit
// transaction, rolled back when the lock is let go.
class RowLock {
 public:
  RowLock(const TestDatabase& db, const std::string& update)
      : connection_("sqlHolder", db.settings()) {
    connection_.Open();
    connection_.StartTransaction();
    RunSql(connection_, update);
  }
  ~RowLock() { Release(); }
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;

  void Release() {
    if (connection_.InTransaction()) connection_.Rollback();
  }
  void Commit() { connection_.Commit(); }

 private:
  SqlConnection connection_;
};

// Runs `call` on a thread of its own; when it has not ended within
// kUnbounded, lets go of `lock` so that it can end, and fails the test.
inline Outcome BoundedCall(RowLock& lock, const std::function<void()>& call) {
  auto outcome = std::async(std::launch::async, [&] { return OutcomeOf(call); });
  if (outcome.wait_for(kUnbounded) != std::future_status::ready) {
    lock.Release();
    ADD_FAILURE() << "the call waited on the row lock past its bound";
  }
  return outcome.get();
}

// Runs `sql` on a connection of its own in a transaction that does not wait
// on locks, and commits it: "" when that worked, else the client's text (a
// lock still held shows as a lock conflict at once).
inline std::string RunWithoutWaiting(const TestDatabase& db, const std::string& sql) {
  firebird::Status status;
  firebird::Ref<Firebird::IXpbBuilder> dpb = DatabaseParameters(db.settings(), DpbPurpose::kAttach);
  firebird::Ref<Firebird::IAttachment> attachment(
      firebird::Master()->getDispatcher()->attachDatabase(
          status.get(), db.settings().database.c_str(), dpb->getBufferLength(status.get()),
          dpb->getBuffer(status.get())));
  if (status.Failed()) return status.ErrorText();
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                               isc_tpb_rec_version, isc_tpb_nowait};
  firebird::Ref<Firebird::ITransaction> transaction(
      attachment->startTransaction(status.get(), sizeof tpb, tpb));
  std::string error = status.ErrorText();
  if (error.empty()) {
    attachment->execute(status.get(), transaction.get(), 0, sql.c_str(), 3, nullptr, nullptr,
                        nullptr, nullptr);
    error = status.ErrorText();
    status.Clear();
    if (error.empty()) {
      transaction->commit(status.get());
    } else {
      transaction->rollback(status.get());
    }
    if (!status.Failed()) static_cast<void>(transaction.release());
    if (error.empty()) error = status.ErrorText();
  }
  status.Clear();
  transaction.reset();
  attachment->detach(status.get());
  if (!status.Failed()) static_cast<void>(attachment.release());
  return error;
}

// The attachments other than the one asking (and the engine's own, and the
// idle kept ones).
inline std::string OtherAttachments(const TestDatabase& db) {
  return std::to_string(db.AttachmentsInUse());
}

// --- A delta through the provider --------------------------------------------

inline OleVariant AllProducts() {
  return OleVariant::VariantArray({OleVariant::VariantArray(
      {OleVariant::WideString(u"PDESCRICAO"), OleVariant::WideString(u"%"),
       OleVariant::Integer(static_cast<std::int32_t>(FieldType::kString)),
       OleVariant::Integer(static_cast<std::int32_t>(ParamType::kInput))})});
}

inline DataPacket ReadProducts(const TestDatabase& db) {
  TDMPedidos module(db.settings(), ProviderLimits{}, TestDatabase::ServiceModuleLoading());
  OleVariant params = AllProducts(), owner;
  std::int32_t records = 0;
  const OleVariant packet =
      module.SAS_GetRecords(u"dspProdutos", -1, records, 1, u"", params, owner);
  const auto& bytes = packet.ArrayData().Bytes();
  return ReadPacket(std::string(bytes.begin(), bytes.end()));
}

// A delta of the products that sets the current stock (field 4) of each
// product in `codes`, in that order.
inline OleVariant StockDelta(const DataPacket& products, const std::vector<std::int64_t>& codes) {
  DataPacket delta;
  delta.fields = products.fields;
  delta.delta = true;
  for (const std::int64_t code : codes) {
    for (const PacketRecord& record : products.records) {
      if (record.values[0].value.integer() != code) continue;
      PacketRecord original = record;
      original.state = RecordState::kOriginal;
      PacketRecord changes{RecordState::kModified,
                           std::vector<PacketValue>(record.values.size(), PacketValue::Blank())};
      changes.values[4] = PacketValue::Of(DbValue::Integer(1000 + code));
      delta.records.push_back(std::move(original));
      delta.records.push_back(std::move(changes));
    }
  }
  const std::string bytes = WritePacket(delta, PacketForm::kBinary);
  return OleVariant::ByteArray(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A delta that changes products 1 and 2 and then product 3, whose row another
// connection holds locked: the call fails as a whole at its bound (a SOAP
// fault with the bound's text, no error packet), its changes of 1 and 2 are
// rolled back and their locks are gone at once, and the holder keeps its own.
inline void ExpectADeltaBlockedByARowLockFailsAsAWholeAtItsBound(const TestDatabase& db) {
  const DataPacket products = ReadProducts(db);
  const OleVariant delta = StockDelta(products, {1, 2, 3});
  RowLock lock(db, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 99 WHERE PRO_CODIGO = 3");
  std::int32_t error_count = -1;
  const Outcome outcome = BoundedCall(lock, [&] {
    TDMPedidos module(Bounded(db), ProviderLimits{}, TestDatabase::ServiceModuleLoading());
    OleVariant owner;
    static_cast<void>(module.SAS_ApplyUpdates(u"dspProdutos", delta, -1, error_count, owner));
  });
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.error, kCancelled);
  EXPECT_EQ(error_count, 0) << "the bound was logged as a failed record";
  // While the holder still holds product 3, the delta's rows are free.
  EXPECT_EQ(
      RunWithoutWaiting(db, "UPDATE PRODUTOS SET PRO_VALOR = PRO_VALOR WHERE PRO_CODIGO IN (1, 2)"),
      "");
  EXPECT_EQ(db.Scalar("SELECT LIST(PRO_ESTOQUEATUAL) FROM (SELECT PRO_ESTOQUEATUAL FROM PRODUTOS "
                      "WHERE PRO_CODIGO IN (1, 2) ORDER BY PRO_CODIGO)"),
            "4,60");
  lock.Commit();
  EXPECT_EQ(db.Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 3"), "99");
}

// A delta whose transaction stays open while the service works between its
// statements (each new password is hashed before its INSERT runs, at tens of
// milliseconds a time): the transaction's whole life counts against the
// bound, so the call fails at it, no supplier is added and the rows the
// delta had written are free again.
inline void ExpectADeltaIsBoundedAlsoBetweenItsStatements(const TestDatabase& db) {
  constexpr std::int64_t kSuppliers = 400;  // far more hashing than the bound allows
  DataPacket delta;
  {
    TDMPedidos module(db.settings(), ProviderLimits{}, TestDatabase::ServiceModuleLoading());
    OleVariant params = OleVariant::VariantArray({OleVariant::VariantArray(
        {OleVariant::WideString(u"PFOR_DESCRICAO"), OleVariant::WideString(u"%"),
         OleVariant::Integer(static_cast<std::int32_t>(FieldType::kString)),
         OleVariant::Integer(static_cast<std::int32_t>(ParamType::kInput))})});
    OleVariant owner;
    std::int32_t records = 0;
    const OleVariant packet =
        module.SAS_GetRecords(u"dspFornecedores", 0, records, 1, u"", params, owner);
    const auto& bytes = packet.ArrayData().Bytes();
    delta.fields = ReadPacket(std::string(bytes.begin(), bytes.end())).fields;
  }
  delta.delta = true;
  for (std::int64_t code = 100; code < 100 + kSuppliers; ++code) {
    PacketRecord record{RecordState::kInserted, std::vector<PacketValue>(7, PacketValue::Null())};
    record.values[0] = PacketValue::Of(DbValue::Integer(code));
    record.values[5] = PacketValue::Of(DbValue::Text("u" + std::to_string(code)));
    record.values[6] = PacketValue::Of(DbValue::Text("senha"));
    delta.records.push_back(std::move(record));
  }
  const std::string bytes = WritePacket(delta, PacketForm::kBinary);
  const OleVariant packet =
      OleVariant::ByteArray(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  std::int32_t error_count = -1;
  const Outcome outcome = OutcomeOf([&] {
    TDMPedidos module(Bounded(db), ProviderLimits{}, TestDatabase::ServiceModuleLoading());
    OleVariant owner;
    static_cast<void>(module.SAS_ApplyUpdates(u"dspFornecedores", packet, -1, error_count, owner));
  });
  EXPECT_TRUE(outcome.timed_out) << outcome.error;
  EXPECT_TRUE(outcome.error == kRefused || outcome.error == kCancelled) << outcome.error;
  EXPECT_EQ(error_count, 0);
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_CODIGO >= 100"), "0");
  EXPECT_EQ(RunWithoutWaiting(db, "INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (100)"), "");
}

// --- A stock update through the order functions -------------------------------

inline const std::u16string kDeadlineKey = u"chave";

inline std::string Enciphered(std::string_view plain) {
  return Encipher(std::u16string(plain.begin(), plain.end()), kDeadlineKey);
}

// A stock update on a row locked past the bound answers False instead of
// waiting, and changes nothing; the same update on a free row, with the same
// bound, answers True.
inline void ExpectAStockUpdateOnALockedRowAnswersFalseAtItsBound(const TestDatabase& db) {
  Tfuncoes funcoes(FuncoesContext{Bounded(db), kDeadlineKey, {}});
  RowLock lock(db, "UPDATE PRODUTOS SET PRO_VALOR = 20 WHERE PRO_CODIGO = 1");
  bool answer = true;
  const Outcome outcome = BoundedCall(lock, [&] {
    answer = funcoes.AtualizarEstoqueProduto(Enciphered("1"), Enciphered("5"), "+");
  });
  EXPECT_EQ(outcome.error, "");
  EXPECT_FALSE(answer);
  EXPECT_TRUE(funcoes.AtualizarEstoqueProduto(Enciphered("2"), Enciphered("5"), "+"));
  lock.Release();
  EXPECT_EQ(db.Scalar("SELECT LIST(PRO_ESTOQUEATUAL) FROM (SELECT PRO_ESTOQUEATUAL FROM PRODUTOS "
                      "WHERE PRO_CODIGO IN (1, 2) ORDER BY PRO_CODIGO)"),
            "4,65");
}

// --- The bound of a connection as a whole ------------------------------------

// Statements that each wait on a row lock for a fraction of the bound,
// committed one by one on one connection, as an order-function step runs
// them: together they reach the bound, and the one that does is cancelled.
// Each round the holder takes the lock, waits until the statement is seen
// running on the server, holds on a little longer and lets go.
inline void ExpectLockWaitsThatEachStayUnderTheBoundAddUpToIt(const TestDatabase& db) {
  constexpr int kMostRounds = 40;  // at 200 ms a round, far past the bound
  SqlConnection waiter("sqlConexao", Bounded(db));
  waiter.Open();
  int succeeded = 0;
  Outcome outcome;
  for (int round = 0; round < kMostRounds; ++round) {
    RowLock lock(db, "UPDATE PRODUTOS SET PRO_VALOR = 20 WHERE PRO_CODIGO = 1");
    auto update = std::async(std::launch::async, [&] {
      return OutcomeOf([&] {
        RunSql(waiter,
               "UPDATE PRODUTOS /* waiter */ SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 "
               "WHERE PRO_CODIGO = 1");
      });
    });
    while (update.wait_for(10ms) != std::future_status::ready &&
           db.Scalar("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
                     "MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
                     "MON$SQL_TEXT CONTAINING '/* waiter */'") == "0") {
    }
    update.wait_for(200ms);
    lock.Release();
    if (update.wait_for(kUnbounded) != std::future_status::ready) {
      FAIL() << "the update did not end once the lock was let go";
    }
    outcome = update.get();
    if (!outcome.error.empty()) break;
    ++succeeded;
  }
  EXPECT_TRUE(outcome.timed_out) << "every wait was let through";
  // The wait that reaches the bound is cancelled; when the holder lets go
  // just as the bound runs out, the statement ends and its commit (or the
  // next statement) is refused instead.
  EXPECT_TRUE(outcome.error == kCancelled || outcome.error == kRefused) << outcome.error;
  EXPECT_GE(succeeded, 1) << "the first wait alone reached the bound";
  EXPECT_EQ(db.Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"),
            std::to_string(4 + succeeded));
}

// --- A connection past its bound ---------------------------------------------

// Once a connection's bound has run out, every call that would do work fails
// at once with the bound's text, without going to the database; a rollback
// and the close still do, and release the connection's locks at once.
inline void ExpectAConnectionPastItsBoundStillRollsBackAndCloses(const TestDatabase& db) {
  SqlConnection connection("sqlConexao", Bounded(db));
  connection.Open();
  SqlQuery prepared("sqlPreparado", connection);
  prepared.SetSql("SELECT PRO_CODIGO FROM PRODUTOS");
  prepared.Open();
  prepared.Close();
  connection.StartTransaction();
  RunSql(connection, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 11 WHERE PRO_CODIGO = 1");
  RowLock lock(db, "UPDATE PRODUTOS SET PRO_VALOR = 20 WHERE PRO_CODIGO = 3");
  const Outcome blocked = BoundedCall(lock, [&] {
    RunSql(connection, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 13 WHERE PRO_CODIGO = 3");
  });
  EXPECT_TRUE(blocked.timed_out);
  EXPECT_EQ(blocked.error, kCancelled);

  const struct {
    const char* what;
    std::function<void()> call;
  } refused[] = {
      // Sent to the database, this would fail as an unknown table.
      {"a new statement", [&] { RunSql(connection, "DELETE FROM NO_SUCH_TABLE"); }},
      {"a prepared query", [&] { prepared.Open(); }},
      {"the commit", [&] { connection.Commit(); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = OutcomeOf(c.call);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.error, kRefused);
  }
  EXPECT_TRUE(connection.InTransaction());
  EXPECT_FALSE(prepared.Active());

  EXPECT_NO_THROW(connection.Rollback());
  EXPECT_FALSE(connection.InTransaction());
  EXPECT_EQ(RunWithoutWaiting(db, "UPDATE PRODUTOS SET PRO_VALOR = PRO_VALOR WHERE PRO_CODIGO = 1"),
            "");
  const Outcome start = OutcomeOf([&] { connection.StartTransaction(); });
  EXPECT_EQ(start.error, kRefused);
  connection.Close();
  EXPECT_FALSE(connection.Connected());
  // The holder's attachment alone is left.
  EXPECT_EQ(OtherAttachments(db), "1");
  lock.Release();
  EXPECT_EQ(db.Scalar("SELECT LIST(PRO_ESTOQUEATUAL) FROM (SELECT PRO_ESTOQUEATUAL FROM PRODUTOS "
                      "WHERE PRO_CODIGO IN (1, 3) ORDER BY PRO_CODIGO)"),
            "4,15");
}

}  // namespace pedidos::testing
