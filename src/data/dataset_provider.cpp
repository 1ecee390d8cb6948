#include "data/dataset_provider.h"

#include <algorithm>
#include <cstdio>

#include "common/ascii_text.h"
#include "data/db_error.h"
#include "data/internal/packed_params.h"
#include "data/sql_connection.h"
#include "data/sql_text.h"
#include "data/transaction_guard.h"
#include "packets/packet_builder.h"

namespace pedidos {
namespace {

// Used for both ways of missing a row: a statement in ApplyUpdates that affects none, and a
// refresh in RowRequest that reads none.
constexpr std::string_view kRecordChanged = "Record not found or changed by another user";
constexpr std::string_view kSeveralRecords = "Update affected more than 1 record.";
constexpr std::string_view kNoTable = "Unable to resolve records.  Table name not found.";

// A failure that fails the whole delta, rolled back, rather than one record.
class EDeltaRolledBack : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// A name as the provider declares it (written as in SQL), as the database
// keeps it; a declaration that is no identifier is a fault of the module.
std::string DeclaredIdentifier(std::string_view name) {
  // The normal form lets declared names be compared with == against index columns and the schema's
  // table. The failure is a logic_error, so the per-record EDatabaseError handler in ApplyUpdates
  // does not turn it into a record error.
  std::optional<std::string> normal = NormalIdentifier(name);
  if (!normal) throw std::logic_error("Not an identifier: " + std::string(name));
  return std::move(*normal);
}

// The first byte of `text` that no XML data packet can carry (a control
// character other than tab, line feed and carriage return), or -1.
int UncarriableByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps accented and multi-byte text out of the test.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return byte;
  }
  return -1;
}

// The bytes of a packet carried in a variant (a one-dimensional byte array),
// where the variant holds them.
std::string_view PacketBytes(const OleVariant& value, std::string_view what) {
  const OleVariant* inner = &value;
  while (inner->Type() == kVarVariant) inner = &inner->BoxedValue();
  if (!inner->IsByteArray()) {
    throw EDataPacketError(std::string(what) + " is not a data packet (a byte array)");
  }
  const auto& bytes = inner->ArrayData().Bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string PacketTooLarge(std::size_t max_packet_size) {
  return "The data packet would exceed MaxPacketSize (" + std::to_string(max_packet_size) +
         " bytes): fetch the records in parts with Count or narrower Params";
}

// The form to answer in for a packet that came in `bytes`.
PacketForm FormOf(std::string_view bytes) {
  // A packet whose form is not recognised is answered in binary, as a binary one is.
  const std::optional<PacketForm> form = DetectPacketForm(bytes);
  if (!form || *form == PacketForm::kBinary) return PacketForm::kBinary;
  const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 100));
  const std::size_t declaration_end = head.find("?>");
  // When "?>" is not within the first 100 bytes, find gives npos and substr keeps the whole head.
  // Upper-casing makes encoding="utf-8" and encoding="UTF-8" both select kXmlUtf8; an XML packet
  // that names neither gets kXml.
  const std::string declaration = AsciiUppercase(head.substr(0, declaration_end));
  return declaration.find("UTF-8") != std::string::npos ? PacketForm::kXmlUtf8 : PacketForm::kXml;
}

// A message fit for an error packet: control characters other than tab, line
// feed and carriage return become blanks.
std::string PacketMessage(std::string message) {
  for (char& c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
    if (byte == 0x7F) c = ' ';
  }
  return message;
}

// The field numbers (from 1) of `columns` among `fields`; empty unless every
// column is a field.
std::vector<std::int32_t> FieldNumbers(const std::vector<std::string>& columns,
                                       const std::vector<PacketField>& fields) {
  std::vector<std::int32_t> numbers;
  for (const std::string& column : columns) {
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const PacketField& f) {
      return EqualsIgnoreAsciiCase(f.name, column);
    });
    if (it == fields.end()) return {};
    numbers.push_back(static_cast<std::int32_t>(it - fields.begin()) + 1);
  }
  return numbers;
}

