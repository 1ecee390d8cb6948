/*
 * Runs the operations of Tfuncoes against test databases and checks both the answer and the rows
 * left behind. Arguments are enciphered with Cifra, an object is built on a context from
 * ContextFor, and the outcome is read back as text rows through Orders, Items and Scalar. Failures
 * are expected as answers, not as exceptions, so the failure tests run one table of operations
 * with their failure texts against bad arguments and bad contexts. Assembly scenarios start from
 * an empty schema, the other fixture from demo data.
 */
#include "funcoes/funcoes_impl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "data/dm_pedidos.h"
#include "data/password_hash.h"
#include "funcoes/funcoes_test_support.h"
#include "packets/data_packet.h"
#include "support/password_work.h"

namespace pedidos {
namespace {

using testing::Cifra;
using testing::ContextFor;
using testing::Items;
using testing::Orders;
using testing::Rows;
using testing::TestDatabase;

// These answers are compared byte for byte; the accented letters are single Windows-1252 bytes,
// not UTF-8.
const std::string kPedidoAtualizado = "Pedido atualizado com sucesso!";
const std::string kProblemasPedido = "Problemas com a atualiza\xE7\xE3o do Pedido!";
const std::string kEncaminhados = "Pedidos encaminhados aos fornecedores com sucesso!";
const std::string kProblemasMontagem = "Problemas na montagem dos pedidos!";

using Strings = std::vector<std::string>;

// Demo data: suppliers 1 to 3; products 1 (supplier 1, stock 4, minimum 10,
// purchase quantity 40), 3 (supplier 2, 15 of 15, 30) and 5 (supplier 3, 3 of
// 12, 24) are due, 2, 4 and 6 are not; order 1 of supplier 3 is open and holds
// products 5 and 6.
class FuncoesTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so what one test writes to the demo data does not reach
  // the next.
  void SetUp() override { db_ = TestDatabase::Embedded(TestDatabase::Content::kDemo); }

  // Builds a new object per call, so two calls in a test share no state held in a Tfuncoes object
  // itself.
  [[nodiscard]] Tfuncoes Funcoes() const { return Tfuncoes(ContextFor(*db_)); }
  // A NULL stock reads as an empty text, which differs from "0".
  [[nodiscard]] std::string Stock(int product) const {
    return db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = " +
                       std::to_string(product));
  }
  // Attachments other than the asking one and the idle kept ones: what the
  // operations left open.
  [[nodiscard]] int OtherAttachments() const { return db_->AttachmentsInUse(); }
  // All orders as the provider dspPedidos hands them out, written in the XML
  // form; fails with EDataPacketError when a value cannot travel in XML.
  [[nodiscard]] std::string OrdersAsXml() const {
    TDMPedidos module(db_->settings());
    OleVariant owner;
    OleVariant params;
    std::int32_t recs = 0;
    const OleVariant fetched =
        module.SAS_GetRecords(u"dspPedidos", -1, recs, 1, u"", params, owner);
    // The fetched packet is parsed into records and written again as XML; that second step is the
    // one that meets values XML cannot carry.
    const auto& bytes = fetched.ArrayData().Bytes();
    return WritePacket(ReadPacket(std::string(bytes.begin(), bytes.end())), PacketForm::kXml);
  }
  // Everything the operations may write.
  [[nodiscard]] Strings Snapshot() const {
    // Fixed row order lets two snapshots be compared with a plain equality. Suppliers are not
    // covered, so a test of an operation that changes them needs its own check.
    Strings all = Rows(*db_, "SELECT PRO_CODIGO, PRO_ESTOQUEATUAL FROM PRODUTOS ORDER BY 1");
    for (const std::string& row : Orders(*db_)) all.push_back(row);
    for (const std::string& row : Items(*db_)) all.push_back(row);
    return all;
  }

  std::unique_ptr<TestDatabase> db_;
};

// ---------------------------------------------------------------------------
// AtualizarEstoqueProduto

TEST_F(FuncoesTest, StockUpdatesComputeFromTheStoredStock) {
  struct Case {
    const char* operacao;
    const char* qntde;
    bool result;
    const char* stock;  // product 1, which starts at 4
  } cases[] = {
      {"+", "5", true, "9"},    {"-", "3", true, "1"},
      {"-", "10", true, "-6"},  // no lower bound
      {"+", "-4", true, "0"},   // a negative quantity lowers the stock
      {"-", "-4", true, "8"},   {"+", "0", true, "4"},
      {"+", "abc", false, "4"},  // does not convert to an integer
      {"+", "5x", false, "4"},
  };
  for (const Case& c : cases) {
    // Resetting the stock keeps the cases independent: each result is 4 plus or minus the
    // quantity, such as 4 - 10 = -6 or 4 - (-4) = 8.
    db_->Exec("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 4 WHERE PRO_CODIGO = 1");
    EXPECT_EQ(Funcoes().AtualizarEstoqueProduto(Cifra("1"), Cifra(c.qntde), c.operacao), c.result)
        << c.operacao << " " << c.qntde;
    // Checked for failing cases too, where the stock must still be 4.
    EXPECT_EQ(Stock(1), c.stock) << c.operacao << " " << c.qntde;
    EXPECT_EQ(Stock(2), "60") << "another product changed";
  }
}

TEST_F(FuncoesTest, StockUpdateOfAMissingProductOrANullStockChangesNothing) {
  // No column list, so the values follow the column order of the table; the NULL is the stock. The
  // snapshot comes after this insert, so the new row is part of the expected state.
  db_->Exec("INSERT INTO PRODUTOS VALUES (7, 1, 'Sem estoque', 1.00, NULL, 5, 10)");
  const Strings before = Snapshot();
  // An update that matches no row still counts as success; the answer does not tell the caller
  // whether the product exists.
  EXPECT_TRUE(Funcoes().AtualizarEstoqueProduto(Cifra("999"), Cifra("5"), "+"));
  // In SQL, NULL minus 5 is NULL, so the statement succeeds and the stock stays unknown.
  EXPECT_TRUE(Funcoes().AtualizarEstoqueProduto(Cifra("7"), Cifra("5"), "-"));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Stock(7), "");
}

