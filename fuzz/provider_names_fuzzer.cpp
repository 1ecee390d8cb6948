// The statements a provider generates for a client's packet, against the
// five providers of the orders data module. An input either builds a packet
// from one provider's own fields, with arbitrary field names, ORIGINs (real
// and foreign tables and columns, quotes, blanks, letter case, expressions),
// flags and records, or is read as packet bytes in any form. Each packet that
// the provider accepts goes through every statement builder, and each
// statement must be built from the provider's own names only:
//  - every quoted identifier is the provider's table or a column of that
//    table that one of the provider's fields reads;
//  - outside the identifiers there is nothing but the statements' own
//    keywords, markers, commas, parentheses, '=' and line ends;
//  - one parameter per marker, each named after an allowed column;
//  - a write-only column (FOR_SENHA) is never selected and never compared,
//    and every value written to it went through its seal.
//
// The module is built once, on an embedded database made for the run; the
// checks themselves touch no database. The seal is replaced by a cheap one
// that marks what it sealed, so that the check can see it was applied.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/provider_fields.h"
#include "data/schema.h"
#include "data/update_statements.h"
#include "packets/data_packet.h"

namespace {

using namespace pedidos;

constexpr std::string_view kSealMark = "sealed:";

std::string FakeSeal(std::string_view written) {
  return std::string(kSealMark) + std::string(written);
}

struct Provider {
  std::string name;
  ProviderSchema schema;
  std::vector<PacketField> fields;
};

std::vector<Provider>& Providers() {
  static std::vector<Provider> providers;
  return providers;
}

// Reads the input a piece at a time; once it is used up every read gives 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Bool() { return (Byte() & 1) != 0; }
  // A number in 0..count-1.
  std::size_t Pick(std::size_t count) {
    const std::size_t value = static_cast<std::size_t>(Byte()) | static_cast<std::size_t>(Byte())
                                                                     << 8;
    return count == 0 ? 0 : value % count;
  }
  std::int32_t Int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return static_cast<std::int32_t>(value);
  }
  std::string String(std::size_t max) {
    const std::size_t length = Pick(max + 1);
    std::string text;
    for (std::size_t i = 0; i < length && at_ < size_; ++i)
      text.push_back(static_cast<char>(Byte()));
    return text;
  }
  [[nodiscard]] std::string_view Rest() const {
    return {reinterpret_cast<const char*>(data_) + at_, size_ - at_};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const std::vector<std::string>& Tables() {
  static const std::vector<std::string> tables = {
      "PRODUTOS", "FORNECEDORES", "PEDIDOS",        "ITENS_PEDIDO",
      "X",        "RDB$DATABASE", "MON$ATTACHMENTS"};
  return tables;
}

const std::vector<std::string>& Columns() {
  static const std::vector<std::string> columns = {
      "PRO_CODIGO",
      "FOR_CODIGO",
      "PRO_DESCRICAO",
      "PRO_VALOR",
      "PRO_ESTOQUEATUAL",
      "PRO_ESTOQUEMINIMO",
      "PRO_QNTDECOMPRAAUTO",
      "FOR_DESCRICAO",
      "FOR_SENHA",
      "FOR_USUARIO",
      "FOR_CELULAR",
      "PED_CODIGO",
      "PED_DATA",
      "PED_STATUS",
      "ITP_QNTDE",
      "RDB$DB_KEY",
      "1",
      "(select 1 from rdb$database)",
  };
  return columns;
}

// One spelling of a name: as it is, in lower or mixed case, quoted, with
// trailing or leading blanks, or quoted with a quote inside.
std::string Spell(Reader& in, std::string name) {
  switch (in.Pick(8)) {
    case 1:
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return name;
    case 2:
      for (char& c : name) {
        if (in.Bool() && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return name;
    case 3:
      return "\"" + name + "\"";
    case 4:
      return "\"" + name + std::string(in.Pick(3), ' ') + "\"";
    case 5:
      return name + std::string(1 + in.Pick(3), ' ');
    case 6:
      return " " + name;
    case 7:
      return "\"" + name + "\"\"\"";
    default:
      return name;
  }
}

std::string Origin(Reader& in, const Provider& provider, std::size_t field) {
  const ProviderField& own = provider.schema.fields[field];
  // Mostly names the provider itself would accept, so that whole packets
  // get through to the statements with a few hostile names among them.
  switch (in.Pick(10)) {
    case 0:
    case 1:
    case 2:
    case 3:
      return "";
    case 4:
      return own.origin_table + "." + own.origin_column;
    case 5:
    case 6:
      return Spell(in, own.origin_table) + "." + Spell(in, own.origin_column);
    case 7: {
      static constexpr const char* kSeparators[] = {".", " . ", "..", "", ".\"\".", ";"};
      return Spell(in, Tables()[in.Pick(Tables().size())]) + kSeparators[in.Pick(6)] +
             Spell(in, Columns()[in.Pick(Columns().size())]);
    }
    case 8: {
      const ProviderField& other = provider.schema.fields[in.Pick(provider.schema.fields.size())];
      return Spell(in, other.origin_table) + "." + Spell(in, other.origin_column) +
             (in.Bool() ? "||(select rdb$get_context('SYSTEM','DB_NAME') from rdb$database)" : "");
    }
    default:
      return in.String(60);
  }
}

DbValue Value(Reader& in, const PacketField& field) {
  switch (field.type) {
    case FieldType::kInteger:
      return DbValue::Integer(static_cast<std::int64_t>(in.Pick(7)) - 3);
    case FieldType::kString:
    case FieldType::kFixedChar:
      return DbValue::Text(in.String(static_cast<std::size_t>(field.width)));
    case FieldType::kFMTBcd:
      return DbValue::Decimal(static_cast<std::int64_t>(in.Pick(2000)) - 1000, field.decimals);
    case FieldType::kDate:
      return DbValue::Date(DateValue{2026, 1 + static_cast<std::int32_t>(in.Pick(12)), 1});
    default:
      return DbValue::Null();
  }
}

PacketValue RecordValue(Reader& in, const PacketField& field, bool may_be_blank) {
  switch (in.Pick(4)) {
    case 0:
      return PacketValue::Null();
    case 1:
      if (may_be_blank) return PacketValue::Blank();
      [[fallthrough]];
    default:
      return PacketValue::Of(Value(in, field));
  }
}

PacketRecord Record(Reader& in, const DataPacket& packet, RecordState state) {
  PacketRecord record;
  record.state = state;
  const bool may_be_blank = state == RecordState::kInserted || state == RecordState::kModified;
  for (const PacketField& field : packet.fields)
    record.values.push_back(RecordValue(in, field, may_be_blank));
  return record;
}

DataPacket BuiltPacket(Reader& in, const Provider& provider) {
  DataPacket packet;
  packet.fields = provider.fields;
  for (std::size_t f = 0; f < packet.fields.size(); ++f) {
    PacketField& field = packet.fields[f];
    switch (in.Pick(8)) {
      case 0:
        for (char& c : field.name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        break;
      case 1:
        for (char& c : field.name) {
          if (in.Bool() && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        break;
      case 2:
        field.name = in.Bool() ? Spell(in, field.name) : in.String(40);
        break;
      default:
        break;
    }
    field.origin = Origin(in, provider, f);
    if (in.Bool())
      field.provider_flags = in.Bool() ? in.Int32() : static_cast<std::int32_t>(in.Pick(16));
    const std::uint8_t bits = in.Byte();
    field.server_calc = (bits & 1) != 0 && (bits & 8) != 0;
    field.read_only = (bits & 2) != 0 && (bits & 16) != 0;
    field.hidden = (bits & 4) != 0 && (bits & 32) != 0;
  }
  packet.delta = in.Pick(4) != 0;
  const std::size_t records = in.Pick(5);
  for (std::size_t r = 0; r < records; ++r) {
    switch (in.Pick(4)) {
      case 0:
        packet.records.push_back(Record(in, packet, RecordState::kInserted));
        break;
      case 1:
        packet.records.push_back(Record(in, packet, RecordState::kDeleted));
        break;
      case 2:
        packet.records.push_back(Record(in, packet, RecordState::kOriginal));
        packet.records.push_back(Record(in, packet, RecordState::kModified));
        break;
      default:
        if (!packet.delta) packet.records.push_back(Record(in, packet, RecordState::kUnmodified));
    }
  }
  return packet;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

enum class Kind { kInsert, kUpdate, kDelete, kRefresh };

// The structural checks on one generated statement.
void CheckStatement(const Provider& provider, const GeneratedStatement& statement, Kind kind) {
  const ProviderSchema& schema = provider.schema;
  std::set<std::string> columns;
  std::set<std::string> write_only;
  for (const ProviderField& field : schema.fields) {
    if (field.origin_table != schema.table) continue;
    columns.insert(field.origin_column);
    if (field.write_only) write_only.insert(field.origin_column);
  }
  static const std::set<std::string> kKeywords = {"insert", "into",   "values", "update",
                                                  "set",    "where",  "and",    "is",
                                                  "null",   "delete", "from",   "select"};
  const std::string& sql = statement.sql;
  std::size_t markers = 0;
  bool in_where = false;
  bool table_seen = false;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '"') {
      std::string name;
      std::size_t j = i + 1;
      for (;; ++j) {
        Check(j < sql.size());
        if (sql[j] == '"') {
          if (j + 1 < sql.size() && sql[j + 1] == '"') {
            name.push_back('"');
            ++j;
            continue;
          }
          break;
        }
        name.push_back(sql[j]);
      }
      i = j + 1;
      if (name == schema.table && !table_seen) {
        table_seen = true;
        continue;
      }
      Check(columns.count(name) == 1);
      if (write_only.count(name) == 1) Check(kind != Kind::kRefresh && !in_where);
      continue;
    }
    if (c >= 'a' && c <= 'z') {
      std::size_t j = i;
      while (j < sql.size() && sql[j] >= 'a' && sql[j] <= 'z') ++j;
      const std::string word = sql.substr(i, j - i);
      Check(kKeywords.count(word) == 1);
      if (word == "where") in_where = true;
      i = j;
      continue;
    }
    Check(c == ' ' || c == '\r' || c == '\n' || c == '?' || c == ',' || c == '(' || c == ')' ||
          c == '=');
    if (c == '?') ++markers;
    ++i;
  }
  Check(table_seen);
  Check(markers == statement.params.size());
  for (const SqlParam& param : statement.params) {
    Check(columns.count(param.name) == 1);
    if (write_only.count(param.name) == 1 && !param.value.IsNull()) {
      Check(param.value.kind() == DbValue::Kind::kText &&
            param.value.text().starts_with(kSealMark));
    }
  }
  if (kind == Kind::kRefresh) {
    for (const std::size_t field : statement.selected_fields) Check(field < provider.fields.size());
  }
}

void RunStatements(const Provider& provider, const DataPacket& packet) {
  std::vector<ResolveField> fields;
  try {
    fields = ResolvePacketFields(provider.schema, packet, "Fuzz");
  } catch (const EDataPacketError&) {
    return;
  }
  Check(fields.size() == packet.fields.size());
  const std::string table = QuoteName(provider.schema.table);
  const auto attempt = [&](auto build, Kind kind) {
    try {
      if (const auto statement = build()) CheckStatement(provider, *statement, kind);
    } catch (const EDatabaseError&) {
      // "Unable to find record.  No key specified" and the like.
    }
  };
  for (std::size_t i = 0; i < packet.records.size(); ++i) {
    const PacketRecord& record = packet.records[i];
    attempt([&] { return std::optional(RefreshStatement(table, fields, record)); }, Kind::kRefresh);
    switch (record.state) {
      case RecordState::kInserted:
        attempt([&] { return std::optional(InsertStatement(table, fields, record)); },
                Kind::kInsert);
        break;
      case RecordState::kDeleted:
        attempt([&] { return std::optional(DeleteStatement(table, fields, record)); },
                Kind::kDelete);
        break;
      case RecordState::kOriginal:
        if (i + 1 < packet.records.size()) {
          attempt([&] { return UpdateStatement(table, fields, record, packet.records[i + 1]); },
                  Kind::kUpdate);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  char folder[] = "/tmp/pedidos-provider-names-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  ConnectionSettings settings;
  settings.database = std::string(folder) + "/orders.fdb";
  CreateOrdersDatabase(settings);
  {
    TDMPedidos module(settings);
    for (TDataSetProvider* provider : module.providers()) {
      Provider copy{provider->name(), provider->Schema(), provider->Metadata(false).fields};
      for (ProviderField& field : copy.schema.fields) {
        if (field.write_only) field.seal = FakeSeal;
      }
      Providers().push_back(std::move(copy));
    }
  }
  DropOrdersDatabase(settings);
  std::filesystem::remove_all(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Provider& provider = Providers()[in.Pick(Providers().size())];
  DataPacket packet;
  if (in.Pick(8) == 0) {
    try {
      packet = ReadPacket(in.Rest());
    } catch (const EDataPacketError&) {
      return 0;
    }
  } else {
    packet = BuiltPacket(in, provider);
    const PacketForm form = static_cast<PacketForm>(in.Pick(3));
    std::string bytes;
    try {
      bytes = WritePacket(packet, form);
    } catch (const EDataPacketError&) {
      return 0;  // a name or text the form cannot carry
    }
    // What the writer accepts the reader gives back equal.
    Check(ReadPacket(bytes) == packet);
  }
  RunStatements(provider, packet);
  return 0;
}