// Runs generated statements on one connection, each text prepared once.
class StatementRunner {
 public:
  StatementRunner(std::string name, SqlConnection& connection)
      : name_(std::move(name)), connection_(connection) {}

  std::uint64_t Execute(GeneratedStatement statement) {
    // Records that change the same set of fields tend to yield the same SQL text, so the text is
    // the key and a long delta prepares few statements.
    auto it = queries_.find(statement.sql);
    if (it == queries_.end()) {
      auto query = std::make_unique<SqlQuery>(name_, connection_);
      query->SetSql(statement.sql);
      it = queries_.emplace(statement.sql, std::move(query)).first;
    }
    // A statement that waited for a row another transaction held, and found
    // it changed once that one committed, failed as a whole and can run again
    // inside this transaction: it then reads the committed row, and a WHERE
    // part with the client's old values reports the change the way every
    // other change by another user is reported.
    for (int attempt = 1;; ++attempt) {
      // Copied, not moved, and assigned on every attempt: a repeated run needs the full parameter
      // list again.
      it->second->params() = statement.params;
      try {
        return it->second->ExecSql();
      } catch (const EFirebirdError& error) {
        // The attempt number goes along so that the decision can depend on how often the statement
        // has already run; a refusal passes the server's error on to the caller unchanged.
        if (!RunAgainAfterConflict(error, attempt)) throw;
      }
    }
  }

 private:
  const std::string name_;
  SqlConnection& connection_;
  std::map<std::string, std::unique_ptr<SqlQuery>> queries_;
};

// The statement for record `record_index` of `delta` (the original of a
// modification), or nullopt for a modification that changes nothing: the one
// place that picks it, for both ApplyUpdates and StatementFor. A delta's
// validation pairs every changes record with its original, so ApplyUpdates
// never meets the last failure; StatementFor's callers may.
std::optional<GeneratedStatement> RecordStatement(const std::string& table,
                                                  const std::vector<ResolveField>& fields,
                                                  const DataPacket& delta,
                                                  std::size_t record_index) {
  if (table.empty()) throw EDatabaseError(std::string(kNoTable));
  const PacketRecord& record = delta.records.at(record_index);
  switch (record.state) {
    case RecordState::kInserted:
      return InsertStatement(table, fields, record);
    case RecordState::kDeleted:
      return DeleteStatement(table, fields, record);
    case RecordState::kOriginal:
      return UpdateStatement(table, fields, record, delta.records.at(record_index + 1));
    default:
      throw EDataPacketError("Record " + std::to_string(record_index + 1) +
                             " of the delta is not an insertion, deletion or original record");
  }
}

}  // namespace

TDataSetProvider::TDataSetProvider(std::string name, SqlQuery& dataset,
                                   std::vector<TDataSetProvider*>& list)
    : name_(std::move(name)), dataset_(dataset), list_(list) {
  // The list keeps a bare pointer, so it must outlive the provider, whose destructor removes that
  // pointer.
  list_.push_back(this);
}

TDataSetProvider::~TDataSetProvider() {
  list_.erase(std::remove(list_.begin(), list_.end(), this), list_.end());
}

void TDataSetProvider::SetFieldProviderFlags(std::string field, std::int32_t flags) {
  // Keys are stored upper-case and FieldProviderFlags upper-cases its argument too, so ASCII case
  // does not matter; a second call for the same field replaces the first.
  field_flags_[AsciiUppercase(field)] = flags;
}

std::int32_t TDataSetProvider::FieldProviderFlags(std::string_view field) const {
  const auto it = field_flags_.find(AsciiUppercase(field));
  return it == field_flags_.end() ? kDefaultProviderFlags : it->second;
}

void TDataSetProvider::SetFieldOrigin(std::string field, std::string table, std::string column) {
  field_origins_[AsciiUppercase(field)] =
      QualifiedName{DeclaredIdentifier(table), DeclaredIdentifier(column)};
}