TEST_F(FuncoesTest, AnyOperacaoButPlusOrMinusAnswersFalseWithoutOpeningAConnection) {
  // Attachment numbers count up by one per attachment while the database
  // stays open (the holder keeps it so), so the gap between two probes shows
  // whether the call in between attached.
  SqlConnection holder("sqlHolder", db_->settings());
  // Has to be open before the first probe: if the last attachment closed between probes, the
  // database could close and the numbering would no longer be comparable.
  holder.Open();
  // The probe itself attaches, so two probes in a row differ by one even when nothing happens
  // between them.
  const auto attachment_number = [&] {
    return std::stoll(db_->Scalar("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"));
  };
  const std::string codigo = Cifra("1");
  const std::string qntde = Cifra("5");
  // Near misses such as doubled signs, surrounding blanks and quoted signs show that the text is
  // compared whole, neither trimmed nor searched for a sign.
  for (const char* operacao : {"*", " +", "+ ", "", "++", "-+", "+-", "/", "plus", "'+'"}) {
    const long long before = attachment_number();
    EXPECT_FALSE(Funcoes().AtualizarEstoqueProduto(codigo, qntde, operacao)) << operacao;
    EXPECT_EQ(attachment_number(), before + 1) << "'" << operacao << "' opened a connection";
  }
  EXPECT_EQ(Stock(1), "4");
  // The probe does see a call that attaches.
  const long long before = attachment_number();
  EXPECT_TRUE(Funcoes().AtualizarEstoqueProduto(codigo, qntde, "+"));
  // One attachment for the call and one for the probe. Without this control the loop above would
  // also pass if the probe were blind to the operation's attachments.
  EXPECT_EQ(attachment_number(), before + 2);
}

TEST_F(FuncoesTest, ConcurrentStockIncrementsAllCount) {
  testing::ExpectConcurrentStockIncrementsAllCount(*db_);
}

// ---------------------------------------------------------------------------
// AlterarStatusPedido

TEST_F(FuncoesTest, StatusChanges) {
  struct Case {
    const char* codigo;
    const char* status;
    // A reference is enough because the answers it is bound to are namespace constants that
    // outlive the table.
    const std::string& result;
    const char* stored;  // status of order 1 afterwards
  } cases[] = {
      {"1", "F", kPedidoAtualizado, "F"},
      {"1", "A", kPedidoAtualizado, "A"},
      {"1", "\xE7", kPedidoAtualizado, "\xE7"},  // one Windows-1252 byte
      {"999", "F", kPedidoAtualizado, "A"},      // no such order: nothing changes
      {"1", "FF", kProblemasPedido, "A"},        // longer than the column
      {"x1", "F", kProblemasPedido, "A"},        // not an integer
      // Control characters XML cannot carry are refused, whatever the order.
      {"1", "\x01", kProblemasPedido, "A"},
      {"1", "\x08", kProblemasPedido, "A"},
      {"1", "\x0B", kProblemasPedido, "A"},
      {"1", "\x0C", kProblemasPedido, "A"},
      {"1", "\x0E", kProblemasPedido, "A"},
      {"1", "\x1B", kProblemasPedido, "A"},
      {"1", "\x1F", kProblemasPedido, "A"},
      {"999", "\x01", kProblemasPedido, "A"},
      // Tab, line feed and carriage return travel as character references.
      {"1", "\t", kPedidoAtualizado, "\t"},
      {"1", "\n", kPedidoAtualizado, "\n"},
      {"1", "\r", kPedidoAtualizado, "\r"},
      {"1", " ", kPedidoAtualizado, " "},
      {"1", "\x7F", kPedidoAtualizado, "\x7F"},
      {"1", "\x81", kPedidoAtualizado, "\x81"},  // undefined in Windows-1252
  };
  for (const Case& c : cases) {
    // Sets the status back before each case, so a stored "A" afterwards means the call left order
    // 1 alone.
    db_->Exec("UPDATE PEDIDOS SET PED_STATUS = 'A'");
    // Order 999 succeeds with "F" but fails with a control character, which shows that the status
    // is judged on its own and not by whether a row matches.
    EXPECT_EQ(Funcoes().AlterarStatusPedido(Cifra(c.codigo), Cifra(c.status)), c.result)
        << c.codigo << " " << c.status;
    EXPECT_EQ(db_->Scalar("SELECT PED_STATUS FROM PEDIDOS WHERE PED_CODIGO = 1"), c.stored)
        << c.codigo << " " << c.status;
    // Whatever status was stored, the orders still read in the XML forms.
    EXPECT_NO_THROW(static_cast<void>(OrdersAsXml())) << c.codigo << " " << c.status;
  }
}

// ---------------------------------------------------------------------------
// IdentificaFornecedor

TEST_F(FuncoesTest, SupplierIdentification) {
  // Leaves the name column NULL; identification then succeeds with an empty name.
  db_->Exec(
      "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) "
      "VALUES (4, 'semnome', 'x')");
  // The literal is split before "car" because c and a are hexadecimal digits and would be taken
  // into the preceding escape.
  db_->Exec(
      "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
      "VALUES (5, 'Jo\xE3o & Filhos', 'jos\xE9', 'a\xE7\xFA"
      "car')");
  // Two suppliers share a user name: the one whose password verifies counts.
  db_->Exec(
      "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
      "VALUES (6, 'Um', 'dup', 'um')");
  // The two rows with this user name store their passwords differently, one in the clear and one
  // hashed, so the search has to handle both forms and go on after a mismatch.
  db_->Exec(
      "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
      "VALUES (7, 'Dois', 'dup', '" +
      HashPassword("dois") + "')");
  db_->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO) VALUES (8, 'nulo')");
  // The stored password ends in a blank while the client sends none; the cases with blanks after
  // the sent password cover the opposite direction.
  db_->Exec(
      "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) "
      "VALUES (9, 'branco', 'abc ')");
  struct Case {
    const char* usuario;
    const char* senha;
    bool result;
    const char* codigo;
    const char* nome;
  } cases[] = {
      {"central", "central123", true, "1", "Distribuidora Central"},  // stored hashed
      {"ipiranga", "papel2024", true, "2", "Papelaria Ipiranga"},
      {"semnome", "x", true, "4", ""},  // no name; stored in the clear
      {"jos\xE9",
       "a\xE7\xFA"
       "car",
       true, "5", "Jo\xE3o & Filhos"},          // bytes pass unchanged
      {"central", "papel2024", false, "", ""},  // another supplier's password
      {"central", "CENTRAL123", false, "", ""},
      {"CENTRAL", "central123", false, "", ""},
      {"ninguem", "central123", false, "", ""},
      {"central", "central12", false, "", ""},
      {"central", "central123 ", true, "1", "Distribuidora Central"},  // as SQL compares
      {"semnome", "X", false, "", ""},
      {"semnome", "x  ", true, "4", ""},
      {"branco", "abc", true, "9", ""},
      {"dup", "um", true, "6", "Um"},
      {"dup", "dois", true, "7", "Dois"},
      {"dup", "tres", false, "", ""},
      {"nulo", "x", false, "", ""},  // no password identifies no one
      {"central", "$pbkdf2-sha256$100000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2", false, "",
       ""},  // the hash itself
  };
  for (const Case& c : cases) {
    // Both variables are read and written by the call. Starting from non-empty values proves that
    // a failed identification clears them rather than leaving what was there.
    std::string codigo = "77";  // what the client sent is discarded
    std::string nome = "lixo";
    EXPECT_EQ(Funcoes().IdentificaFornecedor(Cifra(c.usuario), Cifra(c.senha), codigo, nome),
              c.result)
        << c.usuario << " / " << c.senha;
    EXPECT_EQ(codigo, c.codigo) << c.usuario << " / " << c.senha;
    EXPECT_EQ(nome, c.nome) << c.usuario << " / " << c.senha;
  }
}

