// The provider operations of TDMPedidos, called as the SOAP layer calls them
// (OleVariant arguments), against a fresh embedded demo database per test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/ansi_text.h"
#include "common/memory_return.h"
#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/internal/packed_params.h"
#include "data/password_hash.h"
#include "data/schema.h"
#include "packets/data_packet.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

// Names and parameter texts go to the module as UTF-16, so the literals pass through here. Texts
// inside data packets are WIN1252 bytes and do not.
std::u16string W(std::string_view text) { return Utf8ToUtf16(text); }

// Takes the answer for a byte array without asking. Where Null is a possible answer, as in Errors,
// the caller tests for it first.
std::string Bytes(const OleVariant& packet) {
  const auto& bytes = packet.ArrayData().Bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Answers are read back with the packet reader, so the assertions look at what a client would
// decode and not at the inside of the provider.
DataPacket Decode(const OleVariant& packet) { return ReadPacket(Bytes(packet)); }

// The form matters beyond the encoding: the provider answers a delta or a row request in the form
// it was sent in, so a test picks the form of the answer here too.
OleVariant Encode(const DataPacket& packet, PacketForm form = PacketForm::kBinary) {
  const std::string bytes = WritePacket(packet, form);
  return OleVariant::ByteArray(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A packed list with one parameter per (name, value), of the given type.
OleVariant OneParam(std::string_view name, OleVariant value, FieldType type) {
  // Four of the seven values are enough, since the unpacker takes size, precision and scale as
  // optional. The data type travels as the numeric value of FieldType.
  return OleVariant::VariantArray({OleVariant::VariantArray(
      {OleVariant::WideString(W(name)), std::move(value),
       OleVariant::Integer(static_cast<std::int32_t>(type)),
       OleVariant::Integer(static_cast<std::int32_t>(ParamType::kInput))})});
}

// The parameter of dspProdutos is a pattern for the description: "%" finds every product here,
// "C%" those that begin with C.
OleVariant Pattern(std::string_view pattern) {
  return OneParam("PDESCRICAO", OleVariant::WideString(W(pattern)), FieldType::kString);
}

PacketValue Int(std::int64_t v) { return PacketValue::Of(DbValue::Integer(v)); }
PacketValue Text(std::string v) { return PacketValue::Of(DbValue::Text(std::move(v))); }
// Takes cents: 1890 stands for 18.90, kept as a decimal with 2 places.
PacketValue Money(std::int64_t cents) { return PacketValue::Of(DbValue::Decimal(cents, 2)); }
PacketValue Null() { return PacketValue::Null(); }
// Blank is not Null. In the changes of a modification Null sets the column to NULL, while Blank
// says that the field was not changed; in an insertion a Blank field is left out of the statement
// altogether.
PacketValue Blank() { return PacketValue::Blank(); }

// params goes in and comes out: the call replaces it with what the provider hands back, which a
// test may then send with its next fetch, as a client does.
struct Fetched {
  DataPacket packet;
  std::int32_t recs_out = 0;
  OleVariant params;
};

// A second product without minimum stock and automatic quantity, so that
// WHERE parts meet NULL old values.
constexpr std::string_view kProductWithNulls =
    "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_DESCRICAO, PRO_VALOR, PRO_ESTOQUEATUAL) "
    "VALUES (7, 2, 'Borracha', 0.80, 9)";

// Fetch works on the current module, so fetches in a row see the datasets where the last one left
// them. Products and Apply replace the module first. A reference to a module or provider taken
// before such a call is dead after it, so tests finish with StatementFor before they call Apply.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Embedded(TestDatabase::Content::kDemo);
    // The demo data has 6 products; with this one, code 7, the tests of this fixture count 7.
    db_->Exec(kProductWithNulls);
    module_ = std::make_unique<TDMPedidos>(db_->settings(), ProviderLimits{},
                                           TestDatabase::ServiceModuleLoading());
  }

  // A fresh module, as every SOAP call gets.
  TDMPedidos& Fresh() {
    // The new module is built before the old one is destroyed, so both exist for a moment. The old
    // one's open datasets, and references into it, end here.
    module_ = std::make_unique<TDMPedidos>(db_->settings(), ProviderLimits{},
                                           TestDatabase::ServiceModuleLoading());
    return *module_;
  }

  // A count of -1 asks for all records, 0 for metadata only and a positive one for at most that
  // many. The options are bits: 1 adds the metadata, 2 resets the dataset, 4 and 8 choose the XML
  // forms.
  Fetched Fetch(std::string_view provider, OleVariant params, std::int32_t count = -1,
                std::int32_t options = 1) {
    Fetched fetched;
    // Moved into the result before the call because the module writes the returned parameters into
    // the same variable.
    fetched.params = std::move(params);
    OleVariant owner;
    fetched.packet = Decode(module_->SAS_GetRecords(W(provider), count, fetched.recs_out, options,
                                                    u"", fetched.params, owner));
    return fetched;
  }

  // The products as a client reads them, all of them, from a fresh module.
  DataPacket Products() {
    // Without a new module the records could start in the middle, where an earlier fetch had
    // stopped.
    Fresh();
    return Fetch("dspProdutos", Pattern("%")).packet;
  }

  struct Applied {
    // Starts at a value that is no count of errors, so a call that never set it could not pass for
    // one without errors.
    std::int32_t error_count = -1;
    OleVariant result;
  };
  // Sends the delta to a module that never read the records. A conflict can therefore only be
  // noticed through the old values in the delta itself, not through a dataset left open.
  Applied Apply(std::string_view provider, const DataPacket& delta, std::int32_t max_errors = -1,
                PacketForm form = PacketForm::kBinary) {
    Applied applied;
    OleVariant owner;
    applied.result = Fresh().SAS_ApplyUpdates(W(provider), Encode(delta, form), max_errors,
                                              applied.error_count, owner);
    return applied;
  }

  // Reads outside the module's own transactions, so it shows what was committed and not what a
  // delta did and rolled back.
  std::string Scalar(const std::string& sql) const { return db_->Scalar(sql); }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<TDMPedidos> module_;
};

// A delta with the fields (and attributes) of `data` and no records.
DataPacket DeltaOf(const DataPacket& data) {
  // The fields are copied whole because the provider holds them against its dataset first: another
  // count, an unknown name or another width refuses the delta before anything is written.
  DataPacket delta;
  delta.fields = data.fields;
  delta.delta = true;
  return delta;
}

// Looks at the first field only. For products, suppliers and orders that is the record's own code;
// for items it is the order's code, so the first item of the order is found. The reference points
// into packet, which must outlive it.
const PacketRecord& RecordWith(const DataPacket& packet, std::int64_t code) {
  for (const PacketRecord& record : packet.records) {
    // The status is asked first, because a Null or Blank field holds no integer to compare.
    if (record.values[0].status == ValueStatus::kValue &&
        record.values[0].value.integer() == code) {
      return record;
    }
  }
  throw std::runtime_error("no record " + std::to_string(code));
}

// The original of record `code` and its changes: blank except `changes`.
void AddModification(DataPacket& delta, const DataPacket& data, std::int64_t code,
                     const std::vector<std::pair<std::size_t, PacketValue>>& changes) {
  // A modification takes two records, the original and right after it the changes. Errors are
  // logged against the second: a failed modification at the start of a delta is record 2.
  PacketRecord original = RecordWith(data, code);
  original.state = RecordState::kOriginal;
  // Every field starts out Blank, so only the fields named in changes reach the SET part.
  PacketRecord changed{RecordState::kModified,
                       std::vector<PacketValue>(original.values.size(), PacketValue::Blank())};
  for (const auto& [field, value] : changes) changed.values[field] = value;
  delta.records.push_back(std::move(original));
  delta.records.push_back(std::move(changed));
}

// Only the code and the description vary; the supplier is 1, the price 1.50 and the stock 5. The
// minimum stock is Null and goes into the statement as NULL, while the Blank last field is left
// out of it and ends up NULL in the table.
PacketRecord NewProduct(std::int64_t code, std::string description) {
  return {RecordState::kInserted,
          {Int(code), Int(1), Text(std::move(description)), Money(150), Int(5), Null(), Blank()}};
}

// Positions in the field list of dspProdutos, counted from 0. MetadataOfEveryProvider pins that
// order; the numbers inside packets, such as those of the primary key, count from 1.
constexpr std::size_t kValor = 3;
constexpr std::size_t kEstoqueAtual = 4;

// The error packet's rows as (record number, response, message).
struct LoggedError {
  // Counts the records of the delta from 1, the original and the changes of a modification
  // separately.
  std::int64_t record_no;
  // 1 when the walk went on after the error, 2 when the error ended it because MaxErrors was
  // exceeded.
  std::int64_t response;
  std::string message;
  bool operator==(const LoggedError&) const = default;
};
std::vector<LoggedError> Errors(const OleVariant& result) {
  std::vector<LoggedError> errors;
  // An apply without errors answers Null and not a packet without records, so there is nothing to
  // decode.
  if (result.IsNull()) return errors;
  const DataPacket packet = Decode(result);
  // The error packet repeats the fields of the delta and adds six of its own behind them, so those
  // are reached from the end: n - 6 is the record number, n - 5 the response, n - 4 the message.
  // This holds for any provider, however many fields it has.
  const std::size_t n = packet.fields.size();
  for (const PacketRecord& record : packet.records) {
    errors.push_back({record.values[n - 6].value.integer(), record.values[n - 5].value.integer(),
                      record.values[n - 4].value.text()});
  }
  return errors;
}

// --- Provider lookup and names -------------------------------------------

TEST_F(ProviderTest, ProviderNamesAreSortedWithoutRegardToCase) {
  // A name that is the beginning of another comes first, as dspPedidos before
  // dspPedidosPorFornecedor.
  EXPECT_EQ(module_->SAS_GetProviderNames(),
            (TWideStringDynArray{u"dspFornecedores", u"dspItens_Pedido", u"dspPedidos",
                                 u"dspPedidosPorFornecedor", u"dspProdutos"}));
}

// The names differ from a provider's by letter case, a trailing blank or an accent, are empty, or
// belong to a dataset. The name is looked up before the other arguments: ApplyUpdates gets a Null
// delta here, which by itself fails with another message.
TEST_F(ProviderTest, EveryOperationRefusesANameThatIsNotAProviderNameExactly) {
  const std::vector<std::function<void(TDMPedidos&, const std::u16string&)>> operations = {
      [](TDMPedidos& m, const std::u16string& name) {
        OleVariant params, owner;
        std::int32_t recs = 0;
        static_cast<void>(m.SAS_GetRecords(name, -1, recs, 0, u"", params, owner));
      },
      [](TDMPedidos& m, const std::u16string& name) {
        OleVariant owner;
        std::int32_t errors = 0;
        static_cast<void>(m.SAS_ApplyUpdates(name, OleVariant::Null(), -1, errors, owner));
      },
      [](TDMPedidos& m, const std::u16string& name) {
        OleVariant owner;
        static_cast<void>(m.SAS_GetParams(name, owner));
      },
      [](TDMPedidos& m, const std::u16string& name) {
        OleVariant owner;
        static_cast<void>(m.SAS_RowRequest(name, OleVariant::Null(), 1, owner));
      },
      [](TDMPedidos& m, const std::u16string& name) {
        OleVariant params, owner;
        m.SAS_Execute(name, u"", params, owner);
      },
      [](TDMPedidos& m, const std::u16string& name) {
        static_cast<void>(m.SAS_DataRequest(name, OleVariant::Null()));
      },
  };
  const std::u16string names[] = {u"dspprodutos", u"DSPPRODUTOS",    u"dspProdutos ", u"",
                                  u"sqlProdutos", u"dspPedid\u00f5s"};
  for (const std::u16string& name : names) {
    for (std::size_t op = 0; op < operations.size(); ++op) {
      try {
        operations[op](*module_, name);
        ADD_FAILURE() << "operation " << op << " accepted " << Utf16ToUtf8(name);
      } catch (const EDatabaseError& e) {
        // The name comes back in the message as it was sent, its trailing blank included.
        EXPECT_EQ(e.what(), "Provider not exported: " + Utf16ToUtf8(name)) << "operation " << op;
      }
    }
  }
}

TEST_F(ProviderTest, OwnerDataGoesBackAsItCame) {
  // A nested array, so that a provider that copied only simple values would be noticed.
  const OleVariant sent =
      OleVariant::VariantArray({OleVariant::Integer(7), OleVariant::WideString(u"x")});
  OleVariant owner = sent;
  OleVariant params;
  std::int32_t recs = 0;
  static_cast<void>(module_->SAS_GetRecords(u"dspPedidos", -1, recs, 1, u"", params, owner));
  static_cast<void>(module_->SAS_GetParams(u"dspPedidos", owner));
  std::int32_t errors = 0;
  // Fetch passes an owner variable of its own, so the one under test goes through SAS_ApplyUpdates
  // only.
  static_cast<void>(module_->SAS_ApplyUpdates(
      u"dspPedidos", Encode(DeltaOf(Fetch("dspPedidos", OleVariant()).packet)), -1, errors, owner));
  params = Pattern("%");
  module_->SAS_Execute(u"dspProdutos", u"", params, owner);
  EXPECT_EQ(owner, sent);
}

// --- SAS_GetRecords ------------------------------------------------------

TEST_F(ProviderTest, ProductsWithoutParamsAreNoneAndWithPercentAllByDescription) {
  // Without parameters the query keeps its own NULL parameter, and a comparison with NULL finds no
  // row. The packet still describes its seven fields, so the client gets an empty table and not an
  // error.
  const Fetched none = Fetch("dspProdutos", OleVariant());
  EXPECT_EQ(none.recs_out, 0);
  EXPECT_TRUE(none.packet.records.empty());
  EXPECT_EQ(none.packet.fields.size(), 7u);

  // A new module, so that the second fetch does not depend on where the first left the dataset.
  Fresh();
  const Fetched all = Fetch("dspProdutos", Pattern("%"));
  std::vector<std::int64_t> codes;
  for (const PacketRecord& record : all.packet.records)
    codes.push_back(record.values[0].value.integer());
  // Byte order of WIN1252 descriptions: "A\xe7\xfa" "car", "Caderno", "Caf\xe9", "Caneta",
  // "Detergente", "\xc1lcool" (0xC1 after every ASCII letter).
  EXPECT_EQ(codes, (std::vector<std::int64_t>{2, 7, 3, 1, 4, 5, 6}));
  EXPECT_EQ(all.recs_out, 7);
  // Count -1 hands back only output parameters: none.
  EXPECT_TRUE(all.params.IsNull());
  const PacketRecord& cafe = RecordWith(all.packet, 1);
  // Texts arrive as WIN1252 bytes, the accented letter being the single byte E9.
  EXPECT_EQ(cafe.values[2], Text("Caf\xe9 torrado 500 g"));
  EXPECT_EQ(cafe.values[kValor], Money(1890));
  EXPECT_EQ(RecordWith(all.packet, 7).values[5], Null());
}

TEST_F(ProviderTest, OrdersByDateAndTwoAtATimeAlwaysTheFirstTwo) {
  // The demo data has order 1 of 2026-12-01. The three added here get the codes 2, 3 and 4, with
  // dates chosen so that date order (2, 3, 1, 4) differs from code order.
  db_->Exec("INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) VALUES (1, '2026-11-02', 'F')");
  db_->Exec("INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) VALUES (2, '2026-11-20', 'A')");
  db_->Exec("INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) VALUES (2, '2027-01-05', 'A')");
  const auto codes = [](const DataPacket& packet) {
    std::vector<std::int64_t> result;
    for (const PacketRecord& record : packet.records)
      result.push_back(record.values[0].value.integer());
    return result;
  };
  Fresh();
  const Fetched all = Fetch("dspPedidos", OleVariant());
  EXPECT_EQ(codes(all.packet), (std::vector<std::int64_t>{2, 3, 1, 4}));
  EXPECT_EQ(all.packet.records[0].values[2], PacketValue::Of(DbValue::Date({2026, 11, 2})));
  EXPECT_EQ(all.packet.records[0].values[3], Text("F"));
  // Each round has a module of its own, as two SOAP calls would. Nothing remembers how far the
  // first got, so both give orders 2 and 3 and no parameters to continue with.
  for (int call = 0; call < 2; ++call) {
    Fresh();
    const Fetched two = Fetch("dspPedidos", OleVariant(), 2);
    EXPECT_EQ(two.recs_out, 2);
    EXPECT_EQ(codes(two.packet), (std::vector<std::int64_t>{2, 3})) << "call " << call;
    EXPECT_TRUE(two.params.IsNull());
  }
  // Within one module the provider moves on after a full packet and starts
  // again after a short one.
  Fresh();
  // Of four orders the first fetch takes 2 and 3. The second asks for three and finds two, 1 and
  // 4; this short packet ends the pass, so the third begins again with 2, 3 and 1.
  EXPECT_EQ(codes(Fetch("dspPedidos", OleVariant(), 2).packet), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(codes(Fetch("dspPedidos", OleVariant(), 3).packet), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(codes(Fetch("dspPedidos", OleVariant(), 3).packet),
            (std::vector<std::int64_t>{2, 3, 1}));
}

TEST_F(ProviderTest, CountZeroIsMetadataOnlyWithEveryAttribute) {
  // The options are 0, so the metadata bit is not set: a count of 0 asks for metadata by itself.
  // With a count of -1 the same options leave the dataset attributes out.
  const Fetched fetched =
      Fetch("dspPedidosPorFornecedor",
            OneParam("PFOR_CODIGO", OleVariant::Integer(3), FieldType::kInteger), 0, 0);
  EXPECT_EQ(fetched.recs_out, 0);
  EXPECT_TRUE(fetched.params.IsNull());
  EXPECT_TRUE(fetched.packet.records.empty());
  ASSERT_EQ(fetched.packet.fields.size(), 4u);
  EXPECT_EQ(fetched.packet.lcid, 0);
  // Field numbers count from 1: the records are ordered by field 3, the date, and field 1, the
  // order's code, is the key.
  EXPECT_EQ(fetched.packet.default_order, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(fetched.packet.primary_key, (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(fetched.packet.unique_key.empty());
  const PacketField& status = fetched.packet.fields[3];
  EXPECT_EQ(status.type, FieldType::kFixedChar);
  EXPECT_EQ(status.width, 1);
  EXPECT_TRUE(fetched.packet.fields[0].required);
  EXPECT_EQ(fetched.packet.fields[2].type, FieldType::kDate);
}

TEST_F(ProviderTest, MetadataOfEveryProvider) {
  struct Case {
    const char* provider;
    std::vector<std::string> names;
    std::vector<std::int32_t> default_order;
    std::vector<std::int32_t> primary_key;
  };
  // Order and key are again field numbers from 1. An item is known only by order and product
  // together, hence the key {1, 2}.
  const Case cases[] = {
      {"dspProdutos",
       {"PRO_CODIGO", "FOR_CODIGO", "PRO_DESCRICAO", "PRO_VALOR", "PRO_ESTOQUEATUAL",
        "PRO_ESTOQUEMINIMO", "PRO_QNTDECOMPRAAUTO"},
       {3},
       {1}},
      {"dspFornecedores",
       {"FOR_CODIGO", "FOR_DESCRICAO", "FOR_PESSOACONTATO", "FOR_TELEFONE", "FOR_CELULAR",
        "FOR_USUARIO", "FOR_SENHA"},
       {2},
       {1}},
      {"dspPedidos", {"PED_CODIGO", "FOR_CODIGO", "PED_DATA", "PED_STATUS"}, {3}, {1}},
      {"dspItens_Pedido", {"PED_CODIGO", "PRO_CODIGO", "ITP_QNTDE", "PRO_DESCRICAO"}, {4}, {1, 2}},
  };
  for (const Case& c : cases) {
    const DataPacket packet = Fetch(c.provider, OleVariant(), 0, 0).packet;
    std::vector<std::string> names;
    for (const PacketField& field : packet.fields) {
      names.push_back(field.name);
      // The description of an item is read from PRODUTOS by a join. It has no flag at all, so it
      // takes part in no statement for ITENS_PEDIDO.
      const bool joined =
          std::string(c.provider) == "dspItens_Pedido" && field.name == "PRO_DESCRICAO";
      // The password has the update flag alone: a delta may write it, but it serves neither in a
      // WHERE clause nor as a key.
      const bool password = field.name == "FOR_SENHA";
      EXPECT_EQ(field.provider_flags, joined     ? 0
                                      : password ? kProviderFlagUpdate
                                                 : kDefaultProviderFlags)
          << c.provider << field.name;
    }
    EXPECT_EQ(names, c.names) << c.provider;
    EXPECT_EQ(packet.default_order, c.default_order) << c.provider;
    EXPECT_EQ(packet.primary_key, c.primary_key) << c.provider;
  }
  const DataPacket produtos = Fetch("dspProdutos", OleVariant(), 0, 0).packet;
  EXPECT_EQ(produtos.fields[kValor].type, FieldType::kFMTBcd);
  // For a decimal field the width is its precision: 15 digits, 2 of them after the point.
  EXPECT_EQ(produtos.fields[kValor].width, 15);
  EXPECT_EQ(produtos.fields[kValor].decimals, 2);
  EXPECT_EQ(produtos.fields[2].width, 100);
}

TEST_F(ProviderTest, WithoutTheMetadataBitFieldsTravelButNoDatasetAttributes) {
  // The fields still come, since they describe the records; language id, default order and key are
  // what the bit adds when records are fetched.
  const DataPacket packet = Fetch("dspPedidos", OleVariant(), -1, 0).packet;
  EXPECT_EQ(packet.fields.size(), 4u);
  EXPECT_EQ(packet.records.size(), 1u);
  EXPECT_FALSE(packet.lcid.has_value());
  EXPECT_TRUE(packet.default_order.empty());
  EXPECT_TRUE(packet.primary_key.empty());
}

TEST_F(ProviderTest, TheThreeFormsCarryTheSamePacket) {
  // The two XML bits differ in the encoding the prologue names, and with both set the UTF-8 form
  // wins.
  struct Case {
    std::int32_t options;
    std::string_view starts_with;
  };
  const Case cases[] = {
      {1, "\x96\x19\xe0\xbd"},
      {1 | 4, "<?xml version=\"1.0\" standalone=\"yes\"?>"},
      {1 | 8, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"},
      {1 | 4 | 8, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"}};
  std::string binary;
  for (const Case& c : cases) {
    // Starts each form from the first record; on the same module the parameters would be unchanged
    // and the answer would depend on the fetch before.
    Fresh();
    OleVariant params = Pattern("%"), owner;
    std::int32_t recs = 0;
    const std::string bytes =
        Bytes(module_->SAS_GetRecords(u"dspProdutos", -1, recs, c.options, u"", params, owner));
    EXPECT_EQ(bytes.substr(0, c.starts_with.size()), c.starts_with) << c.options;
    // The first case is the binary form, so its bytes become the measure for the others.
    if (binary.empty()) binary = bytes;
    // Any form read and written in binary gives the binary packet's bytes.
    EXPECT_EQ(WritePacket(ReadPacket(bytes)), binary) << c.options;
  }
  // Shows that the packets held a byte above ASCII. Without one the comparison would say nothing
  // about how the XML forms carry such letters.
  EXPECT_NE(binary.find("Caf\xe9"), std::string::npos);
}

TEST_F(ProviderTest, ResetWithCountZeroAnswersEmptyAndTouchesNoParameters) {
  OleVariant params = Pattern("%"), owner;
  // A value that the call must replace with 0, even though it builds no packet.
  std::int32_t recs = -5;
  // Options 2 with count 0 asks for a reset and nothing else. The command text "x" would make
  // another call fail, as CommandTextIsRefused shows; here it passes.
  const OleVariant result =
      module_->SAS_GetRecords(u"dspProdutos", 0, recs, 2, u"x", params, owner);
  EXPECT_TRUE(result.IsEmpty());
  EXPECT_EQ(recs, 0);
  // The command text was not even looked at, and the pattern not applied.
  EXPECT_FALSE(module_->sqlProdutos().params()[0].bound);
}

TEST_F(ProviderTest, PositiveCountHandsBackTheParameterAndResetRestarts) {
  // "C%" finds products 3, 1 and 4 in this order (Caderno, Café, Caneta). The fetch of two takes 3
  // and 1 and leaves the dataset open before 4.
  const Fetched first = Fetch("dspProdutos", Pattern("C%"), 2);
  ASSERT_EQ(first.recs_out, 2);
  // The list comes back with all seven values although four were sent; size, precision and scale
  // are filled with 0.
  const OleVariant expected = OleVariant::VariantArray({OleVariant::VariantArray(
      {OleVariant::WideString(u"PDESCRICAO"), OleVariant::WideString(u"C%"), OleVariant::Integer(1),
       OleVariant::Integer(1), OleVariant::Integer(0), OleVariant::Integer(0),
       OleVariant::Integer(0)})});
  EXPECT_EQ(first.params, expected);
  // Same parameter again: the dataset stays where it is, on the third "C" product.
  const Fetched rest = Fetch("dspProdutos", first.params, 5);
  ASSERT_EQ(rest.packet.records.size(), 1u);
  EXPECT_EQ(rest.packet.records[0].values[0], Int(4));
  // With the reset bit the dataset goes back to its first record although the parameter is the
  // same, so all three products come, not only those left over.
  const Fetched reset = Fetch("dspProdutos", first.params, 5, 1 | 2);
  EXPECT_EQ(reset.recs_out, 3);
}

TEST_F(ProviderTest, CommandTextIsRefused) {
  // Both operations that take a command text refuse one that is not empty, be it a query or a
  // deletion. The count at the end shows that the demo order is still there.
  OleVariant params, owner;
  std::int32_t recs = 0;
  try {
    static_cast<void>(module_->SAS_GetRecords(u"dspPedidos", -1, recs, 0,
                                              u"select 1 from rdb$database", params, owner));
    ADD_FAILURE() << "accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CommandText changes are not allowed");
  }
  try {
    module_->SAS_Execute(u"dspPedidos", u"delete from PEDIDOS", params, owner);
    ADD_FAILURE() << "accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "CommandText changes are not allowed");
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PEDIDOS"), "1");
}

TEST_F(ProviderTest, ClientParametersThatCannotBindFailTheCall) {
  struct Case {
    OleVariant params;
    std::string message;
  };
  // The first two cases already fail while the list is unpacked. The other two are well-formed
  // lists that fail later, against the query: one has no value to bind, the other has two
  // parameters for a statement that takes one.
  const Case cases[] = {
      // A list that is no parameter list fails rather than reading as none.
      {OleVariant::VariantArray(
           {OleVariant::WideString(u"PDESCRICAO"), OleVariant::WideString(u"%")}),
       "Params must be Null or a list of parameters, each [name, value, data type, param type]: "
       "parameter 1 is not a list"},
      {OleVariant::WideString(u"%"),
       "Params must be Null or a list of parameters, each [name, value, data type, param type]: "
       "it is not a list"},
      {OleVariant::VariantArray(
           {OleVariant::VariantArray({OleVariant::WideString(u"PDESCRICAO")})}),
       "No value for parameter 'PDESCRICAO'"},
      {OleVariant::VariantArray(
           {OleVariant::VariantArray({OleVariant::WideString(u"A"), OleVariant::WideString(u"%")}),
            OleVariant::VariantArray(
                {OleVariant::WideString(u"B"), OleVariant::WideString(u"%")})}),
       "Statement expects 1 parameter, 2 given"},
  };
  for (const Case& c : cases) {
    // A new module for each case, so that parameter values left by one cannot reach the next.
    Fresh();
    OleVariant params = c.params, owner;
    std::int32_t recs = 0;
    try {
      static_cast<void>(module_->SAS_GetRecords(u"dspProdutos", -1, recs, 0, u"", params, owner));
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A Null list unpacks to none: the dataset is run again with its own
  // (NULL) parameter and finds nothing.
  Fresh();
  EXPECT_EQ(Fetch("dspProdutos", OleVariant::Null()).recs_out, 0);
}

TEST_F(ProviderTest, ItemsAndOrdersOfASupplierByParameter) {
  const Fetched items = Fetch("dspItens_Pedido",
                              OneParam("PPED_CODIGO", OleVariant::Integer(1), FieldType::kInteger));
  ASSERT_EQ(items.recs_out, 2);
  // Items are ordered by description, so the detergent comes before the alcohol.
  EXPECT_EQ(items.packet.records[0].values[3], Text("Detergente neutro"));
  Fresh();
  // The supplier's code is sent as the text "3" with the integer data type. It is converted for
  // the query, which finds the one order.
  EXPECT_EQ(Fetch("dspPedidosPorFornecedor",
                  OneParam("PFOR_CODIGO", OleVariant::WideString(u"3"), FieldType::kInteger))
                .recs_out,
            1);
}

// --- SAS_GetParams, SAS_Execute, SAS_DataRequest -------------------------

TEST_F(ProviderTest, GetParamsPacksTheDeclaredParameters) {
  OleVariant owner;
  // What a dataset declares before it gets a value: Null as the value, param type 1 for input, and
  // 0 for size, precision and scale. Data type 1 is kString and 3 kInteger.
  const auto expected = [](std::u16string name, std::int32_t type) {
    return OleVariant::VariantArray({OleVariant::VariantArray(
        {OleVariant::WideString(std::move(name)), OleVariant::Null(), OleVariant::Integer(type),
         OleVariant::Integer(1), OleVariant::Integer(0), OleVariant::Integer(0),
         OleVariant::Integer(0)})});
  };
  EXPECT_EQ(module_->SAS_GetParams(u"dspProdutos", owner), expected(u"PDESCRICAO", 1));
  EXPECT_EQ(module_->SAS_GetParams(u"dspFornecedores", owner), expected(u"PFOR_DESCRICAO", 1));
  EXPECT_EQ(module_->SAS_GetParams(u"dspItens_Pedido", owner), expected(u"PPED_CODIGO", 3));
  EXPECT_EQ(module_->SAS_GetParams(u"dspPedidosPorFornecedor", owner), expected(u"PFOR_CODIGO", 3));
  // A query without parameters answers Null, the form that UnpackParams takes for no parameters.
  EXPECT_TRUE(module_->SAS_GetParams(u"dspPedidos", owner).IsNull());
}

TEST_F(ProviderTest, ExecuteNeedsAClosedDataset) {
  // The test has opened nothing: a module that was just built already has sqlPedidos open, which
  // is why this call is refused.
  OleVariant params, owner;
  try {
    module_->SAS_Execute(u"dspPedidos", u"", params, owner);
    ADD_FAILURE() << "executed on an open dataset";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "sqlPedidos: Cannot perform this operation on an open dataset");
  }
  // New parameter values close the dataset, which then runs.
  params = Pattern("%");
  module_->SAS_Execute(u"dspProdutos", u"", params, owner);
  // The pattern is an input parameter, so it is not handed back, and with no other parameter the
  // list becomes Null.
  EXPECT_TRUE(params.IsNull());
  EXPECT_TRUE(module_->SAS_DataRequest(u"dspProdutos", OleVariant::Integer(1)).IsNull());
}

// --- SAS_ApplyUpdates: statements ---------------------------------------

TEST_F(ProviderTest, GeneratedStatementsAreExact) {
  const DataPacket products = Products();
  // Four records come of this: 0 and 1 are the modification of product 7, 2 is the insertion and 3
  // the deletion. StatementFor takes the position of the record, from 0, and for a modification
  // that of its original.
  DataPacket delta = DeltaOf(products);
  AddModification(delta, products, 7, {{kValor, Money(95)}, {kEstoqueAtual, Null()}});
  delta.records.push_back(NewProduct(20, "Cola"));
  PacketRecord deleted = RecordWith(products, 7);
  deleted.state = RecordState::kDeleted;
  delta.records.push_back(deleted);

  TDataSetProvider& provider = module_->FindProvider(u"dspProdutos");
  const auto update = provider.StatementFor(delta, 0);
  ASSERT_TRUE(update.has_value());
  // The WHERE clause compares every old value, also of the fields being changed, so a row changed
  // since it was read is no longer found. A NULL old value becomes "is null", because "= NULL" is
  // true for no row.
  EXPECT_EQ(update->sql,
            "update \"PRODUTOS\"  set\r\n"
            " \"PRO_VALOR\" = ?,\r\n"
            " \"PRO_ESTOQUEATUAL\" = ?\r\n"
            "where\r\n"
            " \"PRO_CODIGO\" = ? and\r\n"
            " \"FOR_CODIGO\" = ? and\r\n"
            " \"PRO_DESCRICAO\" = ? and\r\n"
            " \"PRO_VALOR\" = ? and\r\n"
            " \"PRO_ESTOQUEATUAL\" = ? and\r\n"
            " \"PRO_ESTOQUEMINIMO\" is null and\r\n"
            " \"PRO_QNTDECOMPRAAUTO\" is null\r\n");
  std::vector<DbValue> values;
  std::vector<FieldType> types;
  for (const SqlParam& param : update->params) {
    values.push_back(param.value);
    types.push_back(param.data_type);
  }
  // The SET values come first and the WHERE values after them, each in field order. A NULL to be
  // set is still a parameter, whereas "is null" takes none: 2 for SET and 5 of the 7 comparisons
  // make 7.
  EXPECT_EQ(values,
            (std::vector<DbValue>{DbValue::Decimal(95, 2), DbValue::Null(), DbValue::Integer(7),
                                  DbValue::Integer(2), DbValue::Text("Borracha"),
                                  DbValue::Decimal(80, 2), DbValue::Integer(9)}));
  // The second parameter is Null but still has a data type, which comes from its field and not
  // from the value.
  EXPECT_EQ(types,
            (std::vector<FieldType>{FieldType::kFMTBcd, FieldType::kInteger, FieldType::kInteger,
                                    FieldType::kInteger, FieldType::kString, FieldType::kFMTBcd,
                                    FieldType::kInteger}));

  const auto insert = provider.StatementFor(delta, 2);
  ASSERT_TRUE(insert.has_value());
  // NewProduct leaves the last field Blank, so PRO_QNTDECOMPRAAUTO is not among the columns.
  // PRO_ESTOQUEMINIMO is Null and stays, with a NULL parameter: six columns, six values.
  EXPECT_EQ(insert->sql,
            "insert into \"PRODUTOS\"\r\n"
            "  (\"PRO_CODIGO\", \"FOR_CODIGO\", \"PRO_DESCRICAO\", \"PRO_VALOR\", "
            "\"PRO_ESTOQUEATUAL\", \"PRO_ESTOQUEMINIMO\")\r\n"
            "values\r\n"
            "  (?, ?, ?, ?, ?, ?)\r\n");
  EXPECT_EQ(insert->params.size(), 6u);

  const auto remove = provider.StatementFor(delta, 3);
  ASSERT_TRUE(remove.has_value());
  // A deletion uses the same WHERE clause as the update, so it too refuses to remove a row that
  // was changed since the read.
  EXPECT_EQ(remove->sql,
            "delete from \"PRODUTOS\" \r\n"
            "where\r\n"
            " \"PRO_CODIGO\" = ? and\r\n"
            " \"FOR_CODIGO\" = ? and\r\n"
            " \"PRO_DESCRICAO\" = ? and\r\n"
            " \"PRO_VALOR\" = ? and\r\n"
            " \"PRO_ESTOQUEATUAL\" = ? and\r\n"
            " \"PRO_ESTOQUEMINIMO\" is null and\r\n"
            " \"PRO_QNTDECOMPRAAUTO\" is null\r\n");
  EXPECT_EQ(remove->params.size(), 5u);

  // The delta's flags (within the provider's) shape the statements; its
  // origins, names and their spelling never do: the names are the provider's.
  DataPacket flagged = delta;
  // Takes the WHERE flag from all fields, then gives it back to the first alone. The clause
  // shrinks to the product's code, while the SET part stays as it was.
  for (PacketField& field : flagged.fields) field.provider_flags = kProviderFlagUpdate;
  flagged.fields[0].provider_flags = kProviderFlagWhere | kProviderFlagKey;
  flagged.fields[0].name = "pro_codigo";
  flagged.fields[3].origin = "\"PRODUTOS\".\"PRO_VALOR  \"";
  flagged.fields[4].origin = "produtos.Pro_EstoqueAtual ";
  flagged.fields[5].server_calc = true;
  EXPECT_EQ(provider.StatementFor(flagged, 0)->sql,
            "update \"PRODUTOS\"  set\r\n"
            " \"PRO_VALOR\" = ?,\r\n"
            " \"PRO_ESTOQUEATUAL\" = ?\r\n"
            "where\r\n"
            " \"PRO_CODIGO\" = ?\r\n");
}

TEST_F(ProviderTest, AModificationWithoutChangesRunsNothing) {
  const DataPacket products = Products();
  DataPacket delta = DeltaOf(products);
  AddModification(delta, products, 1, {});
  // No statement at all rather than an update with an empty SET part, which would not be valid
  // SQL.
  EXPECT_FALSE(module_->FindProvider(u"dspProdutos").StatementFor(delta, 0).has_value());
  // A delta without records and one with an unchanged record end alike: no errors and a Null
  // answer, even with MaxErrors 0.
  for (const DataPacket& d : {DeltaOf(products), delta}) {
    const Applied applied = Apply("dspProdutos", d, 0);
    EXPECT_EQ(applied.error_count, 0);
    EXPECT_TRUE(applied.result.IsNull());
  }
}

TEST_F(ProviderTest, NoFieldForTheWhereClauseFailsTheRecord) {
  const DataPacket products = Products();
  DataPacket delta = DeltaOf(products);
  // With the update flag alone no field may stand in the WHERE clause. The builder fails then; an
  // update without the clause would change every product.
  for (PacketField& field : delta.fields) field.provider_flags = kProviderFlagUpdate;
  AddModification(delta, products, 1, {{kValor, Money(1)}});
  const Applied applied = Apply("dspProdutos", delta);
  EXPECT_EQ(applied.error_count, 1);
  // Logged against record 2, the changes, although the statement is built from record 1.
  EXPECT_EQ(Errors(applied.result),
            (std::vector<LoggedError>{{2, 1, "Unable to find record.  No key specified"}}));
}

TEST_F(ProviderTest, ApplyUpdatesRunsTheStatementBuiltForEachRecord) {
  // Each case's record meets StatementFor and then ApplyUpdates: the SQL the
  // one shows is the statement whose outcome the other leaves in the table,
  // a builder's failure included.
  constexpr std::string_view kWhereProduct7 =
      "where\r\n"
      " \"PRO_CODIGO\" = ? and\r\n"
      " \"FOR_CODIGO\" = ? and\r\n"
      " \"PRO_DESCRICAO\" = ? and\r\n"
      " \"PRO_VALOR\" = ? and\r\n"
      " \"PRO_ESTOQUEATUAL\" = ? and\r\n"
      " \"PRO_ESTOQUEMINIMO\" is null and\r\n"
      " \"PRO_QNTDECOMPRAAUTO\" is null\r\n";
  // before runs between the read and the apply, sql and build_error say what StatementFor must do,
  // errors what ApplyUpdates must log, and check is a query whose result must equal checked.
  struct Case {
    const char* what;
    std::function<void(DataPacket& delta, const DataPacket& products)> records;
    std::string before;       // another client's change, made after the read
    std::string sql;          // empty: no statement
    std::string build_error;  // StatementFor's failure, which ApplyUpdates logs
    std::vector<LoggedError> errors;
    std::string check;
    std::string checked;
  };
  // The cases share one database and their order matters: the price 0.95 that the third case
  // checks was set by the second, and product 7 is deleted only in the last.
  const Case cases[] = {
      {"insertion",
       [](DataPacket& d, const DataPacket&) { d.records.push_back(NewProduct(20, "Cola")); },
       "",
       "insert into \"PRODUTOS\"\r\n"
       "  (\"PRO_CODIGO\", \"FOR_CODIGO\", \"PRO_DESCRICAO\", \"PRO_VALOR\", "
       "\"PRO_ESTOQUEATUAL\", \"PRO_ESTOQUEMINIMO\")\r\n"
       "values\r\n"
       "  (?, ?, ?, ?, ?, ?)\r\n",
       "",
       {},
       "SELECT PRO_DESCRICAO || '|' || PRO_VALOR FROM PRODUTOS WHERE PRO_CODIGO = 20",
       "Cola|1.50"},
      {"modification",
       [](DataPacket& d, const DataPacket& p) {
         AddModification(d, p, 7, {{kValor, Money(95)}});
       },
       "",
       "update \"PRODUTOS\"  set\r\n \"PRO_VALOR\" = ?\r\n" + std::string(kWhereProduct7),
       "",
       {},
       "SELECT PRO_VALOR || '|' || PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 7",
       "0.95|9"},
      {"modification that changes nothing",
       [](DataPacket& d, const DataPacket& p) { AddModification(d, p, 7, {}); },
       "",
       "",
       "",
       {},
       "SELECT PRO_VALOR FROM PRODUTOS WHERE PRO_CODIGO = 7",
       "0.95"},
      {"modification of a row another client changed",
       [](DataPacket& d, const DataPacket& p) {
         AddModification(d, p, 5, {{kValor, Money(250)}});
       },
       "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 4 WHERE PRO_CODIGO = 5",
       "update \"PRODUTOS\"  set\r\n"
       " \"PRO_VALOR\" = ?\r\n"
       "where\r\n"
       " \"PRO_CODIGO\" = ? and\r\n"
       " \"FOR_CODIGO\" = ? and\r\n"
       " \"PRO_DESCRICAO\" = ? and\r\n"
       " \"PRO_VALOR\" = ? and\r\n"
       " \"PRO_ESTOQUEATUAL\" = ? and\r\n"
       " \"PRO_ESTOQUEMINIMO\" = ? and\r\n"
       " \"PRO_QNTDECOMPRAAUTO\" = ?\r\n",
       "",
       {{2, 1, "Record not found or changed by another user"}},
       "SELECT PRO_VALOR || '|' || PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 5",
       "2.30|4"},
      {"modification with no field for the WHERE clause",
       [](DataPacket& d, const DataPacket& p) {
         for (PacketField& field : d.fields) field.provider_flags = kProviderFlagUpdate;
         AddModification(d, p, 1, {{kValor, Money(1)}});
       },
       "",
       "",
       "Unable to find record.  No key specified",
       {{2, 1, "Unable to find record.  No key specified"}},
       "SELECT PRO_VALOR FROM PRODUTOS WHERE PRO_CODIGO = 1",
       "18.90"},
      {"deletion",
       [](DataPacket& d, const DataPacket& p) {
         PacketRecord deleted = RecordWith(p, 7);
         deleted.state = RecordState::kDeleted;
         d.records.push_back(std::move(deleted));
       },
       "",
       "delete from \"PRODUTOS\" \r\n" + std::string(kWhereProduct7),
       "",
       {},
       "SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO = 7",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, because the old values must match what earlier cases left in the
    // table.
    const DataPacket products = Products();
    DataPacket delta = DeltaOf(products);
    c.records(delta, products);
    // Has to come after the read, so that the delta's old values are already out of date when it
    // is applied.
    if (!c.before.empty()) db_->Exec(c.before);
    try {
      // Uses the module that Products made, before Apply replaces it.
      const auto statement = module_->FindProvider(u"dspProdutos").StatementFor(delta, 0);
      EXPECT_TRUE(c.build_error.empty());
      // A missing statement is compared as empty text, so the case without changes fits the same
      // table.
      EXPECT_EQ(statement.has_value() ? statement->sql : std::string(), c.sql);
    } catch (const EDatabaseError& e) {
      // Where no failure was expected build_error is empty, so an unexpected message fails here.
      EXPECT_EQ(e.what(), c.build_error);
    }
    const Applied applied = Apply("dspProdutos", delta);
    EXPECT_EQ(applied.error_count, static_cast<std::int32_t>(c.errors.size()));
    EXPECT_EQ(Errors(applied.result), c.errors);
    EXPECT_EQ(Scalar(c.check), c.checked);
  }
}

// --- SAS_ApplyUpdates: end to end ----------------------------------------

TEST_F(ProviderTest, InsertsModificationsAndDeletionsReachTheTable) {
  const DataPacket products = Products();
  DataPacket delta = DeltaOf(products);
  delta.records.push_back(NewProduct(20, "Cola"));
  // Sets a price, clears the stock and fills the minimum stock, which was NULL: the three kinds of
  // change in one record.
  AddModification(delta, products, 7, {{kValor, Money(95)}, {kEstoqueAtual, Null()}, {5, Int(3)}});
  PacketRecord deleted = RecordWith(products, 4);
  deleted.state = RecordState::kDeleted;
  delta.records.push_back(deleted);
  for (const PacketForm form : {PacketForm::kBinary}) {
    // With MaxErrors 0 a single failure would undo the whole delta, so the checks below only hold
    // if all three records went through.
    const Applied applied = Apply("dspProdutos", delta, 0, form);
    EXPECT_EQ(applied.error_count, 0);
    EXPECT_TRUE(applied.result.IsNull());
  }
  // COALESCE shows NULL as -1. Joined with || as it is, one NULL would turn the whole text into
  // NULL.
  EXPECT_EQ(Scalar("SELECT PRO_DESCRICAO || '|' || PRO_VALOR || '|' || PRO_ESTOQUEATUAL || '|' || "
                   "COALESCE(PRO_ESTOQUEMINIMO, -1) || '|' || COALESCE(PRO_QNTDECOMPRAAUTO, -1) "
                   "FROM PRODUTOS WHERE PRO_CODIGO = 20"),
            "Cola|1.50|5|-1|-1");
  EXPECT_EQ(
      Scalar(
          "SELECT PRO_VALOR || '|' || COALESCE(PRO_ESTOQUEATUAL, -1) || '|' || PRO_ESTOQUEMINIMO "
          "FROM PRODUTOS WHERE PRO_CODIGO = 7"),
      "0.95|-1|3");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO = 4"), "0");
}

TEST_F(ProviderTest, DeltasInTheXmlFormsAreAnsweredInTheirForm) {
  const DataPacket products = Products();
  for (const PacketForm form : {PacketForm::kXml, PacketForm::kXmlUtf8}) {
    DataPacket delta = DeltaOf(products);
    // The form's number makes the code differ between the rounds, so the second insertion does not
    // collide with the first, which was committed.
    delta.records.push_back(NewProduct(30 + static_cast<int>(form), "A\xe7o"));
    // Product 1 exists, so this insertion breaks the primary key. It gives the answer an error to
    // carry; without one it would be Null and have no form.
    delta.records.push_back(NewProduct(1, "duplicate"));
    const Applied applied = Apply("dspProdutos", delta, -1, form);
    EXPECT_EQ(applied.error_count, 1);
    const std::string answer = Bytes(applied.result);
    // DetectPacketForm says kXml for both XML forms. Only the encoding named in the prologue tells
    // them apart, and it must follow the delta's.
    EXPECT_EQ(DetectPacketForm(answer), PacketForm::kXml);
    EXPECT_EQ(answer.find("encoding=\"UTF-8\"") != std::string::npos, form == PacketForm::kXmlUtf8);
    const DataPacket errors = Decode(applied.result);
    ASSERT_EQ(errors.records.size(), 1u);
    const std::size_t n = errors.fields.size();
    EXPECT_EQ(errors.fields[n - 6].name, "ERROR_RECORDNO");
    EXPECT_EQ(errors.records[0].values[n - 6], Int(2));
    // The error record repeats the values that were sent, so a client can tell which of its rows
    // failed.
    EXPECT_EQ(errors.records[0].values[2], Text("duplicate"));
    EXPECT_NE(
        errors.records[0].values[n - 4].value.text().find("violation of PRIMARY or UNIQUE KEY"),
        std::string::npos)
        << errors.records[0].values[n - 4].value.text();
    EXPECT_EQ(errors.records[0].values[n - 2], Int(1));          // category
    EXPECT_EQ(errors.records[0].values[n - 1], Int(335544665));  // isc_unique_key_violation
  }
  // One row for each form, both with the same WIN1252 byte, though one came as UTF-8. MaxErrors -1
  // let them be committed beside the failed record.
  EXPECT_EQ(Scalar("SELECT LIST(PRO_DESCRICAO) FROM PRODUTOS WHERE PRO_CODIGO > 30"),
            "A\xe7o,A\xe7o");
}

TEST_F(ProviderTest, ARowChangedByAnotherClientIsNotOverwritten) {
  const DataPacket products = Products();
  DataPacket delta = DeltaOf(products);
  // Changes the price only. The stale column is noticed all the same because the WHERE clause
  // compares all the old values.
  AddModification(delta, products, 7, {{kValor, Money(99)}});
  // Another client changes a column the first client did not touch.
  db_->Exec("UPDATE PRODUTOS SET PRO_ESTOQUEMINIMO = 1 WHERE PRO_CODIGO = 7");
  // MaxErrors 0 allows no error, so the first one ends the walk and is logged with response 2,
  // where a more lenient limit would give 1.
  const Applied applied = Apply("dspProdutos", delta, 0);
  EXPECT_EQ(applied.error_count, 1);
  EXPECT_EQ(Errors(applied.result),
            (std::vector<LoggedError>{{2, 2, "Record not found or changed by another user"}}));
  EXPECT_EQ(Scalar("SELECT PRO_VALOR FROM PRODUTOS WHERE PRO_CODIGO = 7"), "0.80");
}

TEST_F(ProviderTest, MaxErrorsDecidesHowFarTheWalkGoesAndWhetherItCommits) {
  const DataPacket products = Products();
  // Records: insert 21 (1), stale modification of 7 (2, 3), insert 22 (4),
  // duplicate insert of 1 (5), insert 23 (6).
  DataPacket delta = DeltaOf(products);
  delta.records.push_back(NewProduct(21, "a"));
  AddModification(delta, products, 7, {{kValor, Money(1)}});
  delta.records.back().values[kValor] = Money(1);
  delta.records.push_back(NewProduct(22, "b"));
  delta.records.push_back(NewProduct(1, "c"));
  delta.records.push_back(NewProduct(23, "d"));
  // The error packet is flattened to pairs: {3, 1, 5, 2} reads as record 3 with response 1 and
  // record 5 with response 2.
  struct Case {
    std::int32_t max_errors;
    std::int32_t error_count;
    std::vector<std::int64_t> record_no_and_response;  // pairs
    std::string present;                               // products 21..23 left behind
  };
  // Records 3 and 5 fail. A limit of 0 stops at the first, 1 passes it and stops at the second, 2
  // and -1 reach the end. When the limit is exceeded nothing is kept, not even product 21, which
  // went in before the error; otherwise all three new products are committed.
  const Case cases[] = {
      {0, 1, {3, 2}, "0"},
      {1, 2, {3, 1, 5, 2}, "0"},
      {2, 2, {3, 1, 5, 1}, "3"},
      {-1, 2, {3, 1, 5, 1}, "3"},
  };
  for (const Case& c : cases) {
    // Removes what the case before committed, so that the insertions can succeed again.
    db_->Exec("DELETE FROM PRODUTOS WHERE PRO_CODIGO > 20");
    // The delta's original has NULL as the minimum stock of product 7. The 1 set here makes that
    // record out of date, which is the first of the two errors.
    db_->Exec("UPDATE PRODUTOS SET PRO_ESTOQUEMINIMO = 1 WHERE PRO_CODIGO = 7");
    const Applied applied = Apply("dspProdutos", delta, c.max_errors);
    db_->Exec("UPDATE PRODUTOS SET PRO_ESTOQUEMINIMO = NULL WHERE PRO_CODIGO = 7");
    EXPECT_EQ(applied.error_count, c.error_count) << c.max_errors;
    std::vector<std::int64_t> logged;
    for (const LoggedError& error : Errors(applied.result)) {
      logged.push_back(error.record_no);
      logged.push_back(error.response);
    }
    EXPECT_EQ(logged, c.record_no_and_response) << c.max_errors;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO > 20"), c.present)
        << c.max_errors;
  }
}

TEST_F(ProviderTest, ARowChangedWhileTheDeltaWaitedForItIsReportedAsChanged) {
  const DataPacket products = Products();
  DataPacket delta = DeltaOf(products);
  AddModification(delta, products, 1, {{kValor, Money(2000)}});
  // A second connection plays the other client. Its transaction stays open after the update and so
  // keeps the row locked.
  SqlConnection holder("sqlHolder", db_->settings());
  holder.Open();
  holder.StartTransaction();
  SqlQuery change("sqlChange", holder);
  change.SetSql("UPDATE PRODUTOS SET PRO_VALOR = 19.50 WHERE PRO_CODIGO = 1");
  change.Execute();
  // The delta waits for the row, then finds it changed by the holder.
  auto applied = std::async(std::launch::async, [&] { return Apply("dspProdutos", delta, 0); });
  // Running out of time is the expected result: half a second later the apply still waits for the
  // lock. Apply replaces the module on its own thread, so this one must leave the fixture's module
  // alone until get returns.
  EXPECT_EQ(applied.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  // Releases the row. The waiting update now meets the price 19.50 where its old value says 18.90,
  // so it finds no row to change and does not overwrite the new price.
  holder.Commit();
  const Applied result = applied.get();
  EXPECT_EQ(result.error_count, 1);
  EXPECT_EQ(Errors(result.result),
            (std::vector<LoggedError>{{2, 2, "Record not found or changed by another user"}}));
  EXPECT_EQ(Scalar("SELECT PRO_VALOR FROM PRODUTOS WHERE PRO_CODIGO = 1"), "19.50");
}

// A record whose old values name several rows (a WHERE part that does not
// reach the key) changed rows the client never read: the whole delta fails
// and is rolled back, wherever that record stands and whatever MaxErrors,
// so no record of it is applied, before or after it.
TEST_F(ProviderTest, AStatementOfSeveralRowsFailsTheWholeDeltaWhereverItStands) {
  const DataPacket products = Products();
  // The stocks of all products as one text, in code order, so that a change to any row shows. The
  // update under test would set stocks to 0.
  const std::string stock_before = Scalar(
      "SELECT LIST(PRO_ESTOQUEATUAL) FROM (SELECT PRO_ESTOQUEATUAL FROM PRODUTOS ORDER BY "
      "PRO_CODIGO)");
  // Puts the record under test among three others (insertion 21, the duplicate, insertion 22):
  // place 0 is before them, 1 after the first and 3 at the end.
  const auto delta_with = [&](std::size_t place, bool delete_instead) {
    DataPacket delta = DeltaOf(products);
    // WHERE on the supplier only: products 1 and 2 both match.
    for (PacketField& field : delta.fields) field.provider_flags = kProviderFlagUpdate;
    delta.fields[1].provider_flags = kDefaultProviderFlags;
    std::vector<std::vector<PacketRecord>> pieces;
    pieces.push_back({NewProduct(21, "a")});
    // A record that fails alone, which MaxErrors -1 and 1 would let go.
    pieces.push_back({NewProduct(1, "duplicate")});
    pieces.push_back({NewProduct(22, "b")});
    // Built in a delta of its own because a modification is two records and a deletion one. As a
    // single piece they stay together wherever they are inserted.
    DataPacket several = DeltaOf(products);
    if (delete_instead) {
      PacketRecord deleted = RecordWith(products, 1);
      deleted.state = RecordState::kDeleted;
      several.records.push_back(deleted);
    } else {
      AddModification(several, products, 1, {{kEstoqueAtual, Int(0)}});
    }
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(place), several.records);
    for (const auto& piece : pieces) {
      delta.records.insert(delta.records.end(), piece.begin(), piece.end());
    }
    return delta;
  };
  for (const bool delete_instead : {false, true}) {
    // With two kinds of record and three limits this makes 18 runs. They can share the products
    // read once, because each run must leave the table as it was.
    for (const std::size_t place : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      for (const std::int32_t max_errors : {-1, 0, 1}) {
        const std::string what = std::string(delete_instead ? "delete" : "update") + " at " +
                                 std::to_string(place) + ", MaxErrors " +
                                 std::to_string(max_errors);
        // With MaxErrors 0 a walk that meets the duplicate first ends there.
        const bool duplicate_first = place == 3 && max_errors == 0;
        // Every combination but one must throw. With MaxErrors 0 and the record at the end, the
        // duplicate stops the walk first, and the call answers normally with that one error.
        try {
          const Applied applied =
              Apply("dspProdutos", delta_with(place, delete_instead), max_errors);
          EXPECT_TRUE(duplicate_first) << what << ": answered " << applied.error_count << " errors";
          EXPECT_EQ(applied.error_count, 1) << what;
        } catch (const EDatabaseError& e) {
          EXPECT_FALSE(duplicate_first) << what;
          EXPECT_EQ(std::string(e.what()), "Update affected more than 1 record.") << what;
        }
        // Checked after both ways out: no new product, the same stocks and still 7 products. Even
        // with MaxErrors -1, which keeps good records beside failed ones, the insertions are gone.
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO > 20"), "0") << what;
        EXPECT_EQ(
            Scalar("SELECT LIST(PRO_ESTOQUEATUAL) FROM (SELECT PRO_ESTOQUEATUAL FROM PRODUTOS "
                   "ORDER BY PRO_CODIGO)"),
            stock_before)
            << what;
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PRODUTOS"), "7") << what;
      }
    }
  }
}

TEST_F(ProviderTest, OrdersAreCreatedAndChangedThroughBothOrderProviders) {
  // Read through one provider and applied through the other. Both have the same four fields and
  // write to PEDIDOS, so a delta made from the one fits the other.
  const DataPacket orders = Fetch("dspPedidos", OleVariant()).packet;
  DataPacket delta = DeltaOf(orders);
  delta.records.push_back(
      {RecordState::kInserted,
       {Int(10), Int(2), PacketValue::Of(DbValue::Date({2027, 2, 3})), Text("A")}});
  // Order 1 goes from its old status to F; the other fields stay Blank and keep their values.
  AddModification(delta, orders, 1, {{3, Text("F")}});
  const Applied applied = Apply("dspPedidosPorFornecedor", delta, 0);
  EXPECT_EQ(applied.error_count, 0);
  // Each order is its code, status and date run together: 1F2026-12-01 is order 1 with status F.
  EXPECT_EQ(Scalar("SELECT LIST(PED_CODIGO || PED_STATUS || PED_DATA) FROM PEDIDOS"),
            "1F2026-12-01,10A2027-02-03");
}

// --- Items of an order ---------------------------------------------------

TEST_F(ProviderTest, ItemsOfAnOrderCanBeAddedChangedAndDeleted) {
  const DataPacket items =
      Fetch("dspItens_Pedido", OneParam("PPED_CODIGO", OleVariant::Integer(1), FieldType::kInteger))
          .packet;
  ASSERT_EQ(items.records.size(), 2u);
  DataPacket delta = DeltaOf(items);
  delta.records.push_back(
      {RecordState::kInserted, {Int(1), Int(1), Int(40), Text("Caf\xe9 torrado 500 g")}});
  // The client's records carry the description; it goes nowhere.
  PacketRecord original = items.records[0];  // (1, 5, 24, "Detergente neutro")
  original.state = RecordState::kOriginal;
  delta.records.push_back(original);
  // The two key fields are Blank because they did not change; the row is found by the values of
  // the original. The text for the description must not reach any table.
  delta.records.push_back({RecordState::kModified, {Blank(), Blank(), Int(30), Text("changed")}});
  PacketRecord deleted = items.records[1];  // (1, 6, 10, ...)
  deleted.state = RecordState::kDeleted;
  delta.records.push_back(deleted);

  TDataSetProvider& provider = module_->FindProvider(u"dspItens_Pedido");
  // 0 is the insertion, 1 the original of the modification and 3 the deletion; 2 holds the changes
  // that belong to 1. The description is missing from all three statements.
  EXPECT_EQ(provider.StatementFor(delta, 0)->sql,
            "insert into \"ITENS_PEDIDO\"\r\n"
            "  (\"PED_CODIGO\", \"PRO_CODIGO\", \"ITP_QNTDE\")\r\n"
            "values\r\n"
            "  (?, ?, ?)\r\n");
  EXPECT_EQ(provider.StatementFor(delta, 1)->sql,
            "update \"ITENS_PEDIDO\"  set\r\n"
            " \"ITP_QNTDE\" = ?\r\n"
            "where\r\n"
            " \"PED_CODIGO\" = ? and\r\n"
            " \"PRO_CODIGO\" = ? and\r\n"
            " \"ITP_QNTDE\" = ?\r\n");
  EXPECT_EQ(provider.StatementFor(delta, 3)->sql,
            "delete from \"ITENS_PEDIDO\" \r\n"
            "where\r\n"
            " \"PED_CODIGO\" = ? and\r\n"
            " \"PRO_CODIGO\" = ? and\r\n"
            " \"ITP_QNTDE\" = ?\r\n");
  // Even a delta that claims the description for the statements gets none.
  DataPacket claiming = delta;
  // Flags in a delta count only as far as the provider grants them. It grants none to the joined
  // description, so this claim changes nothing.
  claiming.fields[3].provider_flags = kDefaultProviderFlags | kProviderFlagKey;
  const Applied applied = Apply("dspItens_Pedido", claiming, 0);
  EXPECT_EQ(applied.error_count, 0);
  EXPECT_TRUE(applied.result.IsNull());
  // Product 1 was added with 40, the quantity of product 5 went from 24 to 30, and product 6 is
  // gone.
  EXPECT_EQ(Scalar("SELECT LIST(PRO_CODIGO || ':' || ITP_QNTDE) FROM "
                   "(SELECT * FROM ITENS_PEDIDO ORDER BY PRO_CODIGO)"),
            "1:40,5:30");
  // The modification sent the text "changed" for the description; the product keeps its own.
  EXPECT_EQ(Scalar("SELECT PRO_DESCRICAO FROM PRODUTOS WHERE PRO_CODIGO = 5"), "Detergente neutro");
}

// --- SAS_RowRequest ------------------------------------------------------

TEST_F(ProviderTest, RowRequestRefreshesByKey) {
  const DataPacket products = Products();
  DataPacket row = DeltaOf(products);
  row.records.push_back(RecordWith(products, 7));
  row.records.back().state = RecordState::kUnmodified;
  // DeltaOf was used for its copy of the fields. A row request carries an ordinary data packet, so
  // the delta mark is taken off again.
  row.delta = false;
  // Changes the row after it was read, so that the refreshed values can be told from those that
  // were sent.
  db_->Exec("UPDATE PRODUTOS SET PRO_VALOR = 1.25, PRO_ESTOQUEMINIMO = 2 WHERE PRO_CODIGO = 7");
  OleVariant owner;
  const OleVariant sent = Encode(row, PacketForm::kXml);
  // A request for blobs gets back the bytes it sent, without a look at the changed row; only a
  // refresh reads the table.
  EXPECT_EQ(Fresh().SAS_RowRequest(u"dspProdutos", sent, kRowRequestBlobs, owner), sent);
  const OleVariant refreshed =
      Fresh().SAS_RowRequest(u"dspProdutos", sent, kRowRequestRefresh, owner);
  // The row was sent as XML and is answered as XML.
  EXPECT_EQ(DetectPacketForm(Bytes(refreshed)), PacketForm::kXml);
  const DataPacket packet = Decode(refreshed);
  ASSERT_EQ(packet.records.size(), 1u);
  // The old price was 0.80 and the old minimum stock NULL. The row is found by its key alone,
  // otherwise these out-of-date values would keep it from being found.
  EXPECT_EQ(packet.records[0].values[kValor], Money(125));
  EXPECT_EQ(packet.records[0].values[5], Int(2));

  // Items refresh by the key of ITENS_PEDIDO, keeping the description.
  const DataPacket items =
      Fetch("dspItens_Pedido", OneParam("PPED_CODIGO", OleVariant::Integer(1), FieldType::kInteger))
          .packet;
  DataPacket item_row = items;
  // Keeps the first item only, the one whose quantity is changed next.
  item_row.records.resize(1);
  db_->Exec("UPDATE ITENS_PEDIDO SET ITP_QNTDE = 99 WHERE PRO_CODIGO = 5");
  const DataPacket item =
      Decode(Fresh().SAS_RowRequest(u"dspItens_Pedido", Encode(item_row), 1, owner));
  EXPECT_EQ(item.records[0].values[2], Int(99));
  // The quantity is read again from ITENS_PEDIDO, while the joined description is still there.
  EXPECT_EQ(item.records[0].values[3], Text("Detergente neutro"));

  // With the row gone a refresh has nothing to read. It fails with the message of a conflict
  // instead of handing back the old values.
  db_->Exec("DELETE FROM PRODUTOS WHERE PRO_CODIGO = 7");
  try {
    static_cast<void>(Fresh().SAS_RowRequest(u"dspProdutos", sent, kRowRequestRefresh, owner));
    ADD_FAILURE() << "refreshed a deleted record";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Record not found or changed by another user");
  }

  // No more records than a delta may hold.
  DataPacket many = row;
  // One record more than allowed. Product 7 no longer exists, so the message also shows that the
  // records are counted before the first is looked up; otherwise "Record not found" would come.
  many.records.assign(kMaxDeltaRecords + 1, row.records[0]);
  try {
    static_cast<void>(
        Fresh().SAS_RowRequest(u"dspProdutos", Encode(many), kRowRequestRefresh, owner));
    ADD_FAILURE() << "refreshed " << many.records.size() << " records";
  } catch (const EDataPacketError& e) {
    EXPECT_STREQ(e.what(),
                 "Row for provider dspProdutos has 100001 records, at most 100000 allowed");
  }
}

// --- Bad input -----------------------------------------------------------

TEST_F(ProviderTest, BadDeltasFailWholeAndWriteNothing) {
  const DataPacket products = Products();
  // One insertion whose last value is the description "Lapis".
  DataPacket good = DeltaOf(products);
  good.records.push_back(
      {RecordState::kInserted, {Int(40), Int(1), Text("Lapis"), Null(), Null(), Null(), Null()}});
  const std::string bytes = WritePacket(good);
  // Overwrites bytes without changing the packet's length, so a case damages one number and
  // everything else stays where it was.
  const auto patched = [&](std::size_t offset, std::string replacement) {
    std::string copy = bytes;
    copy.replace(offset, replacement.size(), replacement);
    return copy;
  };
  // The field's name has 10 characters and its type code begins two bytes after them.
  const std::size_t type_offset = bytes.find("PRO_CODIGO") + 10 + 2;
  // The packet ends with a length byte and the 5 letters of "Lapis", 6 bytes in all; the NULL
  // fields after it add none.
  const std::size_t length_offset = bytes.size() - 6;  // the description's length byte

  // The field and its value go together, so the packet itself is well-formed and fails only when
  // it is held against the dataset.
  DataPacket six_fields = good;
  six_fields.fields.pop_back();
  for (PacketRecord& record : six_fields.records) record.values.pop_back();
  DataPacket lone_changes = DeltaOf(products);
  lone_changes.delta = false;
  lone_changes.records.push_back({RecordState::kModified, std::vector<PacketValue>(7, Blank())});
  // The writer refuses such a delta; mark the XML form a delta by hand.
  std::string lone_changes_bytes = WritePacket(lone_changes, PacketForm::kXml);
  lone_changes_bytes.replace(lone_changes_bytes.find("<PARAMS/>"), 9,
                             "<PARAMS DATASET_DELTA=\"1\"/>");
  DataPacket wrong_type = good;
  // Half the width of the dataset's field. The text would fit, but the description of the field no
  // longer agrees.
  wrong_type.fields[2].width = 50;
  for (PacketRecord& record : wrong_type.records) record.values[2] = Text("Lapis");
  DataPacket not_a_delta = good;
  not_a_delta.delta = false;
  not_a_delta.records[0].state = RecordState::kUnmodified;

  Fresh();
  DataPacket suppliers =
      Fetch("dspFornecedores",
            OneParam("PFOR_DESCRICAO", OleVariant::WideString(u"%"), FieldType::kString))
          .packet;
  // Suppliers have seven fields too, so the count passes, and their first field, FOR_CODIGO, is
  // also a field of the products. FOR_DESCRICAO is the first name the products lack, hence the one
  // in the message.
  DataPacket supplier_delta = DeltaOf(suppliers);
  PacketRecord supplier = suppliers.records[0];
  supplier.state = RecordState::kDeleted;
  supplier_delta.records.push_back(supplier);

  const auto as_variant = [](const std::string& b) {
    return OleVariant::ByteArray(std::vector<std::uint8_t>(b.begin(), b.end()));
  };
  struct Case {
    const char* what;
    OleVariant delta;
    std::string message;
  };
  // The numbers follow from the damage. Cutting 3 bytes leaves 2 of the description's 5. A length
  // byte of hex 32 asks for 50 bytes where 5 remain. A field count of 8 instead of 7 makes the
  // reader take what follows the last field for an eighth.
  const Case cases[] = {
      {"not bytes", OleVariant::Null(), "Delta is not a data packet (a byte array)"},
      {"a text", OleVariant::WideString(u"<DATAPACKET/>"),
       "Delta is not a data packet (a byte array)"},
      {"no packet", as_variant("hello"),
       "Data packet starts neither with the binary signature nor as XML"},
      {"truncated", as_variant(bytes.substr(0, bytes.size() - 3)),
       "Binary data packet: truncated at offset 248: record 1 field PRO_DESCRICAO needs 5 bytes, 2 "
       "remain"},
      {"field count", as_variant(patched(12, std::string("\x08\x00", 2))),
       "Binary data packet: Field 8 (\\x00) has unknown attribute flags 0x5341"},
      {"type code", as_variant(patched(type_offset, std::string("\x63\x00", 2))),
       "Binary data packet: Field 1 (PRO_CODIGO) has unknown type code 0x0063"},
      {"length beyond the packet", as_variant(patched(length_offset, "\x32")),
       "Binary data packet: truncated at offset 248: record 1 field PRO_DESCRICAO needs 50 bytes, "
       "5 remain"},
      {"changes without original", as_variant(lone_changes_bytes),
       "Record 1 of the delta holds changes without their original record"},
      {"six fields", Encode(six_fields),
       "Delta for provider dspProdutos has 6 fields; its dataset has 7"},
      {"another provider's fields", Encode(supplier_delta),
       "Delta for provider dspProdutos has field FOR_DESCRICAO, which its dataset sqlProdutos does "
       "not have"},
      {"width", Encode(wrong_type),
       "Delta for provider dspProdutos: field PRO_DESCRICAO is String of width 50, the dataset's "
       "field is String of width 100"},
      {"data packet", Encode(not_a_delta), "The packet sent as the delta is not a delta"},
  };
  for (const Case& c : cases) {
    OleVariant owner;
    std::int32_t errors = -1;
    try {
      // MaxErrors plays no part here: a delta that cannot be read or does not fit the dataset
      // throws and is not logged record by record.
      static_cast<void>(Fresh().SAS_ApplyUpdates(u"dspProdutos", c.delta, 0, errors, owner));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::exception& e) {
      // Caught as std::exception because the messages do not all come with one type: some are the
      // packet reader's, others the provider's.
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
  // The 7 products and 3 suppliers from before the cases; the supplier whose deletion was sent to
  // the wrong provider is still there.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PRODUTOS"), "7");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FORNECEDORES"), "3");

  OleVariant owner;
  std::int32_t errors = 0;
  try {
    // The delta is the valid one, so the refusal comes from -2 alone. Of the negative numbers only
    // -1 has a meaning.
    static_cast<void>(Fresh().SAS_ApplyUpdates(u"dspProdutos", Encode(good), -2, errors, owner));
    ADD_FAILURE() << "MaxErrors -2 accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(),
                 "MaxErrors -2 is not allowed: give -1 for no limit or a count of 0 or more");
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PRODUTOS"), "7");
}

// --- Supplier passwords ----------------------------------------------------

constexpr std::size_t kTelefone = 3;
constexpr std::size_t kUsuario = 5;
// The last of the seven fields. Error and value checks on suppliers rely on this order of the
// columns, which MetadataOfEveryProvider pins.
constexpr std::size_t kSenha = 6;

// Suppliers 1 to 3 come from the demo data with hashes; supplier 4 is added with a clear-text
// password and without contact, telephone or mobile number, so these are NULL in its old values.
class SupplierPasswordTest : public ProviderTest {
 protected:
  void SetUp() override {
    // Has to come first: it makes the database that the insertion below goes to.
    ProviderTest::SetUp();
    // An older database's clear-text password beside the demo's hashes.
    db_->Exec(
        "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
        "VALUES (4, 'Antiga', 'antiga', 'texto-claro-4')");
  }

  // Reads all suppliers through a new module. The raw bytes are handed out on request because a
  // search in them also finds a password that the decoded fields would not show.
  DataPacket Suppliers(PacketForm form = PacketForm::kBinary, std::string* bytes = nullptr) {
    Fresh();
    // The metadata bit is always on; the form adds its own bit, and binary adds none.
    const std::int32_t options = 1 | (form == PacketForm::kXml       ? kGetRecordsXml
                                      : form == PacketForm::kXmlUtf8 ? kGetRecordsXmlUtf8
                                                                     : 0);
    OleVariant params =
        OneParam("PFOR_DESCRICAO", OleVariant::WideString(u"%"), FieldType::kString);
    OleVariant owner;
    std::int32_t recs_out = 0;
    const OleVariant packet =
        module_->SAS_GetRecords(u"dspFornecedores", -1, recs_out, options, u"", params, owner);
    if (bytes != nullptr) *bytes = Bytes(packet);
    return Decode(packet);
  }

  // Reads the column itself, which no packet shows: the tests need it to tell what was stored from
  // what is handed out.
  std::string StoredPassword(int supplier) const {
    return Scalar("SELECT FOR_SENHA FROM FORNECEDORES WHERE FOR_CODIGO = " +
                  std::to_string(supplier));
  }

  // Fails the test when `bytes` hold any stored password or a piece of one.
  void ExpectNoStoredPassword(const std::string& bytes, const std::string& what) const {
    // Looks for the scheme's name, the start of the clear-text password and, below, the last 8
    // characters of each stored one, so that a piece is noticed as well as the whole.
    EXPECT_EQ(bytes.find("pbkdf2"), std::string::npos) << what;
    EXPECT_EQ(bytes.find("texto-claro"), std::string::npos) << what;
    for (int supplier = 1; supplier <= 4; ++supplier) {
      // Needs four stored passwords of at least 8 characters. With a shorter or missing one size()
      // - 8 would wrap around and substr would throw, so tests that clear a password do not call
      // this.
      const std::string stored = StoredPassword(supplier);
      EXPECT_EQ(bytes.find(stored.substr(stored.size() - 8)), std::string::npos) << what;
    }
  }
};

TEST_F(SupplierPasswordTest, NoPacketOrRefreshCarriesAStoredPassword) {
  for (const PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlUtf8}) {
    std::string bytes;
    const DataPacket suppliers = Suppliers(form, &bytes);
    ASSERT_EQ(suppliers.records.size(), 4u);
    // The packet tells the client that the field can be written and not compared.
    EXPECT_EQ(suppliers.fields[kSenha].provider_flags, kProviderFlagUpdate);
    for (const PacketRecord& record : suppliers.records) {
      // The password reads as NULL for all four suppliers, although each has one stored. Only this
      // field is blanked: the user name beside it still arrives.
      EXPECT_EQ(record.values[kSenha], Null());
      EXPECT_EQ(record.values[kUsuario].status, ValueStatus::kValue);
    }
    ExpectNoStoredPassword(bytes, "packet");
  }

  // A refresh reads the row again, yet hands the password out as NULL, even
  // when the row claims it as key or names it in another spelling; a row that
  // names it as the origin of another field is refused.
  const DataPacket suppliers = Suppliers();
  DataPacket row = suppliers;
  // One row with a clear-text password and one with a hash, so that a refresh is tried on both.
  row.records = {RecordWith(suppliers, 4), RecordWith(suppliers, 1)};
  DataPacket aliased = row;
  // Here the user name's field claims to come from the password column. Were the origin followed,
  // the refresh would read the password into a field that is not blanked.
  aliased.fields[kUsuario].origin = "FORNECEDORES.FOR_SENHA";
  EXPECT_THROW(
      {
        OleVariant owner;
        static_cast<void>(
            Fresh().SAS_RowRequest(u"dspFornecedores", Encode(aliased), kRowRequestRefresh, owner));
      },
      EDataPacketError);
  DataPacket claimed = row;
  // The claims of the sent row: the password as key and as part of the WHERE clause. They must
  // change nothing in the answer.
  claimed.fields[kSenha].provider_flags =
      kProviderFlagUpdate | kProviderFlagWhere | kProviderFlagKey;
  claimed.fields[kSenha].name = "for_senha";
  claimed.fields[kSenha].origin = "Fornecedores.\"FOR_SENHA \"";
  for (const DataPacket* sent : {&row, &claimed}) {
    for (const PacketForm form : {PacketForm::kBinary, PacketForm::kXml}) {
      OleVariant owner;
      const OleVariant refreshed = Fresh().SAS_RowRequest(u"dspFornecedores", Encode(*sent, form),
                                                          kRowRequestRefresh, owner);
      ExpectNoStoredPassword(Bytes(refreshed), "refresh");
      const DataPacket packet = Decode(refreshed);
      ASSERT_EQ(packet.records.size(), 2u);
      // The first record is supplier 4, whose password is stored as clear text.
      EXPECT_EQ(packet.records[0].values[kSenha], Null());
    }
  }
}

TEST_F(SupplierPasswordTest, PasswordsWrittenThroughADeltaAreStoredAsHashes) {
  const DataPacket suppliers = Suppliers();
  // Kept to compare the text. Hashing the same password again would take a new salt and give
  // another text, so equality shows that the column was not written.
  const std::string demo_hash = StoredPassword(2);
  DataPacket delta = DeltaOf(suppliers);
  delta.records.push_back(
      {RecordState::kInserted,
       {Int(10), Text("Nova"), Null(), Null(), Null(), Text("nova"), Text("senha-nova")}});
  AddModification(delta, suppliers, 1, {{kSenha, Text("trocada")}});
  AddModification(delta, suppliers, 2, {{kTelefone, Text("(11) 4000-0000")}});
  // Null among the changes clears the password; unlike a text it is not hashed but stored as NULL.
  AddModification(delta, suppliers, 3, {{kSenha, Null()}});
  AddModification(delta, suppliers, 4, {{kTelefone, Text("(21) 5000-0000")}});
  const Applied applied = Apply("dspFornecedores", delta);
  EXPECT_EQ(applied.error_count, 0);
  // The message after << is only evaluated when the check fails, and then there is an error at
  // index 0.
  EXPECT_TRUE(Errors(applied.result).empty()) << Errors(applied.result)[0].message;

  // The password arrived as plain text in the packet and must be in the table only as a hash that
  // verifies it. The same is asked of the changed one below.
  const std::string inserted = StoredPassword(10);
  EXPECT_TRUE(IsPasswordHash(inserted)) << inserted;
  EXPECT_TRUE(VerifyPassword("senha-nova", inserted));
  const std::string changed = StoredPassword(1);
  EXPECT_TRUE(IsPasswordHash(changed)) << changed;
  EXPECT_TRUE(VerifyPassword("trocada", changed));
  EXPECT_FALSE(VerifyPassword("central123", changed));
  // Other changes apply and leave the stored password as it was.
  EXPECT_EQ(Scalar("SELECT FOR_TELEFONE FROM FORNECEDORES WHERE FOR_CODIGO = 2"), "(11) 4000-0000");
  EXPECT_EQ(StoredPassword(2), demo_hash);
  EXPECT_EQ(Scalar("SELECT FOR_TELEFONE FROM FORNECEDORES WHERE FOR_CODIGO = 4"), "(21) 5000-0000");
  // A change to the telephone does not convert the old clear-text password on the way; only
  // writing the password, or ConvertClearPasswords, turns it into a hash.
  EXPECT_EQ(StoredPassword(4), "texto-claro-4");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_CODIGO = 3 AND FOR_SENHA IS NULL"),
            "1");
}

TEST_F(SupplierPasswordTest, APasswordTakesPartInNoWhereClauseWhateverTheDeltaClaims) {
  // A client that could compare a guess with the stored password through the
  // WHERE clause would learn it from "Record not found": the guess never
  // reaches a WHERE part, whatever the field's flags, name or origin claim.
  const DataPacket suppliers = Suppliers();
  DataPacket delta = DeltaOf(suppliers);
  // Claims the WHERE flag for the password, under another spelling of its name and origin.
  delta.fields[kSenha].provider_flags = kProviderFlagUpdate | kProviderFlagWhere;
  delta.fields[kSenha].name = "For_Senha";
  delta.fields[kSenha].origin = "\"FORNECEDORES\".for_senha";
  AddModification(delta, suppliers, 4, {{kTelefone, Text("1")}});
  // The original record carries the password that is really stored. If it were compared, the row
  // would be found for a right guess and not for a wrong one.
  delta.records[0].values[kSenha] = Text("texto-claro-4");
  delta.records[0].values[kUsuario] = Text("palpite");
  TDataSetProvider& provider = module_->FindProvider(u"dspFornecedores");
  const auto update = provider.StatementFor(delta, 0);
  ASSERT_TRUE(update.has_value());
  // The clause goes through the fields in order and ends with the user name; the password is
  // neither compared nor tested for NULL. The altered user name is compared like any old value.
  EXPECT_EQ(update->sql,
            "update \"FORNECEDORES\"  set\r\n"
            " \"FOR_TELEFONE\" = ?\r\n"
            "where\r\n"
            " \"FOR_CODIGO\" = ? and\r\n"
            " \"FOR_DESCRICAO\" = ? and\r\n"
            " \"FOR_PESSOACONTATO\" is null and\r\n"
            " \"FOR_TELEFONE\" is null and\r\n"
            " \"FOR_CELULAR\" is null and\r\n"
            " \"FOR_USUARIO\" = ?\r\n");
  // A password written under its own field in another spelling is stored
  // hashed; one written through another field's origin is refused whole.
  DataPacket spelled = DeltaOf(suppliers);
  spelled.fields[kSenha].name = "for_senha";
  spelled.fields[kSenha].origin = "fornecedores.\"FOR_SENHA  \"";
  AddModification(spelled, suppliers, 4, {{kSenha, Text("outra-grafia")}});
  // The other spelling still means the password column, so the text is hashed. Had it been taken
  // for an ordinary field, the clear text would be in the table.
  EXPECT_EQ(Apply("dspFornecedores", spelled).error_count, 0);
  EXPECT_TRUE(VerifyPassword("outra-grafia", StoredPassword(4)));
  // Taken after the change above, so the last checks compare with the hash that is now in place.
  const std::string stored = StoredPassword(4);
  DataPacket aliased = DeltaOf(suppliers);
  aliased.fields[kUsuario].origin = "FORNECEDORES.FOR_SENHA";
  AddModification(aliased, suppliers, 4, {{kUsuario, Text("pela-origem")}});
  // An exception, not an error logged for the record: a wrong origin refuses the delta before any
  // record is applied, whatever MaxErrors says.
  EXPECT_THROW(static_cast<void>(Apply("dspFornecedores", aliased)), EDataPacketError);
  EXPECT_EQ(StoredPassword(4), stored);
  EXPECT_EQ(Scalar("SELECT FOR_USUARIO FROM FORNECEDORES WHERE FOR_CODIGO = 4"), "antiga");
}

// --- Names and origins a client sends ------------------------------------

constexpr std::size_t kDescricao = 1;

// ORIGINs on the supplier's name field that once reached SQL as text: they
// read the stored passwords back through a refresh, ran a subquery as the
// database owner, copied one column into another and stored a password
// unhashed. Each refuses the whole call and writes nothing.
struct HostileOrigin {
  const char* origin;
  // In quotes, with a control character written as \x01 and a text of more than 100 bytes cut and
  // marked with dots.
  const char* shown;  // as the message quotes it
};
// Among them are other columns and tables, an expression, origins with a part missing and the
// right names in the wrong form. A quoted name keeps its letter case and its leading blanks, so
// "for_descricao" and " FOR_DESCRICAO" are other names than the column's.
constexpr HostileOrigin kHostileOrigins[] = {
    {"X.FOR_SENHA ", "\"X.FOR_SENHA \""},
    {"X.\"FORNECEDORES\".\"FOR_SENHA\"", "\"X.\"FORNECEDORES\".\"FOR_SENHA\"\""},
    {"FORNECEDORES.FOR_SENHA", "\"FORNECEDORES.FOR_SENHA\""},
    {"FORNECEDORES.FOR_SENHA   ", "\"FORNECEDORES.FOR_SENHA   \""},
    {"fornecedores.\"FOR_SENHA \"", "\"fornecedores.\"FOR_SENHA \"\""},
    {"X.\"FOR_USUARIO\"||(select rdb$get_context('SYSTEM','ENGINE_VERSION') from rdb$database)||"
     "\"FOR_USUARIO\"",
     "\"X.\"FOR_USUARIO\"||(select rdb$get_context('SYSTEM','ENGINE_VERSION') from rdb$database)||"
     "\"FOR_USUARIO...\""},  // cut after 100 bytes
    {"FORNECEDORES.FOR_CELULAR", "\"FORNECEDORES.FOR_CELULAR\""},
    {"PRODUTOS.FOR_DESCRICAO", "\"PRODUTOS.FOR_DESCRICAO\""},
    {"FOR_DESCRICAO", "\"FOR_DESCRICAO\""},
    {"\"FORNECEDORES.FOR_DESCRICAO\"", "\"\"FORNECEDORES.FOR_DESCRICAO\"\""},
    {"FORNECEDORES.FOR_DESCRICAO;", "\"FORNECEDORES.FOR_DESCRICAO;\""},
    {"FORNECEDORES.\"for_descricao\"", "\"FORNECEDORES.\"for_descricao\"\""},
    {"FORNECEDORES.\" FOR_DESCRICAO\"", "\"FORNECEDORES.\" FOR_DESCRICAO\"\""},
    {"FORNECEDORES.FOR_DESCRICAO\x01", "\"FORNECEDORES.FOR_DESCRICAO\\x01\""},
    {".FOR_DESCRICAO", "\".FOR_DESCRICAO\""},
    {"FORNECEDORES.", "\"FORNECEDORES.\""},
};

TEST_F(SupplierPasswordTest, AnOriginThatIsNotTheProvidersRefusesTheWholeCall) {
  const DataPacket suppliers = Suppliers();
  const std::string stored = StoredPassword(4);
  for (const HostileOrigin& hostile : kHostileOrigins) {
    SCOPED_TRACE(hostile.origin);
    DataPacket delta = DeltaOf(suppliers);
    // Only the origin differs from what the provider sent. Name, type and width still fit, so the
    // refusal can have no other cause.
    delta.fields[kDescricao].origin = hostile.origin;
    delta.records.push_back(
        {RecordState::kInserted,
         {Int(11), Text("Nova"), Null(), Null(), Null(), Text("n11"), Text("s")}});
    // Beside the insertion above, a change that would succeed with a proper origin. If part of the
    // delta were applied, the checks at the end would find a fifth supplier, another name or
    // another password.
    AddModification(delta, suppliers, 4, {{kDescricao, Text("trocada")}, {kSenha, Text("nova")}});
    DataPacket row = suppliers;
    row.fields[kDescricao].origin = hostile.origin;
    row.records = {RecordWith(suppliers, 4)};
    // The end of both messages. Only the start tells whether a delta or a row was refused.
    const std::string tail = ": field FOR_DESCRICAO names the origin " +
                             std::string(hostile.shown) +
                             ", which is not its origin FORNECEDORES.FOR_DESCRICAO";
    for (const PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlUtf8}) {
      if (form != PacketForm::kBinary &&
          std::string_view(hostile.origin).find('\x01') != std::string_view::npos) {
        continue;  // XML cannot carry it at all
      }
      try {
        // MaxErrors -1 tolerates any number of failed records, yet the call must throw.
        static_cast<void>(Apply("dspFornecedores", delta, -1, form));
        ADD_FAILURE() << "the delta was applied";
      } catch (const EDataPacketError& error) {
        EXPECT_EQ(error.what(), "Delta for provider dspFornecedores" + tail);
      }
      try {
        OleVariant owner;
        const OleVariant answer = Fresh().SAS_RowRequest(u"dspFornecedores", Encode(row, form),
                                                         kRowRequestRefresh, owner);
        // Not reached when the row is refused. If an answer comes after all, this tells whether it
        // gave a password away.
        ExpectNoStoredPassword(Bytes(answer), "refresh");
        ADD_FAILURE() << "the row was refreshed";
      } catch (const EDataPacketError& error) {
        EXPECT_EQ(error.what(), "Row for provider dspFornecedores" + tail);
      }
    }
  }
  // Asked once, after every origin in every form: the four suppliers, the name and the password
  // are as they were before the loop.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FORNECEDORES"), "4");
  EXPECT_EQ(Scalar("SELECT FOR_DESCRICAO FROM FORNECEDORES WHERE FOR_CODIGO = 4"), "Antiga");
  EXPECT_EQ(StoredPassword(4), stored);
}

TEST_F(SupplierPasswordTest, TheProvidersOwnOriginInAnySpellingIsAccepted) {
  // Spelled as the database would read the same column: quotes, letter case
  // of unquoted names, trailing blanks, blanks around the parts.
  constexpr const char* kSpellings[] = {
      "FORNECEDORES.FOR_DESCRICAO",         "fornecedores.for_descricao",
      "\"FORNECEDORES\".\"FOR_DESCRICAO\"", "\"FORNECEDORES\".\"FOR_DESCRICAO   \"",
      "FORNECEDORES.FOR_DESCRICAO   ",      " Fornecedores . For_Descricao ",
      "\"FORNECEDORES \".FOR_DESCRICAO",
  };
  // Gives each round a new name, so a spelling that was accepted without being applied would show
  // in the last check.
  int round = 0;
  for (const char* spelling : kSpellings) {
    SCOPED_TRACE(spelling);
    // Read again in each round, because the name set by the round before is now one of the old
    // values in the WHERE clause.
    const DataPacket suppliers = Suppliers();
    DataPacket delta = DeltaOf(suppliers);
    delta.fields[kDescricao].origin = spelling;
    for (PacketField& field : delta.fields) {
      // The field names are put in lower case too, so name and origin are both foreign spellings
      // at once. The cast to unsigned char is needed because tolower is undefined for negative
      // values.
      for (char& c : field.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string name = "Nome " + std::to_string(++round);
    AddModification(delta, suppliers, 4, {{kDescricao, Text(name)}});
    const Applied applied = Apply("dspFornecedores", delta);
    EXPECT_EQ(applied.error_count, 0);
    EXPECT_TRUE(applied.result.IsNull());
    EXPECT_EQ(Scalar("SELECT FOR_DESCRICAO FROM FORNECEDORES WHERE FOR_CODIGO = 4"), name);
  }
}

TEST_F(ProviderTest, AJoinedFieldIsNeverWrittenToTheItemsTable) {
  // PRO_DESCRICAO of the items reads PRODUTOS: no spelling of its own origin
  // makes it a column of ITENS_PEDIDO, and the items table's name for it is
  // refused.
  Fresh();
  const DataPacket items =
      Fetch("dspItens_Pedido", OneParam("PPED_CODIGO", OleVariant::Integer(1), FieldType::kInteger))
          .packet;
  ASSERT_EQ(items.records.size(), 2u);
  DataPacket delta = DeltaOf(items);
  delta.fields[3].origin = "PRODUTOS.PRO_DESCRICAO";
  // The origin is the true one here; what is wrong is the claim that the field may be written and
  // compared.
  delta.fields[3].provider_flags = kProviderFlagUpdate | kProviderFlagWhere;
  // 1 is the order's code, so this takes the first item of the order, product 5. The quantity
  // changes as well, which leaves a statement to run once the description has been dropped.
  AddModification(delta, items, 1, {{2, Int(30)}, {3, Text("Outro nome")}});
  const auto update = module_->FindProvider(u"dspItens_Pedido").StatementFor(delta, 0);
  ASSERT_TRUE(update.has_value());
  // The description may appear neither in the SET part nor in the WHERE clause.
  EXPECT_EQ(update->sql.find("PRO_DESCRICAO"), std::string::npos) << update->sql;
  EXPECT_EQ(Apply("dspItens_Pedido", delta).error_count, 0);
  EXPECT_EQ(Scalar("SELECT PRO_DESCRICAO FROM PRODUTOS WHERE PRO_CODIGO = 5"), "Detergente neutro");

  // The same column name under the table the provider writes to. This is no other spelling of its
  // origin but another column, so the delta is refused.
  delta.fields[3].origin = "ITENS_PEDIDO.PRO_DESCRICAO";
  try {
    static_cast<void>(Apply("dspItens_Pedido", delta));
    ADD_FAILURE() << "the delta was applied";
  } catch (const EDataPacketError& error) {
    EXPECT_STREQ(error.what(),
                 "Delta for provider dspItens_Pedido: field PRO_DESCRICAO names the origin "
                 "\"ITENS_PEDIDO.PRO_DESCRICAO\", which is not its origin PRODUTOS.PRO_DESCRICAO");
  }
}

// --- What a delta may store ------------------------------------------------

TEST_F(SupplierPasswordTest, TextThatXmlCannotCarryFailsItsRecordAndIsNotStored) {
  const DataPacket suppliers = Suppliers();
  DataPacket delta = DeltaOf(suppliers);
  // Record 1. The control character is in an ordinary text field, so the insertion fails by itself
  // while other records go on.
  delta.records.push_back({RecordState::kInserted,
                           {Int(12),
                            Text("Com\x01"
                                 "controle"),
                            Null(), Null(), Null(), Text("n12"), Null()}});
  // Records 2 and 3; the error is logged against 3, which holds the new telephone.
  AddModification(delta, suppliers, 4,
                  {{kTelefone, Text("(21)\x1f"
                                    "5000")}});
  // Tab, carriage return and line feed are the control characters that XML 1.0 allows, so this
  // text is stored as it is.
  AddModification(delta, suppliers, 1, {{kTelefone, Text("linha\tum\r\ndois")}});
  // A password is stored as its hash, which carries anything.
  AddModification(delta, suppliers, 2, {{kSenha, Text("senha\x02")}});
  // Without a limit on errors the two good records are committed beside the two that fail.
  const Applied applied = Apply("dspFornecedores", delta);
  EXPECT_EQ(applied.error_count, 2);
  EXPECT_EQ(
      Errors(applied.result),
      (std::vector<LoggedError>{
          {1, 1,
           "Field FOR_DESCRICAO holds control character 0x01, which XML data packets cannot carry"},
          {3, 1,
           "Field FOR_TELEFONE holds control character 0x1F, which XML data packets cannot "
           "carry"}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_CODIGO = 12"), "0");
  // The telephone of supplier 4 was never set, and Scalar shows NULL as empty text.
  EXPECT_EQ(Scalar("SELECT FOR_TELEFONE FROM FORNECEDORES WHERE FOR_CODIGO = 4"), "");
  EXPECT_EQ(Scalar("SELECT FOR_TELEFONE FROM FORNECEDORES WHERE FOR_CODIGO = 1"),
            "linha\tum\r\ndois");
  EXPECT_TRUE(VerifyPassword("senha\x02", StoredPassword(2)));
  // Every XML read still works.
  EXPECT_EQ(Suppliers(PacketForm::kXml).records.size(), 4u);
  // Four suppliers, not five, since supplier 12 was not inserted. A stored 0x01 would leave a row
  // that neither XML form can carry.
  EXPECT_EQ(Suppliers(PacketForm::kXmlUtf8).records.size(), 4u);
}

TEST_F(SupplierPasswordTest, AUserNameBelongsToOneSupplier) {
  const DataPacket suppliers = Suppliers();
  DataPacket delta = DeltaOf(suppliers);
  // An insertion that varies only in its code and user name, the name made from the code, so that
  // the user name is the one thing a record can fail for.
  const auto supplier = [](std::int64_t code, std::string user) {
    return PacketRecord{RecordState::kInserted,
                        {Int(code), Text("S" + std::to_string(code)), Null(), Null(), Null(),
                         Text(std::move(user)), Text("senha")}};
  };
  delta.records.push_back(supplier(20, "central"));    // 1: held by supplier 1
  delta.records.push_back(supplier(21, "central  "));  // 2: the same name for the database
  delta.records.push_back(supplier(22, "nova"));       // 3: new
  delta.records.push_back(supplier(23, "nova"));       // 4: taken by record 3 of this delta
  delta.records.push_back(supplier(24, "Central"));    // 5: another name
  AddModification(delta, suppliers, 2, {{kUsuario, Text("limpeza")}});   // 7: held by 3
  AddModification(delta, suppliers, 3, {{kUsuario, Text("limpeza ")}});  // 9: its own name
  AddModification(delta, suppliers, 4, {{kTelefone, Text("(21) 1")}});   // 11: name untouched
  AddModification(delta, suppliers, 1, {{kUsuario, Null()}});            // 13: no name
  const Applied applied = Apply("dspFornecedores", delta);
  EXPECT_EQ(applied.error_count, 4);
  // The five insertions are records 1 to 5, and each modification after them takes two numbers.
  // The user name is quoted as it was sent, with its trailing blanks.
  EXPECT_EQ(
      Errors(applied.result),
      (std::vector<LoggedError>{{1, 1, "Another supplier already has the user name \"central\""},
                                {2, 1, "Another supplier already has the user name \"central  \""},
                                {4, 1, "Another supplier already has the user name \"nova\""},
                                {7, 1, "Another supplier already has the user name \"limpeza\""}}));
  // 20 and 21 met the name of supplier 1, and 23 that of 22. Records are applied in order, so it
  // did not help 20 and 21 that record 13 gives the name up later.
  EXPECT_EQ(Scalar("SELECT LIST(FOR_CODIGO, ',') FROM (SELECT FOR_CODIGO FROM FORNECEDORES "
                   "WHERE FOR_CODIGO >= 20 ORDER BY FOR_CODIGO)"),
            "22,24");
  EXPECT_EQ(Scalar("SELECT FOR_USUARIO FROM FORNECEDORES WHERE FOR_CODIGO = 2"), "ipiranga");
  // The bar makes the trailing blank visible. To the check "limpeza " is the same name as
  // "limpeza", which is allowed here because supplier 3 itself holds it.
  EXPECT_EQ(Scalar("SELECT FOR_USUARIO || '|' FROM FORNECEDORES WHERE FOR_CODIGO = 3"),
            "limpeza |");
  EXPECT_EQ(Scalar("SELECT FOR_TELEFONE FROM FORNECEDORES WHERE FOR_CODIGO = 4"), "(21) 1");
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_CODIGO = 1 AND FOR_USUARIO IS NULL"),
      "1");
}

TEST_F(SupplierPasswordTest, ConversionHashesOnlyClearTextAndIsIdempotent) {
  db_->Exec(
      "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (5, 'e', 'outra ')");
  // A supplier without a password, which the conversion must count but leave NULL.
  db_->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO) VALUES (6, 'sem')");
  const std::string demo_hash = StoredPassword(1);
  SqlConnection connection("sqlConexao", db_->settings());
  connection.Open();
  const PasswordConversion first = ConvertClearPasswords(connection);
  // Suppliers 4 and 5 had clear text, 1 to 3 had hashes and 6 had nothing.
  EXPECT_EQ(first.converted, 2u);
  EXPECT_EQ(first.already_hashed, 3u);
  EXPECT_EQ(first.without_password, 1u);
  EXPECT_EQ(StoredPassword(1), demo_hash);
  EXPECT_TRUE(IsPasswordHash(StoredPassword(4)));
  EXPECT_TRUE(VerifyPassword("texto-claro-4", StoredPassword(4)));
  // It was stored as "outra " with a trailing blank. Trailing blanks do not count in a
  // verification, so the password still works after the conversion.
  EXPECT_TRUE(VerifyPassword("outra", StoredPassword(5)));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_CODIGO = 6 AND FOR_SENHA IS NULL"),
            "1");
  const std::string converted = StoredPassword(4);
  // A second run finds five hashes and converts none. That the text of supplier 4 is the same
  // shows that a hash is not hashed again.
  const PasswordConversion second = ConvertClearPasswords(connection);
  EXPECT_EQ(second.converted, 0u);
  EXPECT_EQ(second.already_hashed, 5u);
  EXPECT_EQ(StoredPassword(4), converted);
  // The conversion has ended its own transaction, so the caller can go on using the connection
  // without a commit.
  EXPECT_FALSE(connection.InTransaction());
}

// --- The packet size limit -------------------------------------------------

// dspProdutos holding 1500 products besides the demo data, read through
// modules limited to sizes around that of the whole packet.
class PacketSizeLimitTest : public ::testing::Test {
 protected:
  // The rows that SetUp inserts and the 6 demo products. This fixture does not derive from
  // ProviderTest, so product 7 is not there.
  static constexpr int kProducts = 1500 + 6;

  void SetUp() override {
    db_ = TestDatabase::Embedded(TestDatabase::Content::kDemo);
    // A single block on the server inserts the rows. They get the codes 1000 to 2499, the
    // suppliers 1 to 3 in turn and descriptions with letters above ASCII, which take different
    // space in the three forms.
    db_->Exec(
        "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 1500) DO BEGIN "
        "INSERT INTO PRODUTOS VALUES (1000 + ::I, MOD(::I, 3) + 1, "
        "'Parafuso de a\xE7o inoxid\xE1vel n\xBA ' || ::I, 0.25 * ::I, MOD(::I, 70), 10, 20); "
        "I = I + 1; END END");
  }

  // error is empty after a success. After a refusal bytes is empty, because the exception comes
  // before anything is assigned to it.
  struct Answer {
    std::string bytes;
    std::int32_t recs_out = -1;
    std::string error;
  };
  // SAS_GetRecords of the products matching "%" on `module`.
  static Answer GetProducts(TDMPedidos& module, std::int32_t count, std::int32_t options) {
    Answer answer;
    OleVariant params = Pattern("%");
    OleVariant owner;
    // Turns the refusal into text, so that tests can compare it. Exceptions of other kinds go
    // through and fail the test.
    try {
      answer.bytes = Bytes(module.SAS_GetRecords(u"dspProdutos", count, answer.recs_out, options,
                                                 u"", params, owner));
    } catch (const EDatabaseError& error) {
      answer.error = error.what();
    }
    return answer;
  }
  // The same on a fresh module limited to `max_packet_size`.
  Answer GetProducts(std::size_t max_packet_size, std::int32_t count, std::int32_t options) {
    // The module lives for this call only, so the fetch starts at the first record and leaves no
    // transaction behind. Tests that need the state after a fetch use the other overload with a
    // module of their own.
    TDMPedidos module(db_->settings(), ProviderLimits{max_packet_size},
                      TestDatabase::ServiceModuleLoading());
    return GetProducts(module, count, options);
  }
  // Transactions of attachments other than the one asking: a module holds one
  // per open dataset.
  std::string OtherTransactions() const {
    // The module has an attachment of its own, so its transactions are among those counted, while
    // the query's own are not.
    return db_->Scalar(
        "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  }

  // Compared whole, so the message must name the setting, its value and the way out.
  static std::string Refusal(std::size_t limit) {
    return "The data packet would exceed MaxPacketSize (" + std::to_string(limit) +
           " bytes): fetch the records in parts with Count or narrower Params";
  }

  std::unique_ptr<TestDatabase> db_;
};

// The metadata bit with the binary form, XML and XML in UTF-8.
constexpr std::int32_t kFormOptions[] = {1, 1 | 4, 1 | 8};

TEST_F(PacketSizeLimitTest, AFetchBeyondTheLimitFailsNamingTheSettingInEveryForm) {
  for (const std::int32_t options : kFormOptions) {
    const Answer whole = GetProducts(kDefaultMaxPacketSize, -1, options);
    ASSERT_EQ(whole.error, "") << options;
    ASSERT_EQ(whole.recs_out, kProducts) << options;
    // Measured for each form, because the same records take a different number of bytes in each.
    // The limits below are derived from it.
    const std::size_t size = whole.bytes.size();
    ASSERT_GT(size, 50000u) << options;

    // The limit itself is still allowed: a packet of exactly that size passes unchanged, and a
    // limit one byte lower refuses it.
    const Answer exact = GetProducts(size, -1, options);
    EXPECT_EQ(exact.error, "") << options;
    EXPECT_EQ(exact.bytes, whole.bytes) << options;
    // One limit that is missed only at the very end and one that is passed early; the answer must
    // be the same message for both.
    for (const std::size_t limit : {size - 1, size / 10}) {
      const Answer refused = GetProducts(limit, -1, options);
      EXPECT_EQ(refused.error, Refusal(limit)) << options;
      EXPECT_EQ(refused.bytes, "") << options;
    }
    // Fewer records at a time fit: the first 100, as without a limit.
    const Answer part = GetProducts(size / 10, 100, options);
    EXPECT_EQ(part.error, "") << options;
    EXPECT_EQ(part.recs_out, 100) << options;
    EXPECT_EQ(part.bytes, GetProducts(kDefaultMaxPacketSize, 100, options).bytes) << options;
  }
}

TEST_F(PacketSizeLimitTest, MetadataBeyondTheLimitFailsEvenForCountZero) {
  for (const std::int32_t options : kFormOptions) {
    for (const std::int32_t count : {0, 1, -1}) {
      // 100 bytes do not hold even the field descriptions. With count 0 there are no records to
      // blame, so the limit covers the metadata as well.
      EXPECT_EQ(GetProducts(100, count, options).error, Refusal(100)) << options << " " << count;
    }
  }
}

// The refusal comes while the records are read: the packet's bytes grew up
// to the limit and no further, though the whole packet is three times larger.
// (The builder notes what it held for the memory return.)
TEST_F(PacketSizeLimitTest, ARefusedPacketNeverGrowsBeyondTheLimit) {
  for (const std::int32_t options : kFormOptions) {
    const std::size_t whole = GetProducts(kDefaultMaxPacketSize, -1, options).bytes.size();
    const std::size_t limit = whole / 3;
    (void)ReturnMemoryAfterLargeWork();
    // The noted work is taken back just before the call, so what NotedWork says afterwards belongs
    // to this fetch.
    ASSERT_EQ(GetProducts(limit, -1, options).error, Refusal(limit));
    // More than half the limit shows that the packet was really being built when the refusal came;
    // at most the limit shows that it stopped growing there.
    EXPECT_GT(NotedWork(), limit / 2) << options;
    EXPECT_LE(NotedWork(), limit) << options;
    (void)ReturnMemoryAfterLargeWork();
    ASSERT_EQ(GetProducts(kDefaultMaxPacketSize, -1, options).error, "");
    // The counterpart: a packet that is finished notes at least its full size, so the small figure
    // above is no accident of the measuring.
    EXPECT_GE(NotedWork(), whole) << options;
    (void)ReturnMemoryAfterLargeWork();
  }
}

// A refused fetch holds nothing: the dataset is closed with its transaction,
// and the same module serves the next call from the first record.
TEST_F(PacketSizeLimitTest, ARefusedFetchLeavesTheModuleAsAFinishedFetchDoes) {
  const std::size_t whole = GetProducts(kDefaultMaxPacketSize, -1, 1).bytes.size();
  // The number of transactions a module holds after a fetch that went well. It is measured and not
  // written as a constant, because it depends on which datasets a module opens.
  std::string after_finished;
  {
    // Ends with the block, before the second module is built; otherwise the transactions of both
    // would be counted together.
    TDMPedidos finished(db_->settings(), ProviderLimits{whole},
                        TestDatabase::ServiceModuleLoading());
    ASSERT_EQ(GetProducts(finished, -1, 1).error, "");
    after_finished = OtherTransactions();
  }

  TDMPedidos module(db_->settings(), ProviderLimits{whole / 4},
                    TestDatabase::ServiceModuleLoading());
  EXPECT_EQ(GetProducts(module, -1, 1).error, Refusal(whole / 4));
  // A dataset left open would keep its transaction, and the next fetch with the same pattern would
  // go on from the middle of the products.
  EXPECT_FALSE(module.sqlProdutos().Active());
  EXPECT_EQ(OtherTransactions(), after_finished);
  // Ten records fit into a quarter of the whole packet. Their bytes equal those of a new module
  // without a tight limit, so the fetch began at the first record.
  const Answer next = GetProducts(module, 10, 1);
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(next.recs_out, 10);
  EXPECT_EQ(next.bytes, GetProducts(kDefaultMaxPacketSize, 10, 1).bytes);
}

}  // namespace
}  // namespace pedidos