void TDataSetProvider::SetWriteOnlyColumn(std::string column, SealFunction seal) {
  write_only_columns_[DeclaredIdentifier(column)] = seal;
}

void TDataSetProvider::SetUniqueColumn(std::string column, std::string message) {
  unique_columns_[DeclaredIdentifier(column)] = std::move(message);
}

const ProviderSchema& TDataSetProvider::DeclaredSchema() const {
  if (schema_) return *schema_;
  // Built in a local and stored only at the end: if a name is refused halfway, schema_ stays unset
  // and no partial schema is ever served.
  ProviderSchema schema;
  const std::string table = FirstTableAfterFrom(dataset_.sql());
  // Text after FROM that is no identifier leaves the table empty; UpdateTable then returns an
  // empty string and updates are refused with kNoTable.
  schema.table = NormalIdentifier(table).value_or(std::string());
  for (const FieldDef& def : dataset_.fields()) {
    ProviderField field;
    field.name = def.name;
    const auto origin = field_origins_.find(AsciiUppercase(def.name));
    if (origin != field_origins_.end()) {
      field.origin_table = origin->second.table;
      field.origin_column = origin->second.column;
    } else {
      field.origin_table = schema.table;
      // Without a declared origin the field's own name must be a valid column name, otherwise this
      // throws; a field with any other name needs SetFieldOrigin.
      field.origin_column = DeclaredIdentifier(def.name);
    }
    field.provider_flags = FieldProviderFlags(def.name);
    // Only fields of the provider's own table are looked up, so a joined table's column that
    // happens to share a write-only column's name is not withheld.
    if (field.origin_table == schema.table) {
      const auto sealed = write_only_columns_.find(field.origin_column);
      if (sealed != write_only_columns_.end()) {
        field.write_only = true;
        field.seal = sealed->second;
      }
    }
    schema.fields.push_back(std::move(field));
  }
  schema_ = std::move(schema);
  return *schema_;
}

const ProviderSchema& TDataSetProvider::Schema() {
  static_cast<void>(DeclaredSchema());
  if (schema_keyed_ || schema_->table.empty()) return *schema_;
  for (const TableIndex& index : dataset_.connection().TableIndexes(QuoteName(schema_->table))) {
    std::vector<ProviderField*> key;
    for (const std::string& column : index.columns) {
      const auto it =
          std::find_if(schema_->fields.begin(), schema_->fields.end(), [&](const ProviderField& f) {
            return f.origin_table == schema_->table && f.origin_column == column;
          });
      if (it == schema_->fields.end()) {
        key.clear();
        break;
      }
      key.push_back(&*it);
    }
    if (key.empty()) continue;
    for (ProviderField* field : key) field->key = true;
    break;
  }
  schema_keyed_ = true;
  return *schema_;
}

const SealFunction* TDataSetProvider::WriteOnlyColumn(std::string_view field) const {
  const ProviderField* own = DeclaredSchema().Find(field);
  // The pointer leads into the cached schema, which is not rebuilt once it exists, so it stays
  // usable as long as the provider lives.
  return own != nullptr && own->write_only ? &own->seal : nullptr;
}

void TDataSetProvider::ApplyCommandText(std::u16string_view command_text) const {
  if (!command_text.empty()) throw EDatabaseError("CommandText changes are not allowed");
}

void TDataSetProvider::ApplyParams(const OleVariant& params) {
  if (params.IsEmpty()) return;
  std::vector<SqlParam> client = UnpackParams(params);
  // Equal parameters must leave the cursor alone: a client that sends the same list with each
  // partial fetch would otherwise get the first records every time.
  if (SameParams(client, dataset_.params())) return;
  dataset_.Close();
  opened_dataset_ = false;
  // An empty list that differs from the current parameters closes the dataset but keeps their
  // values.
  if (!client.empty()) dataset_.params() = std::move(client);
}