using testing::WorkOf;

// Rows sharing one user name, however many and however costly their hashes
// claim to be, buy a bounded number of derivations: each case stores the rows
// of one user name (codes 100 * case + 1, 2, ... in this order) and logs in
// once with it.
TEST_F(FuncoesTest, IdentificationOfAUserNameHeldByManyRowsIsBounded) {
  constexpr std::array<std::uint8_t, kPasswordSaltSize> kSalt{'s', 'a', 'l', 't',
                                                              '-', '0', '0', '1'};
  // One derivation of 999 999 iterations, reused for every row that needs it.
  const std::string right_above_maximum = HashPassword("certa", 999999, kSalt);
  const std::string right_cheap = HashPassword("certa", 1000, kSalt);
  const std::string wrong_cheap = HashPassword("outra", 1000, kSalt);
  const std::string right_at_service_cost = HashPassword("certa", kPasswordHashIterations, kSalt);
  const auto times = [](int n, const std::optional<std::string>& stored) {
    return std::vector<std::optional<std::string>>(static_cast<std::size_t>(n), stored);
  };
  // Takes the rows by value, so the caller's list is copied and the extra row goes at the end,
  // where its position decides whether it is still a candidate.
  const auto then = [](std::vector<std::optional<std::string>> rows,
                       const std::optional<std::string>& stored) {
    rows.push_back(stored);
    return rows;
  };
  const std::uint64_t service = kPasswordHashIterations;
  struct Case {
    const char* why;
    std::vector<std::optional<std::string>> passwords;  // FOR_SENHA of each row
    const char* senha;
    // Counted from 1 in insertion order. With four candidates, a matching password in row 5 is not
    // reached, so that case expects 0.
    int identified_row;  // 0: none
    // Two wrong hashes of 1000 iterations use up both derivations, giving 2 and 2000. Three wrong
    // hashes before a clear text still identify row 4: the third is not derived, and a clear text
    // needs no derivation. A failed login that derived none of the stored hashes costs one
    // derivation at the service's cost, even if the user name is unknown.
    std::uint64_t derivations;
    std::uint64_t iterations;
  } cases[] = {
      {"ten rows above the maximum, the right password", times(10, right_above_maximum), "certa", 0,
       1, service},
      {"ten cheap wrong hashes", times(10, wrong_cheap), "certa", 0, 2, 2000},
      {"the right hash after the derivations are spent", then(times(2, wrong_cheap), right_cheap),
       "certa", 0, 2, 2000},
      {"the right hash with one derivation left", then(times(1, wrong_cheap), right_cheap), "certa",
       2, 2, 2000},
      {"the first row that verifies counts", times(10, right_cheap), "certa", 1, 1, 1000},
      {"clear text within the candidates", then(times(3, wrong_cheap), "certa"), "certa", 4, 2,
       2000},
      {"clear text past the candidates", then(times(4, "outra"), "certa"), "certa", 0, 1, service},
      {"NULL passwords take candidate places", then(times(4, std::nullopt), "certa"), "certa", 0, 1,
       service},
      {"rows above the maximum cost nothing and do not block",
       then(times(3, right_above_maximum), right_cheap), "certa", 4, 1, 1000},
      {"ten rows above the maximum, a wrong password", times(10, right_above_maximum), "errada", 0,
       1, service},
      {"one hash of the service's cost, wrong password", times(1, right_at_service_cost), "errada",
       0, 1, service},
      {"one clear text, wrong password", times(1, "certa"), "errada", 0, 1, service},
      {"a NULL password", times(1, std::nullopt), "certa", 0, 1, service},
      {"no row with the user name", {}, "certa", 0, 1, service},
  };
  // Stops the test when a limit changes, since the expected rows and counts below would then be
  // wrong for reasons the messages could not explain.
  ASSERT_EQ(Tfuncoes::kMaxSupplierCandidates, 4) << "the cases are laid out for 4 candidates";
  ASSERT_EQ(Tfuncoes::kMaxPasswordDerivations, 2) << "the cases are laid out for 2 derivations";
  int case_number = 0;
  for (const Case& c : cases) {
    ++case_number;
    const std::string usuario = "muitos" + std::to_string(case_number);
    for (std::size_t row = 0; row < c.passwords.size(); ++row) {
      // Case 6 with its fourth row gives 604. No case has more than ten rows, so steps of 100 keep
      // the codes apart, and they stay clear of the demo suppliers.
      const std::string code = std::to_string(case_number * 100 + static_cast<int>(row) + 1);
      db_->Exec(
          "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
          "VALUES (" +
          code + ", 'F" + code + "', '" + usuario + "', " +
          (c.passwords[row] ? "'" + *c.passwords[row] + "'" : "NULL") + ")");
    }
    std::string codigo = "77";
    std::string nome = "lixo";
    bool identified = false;
    // Enciphering and construction happen before the measurement, so the counts cover the login
    // alone.
    const std::string enciphered_usuario = Cifra(usuario);
    const std::string enciphered_senha = Cifra(c.senha);
    Tfuncoes funcoes = Funcoes();
    const PasswordWork work = WorkOf([&] {
      identified = funcoes.IdentificaFornecedor(enciphered_usuario, enciphered_senha, codigo, nome);
    });
    // Row 0 stands for no match and expects empty outputs; otherwise the code is rebuilt by the
    // rule used for the inserts.
    const std::string expected_code =
        c.identified_row == 0 ? "" : std::to_string(case_number * 100 + c.identified_row);
    EXPECT_EQ(identified, c.identified_row != 0) << c.why;
    EXPECT_EQ(codigo, expected_code) << c.why;
    EXPECT_EQ(nome, expected_code.empty() ? "" : "F" + expected_code) << c.why;
    EXPECT_EQ(work.derivations, c.derivations) << c.why;
    EXPECT_EQ(work.iterations, c.iterations) << c.why;
    // Repeats the bound against the constant itself, independently of the numbers in the table.
    EXPECT_LE(work.derivations, static_cast<std::uint64_t>(Tfuncoes::kMaxPasswordDerivations))
        << c.why;
  }
}