void TDataSetProvider::Restart() {
  // Closing is enough for a dataset opened in this call, since the next fetch opens it at its
  // first record. One that was already open stays open and is run again only if it has left its
  // first record.
  if (opened_dataset_) {
    dataset_.Close();
    opened_dataset_ = false;
  } else if (dataset_.Active() && !dataset_.Bof()) {
    // A forward-only cursor gets back to its first record only by running
    // the statement again.
    dataset_.Close();
    dataset_.Open();
  }
}

std::string TDataSetProvider::UpdateTable() const {
  const std::string& table = DeclaredSchema().table;
  return table.empty() ? std::string() : QuoteName(table);
}

DataPacket TDataSetProvider::Metadata(bool attributes) {
  DataPacket packet;
  for (const FieldDef& def : dataset_.fields()) {
    PacketField field = PacketFieldFromDef(def);
    field.provider_flags = FieldProviderFlags(def.name);
    packet.fields.push_back(std::move(field));
  }
  if (!attributes) return packet;
  packet.lcid = 0;
  // Stays empty when any ORDER BY column is not a field of the packet.
  packet.default_order = FieldNumbers(OrderByColumns(dataset_.sql()), packet.fields);
  const std::string table = FirstTableAfterFrom(dataset_.sql());
  if (!table.empty()) {
    for (const TableIndex& index : dataset_.connection().TableIndexes(table)) {
      std::vector<std::int32_t> numbers = FieldNumbers(index.columns, packet.fields);
      if (numbers.empty()) continue;
      // The first index of each kind whose columns are all in the packet wins; later ones are
      // ignored, and an index with a missing column does not block the next.
      if (index.primary && packet.primary_key.empty()) {
        packet.primary_key = std::move(numbers);
      } else if (!index.primary && packet.unique_key.empty()) {
        packet.unique_key = std::move(numbers);
      }
    }
  }
  return packet;
}

OleVariant TDataSetProvider::GetRecords(std::int32_t count, std::int32_t& recs_out,
                                        std::int32_t options, std::u16string_view command_text,
                                        OleVariant& params) {
  // Cleared first so that it tells only about this call: a dataset left open by an earlier fetch
  // counts as already open, and Restart runs it again instead of just closing it.
  opened_dataset_ = false;
  recs_out = 0;
  // A bare reset (reset bit with a count of 0) only rewinds; its command text and parameters are
  // neither checked nor applied.
  if ((options & kGetRecordsReset) == 0 || count != 0) {
    ApplyCommandText(command_text);
    ApplyParams(params);
  }
  if ((options & kGetRecordsReset) != 0) {
    Restart();
    if (count == 0) return OleVariant();
  }
  if (!dataset_.Active()) {
    dataset_.Open();
    opened_dataset_ = true;
  }
  const bool metadata = count == 0 || (options & kGetRecordsMetadata) != 0;
  // The UTF-8 bit is tested first, so it wins when both XML bits are set.
  const PacketForm form = (options & kGetRecordsXmlUtf8) != 0 ? PacketForm::kXmlUtf8
                          : (options & kGetRecordsXml) != 0   ? PacketForm::kXml
                                                              : PacketForm::kBinary;
  // Field descriptions always travel, since records cannot be read without
  // them; the dataset attributes only with the metadata.
  const DataPacket head = Metadata(metadata);
  const std::size_t field_count = head.fields.size();
  std::vector<bool> withheld(field_count, false);
  for (std::size_t i = 0; i < field_count; ++i) {
    // Worked out once per field, so the record loop needs only an index instead of a lookup by
    // name for every value.
    withheld[i] = WriteOnlyColumn(head.fields[i].name) != nullptr;
  }
  // Records are written as they are read, so the size is known after every
  // few of them and reading stops once the packet would be too large.
  PacketBuilder builder(head, form, max_packet_size_);
  // The field descriptions alone may already be over the limit; then no record is read and the
  // call fails below.
  bool fits = !builder.exceeded();
  std::int32_t written = 0;
  while (fits && !dataset_.Eof() && (count < 0 || written < count)) {
    PacketRecord record;
    record.values.reserve(field_count);
    for (std::size_t i = 0; i < field_count; ++i) {
      record.values.push_back(withheld[i] ? PacketValue::Null()
                                          : PacketValue::Of(dataset_.Value(i)));
    }
    fits = builder.Add(std::move(record));
    ++written;
    // Moves on only if another record is wanted, so after a full part the cursor still stands on
    // the last record written.
    if (fits && (count < 0 || written < count)) dataset_.Next();
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  if (fits) bytes = builder.Finish();
  // Reached by both failures, a record that did not fit and a packet that grew too large on
  // finishing. Closing makes the next fetch begin at the first record instead of in the middle.
  if (!bytes) {
    dataset_.Close();
    opened_dataset_ = false;
    throw EDatabaseError(PacketTooLarge(max_packet_size_));
  }
  recs_out = written;
  OleVariant result = OleVariant::ByteArray(std::move(*bytes));
  // A short answer means the end was reached, so the dataset is rewound. With 20 records and a
  // count of 10, two calls return 10 each and the third returns 0 and rewinds. A count of -1 never
  // equals recs_out, so fetching all always rewinds.
  if (recs_out != count) {
    Restart();
  } else if (count != 0) {
    // Steps past the last record sent; without this the next part would begin by repeating it.
    dataset_.Next();
  }
  params = PackParams(dataset_.params(), count > 0 ? kFetchParamKinds : kReturnedParamKinds);
  return result;
}

void TDataSetProvider::CheckFields(const DataPacket& packet, std::string_view what) const {
  const std::vector<FieldDef>& fields = dataset_.fields();
  const std::string prefix = std::string(what) + " for provider " + name_;
  if (packet.fields.size() != fields.size()) {
    throw EDataPacketError(prefix + " has " + std::to_string(packet.fields.size()) +
                           " fields; its dataset has " + std::to_string(fields.size()));
  }
  for (const PacketField& field : packet.fields) {
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) {
      return EqualsIgnoreAsciiCase(f.name, field.name);
    });
    if (it == fields.end()) {
      throw EDataPacketError(prefix + " has field " + field.name + ", which its dataset " +
                             dataset_.name() + " does not have");
    }
    const PacketField expected = PacketFieldFromDef(*it);
    if (field.type != expected.type || field.width != expected.width ||
        field.decimals != expected.decimals) {
      throw EDataPacketError(prefix + ": field " + field.name + " is " +
                             std::string(FieldTypeName(field.type)) + " of width " +
                             std::to_string(field.width) + ", the dataset's field is " +
                             std::string(FieldTypeName(expected.type)) + " of width " +
                             std::to_string(expected.width));
    }
  }
}

std::vector<ResolveField> TDataSetProvider::ResolveFields(const DataPacket& packet,
                                                          std::string_view what) {
  return ResolvePacketFields(Schema(), packet, std::string(what) + " for provider " + name_);
}