// A hash that claims more iterations than the service allows identifies no
// one, even given the very password it was made from, and derives nothing;
// one at the maximum still identifies.
TEST_F(FuncoesTest, AHashAboveTheMaximumNeverIdentifies) {
  constexpr std::array<std::uint8_t, kPasswordSaltSize> kSalt{'s', 'a', 'l', 't',
                                                              '-', '0', '0', '2'};
  // One iteration over the limit, with the other supplier exactly on it, so a comparison that is
  // off by one fails one of the two logins.
  db_->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (10, 'acima', '" +
            HashPassword("certa", kMaxPasswordHashIterations + 1, kSalt) + "')");
  db_->Exec(
      "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (11, 'limite', '" +
      HashPassword("certa", kMaxPasswordHashIterations, kSalt) + "')");
  const auto login = [&](const char* usuario) {
    std::string codigo;
    std::string nome;
    bool identified = false;
    const PasswordWork work = WorkOf([&] {
      identified = Funcoes().IdentificaFornecedor(Cifra(usuario), Cifra("certa"), codigo, nome);
    });
    // Folds the outcome into one text for a single comparison. An empty code leaves two blanks in
    // a row, as in the expected text for the refused login.
    return std::string(identified ? "true " : "false ") + codigo + " " +
           std::to_string(work.iterations);
  };
  // The iterations counted here are those of the service's own cost, not of the stored hash, which
  // would have added one more than the maximum.
  EXPECT_EQ(login("acima"), "false  " + std::to_string(kPasswordHashIterations));
  EXPECT_EQ(login("limite"), "true 11 " + std::to_string(kMaxPasswordHashIterations));
}

// A password a data client writes through the supplier provider is stored
// hashed, and identification takes it from then on.
TEST_F(FuncoesTest, APasswordWrittenThroughTheSupplierProviderIdentifies) {
  // Sends one change the way a data client does: fetch the suppliers, build a delta with the same
  // fields, let the caller fill in its records, and apply it through a second module.
  const auto apply = [&](const std::function<void(DataPacket&, const DataPacket&)>& change) {
    TDMPedidos module(db_->settings());
    // One parameter as a group of four: name, value, field type and parameter direction.
    OleVariant params = OleVariant::VariantArray({OleVariant::VariantArray(
        {OleVariant::WideString(u"PFOR_DESCRICAO"), OleVariant::WideString(u"%"),
         OleVariant::Integer(static_cast<std::int32_t>(FieldType::kString)),
         OleVariant::Integer(static_cast<std::int32_t>(ParamType::kInput))})});
    OleVariant owner;
    std::int32_t recs = 0;
    const OleVariant fetched =
        module.SAS_GetRecords(u"dspFornecedores", -1, recs, 1, u"", params, owner);
    const auto& fetched_bytes = fetched.ArrayData().Bytes();
    const DataPacket suppliers =
        ReadPacket(std::string(fetched_bytes.begin(), fetched_bytes.end()));
    DataPacket delta;
    // Copying the fetched field list keeps the delta's columns in the provider's order, which the
    // value positions used below depend on.
    delta.fields = suppliers.fields;
    delta.delta = true;
    change(delta, suppliers);
    const std::string bytes = WritePacket(delta, PacketForm::kBinary);
    // Starts at -1 so that the expected 0 must have been set by the call.
    std::int32_t errors = -1;
    TDMPedidos writer(db_->settings());
    const OleVariant result = writer.SAS_ApplyUpdates(
        u"dspFornecedores",
        OleVariant::ByteArray(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), 0, errors,
        owner);
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(result.IsNull());
  };
  const auto text = [](const char* t) { return PacketValue::Of(DbValue::Text(t)); };
  // Answers the supplier's code or "-", so one comparison tells both whether the login worked and
  // for whom.
  const auto identifies = [&](const char* usuario, const char* senha) {
    std::string codigo;
    std::string nome;
    return Funcoes().IdentificaFornecedor(Cifra(usuario), Cifra(senha), codigo, nome) ? codigo
                                                                                      : "-";
  };

  apply([&](DataPacket& delta, const DataPacket&) {
    // The values follow the fetched fields: code first, name second, then user name and password
    // at positions 5 and 6 counted from 0.
    delta.records.push_back(
        {RecordState::kInserted,
         {PacketValue::Of(DbValue::Integer(20)), text("Novo"), PacketValue::Null(),
          PacketValue::Null(), PacketValue::Null(), text("novo"), text("primeira")}});
  });
  EXPECT_EQ(identifies("novo", "primeira"), "20");
  EXPECT_EQ(identifies("novo", "segunda"), "-");

  // A modification takes two records: the original row as fetched, then a record that carries the
  // new values.
  apply([&](DataPacket& delta, const DataPacket& suppliers) {
    for (const PacketRecord& record : suppliers.records) {
      if (record.values[0].value.ToText() != "20") continue;
      PacketRecord original = record;
      original.state = RecordState::kOriginal;
      // Blank marks a field as not changed, which differs from Null; with Null in its place the
      // record would ask for the columns to be emptied.
      PacketRecord changes{RecordState::kModified,
                           std::vector<PacketValue>(record.values.size(), PacketValue::Blank())};
      changes.values[6] = text("segunda");
      delta.records.push_back(original);
      delta.records.push_back(changes);
    }
  });
  // The new password has to work and the old one has to stop working; checking just the first
  // would miss a provider that kept both.
  EXPECT_EQ(identifies("novo", "segunda"), "20");
  EXPECT_EQ(identifies("novo", "primeira"), "-");
  // The client sent plain text, so finding a hash in the column shows that the conversion happens
  // on the way in, for modified rows too.
  EXPECT_TRUE(
      IsPasswordHash(db_->Scalar("SELECT FOR_SENHA FROM FORNECEDORES WHERE FOR_CODIGO = 20")));
}