void TDataSetProvider::CheckRecordValues(const std::vector<ResolveField>& fields,
                                         const PacketRecord& values, const PacketRecord* original) {
  // fields and values run in parallel: both follow the packet's field order, so index f means the
  // same field in each, and in the original.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const ResolveField& field = fields[f];
    const PacketValue& value = values.values[f];
    // Blank (unchanged) and NULL values pass unchecked, so any number of rows may hold NULL in a
    // unique column.
    if (!field.InUpdate() || value.status != ValueStatus::kValue) continue;
    // Sealed fields are exempt because packets carry NULL in place of their stored values.
    if (value.value.kind() == DbValue::Kind::kText && field.seal == nullptr) {
      // The XML forms have no way to write such a byte: a row holding one
      // would make every XML read of the dataset fail.
      if (const int byte = UncarriableByte(value.value.text()); byte >= 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(byte));
        throw EDatabaseError("Field " + field.column + " holds control character " + hex +
                             ", which XML data packets cannot carry");
      }
    }
    const auto unique = unique_columns_.find(field.column);
    if (unique == unique_columns_.end()) continue;
    // The record's own row holds its old value: a row that holds the new one
    // and not the old one is another row.
    const PacketValue* old_value = original != nullptr ? &original->values[f] : nullptr;
    const bool old_known = old_value != nullptr && old_value->status == ValueStatus::kValue;
    SqlQuery query(dataset_.name(), dataset_.connection());
    const std::string column = QuoteName(field.column);
    // Changing 'A' to 'B' looks for a row with column = 'B' and column <> 'A'. Writing 'A' over
    // 'A' finds nothing, so a record never collides with itself. For an insert, or when the old
    // value was NULL, the equality alone is enough, since NULL equals nothing.
    query.SetSql("select first 1 1 from " + UpdateTable() + "\r\nwhere\r\n " + column + " = ?" +
                 (old_known ? " and\r\n " + column + " <> ?\r\n" : std::string("\r\n")));
    query.params().resize(old_known ? 2 : 1);
    // Parameters follow the order of the question marks: the new value first, then the old one.
    for (std::size_t p = 0; p < query.params().size(); ++p) {
      SqlParam& param = query.params()[p];
      param.name = field.column;
      param.data_type = field.type;
      param.param_type = ParamType::kInput;
      param.SetValue(p == 0 ? value.value : old_value->value);
    }
    query.Open();
    const bool taken = !query.Eof();
    query.Close();
    if (taken) throw EDatabaseError(unique->second + " \"" + value.value.ToText() + "\"");
  }
}

std::optional<GeneratedStatement> TDataSetProvider::StatementFor(const DataPacket& delta,
                                                                 std::size_t record_index) {
  const std::string table = UpdateTable();
  if (table.empty()) throw EDatabaseError(std::string(kNoTable));
  return RecordStatement(table, ResolveFields(delta), delta, record_index);
}

OleVariant TDataSetProvider::ApplyUpdates(const OleVariant& delta_variant, std::int32_t max_errors,
                                          std::int32_t& error_count) {
  error_count = 0;
  if (max_errors < -1) {
    throw EDatabaseError("MaxErrors " + std::to_string(max_errors) +
                         " is not allowed: give -1 for no limit or a count of 0 or more");
  }
  const std::string_view bytes = PacketBytes(delta_variant, "Delta");
  const DataPacket delta = ReadPacket(bytes);
  if (!delta.delta) throw EDataPacketError("The packet sent as the delta is not a delta");
  CheckFields(delta, "Delta");
  if (delta.records.empty()) return OleVariant::Null();

  const std::string table = UpdateTable();
  const std::vector<ResolveField> fields = ResolveFields(delta);
  SqlConnection& connection = dataset_.connection();
  // The delta's transaction, unless the caller has one open.
  TransactionGuard transaction(connection);
  if (!connection.InTransaction()) transaction.Start();
  StatementRunner runner(dataset_.name(), connection);
  std::vector<RecordError> errors;
  for (std::size_t i = 0; i < delta.records.size(); ++i) {
    const PacketRecord& record = delta.records[i];
    // A modification is logged by its changes record, which follows its
    // original.
    const std::size_t logged = record.state == RecordState::kOriginal ? i + 1 : i;
    try {
      std::optional<GeneratedStatement> statement = RecordStatement(table, fields, delta, i);
      if (statement) {
        if (record.state == RecordState::kOriginal) {
          CheckRecordValues(fields, delta.records[i + 1], &record);
        } else if (record.state == RecordState::kInserted) {
          CheckRecordValues(fields, record, nullptr);
        }
        const std::uint64_t affected = runner.Execute(std::move(*statement));
        if (affected > 1) {
          // The record's old values name more than one row: it changed rows
          // the client never read, and only the delta's transaction can undo
          // that. So the delta fails as a whole, rolled back by the guard:
          // no record of it is applied, neither before this one (which an
          // error packet would report as applied) nor after it.
          throw EDeltaRolledBack(std::string(kSeveralRecords));
        }
        if (affected == 0) throw EDatabaseError(std::string(kRecordChanged));
      }
    } catch (const EAnswerTimeout&) {
      // The call's time for database work is up: no record's failure but the
      // call's. It fails as a whole, and the guard rolls the delta back.
      throw;
    } catch (const EDeltaRolledBack&) {
      throw;
    } catch (const EDatabaseError& error) {
      ++error_count;
      const auto* server = dynamic_cast<const EFirebirdError*>(&error);
      const bool abort = max_errors != -1 && error_count > max_errors;
      errors.push_back(RecordError{
          logged, abort ? ErrorResponse::kAbort : ErrorResponse::kSkip, PacketMessage(error.what()),
          server != nullptr ? static_cast<std::int32_t>(server->error_code()) : 0});
      if (abort) break;
    }
    i = logged;
  }
  if (transaction.open()) {
    if (max_errors == -1 || error_count <= max_errors) {
      transaction.Commit();
    } else {
      transaction.Rollback();
    }
  }
  if (errors.empty()) return OleVariant::Null();
  return OleVariant::ByteArray(WritePacketBytes(BuildErrorPacket(delta, errors), FormOf(bytes)));
}

OleVariant TDataSetProvider::RowRequest(const OleVariant& row, std::int32_t request_type) {
  if ((request_type & kRowRequestRefresh) == 0) return row;
  const std::string_view bytes = PacketBytes(row, "Row");
  DataPacket packet = ReadPacket(bytes);
  // Each record costs a statement and comes back with all its values: held to
  // what a delta may hold.
  if (packet.records.size() > kMaxDeltaRecords) {
    throw EDataPacketError("Row for provider " + name_ + " has " +
                           std::to_string(packet.records.size()) + " records, at most " +
                           std::to_string(kMaxDeltaRecords) + " allowed");
  }
  CheckFields(packet, "Row");
  const std::string table = UpdateTable();
  if (table.empty()) throw EDatabaseError(std::string(kNoTable));
  const std::vector<ResolveField> fields = ResolveFields(packet, "Row");
  for (std::size_t i = 0; i < packet.records.size(); ++i) {
    PacketRecord& record = packet.records[i];
    // The changes record of a modification keeps its unchanged key values in
    // its original.
    PacketRecord key_values = record;
    if (record.state == RecordState::kModified && i > 0) {
      for (std::size_t f = 0; f < key_values.values.size(); ++f) {
        if (key_values.values[f].status == ValueStatus::kBlank) {
          key_values.values[f] = packet.records[i - 1].values[f];
        }
      }
    }
    GeneratedStatement statement = RefreshStatement(table, fields, key_values);
    SqlQuery query(dataset_.name(), dataset_.connection());
    query.SetSql(statement.sql);
    query.params() = std::move(statement.params);
    query.Open();
    if (query.Eof()) throw EDatabaseError(std::string(kRecordChanged));
    for (std::size_t n = 0; n < statement.selected_fields.size(); ++n) {
      record.values[statement.selected_fields[n]] = PacketValue::Of(query.Value(n));
    }
    query.Close();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].write_only) record.values[f] = PacketValue::Null();
    }
  }
  return OleVariant::ByteArray(WritePacketBytes(packet, FormOf(bytes)));
}

OleVariant TDataSetProvider::GetParams() const {
  return PackParams(dataset_.params(), kAllParamKinds);
}

void TDataSetProvider::Execute(std::u16string_view command_text, OleVariant& params) {
  opened_dataset_ = false;
  ApplyCommandText(command_text);
  // Parameters that differ from the current ones close an open dataset here, so the statement can
  // run; with equal ones the dataset stays open and Execute fails.
  ApplyParams(params);
  dataset_.Execute();
  // Packed after the run, so the values the statement returned replace the list the client sent
  // in.
  params = PackParams(dataset_.params(), kReturnedParamKinds);
}

}  // namespace pedidos