// ---------------------------------------------------------------------------
// Failures common to the operations

// An operation called with its enciphered arguments, its outcome as text.
struct Operation {
  const char* name;
  // Bounds the positions a test may replace with malformed text; 0 means the operation has nothing
  // to decipher.
  int enciphered_arguments;
  std::string failure;
  std::function<std::string(Tfuncoes&, const std::vector<std::string>&)> call;
};

std::vector<Operation> Operations() {
  const auto boolean = [](bool b) { return std::string(b ? "True" : "False"); };
  // The lambdas that use the local helper capture it by value, because they are called after this
  // function has returned.
  return {
      {"AtualizarEstoqueProduto", 2, "False",
       [=](Tfuncoes& f, const std::vector<std::string>& a) {
         // The operator goes in as plain text; product and quantity are the enciphered arguments.
         return boolean(f.AtualizarEstoqueProduto(a[0], a[1], "+"));
       }},
      {"AlterarStatusPedido", 2, kProblemasPedido,
       [](Tfuncoes& f, const std::vector<std::string>& a) {
         return f.AlterarStatusPedido(a[0], a[1]);
       }},
      {"IdentificaFornecedor", 2, "False [] []",
       [=](Tfuncoes& f, const std::vector<std::string>& a) {
         // Non-empty starting values make the failure text with its empty brackets prove that both
         // outputs were cleared.
         std::string codigo = "77";
         std::string nome = "lixo";
         const bool found = f.IdentificaFornecedor(a[0], a[1], codigo, nome);
         return boolean(found) + " [" + codigo + "] [" + nome + "]";
       }},
      {"MontaPedidos", 0, kProblemasMontagem,
       [](Tfuncoes& f, const std::vector<std::string>&) { return f.MontaPedidos(); }},
  };
}

// Valid plain arguments of each operation, in the order of Operations().
const std::vector<std::vector<std::string>> kValidArguments = {
    {"1", "5"}, {"1", "F"}, {"central", "central123"}, {}};

TEST_F(FuncoesTest, MalformedEncipheredArgumentsAnswerTheFailureResultAndChangeNothing) {
  // Well-formed control: each argument position accepts a proper enciphering.
  const std::vector<Operation> operations = Operations();
  struct Malformed {
    const char* why;
    std::string text;
  } malformed[] = {
      {"empty", ""},
      {"the enciphering of the empty text", Cifra("")},
      {"one character", "7"},
      {"start value not hexadecimal", "ZZ1A2B"},
      {"group not hexadecimal", "5A1G2B"},
      {"blank inside", "5A 12B"},
      {"sign", "5A-1"},
      {"blank before", " 5A1A2B"},
  };
  for (std::size_t o = 0; o < operations.size(); ++o) {
    const Operation& operation = operations[o];
    for (int position = 0; position < operation.enciphered_arguments; ++position) {
      for (const Malformed& m : malformed) {
        // Starts from valid arguments and spoils a single position, so a failure can be traced to
        // that argument and not to its neighbour.
        std::vector<std::string> arguments;
        for (const std::string& plain : kValidArguments[o]) arguments.push_back(Cifra(plain));
        arguments[static_cast<std::size_t>(position)] = m.text;
        // Taken anew for each case, so a change is reported at the case that made it.
        const Strings before = Snapshot();
        Tfuncoes funcoes = Funcoes();
        EXPECT_EQ(operation.call(funcoes, arguments), operation.failure)
            << operation.name << ", argument " << position + 1 << ": " << m.why;
        EXPECT_EQ(Snapshot(), before) << operation.name << ": " << m.why;
        // A failure must not leave an attachment in use, wherever in the operation it happened.
        EXPECT_EQ(OtherAttachments(), 0) << operation.name << " left a connection open";
      }
    }
  }
}

TEST_F(FuncoesTest, AnUnreachableDatabaseOrAnInvalidKeyAnswersTheFailureResult) {
  struct Case {
    const char* why;
    FuncoesContext context;
  } cases[] = {
      {"no server listening", ContextFor(*db_)},
      {"no database setting", ContextFor(*db_)},
      {"user without rights", ContextFor(*db_)},
      {"key character above 255", ContextFor(*db_)},
  };
  // The host/port form of a Firebird database name, aimed at a port where no server is expected,
  // so attaching fails.
  cases[0].context.connection.database = "127.0.0.1/1:" + db_->path();
  cases[1].context.connection.database.clear();
  cases[2].context.connection.user_name = "NOBODY";
  cases[2].context.connection.password = "nothing";
  // The euro sign has code 8364. The key is put straight into the context, bypassing the check in
  // FromSettings, so the operation has to meet it while deciphering.
  cases[3].context.cipher_key = u"\u20ACkey";
  const std::vector<Operation> operations = Operations();
  for (const Case& c : cases) {
    for (std::size_t o = 0; o < operations.size(); ++o) {
      // The case is recognised by its address, which works because the loop variable is a
      // reference into the table and not a copy.
      const Operation& operation = operations[o];
      // The assembly deciphers nothing, so the key cannot fail it.
      if (&c == &cases[3] && operation.enciphered_arguments == 0) continue;
      std::vector<std::string> arguments;
      for (const std::string& plain : kValidArguments[o]) arguments.push_back(Cifra(plain));
      Tfuncoes funcoes(c.context);
      EXPECT_EQ(operation.call(funcoes, arguments), operation.failure)
          << operation.name << ": " << c.why;
    }
  }
  // The same calls succeed on the proper context.
  for (std::size_t o = 0; o < operations.size(); ++o) {
    std::vector<std::string> arguments;
    for (const std::string& plain : kValidArguments[o]) arguments.push_back(Cifra(plain));
    Tfuncoes funcoes = Funcoes();
    // Guards the loop above: with a broken database or wrong valid arguments, the expected
    // failures would appear for the wrong reason.
    EXPECT_NE(operations[o].call(funcoes, arguments), operations[o].failure) << operations[o].name;
  }
  EXPECT_EQ(OtherAttachments(), 0);
}

TEST(FuncoesContextTest, TheCipherKeySettingIsCheckedWhenTheContextIsMade) {
  Settings settings;
  settings.database = "/nowhere.fdb";
  // Split before "d7" because both characters are hexadecimal digits and would extend the escape.
  settings.cipher_key =
      "P\xC3\xA9"
      "d7";  // UTF-8
  const FuncoesContext context = FuncoesContext::FromSettings(settings);
  // The two UTF-8 bytes become one character, so the stored key has four characters although the
  // setting has five bytes.
  EXPECT_EQ(context.cipher_key, u"P\u00E9d7");
  EXPECT_EQ(context.connection.database, "/nowhere.fdb");

  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"", "ChaveCriptografia: the cipher key is empty"},
      {"\xE2\x82\xAC",
       "ChaveCriptografia: character 1 of the cipher key has a code of 256 or "
       "more; every code must be below 256"},
      {"\xC3", "ChaveCriptografia: the cipher key is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // The settings object is reused and just the key changes, so the database name cannot be the
    // cause of the error.
    settings.cipher_key = c.key;
    try {
      static_cast<void>(FuncoesContext::FromSettings(settings));
      ADD_FAILURE() << "accepted '" << c.key << "'";
    } catch (const ESettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// MontaPedidos

TEST_F(FuncoesTest, AssemblyOrdersTheDueProductsOfTheDemoData) {
  EXPECT_EQ(Funcoes().MontaPedidos(), kEncaminhados);
  // Rows read order, supplier, status and date. Product 5 is due but already in open order 1, so
  // supplier 3 gets nothing new; products 1 and 3 open orders 2 and 3. Product 3 has 15 of 15,
  // which counts as due.
  EXPECT_EQ(Orders(*db_), (Strings{"1|3|A|2026-12-01", "2|1|A|today", "3|2|A|today"}));
  EXPECT_EQ(Items(*db_), (Strings{"1|5|24", "1|6|10", "2|1|40", "3|3|30"}));
  EXPECT_EQ(Stock(1), "4") << "the assembly changed a stock";
  EXPECT_EQ(OtherAttachments(), 0);

  // A second run finds everything in place.
  EXPECT_EQ(Funcoes().MontaPedidos(), kEncaminhados);
  EXPECT_EQ(Orders(*db_), (Strings{"1|3|A|2026-12-01", "2|1|A|today", "3|2|A|today"}));
  EXPECT_EQ(Items(*db_), (Strings{"1|5|24", "1|6|10", "2|1|40", "3|3|30"}));

  // Closing an order lets the next run open a new one for its due products.
  EXPECT_EQ(Funcoes().AlterarStatusPedido(Cifra("2"), Cifra("E")), kPedidoAtualizado);
  EXPECT_EQ(Funcoes().MontaPedidos(), kEncaminhados);
  EXPECT_EQ(Orders(*db_),
            (Strings{"1|3|A|2026-12-01", "2|1|E|today", "3|2|A|today", "4|1|A|today"}));
  EXPECT_EQ(Items(*db_), (Strings{"1|5|24", "1|6|10", "2|1|40", "3|3|30", "4|1|40"}));
}

// The numbers come as text so that a case can pass NULL, which is written into the statement as it
// stands.
std::string Produto(int codigo, int fornecedor, const char* estoque, const char* minimo,
                    const char* quantidade) {
  return "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO, "
         "PRO_QNTDECOMPRAAUTO) VALUES (" +
         std::to_string(codigo) + ", " + std::to_string(fornecedor) + ", " + estoque + ", " +
         minimo + ", " + quantidade + ")";
}

// The order number is not given but drawn by the database, so items in a setup refer to orders by
// their place in the insertion sequence.
std::string Pedido(int fornecedor, const char* data, const char* status) {
  return "INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) VALUES (" +
         std::to_string(fornecedor) + ", '" + data + "', '" + status + "')";
}

// The order must already be inserted unless the case has dropped the reference between the tables
// first.
std::string Item(int pedido, int produto, int quantidade) {
  return "INSERT INTO ITENS_PEDIDO (PED_CODIGO, PRO_CODIGO, ITP_QNTDE) VALUES (" +
         std::to_string(pedido) + ", " + std::to_string(produto) + ", " +
         std::to_string(quantidade) + ")";
}

struct AssemblyCase {
  // Also becomes part of the test name, so it has to be unique and may hold only letters, digits
  // and underscores.
  const char* name;
  // Executed in the order listed, which matters where a constraint is changed before rows are
  // added or an item follows its order.
  Strings setup;  // after suppliers 1, 2 and 3 exist
  std::string result;
  Strings orders;
  Strings items;
};

// GoogleTest finds this overload by the argument's namespace and prints the name in messages
// instead of the raw bytes of the struct.
void PrintTo(const AssemblyCase& c, std::ostream* out) { *out << c.name; }

class AssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(AssemblyTest, WritesTheExpectedOrdersAndItems) {
  const AssemblyCase& c = GetParam();
  // Each scenario has its own database, so order numbers start at 1 and schema changes made by one
  // case do not reach another.
  auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
  for (int f = 1; f <= 3; ++f) {
    db->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (" + std::to_string(f) + ")");
  }
  for (const std::string& statement : c.setup) db->Exec(statement);
  // Reads the stock but not the purchase quantity, so it also works for the scenario whose
  // quantity column fails when it is read.
  const Strings products_before =
      Rows(*db, "SELECT PRO_CODIGO, PRO_ESTOQUEATUAL FROM PRODUTOS ORDER BY 1");
  Tfuncoes funcoes(ContextFor(*db));
  EXPECT_EQ(funcoes.MontaPedidos(), c.result);
  EXPECT_EQ(Orders(*db), c.orders);
  EXPECT_EQ(Items(*db), c.items);
  EXPECT_EQ(Rows(*db, "SELECT PRO_CODIGO, PRO_ESTOQUEATUAL FROM PRODUTOS ORDER BY 1"),
            products_before);
}

// Order numbers are part of the expectations. A rejected or rolled back order still uses up its
// number, so the first surviving order may be number 2. In the scan case the quantities are 12 /
// (1 - 3) = -6 and 12 / (2 - 3) = -12; product 3 divides by zero, and product 4, though due, is
// not ordered in that run.
const AssemblyCase kAssemblyCases[] = {
    {"NoDueProductWritesNothing",
     {Produto(1, 1, "11", "10", "5"), Produto(2, 2, "100", "0", "5")},
     kEncaminhados,
     {},
     {}},
    {"SupplierWithoutOpenOrderGetsOneDatedToday",
     {Produto(1, 1, "4", "10", "40")},
     kEncaminhados,
     {"1|1|A|today"},
     {"1|1|40"}},
    {"TwoProductsOfOneSupplierShareTheNewOrder",
     {Produto(1, 1, "0", "1", "5"), Produto(2, 1, "1", "1", "6")},
     kEncaminhados,
     {"1|1|A|today"},
     {"1|1|5", "1|2|6"}},
    {"EachSupplierGetsOneOrder",
     {Produto(1, 1, "0", "1", "5"), Produto(2, 2, "0", "1", "6"), Produto(3, 1, "0", "1", "7")},
     kEncaminhados,
     {"1|1|A|today", "2|2|A|today"},
     {"1|1|5", "1|3|7", "2|2|6"}},
    {"ProductInAnOpenOrderIsLeftAlone",
     {Produto(1, 1, "0", "5", "40"), Pedido(1, "2020-01-01", "A"), Item(1, 1, 7)},
     kEncaminhados,
     {"1|1|A|2020-01-01"},
     {"1|1|7"}},
    {"NewItemsGoToTheFirstOpenOrderAndThePresenceCheckSeesBoth",
     {Produto(1, 1, "0", "5", "40"), Produto(2, 1, "0", "5", "50"), Pedido(1, "2020-01-01", "A"),
      Pedido(1, "2020-02-01", "A"), Item(2, 1, 7)},
     kEncaminhados,
     {"1|1|A|2020-01-01", "2|1|A|2020-02-01"},
     {"1|2|50", "2|1|7"}},
    {"StockEqualToMinimumIsDueNullStockOrMinimumIsNot",
     {Produto(1, 1, "10", "10", "3"), Produto(2, 1, "NULL", "10", "3"),
      Produto(3, 1, "5", "NULL", "3"), Produto(4, 1, "11", "10", "3")},
     kEncaminhados,
     {"1|1|A|today"},
     {"1|1|3"}},
    {"ClosedOrderReceivesNothingAndANewOneIsOpened",
     {Produto(1, 1, "0", "5", "40"), Pedido(1, "2020-01-01", "F"), Item(1, 1, 7)},
     kEncaminhados,
     {"1|1|F|2020-01-01", "2|1|A|today"},
     {"1|1|7", "2|1|40"}},
    {"OtherSuppliersOpenOrderDoesNotCount",
     {Produto(1, 1, "0", "5", "40"), Pedido(2, "2020-01-01", "A"), Item(1, 1, 7)},
     kEncaminhados,
     {"1|2|A|2020-01-01", "2|1|A|today"},
     {"1|1|7", "2|1|40"}},
    // A product that its own data keeps from being ordered is named in the
    // error log and skipped; it opens no order and fails nothing.
    {"NullPurchaseQuantityIsSkippedAndOpensNoOrder",
     {Produto(1, 1, "0", "5", "NULL"), Produto(2, 1, "0", "5", "9"),
      Produto(3, 2, "0", "5", "NULL")},
     kEncaminhados,
     {"1|1|A|today"},
     {"1|2|9"}},
    {"FailedOrderCreationIsReportedAndTheOthersAreStillOrdered",
     // Without the reference to PEDIDOS an item for order 0 would be stored.
     {"ALTER TABLE ITENS_PEDIDO DROP CONSTRAINT FK_ITENS_PEDIDO_PEDIDOS",
      "ALTER TABLE PEDIDOS ADD CONSTRAINT CK_PEDIDOS_SEM_2 CHECK (FOR_CODIGO <> 2)",
      Produto(1, 2, "0", "5", "9"), Produto(2, 1, "0", "5", "8")},
     kProblemasMontagem,
     // The rejected insert still drew a number.
     {"2|1|A|today"},
     {"2|2|8"}},
    {"FailedItemIsReportedAndTheOthersAreStillOrdered",
     {"ALTER TABLE ITENS_PEDIDO ADD CONSTRAINT CK_ITENS_QNTDE CHECK (ITP_QNTDE > 0)",
      Produto(1, 1, "0", "5", "0"), Produto(2, 1, "0", "5", "7"), Produto(3, 1, "99", "5", "1"),
      Pedido(1, "2020-01-01", "A"), Item(1, 3, 2)},
     kProblemasMontagem,
     {"1|1|A|2020-01-01"},
     {"1|2|7", "1|3|2"}},
    // An open order and its first item commit together: when the item is
    // refused, no order stays open without items.
    {"AFailedFirstItemLeavesNoOrderWithoutItems",
     {"ALTER TABLE ITENS_PEDIDO ADD CONSTRAINT CK_ITENS_QNTDE CHECK (ITP_QNTDE > 0)",
      Produto(1, 1, "0", "5", "0"), Produto(2, 2, "0", "5", "4")},
     kProblemasMontagem,
     {"2|2|A|today"},
     {"2|2|4"}},
    {"ScanFailingPartWayKeepsWhatEarlierRowsWrote",
     // Reading the third row's quantity divides by zero.
     {"ALTER TABLE PRODUTOS DROP PRO_QNTDECOMPRAAUTO",
      "ALTER TABLE PRODUTOS ADD PRO_QNTDECOMPRAAUTO COMPUTED BY "
      "(CAST(12 / (PRO_CODIGO - 3) AS INTEGER))",
      "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO) "
      "VALUES (1, 1, 0, 5)",
      "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO) "
      "VALUES (2, 2, 0, 5)",
      "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO) "
      "VALUES (3, 3, 0, 5)",
      "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO) "
      "VALUES (4, 1, 0, 5)"},
     kProblemasMontagem,
     {"1|1|A|today", "2|2|A|today"},
     {"1|1|-6", "2|2|-12"}},
};

// The function turns the case's name into the last part of the test name, which lets one scenario
// be run alone through a filter.
INSTANTIATE_TEST_SUITE_P(Scenarios, AssemblyTest, ::testing::ValuesIn(kAssemblyCases),
                         [](const ::testing::TestParamInfo<AssemblyCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A failed lookup of the supplier's open order (or of the product's
// presence in one) tells nothing: it never counts as "no open order", which
// would open a second one beside the open order that exists, nor as "not
// present". The product is left for the next call, the answer reports the
// failure, and the products whose steps work are still ordered.
TEST(AssemblyFailureTest, AFailedLookupNeverCountsAsNoOpenOrder) {
  auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
  for (int f = 1; f <= 2; ++f) {
    db->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (" + std::to_string(f) + ")");
  }
  db->Exec(Produto(1, 1, "0", "5", "40"));
  // Product 2 has 99 in stock and is not due; it is there to give the open order an item.
  db->Exec(Produto(2, 1, "99", "5", "1"));
  db->Exec(Pedido(1, "2020-01-01", "A"));
  db->Exec(Item(1, 2, 3));
  // A user that may read the products and write orders and items, but not
  // read the orders: every lookup of an open order fails.
  for (const char* grant : {"GRANT SELECT ON PRODUTOS TO USER NOBODY",
                            "GRANT SELECT, UPDATE ON MONTAGEM_PEDIDOS TO USER NOBODY",
                            "GRANT INSERT ON PEDIDOS TO USER NOBODY",
                            "GRANT SELECT, INSERT ON ITENS_PEDIDO TO USER NOBODY"}) {
    db->Exec(grant);
  }
  FuncoesContext context = ContextFor(*db);
  context.connection.attachments.reset();
  // The later grants go to this same user, so the second call differs from the first just in what
  // the database allows.
  context.connection.user_name = "NOBODY";
  EXPECT_EQ(Tfuncoes(context).MontaPedidos(), kProblemasMontagem);
  EXPECT_EQ(Orders(*db), (Strings{"1|1|A|2020-01-01"})) << "a second open order was opened";
  EXPECT_EQ(Items(*db), (Strings{"1|2|3"}));
  // With the rights in place (an orders data module reads the suppliers
  // too) the next call orders the product.
  db->Exec("GRANT SELECT ON PEDIDOS TO USER NOBODY");
  db->Exec("GRANT SELECT ON FORNECEDORES TO USER NOBODY");
  EXPECT_EQ(Tfuncoes(context).MontaPedidos(), kEncaminhados);
  // Product 1 joins the existing order 1, which confirms that the failed call left it to be picked
  // up later.
  EXPECT_EQ(Items(*db), (Strings{"1|1|40", "1|2|3"}));
}

// Whatever cuts an assembly off between a new order's insert and its first
// item's (a failure, a connection lost with the process that held it), the
// order is never left open without items, and the answer is a failure.
TEST(AssemblyFailureTest, AnAssemblyCutOffBetweenAnOrderAndItsFirstItemLeavesNoOrder) {
  struct Case {
    const char* what;
    // Called in the middle of the assembly, with the database so that it can act from an
    // attachment of its own.
    std::function<void(const TestDatabase&)> cut;
  } cases[] = {
      {"a failure", [](const TestDatabase&) { throw std::runtime_error("stopped here"); }},
      {"the connection lost",
       [](const TestDatabase& db) {
         // In Firebird, deleting a row of this monitoring table ends that attachment. The
         // statement spares its own attachment and the system ones, so the assembly's connection
         // is cut with its transaction uncommitted.
         db.Exec(
             "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
             "AND MON$SYSTEM_FLAG = 0");
       }},
  };
  for (const Case& c : cases) {
    auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
    db->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (1)");
    db->Exec(Produto(1, 1, "0", "5", "40"));
    FuncoesContext context = ContextFor(*db);
    const TestDatabase& database = *db;
    // The hook runs after the order's insert and before its item's. It holds references to the
    // case and the database, which both live until the end of this loop pass.
    context.between_order_and_item = [&] { c.cut(database); };
    EXPECT_EQ(Tfuncoes(context).MontaPedidos(), kProblemasMontagem) << c.what;
    EXPECT_EQ(Orders(*db), Strings{}) << c.what << ": an order stayed without its item";
    EXPECT_EQ(Items(*db), Strings{}) << c.what;
    // The next assembly, not cut off, orders the product.
    context.between_order_and_item = nullptr;
    EXPECT_EQ(Tfuncoes(context).MontaPedidos(), kEncaminhados) << c.what;
    // The order is number 2 because the one rolled back had already drawn number 1, in both cases.
    EXPECT_EQ(Items(*db), (Strings{"2|1|40"})) << c.what;
  }
}

TEST_F(FuncoesTest, AssemblyOnAnEmptyDatabaseSucceeds) {
  // Uses its own database without rows in place of the fixture's demo data: nothing to order is a
  // success, not a failure.
  auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
  EXPECT_EQ(Tfuncoes(ContextFor(*db)).MontaPedidos(), kEncaminhados);
  EXPECT_EQ(Orders(*db), Strings{});
}

TEST(FuncoesConcurrencyTest, AssembliesStartedTogetherWriteEachOrderAndItemOnce) {
  for (const int assemblies : {2, 4}) {
    SCOPED_TRACE(std::to_string(assemblies) + " assemblies");
    // A new database for each number of assemblies, so the second pass does not find the orders of
    // the first already in place.
    auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
    testing::ExpectConcurrentAssembliesWriteEachOrderAndItemOnce(*db, assemblies);
  }
}

}  // namespace
}  // namespace pedidos
