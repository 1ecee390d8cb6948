/*
 * Runs one SQL statement at a time on a SqlConnection and hands back its rows, its returned values
 * or its count of affected records. SetSql makes the text positional and lists its parameters;
 * Open and Run then pick a transaction, adopt or prepare the statement, build the input message
 * and execute. The order is fixed: a prepare needs a transaction, and the input message and the
 * field binding need the prepared statement's metadata. Rows travel from the cursor into
 * row_buffer_, are decoded into row_ by column, and are read by field through field_columns_. A
 * transaction started here lives in implicit_transaction_ until the cursor closes or the execution
 * ends, while an explicit one is only borrowed from the connection.
 */
#include "data/sql_query.h"

#include <firebird/Interface.h>

#include <cstring>

#include "common/ascii_text.h"
#include "data/internal/database_attachment.h"
#include "data/internal/firebird_client.h"
#include "data/sql_connection.h"
#include "data/sql_text.h"

namespace pedidos {
namespace {

constexpr unsigned kSqlDialect = 3;
constexpr unsigned kCharSetNone = 0;
constexpr unsigned kCharSetOctets = 1;
constexpr unsigned kMaxVaryingLength = 32765;

// Expects a type whose nullable bit is already cleared. A negative scale makes an integer column a
// decimal: SQL_LONG with scale -2 gives kFMTBcd, with scale 0 kInteger. A type not listed becomes
// kUnknown, and DecodeRow then reads the column as null.
FieldType ColumnFieldType(unsigned sql_type, int sub_type, int scale, unsigned char_set) {
  switch (sql_type) {
    case SQL_TEXT:
      return char_set == kCharSetOctets ? FieldType::kBytes : FieldType::kFixedChar;
    case SQL_VARYING:
      return char_set == kCharSetOctets ? FieldType::kVarBytes : FieldType::kString;
    case SQL_SHORT:
      return scale < 0 ? FieldType::kFMTBcd : FieldType::kSmallint;
    case SQL_LONG:
      return scale < 0 ? FieldType::kFMTBcd : FieldType::kInteger;
    case SQL_INT64:
      return scale < 0 ? FieldType::kFMTBcd : FieldType::kLargeint;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return FieldType::kFloat;
    case SQL_TYPE_DATE:
      return FieldType::kDate;
    case SQL_TYPE_TIME:
      return FieldType::kTime;
    case SQL_TIMESTAMP:
      return FieldType::kTimeStamp;
    case SQL_BOOLEAN:
      return FieldType::kBoolean;
    case SQL_BLOB:
      return sub_type == 1 ? FieldType::kMemo : FieldType::kBlob;
    default:
      return FieldType::kUnknown;
  }
}

// Precision of a decimal column as the client datasets see it.
std::int32_t DecimalPrecision(unsigned sql_type) {
  // Asked only for columns that ColumnFieldType made kFMTBcd, which are short, long or 64-bit
  // integers, so the default case stands for SQL_INT64.
  switch (sql_type) {
    case SQL_SHORT:
      return 4;
    case SQL_LONG:
      return 9;
    default:
      return 18;
  }
}

// Field types a persistent field of `field` type accepts from a column typed
// `column`.
bool Compatible(FieldType field, FieldType column) {
  if (field == column) return true;
  if (IsTextFieldType(field) && IsTextFieldType(column)) return true;
  // kLargeint is left out: a kInteger field rejects a 64-bit column, and a kLargeint field accepts
  // nothing but a kLargeint column.
  auto is_small_integer = [](FieldType t) {
    return t == FieldType::kSmallint || t == FieldType::kInteger || t == FieldType::kWord ||
           t == FieldType::kAutoInc;
  };
  return is_small_integer(field) && is_small_integer(column);
}

template <typename T>
T ReadAs(const unsigned char* p) {
  // Copied rather than read through a cast pointer, since a byte buffer gives no promise of
  // alignment for T and such a cast would break the aliasing rules. T must be trivially copyable.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

void SqlParam::SetText(std::string text) {
  value = DbValue::Text(std::move(text));
  bound = true;
  // Only an undeclared type is filled in, so a type the caller has set survives.
  if (data_type == FieldType::kUnknown) data_type = FieldType::kString;
}

// Leaves data_type alone. A null value passed here still counts as bound, so BuildInput sends NULL
// instead of complaining about a missing value.
void SqlParam::SetValue(DbValue new_value) {
  value = std::move(new_value);
  bound = true;
}

// Keeps data_type, which decides what the next run does: a parameter that once held text is typed
// kString and goes out as NULL, while one that never got a type makes BuildInput throw.
void SqlParam::Clear() {
  value = DbValue::Null();
  bound = false;
}

SqlQuery::SqlQuery(std::string name, SqlConnection& connection)
    : name_(std::move(name)), connection_(connection) {
  // The connection keeps a plain pointer to this query and the query a reference to the
  // connection, so the connection must outlive the query; the destructor still calls into it.
  connection_.Register(this);
}

SqlQuery::~SqlQuery() {
  // The cursor and its transaction end before the statement is handed back, and the query leaves
  // the connection's set last, when it holds nothing more of the connection.
  Close();
  ReleaseStatement();
  connection_.Unregister(this);
}

// Files the statement under positional_sql_, so it must run before that text is replaced. The
// output metadata belongs to the statement and goes with it.
void SqlQuery::ReleaseStatement() noexcept {
  output_metadata_.reset();
  if (!statement_) return;
  try {
    connection_.KeepStatement(positional_sql_, std::move(statement_));
  } catch (...) {
    // No memory for the text: the statement goes.
    FreeStatement(statement_, connection_.watch());
  }
  statement_.reset();
}

// For a statement that must not be used again: unlike ReleaseStatement it frees it without
// offering it for reuse.
void SqlQuery::DropStatement() noexcept {
  output_metadata_.reset();
  FreeStatement(statement_, connection_.watch());
}

// Gives a query its statement without a prepare. Because the statement is described here, its kind
// is known before a transaction is chosen, which lets TransactionForStatement pick the right one
// at once and lets Open defer the execution.
void SqlQuery::AdoptKeptStatement() {
  if (statement_) return;
  statement_ = connection_.TakeStatement(positional_sql_);
  if (!statement_) return;
  try {
    DescribeStatement();
  } catch (const std::exception&) {
    // A kept statement whose attachment lost its connection meanwhile (the
    // embedded engine asks it): the query prepares afresh, and the
    // connection's first call finds the attachment gone and replaces it.
    DropStatement();
  }
}

void SqlQuery::FailNamed(const std::string& message) const {
  throw EDatabaseError(name_ + ": " + message);
}

void SqlQuery::SetSql(std::string text) {
  // Closing and releasing come first because both still concern the old statement, which is handed
  // back under the old text. The two kind flags are reset for the same reason: they describe a
  // statement that is gone.
  Close();
  ReleaseStatement();
  query_statement_ = false;
  select_statement_ = false;
  sql_ = std::move(text);
  PositionalStatement converted = ConvertNamedParameters(sql_);
  positional_sql_ = std::move(converted.sql);
  // Values bound for the previous text are lost here, even for parameters of the same name. The
  // new list follows the order of the converted names, and BuildInput matches it to the statement
  // by position.
  params_.clear();
  for (auto& parameter_name : converted.parameter_names) {
    SqlParam param;
    param.name = std::move(parameter_name);
    params_.push_back(std::move(param));
  }
}

// Returns the first match only; for a name listed more than once, SetParamText fills every entry.
// The reference ends with the next SetSql, which rebuilds the list.
SqlParam& SqlQuery::ParamByName(std::string_view name) {
  for (auto& param : params_) {
    if (EqualsIgnoreAsciiCase(param.name, name)) return param;
  }
  throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

void SqlQuery::SetParamText(std::string_view name, std::string text) {
  bool found = false;
  for (auto& param : params_) {
    if (EqualsIgnoreAsciiCase(param.name, name)) {
      // Copied, not moved, because a later entry of the same name needs the text too.
      param.SetText(text);
      found = true;
    }
  }
  if (!found) throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

// One persistent field is enough to stop BindFields from making fields out of the columns: from
// the next open on, only the fields added here are visible.
void SqlQuery::AddField(FieldDef field) { persistent_fields_.push_back(std::move(field)); }

// Sets `implicit` to tell the caller whether it must end the transaction itself. An explicit
// transaction is never ended by the query.
Firebird::ITransaction* SqlQuery::TransactionForStatement(bool& implicit) {
  if (Firebird::ITransaction* explicit_transaction = connection_.explicit_transaction()) {
    implicit = false;
    return explicit_transaction;
  }
  // Before the first prepare the statement's kind is unknown: prepare in a
  // read-only transaction and trade it for a read-write one if needed.
  implicit_read_only_ = !statement_ || query_statement_;
  implicit_transaction_ = StartImplicitTransaction(implicit_read_only_);
  implicit = true;
  return implicit_transaction_.get();
}

// The caller must go on with the returned transaction, since the one passed in may have been ended
// here. With a statement already at hand there is nothing to trade: TransactionForStatement knew
// its kind.
Firebird::ITransaction* SqlQuery::PrepareIn(Firebird::ITransaction* transaction, bool implicit) {
  if (statement_) return transaction;
  Prepare(transaction);
  if (implicit && implicit_read_only_ && !query_statement_) {
    // Only the prepare ran in this transaction, so ending it loses nothing. If starting the next
    // one throws, implicit_transaction_ is empty and the caller's cleanup does nothing.
    EndImplicitTransaction(true);
    implicit_transaction_ = StartImplicitTransaction(false);
    implicit_read_only_ = false;
    return implicit_transaction_.get();
  }
  return transaction;
}

firebird::Ref<Firebird::ITransaction> SqlQuery::StartImplicitTransaction(bool read_only) {
  // Only a plain SELECT may read past a row's uncommitted version: a
  // statement that writes must see the row it changes.
  const bool wait_for_writer = !read_only || waits_for_writers_;
  return connection_.StartImplicitTransaction(
      read_only, wait_for_writer ? SqlConnection::UncommittedRows::kWaitForWriter
                                 : SqlConnection::UncommittedRows::kReadLastCommitted);
}

// Tries the commit if asked, falls back to a rollback, and reports neither failure. Callers that
// must know whether a commit succeeded have to commit themselves, as Run does.
void SqlQuery::EndImplicitTransaction(bool commit) noexcept {
  if (!implicit_transaction_) return;
  firebird::Status status(connection_.watch(), firebird::Status::Use::kCleanup);
  // Once the connection's bound has run out nothing is committed any more.
  if (commit && !connection_.watch().expired()) {
    implicit_transaction_->commit(status.get());
    if (!status.Failed()) {
      // A successful commit or rollback releases the client's interface itself, so the pointer is
      // only given up here; releasing it again would touch a dead object.
      implicit_transaction_.release();
      return;
    }
    // Without this the failed commit's error would still be in the status when the rollback's
    // outcome is judged.
    status.Clear();
  }
  firebird::RunCleanup(status, [&](auto* vector) { implicit_transaction_->rollback(vector); });
  if (!status.Failed()) {
    implicit_transaction_.release();
    return;
  }
  // Neither call succeeded, so the interface is still ours and the reference is dropped.
  implicit_transaction_.reset();
}

void SqlQuery::Prepare(Firebird::ITransaction* transaction) {
  if (statement_) return;
  firebird::Status status(connection_.watch());
  Firebird::IStatement* statement = connection_.attachment()->prepare(
      status.get(), transaction, 0, positional_sql_.c_str(), kSqlDialect,
      Firebird::IStatement::PREPARE_PREFETCH_METADATA);
  status.Check();
  statement_.reset(statement);
  // Counted only once the prepare has succeeded; adopted statements are not counted.
  connection_.CountPrepare();
  DescribeStatement();
}

void SqlQuery::DescribeStatement() {
  firebird::Status status(connection_.watch());
  output_metadata_.reset(statement_->getOutputMetadata(status.get()));
  status.Check();
  const unsigned type = statement_->getType(status.get());
  status.Check();
  // A SELECT that locks rows is kept out of query_statement_, because that flag allows a read-only
  // transaction and a deferred open, and taking row locks needs a read-write transaction.
  query_statement_ = type == isc_info_sql_stmt_select && !LocksRows(sql_);
  select_statement_ = query_statement_ || type == isc_info_sql_stmt_select_for_upd;
  DescribeColumns();
}

// Rebuilds columns_ and column_layout_ together; they share one index, and DecodeRow relies on
// both matching output_metadata_. A statement without output ends up with no columns.
void SqlQuery::DescribeColumns() {
  firebird::Status status(connection_.watch());
  columns_.clear();
  column_layout_.clear();
  Firebird::IMessageMetadata* metadata = output_metadata_.get();
  const unsigned count = metadata == nullptr ? 0 : metadata->getCount(status.get());
  status.Check();
  for (unsigned i = 0; i < count; ++i) {
    ColumnInfo column;
    column.name = metadata->getAlias(status.get(), i);
    column.field = metadata->getField(status.get(), i);
    column.relation = metadata->getRelation(status.get(), i);
    // The lowest bit of a Firebird type code only says that the value may be null. It is cleared
    // so that the code compares equal to the SQL_ constants; isNullable supplies the fact
    // separately.
    column.sql_type = metadata->getType(status.get(), i) & ~1u;
    column.sub_type = metadata->getSubType(status.get(), i);
    column.scale = metadata->getScale(status.get(), i);
    column.length = metadata->getLength(status.get(), i);
    column.char_set = metadata->getCharSet(status.get(), i);
    column.nullable = metadata->isNullable(status.get(), i);
    column_layout_.emplace_back(metadata->getOffset(status.get(), i),
                                metadata->getNullOffset(status.get(), i));
    status.Check();
    column.field_type =
        ColumnFieldType(column.sql_type, column.sub_type, column.scale, column.char_set);
    if (column.field_type == FieldType::kFMTBcd) {
      // Firebird counts decimals as a negative scale, the field as a positive size: scale -2
      // becomes size 2.
      column.size = -column.scale;
      column.precision = DecimalPrecision(column.sql_type);
    } else if (column.sql_type == SQL_TEXT || column.sql_type == SQL_VARYING) {
      column.size = static_cast<std::int32_t>(column.length);
    }
    columns_.push_back(std::move(column));
  }
}

// Fills field_columns_ so that entry i holds the column index of field i. Without persistent
// fields the two run one to one; with them the fields may stand in another order than the columns,
// and columns no field names are ignored.
void SqlQuery::BindFields() {
  field_columns_.clear();
  if (persistent_fields_.empty()) {
    fields_.clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnInfo& column = columns_[i];
      fields_.push_back(FieldDef{column.name, column.field_type, column.size, column.precision,
                                 !column.nullable});
      field_columns_.push_back(i);
    }
    return;
  }
  for (const FieldDef& field : persistent_fields_) {
    std::size_t found = columns_.size();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (EqualsIgnoreAsciiCase(columns_[i].name, field.name)) {
        found = i;
        // When two columns share a name, the first one serves the field.
        break;
      }
    }
    if (found == columns_.size()) FailNamed("Field '" + field.name + "' not found");
    const ColumnInfo& column = columns_[found];
    if (!Compatible(field.type, column.field_type)) {
      FailNamed("Type mismatch for field '" + field.name +
                "', expecting: " + std::string(FieldTypeName(field.type)) +
                " actual: " + std::string(FieldTypeName(column.field_type)));
    }
    // Decimal fields must agree on the number of decimals: a field of size 2 is refused for a
    // column of scale -4, whose size is 4.
    if (field.type == FieldType::kFMTBcd && field.size != column.size) {
      FailNamed("Size mismatch for field '" + field.name + "', expecting: " +
                std::to_string(field.size) + " actual: " + std::to_string(column.size));
    }
    field_columns_.push_back(found);
  }
  // Assigned after every check has passed, so a mismatch leaves the earlier fields_ in place.
  fields_ = persistent_fields_;
}

// Works in two passes: the first declares a type for each parameter from its value, the second
// writes the values at the offsets that result. The returned buffer is only meaningful with
// `metadata`. With no parameters the buffer is empty and `metadata` is left untouched, and callers
// then pass a null message.
std::vector<unsigned char> SqlQuery::BuildInput(
    firebird::Ref<Firebird::IMessageMetadata>& metadata) {
  firebird::Status status(connection_.watch());
  firebird::Ref<Firebird::IMessageMetadata> described(statement_->getInputMetadata(status.get()));
  status.Check();
  const unsigned count = described->getCount(status.get());
  status.Check();
  // Parameters are matched by position alone, so a differing count would put values in the wrong
  // places or read past params_.
  if (count != params_.size()) {
    throw EDatabaseError("Statement expects " + std::to_string(count) +
                         (count == 1 ? " parameter, " : " parameters, ") +
                         std::to_string(params_.size()) + " given");
  }
  if (count == 0) return {};
  firebird::Ref<Firebird::IMetadataBuilder> builder(described->getBuilder(status.get()));
  status.Check();
  for (unsigned i = 0; i < count; ++i) {
    const SqlParam& param = params_[i];
    // An unbound parameter with a known type goes out as NULL; only one that has neither value nor
    // type is an error.
    if (!param.bound && param.data_type == FieldType::kUnknown) {
      throw EDatabaseError("No value for parameter '" + param.name + "'");
    }
    const DbValue& value = param.value;
    if (!param.bound || value.IsNull()) continue;  // the described type, sent as NULL
    switch (value.kind()) {
      case DbValue::Kind::kText:
      case DbValue::Kind::kBytes: {
        const std::size_t length =
            value.kind() == DbValue::Kind::kText ? value.text().size() : value.bytes().size();
        // Keeps the value within a VARCHAR message and its length within the 16-bit prefix written
        // in the second pass.
        if (length > kMaxVaryingLength) {
          throw EDatabaseError("Value of parameter '" + param.name + "' is too long");
        }
        // The added 1 sets the nullable bit of the type code, here and in the cases below.
        builder->setType(status.get(), i, SQL_VARYING + 1);
        // The declared length is the value's own, so text longer than the described parameter is
        // not cut on this side. An empty value is declared one byte long, while its prefix still
        // says 0.
        builder->setLength(status.get(), i, static_cast<unsigned>(length == 0 ? 1 : length));
        builder->setCharSet(status.get(), i,
                            value.kind() == DbValue::Kind::kText ? kCharSetNone : kCharSetOctets);
        builder->setScale(status.get(), i, 0);
        builder->setSubType(status.get(), i, 0);
        break;
      }
      case DbValue::Kind::kInteger:
      case DbValue::Kind::kDecimal:
        builder->setType(status.get(), i, SQL_INT64 + 1);
        builder->setLength(status.get(), i, sizeof(ISC_INT64));
        // A decimal travels as a scaled integer: 12.34, held as unscaled 1234 with scale 2, is
        // declared with scale -2 and sent as 1234.
        builder->setScale(status.get(), i,
                          value.kind() == DbValue::Kind::kDecimal ? -value.decimal().scale : 0);
        break;
      case DbValue::Kind::kFloat:
        builder->setType(status.get(), i, SQL_DOUBLE + 1);
        builder->setLength(status.get(), i, sizeof(double));
        builder->setScale(status.get(), i, 0);
        break;
      case DbValue::Kind::kDate:
        builder->setType(status.get(), i, SQL_TYPE_DATE + 1);
        builder->setLength(status.get(), i, sizeof(ISC_DATE));
        builder->setScale(status.get(), i, 0);
        break;
      case DbValue::Kind::kTime:
        builder->setType(status.get(), i, SQL_TYPE_TIME + 1);
        builder->setLength(status.get(), i, sizeof(ISC_TIME));
        builder->setScale(status.get(), i, 0);
        break;
      case DbValue::Kind::kTimestamp:
        builder->setType(status.get(), i, SQL_TIMESTAMP + 1);
        builder->setLength(status.get(), i, sizeof(ISC_TIMESTAMP));
        builder->setScale(status.get(), i, 0);
        break;
      case DbValue::Kind::kBoolean:
        builder->setType(status.get(), i, SQL_BOOLEAN + 1);
        builder->setLength(status.get(), i, 1);
        builder->setScale(status.get(), i, 0);
        break;
      case DbValue::Kind::kNull:
        break;
    }
    status.Check();
  }
  // Offsets and message length depend on all the types chosen above, so they are taken from the
  // built metadata and not from `described`.
  metadata.reset(builder->getMetadata(status.get()));
  status.Check();
  const unsigned length = metadata->getMessageLength(status.get());
  status.Check();
  std::vector<unsigned char> buffer(length, 0);
  Firebird::IUtil* util = firebird::Master()->getUtilInterface();
  for (unsigned i = 0; i < count; ++i) {
    const unsigned offset = metadata->getOffset(status.get(), i);
    const unsigned null_offset = metadata->getNullOffset(status.get(), i);
    status.Check();
    const SqlParam& param = params_[i];
    const DbValue& value = param.value;
    const bool is_null = !param.bound || value.IsNull();
    // Firebird reads -1 in the null indicator as NULL and 0 as a value present; the data bytes of
    // a NULL stay zero.
    const ISC_SHORT null_flag = is_null ? -1 : 0;
    std::memcpy(buffer.data() + null_offset, &null_flag, sizeof null_flag);
    if (is_null) continue;
    unsigned char* p = buffer.data() + offset;
    switch (value.kind()) {
      case DbValue::Kind::kText:
      case DbValue::Kind::kBytes: {
        const std::string& data =
            value.kind() == DbValue::Kind::kText ? value.text() : value.bytes();
        // A VARCHAR in a message is a 16-bit length followed by the bytes, so "abc" takes five
        // bytes.
        const auto length16 = static_cast<ISC_USHORT>(data.size());
        std::memcpy(p, &length16, sizeof length16);
        std::memcpy(p + sizeof length16, data.data(), data.size());
        break;
      }
      case DbValue::Kind::kInteger: {
        const ISC_INT64 v = value.integer();
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case DbValue::Kind::kDecimal: {
        const ISC_INT64 v = value.decimal().unscaled;
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case DbValue::Kind::kFloat: {
        const double v = value.floating();
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case DbValue::Kind::kDate: {
        const DateValue& d = value.date();
        const ISC_DATE v =
            util->encodeDate(static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                             static_cast<unsigned>(d.day));
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case DbValue::Kind::kTime: {
        const ISC_TIME v = value.time().fractions;
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case DbValue::Kind::kTimestamp: {
        const TimestampValue& t = value.timestamp();
        ISC_TIMESTAMP v;
        v.timestamp_date = util->encodeDate(static_cast<unsigned>(t.date.year),
                                            static_cast<unsigned>(t.date.month),
                                            static_cast<unsigned>(t.date.day));
        v.timestamp_time = t.time.fractions;
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case DbValue::Kind::kBoolean:
        *p = value.boolean() ? 1 : 0;
        break;
      case DbValue::Kind::kNull:
        break;
    }
  }
  return buffer;
}

void SqlQuery::Open() {
  if (active_) return;
  connection_.RequireConnected();
  AdoptKeptStatement();
  // Deferring needs a statement already prepared and known to be a plain query; otherwise its
  // metadata could not be checked here, or its execution would have effects that cannot wait.
  if (defers_execution_ && statement_ && query_statement_) {
    // What an open checks before it executes, so that it fails alike.
    firebird::Ref<Firebird::IMessageMetadata> input_metadata;
    // Built only for the errors it raises. OpenNow builds the message again from params_ when the
    // query really runs.
    static_cast<void>(BuildInput(input_metadata));
    BindFields();
    row_.assign(columns_.size(), DbValue());
    active_ = true;
    // The query now counts as open with no cursor and no transaction; RunDeferredNow supplies both
    // on the first use that needs a row.
    deferred_ = true;
    eof_ = false;
    bof_ = true;
    return;
  }
  OpenNow();
}

void SqlQuery::RunDeferredNow() {
  // Both flags go before the real open, so that a failure in OpenNow leaves the query closed and
  // not open without a cursor.
  deferred_ = false;
  active_ = false;
  OpenNow();
}

// Executes and fetches the first row at once, so eof_ is already right for an empty result when
// the open returns.
void SqlQuery::OpenNow() {
  bool implicit = false;
  Firebird::ITransaction* transaction = TransactionForStatement(implicit);
  try {
    transaction = PrepareIn(transaction, implicit);
    firebird::Ref<Firebird::IMessageMetadata> input_metadata;
    std::vector<unsigned char> input = BuildInput(input_metadata);
    BindFields();
    firebird::Status status(connection_.watch());
    Firebird::IResultSet* cursor =
        statement_->openCursor(status.get(), transaction, input_metadata.get(),
                               input.empty() ? nullptr : input.data(), output_metadata_.get(), 0);
    status.Check();
    cursor_.reset(cursor);
    // fetchNext writes a whole message, so the buffer must have the length the output metadata
    // gives.
    row_buffer_.assign(output_metadata_->getMessageLength(status.get()), 0);
    status.Check();
    row_.assign(columns_.size(), DbValue());
    active_ = true;
    eof_ = false;
    bof_ = true;
    FetchRow();
  } catch (...) {
    // Nothing of a failed open is committed: the cursor goes first, then the
    // implicit transaction is rolled back (Close would commit it).
    CloseCursor();
    if (implicit) EndImplicitTransaction(false);
    throw;
  }
}

// The open has already fetched the first row, so the first call moves to the second. Past the end
// it does nothing.
void SqlQuery::Next() {
  RunDeferred();
  if (!active_ || eof_) return;
  bof_ = false;
  FetchRow();
}

void SqlQuery::FetchRow() {
  firebird::Status status(connection_.watch());
  const int result = cursor_->fetchNext(status.get(), row_buffer_.data());
  status.Check();
  if (result != Firebird::IStatus::RESULT_OK) {
    eof_ = true;
    // The row keeps its size with null values. Cursor and transaction stay open at the end of the
    // rows; Close ends them.
    for (auto& value : row_) value = DbValue();
    return;
  }
  DecodeRow();
}

// Turns the message in row_buffer_ into row_, which must already have one entry per column. It
// also serves the values a statement returns, so it touches no cursor.
void SqlQuery::DecodeRow() {
  firebird::Status status(connection_.watch());
  Firebird::IUtil* util = firebird::Master()->getUtilInterface();
  for (unsigned i = 0; i < columns_.size(); ++i) {
    const ColumnInfo& column = columns_[i];
    const auto [offset, null_offset] = column_layout_[i];
    if (ReadAs<ISC_SHORT>(row_buffer_.data() + null_offset) != 0) {
      row_[i] = DbValue();
      continue;
    }
    const unsigned char* p = row_buffer_.data() + offset;
    const auto as_number = [&](std::int64_t raw) {
      // The reverse of the input side: raw 1234 with scale -2 becomes the decimal 1234 with scale
      // 2, that is 12.34.
      return column.scale < 0 ? DbValue::Decimal(raw, -column.scale) : DbValue::Integer(raw);
    };
    switch (column.sql_type) {
      case SQL_TEXT:
      case SQL_VARYING: {
        const bool varying = column.sql_type == SQL_VARYING;
        const std::string_view data(
            reinterpret_cast<const char*>(varying ? p + sizeof(ISC_USHORT) : p),
            varying ? ReadAs<ISC_USHORT>(p) : column.length);
        if (column.char_set == kCharSetOctets) {
          row_[i].AssignBytes(data);
        } else {
          row_[i].AssignText(data);
        }
        break;
      }
      case SQL_SHORT:
        row_[i] = as_number(ReadAs<ISC_SHORT>(p));
        break;
      case SQL_LONG:
        row_[i] = as_number(ReadAs<ISC_LONG>(p));
        break;
      case SQL_INT64:
        row_[i] = as_number(ReadAs<ISC_INT64>(p));
        break;
      case SQL_FLOAT:
        row_[i] = DbValue::Float(ReadAs<float>(p));
        break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        row_[i] = DbValue::Float(ReadAs<double>(p));
        break;
      case SQL_TYPE_DATE: {
        unsigned year = 0, month = 0, day = 0;
        util->decodeDate(ReadAs<ISC_DATE>(p), &year, &month, &day);
        row_[i] = DbValue::Date(DateValue{static_cast<std::int32_t>(year),
                                          static_cast<std::int32_t>(month),
                                          static_cast<std::int32_t>(day)});
        break;
      }
      case SQL_TYPE_TIME:
        row_[i] = DbValue::Time(TimeValue{ReadAs<ISC_TIME>(p)});
        break;
      case SQL_TIMESTAMP: {
        const auto stamp = ReadAs<ISC_TIMESTAMP>(p);
        unsigned year = 0, month = 0, day = 0;
        util->decodeDate(stamp.timestamp_date, &year, &month, &day);
        row_[i] = DbValue::Timestamp(TimestampValue{
            DateValue{static_cast<std::int32_t>(year), static_cast<std::int32_t>(month),
                      static_cast<std::int32_t>(day)},
            TimeValue{stamp.timestamp_time}});
        break;
      }
      case SQL_BOOLEAN:
        row_[i] = DbValue::Boolean(*p != 0);
        break;
      case SQL_BLOB: {
        // Blobs are fetched whole.
        auto blob_id = ReadAs<ISC_QUAD>(p);
        // A blob id is read in the transaction that produced the row. The implicit one goes first
        // because an explicit transaction may have been started since this cursor was opened.
        Firebird::ITransaction* transaction = implicit_transaction_
                                                  ? implicit_transaction_.get()
                                                  : connection_.explicit_transaction();
        firebird::Ref<Firebird::IBlob> blob(
            connection_.attachment()->openBlob(status.get(), transaction, &blob_id, 0, nullptr));
        status.Check();
        std::string data;
        char segment[8192];
        for (;;) {
          unsigned got = 0;
          const int rc = blob->getSegment(status.get(), sizeof segment, segment, &got);
          status.Check();
          // RESULT_SEGMENT means the segment did not fit and the rest follows: one of 10000 bytes
          // arrives as 8192 and then 1808. Any other result that is not an error ends the blob.
          if (rc == Firebird::IStatus::RESULT_OK || rc == Firebird::IStatus::RESULT_SEGMENT) {
            data.append(segment, got);
            continue;
          }
          break;
        }
        blob->close(status.get());
        // The data is complete by now, so a failed close is ignored; the reference then releases
        // the blob. The status is cleared for the columns still to come.
        if (!status.Failed()) blob.release();
        status.Clear();
        row_[i] =
            column.sub_type == 1 ? DbValue::Text(std::move(data)) : DbValue::Bytes(std::move(data));
        break;
      }
      default:
        row_[i] = DbValue();
        break;
    }
  }
}

// Ends the cursor but not the transaction, and returns whether the query was open, so the caller
// can decide between commit and rollback. It may be called on a closed query.
bool SqlQuery::CloseCursor() noexcept {
  if (cursor_) {
    firebird::Status status(connection_.watch(), firebird::Status::Use::kCleanup);
    cursor_->close(status.get());
    if (!status.Failed()) cursor_.release();
    cursor_.reset();
  }
  const bool was_active = active_;
  active_ = false;
  deferred_ = false;
  eof_ = true;
  row_.clear();
  return was_active;
}

void SqlQuery::Close() noexcept {
  // For a deferred query that never ran, or one in an explicit transaction, there is no implicit
  // transaction and the second call does nothing.
  if (CloseCursor()) EndImplicitTransaction(true);
}

std::uint64_t SqlQuery::ExecSql() { return Run(nullptr); }

std::vector<DbValue> SqlQuery::ExecSqlReturning() {
  std::vector<DbValue> values;
  static_cast<void>(Run(&values));
  return values;
}

std::uint64_t SqlQuery::Run(std::vector<DbValue>* returned) {
  // An open query uses row_, row_buffer_ and perhaps implicit_transaction_, all of which an
  // execution would overwrite.
  if (active_) FailNamed("Cannot perform this operation on an open dataset");
  connection_.RequireConnected();
  AdoptKeptStatement();
  // Each attempt gets a new implicit transaction, while the statement prepared by the first one is
  // kept.
  for (int attempt = 1;; ++attempt) {
    bool implicit = false;
    Firebird::ITransaction* transaction = TransactionForStatement(implicit);
    try {
      transaction = PrepareIn(transaction, implicit);
      const std::uint64_t affected = ExecuteIn(transaction, returned);
      if (implicit) {
        firebird::Status status(connection_.watch());
        // Committed here and not through EndImplicitTransaction, which hides a failure: the count
        // may only be returned once the work is permanent. If the check throws, the transaction is
        // still held and the handler below rolls it back.
        implicit_transaction_->commit(status.get());
        status.Check();
        static_cast<void>(implicit_transaction_.release());
      }
      return affected;
    } catch (const EFirebirdError& error) {
      if (implicit) EndImplicitTransaction(false);
      // A statement alone in its own transaction that waited for a row and
      // found it changed by the committed winner, or lost the row version it
      // was reading to a concurrent change, has had no effect: run it again on
      // the new row version, so that waiting on a lock means waiting, not
      // failing.
      if (!implicit || !RunAgainAfterConflict(error, attempt)) throw;
    } catch (...) {
      if (implicit) EndImplicitTransaction(false);
      throw;
    }
  }
}

std::uint64_t SqlQuery::ExecuteIn(Firebird::ITransaction* transaction,
                                  std::vector<DbValue>* returned) {
  firebird::Ref<Firebird::IMessageMetadata> input_metadata;
  std::vector<unsigned char> input = BuildInput(input_metadata);
  firebird::Status status(connection_.watch());
  if (returned != nullptr) {
    if (select_statement_ || columns_.empty()) {
      FailNamed("The statement returns no values of its own");
    }
    // The one row of values the statement hands back with its execution.
    row_buffer_.assign(output_metadata_->getMessageLength(status.get()), 0);
    status.Check();
    statement_->execute(status.get(), transaction, input_metadata.get(),
                        input.empty() ? nullptr : input.data(), output_metadata_.get(),
                        row_buffer_.data());
    status.Check();
    row_.assign(columns_.size(), DbValue());
    DecodeRow();
    *returned = row_;
    row_.clear();
    const std::uint64_t affected = statement_->getAffectedRecords(status.get());
    status.Check();
    return affected;
  }
  if (select_statement_) {
    // A query statement runs without any row being fetched.
    firebird::Ref<Firebird::IResultSet> cursor(
        statement_->openCursor(status.get(), transaction, input_metadata.get(),
                               input.empty() ? nullptr : input.data(), output_metadata_.get(), 0));
    status.Check();
    cursor->close(status.get());
    if (!status.Failed()) static_cast<void>(cursor.release());
    // Unlike CloseCursor, a failed close is reported here, as part of the execution's outcome.
    status.Check();
    return 0;
  }
  statement_->execute(status.get(), transaction, input_metadata.get(),
                      input.empty() ? nullptr : input.data(), nullptr, nullptr);
  status.Check();
  const std::uint64_t affected = statement_->getAffectedRecords(status.get());
  status.Check();
  return affected;
}

// Answers from the fields of the last successful binding, so names still resolve after Close;
// before the first one it finds nothing. The first of two equal names wins.
std::optional<std::size_t> SqlQuery::FindField(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (EqualsIgnoreAsciiCase(fields_[i].name, name)) return i;
  }
  return std::nullopt;
}

std::size_t SqlQuery::FieldIndex(std::string_view name) const {
  if (auto index = FindField(name)) return *index;
  FailNamed("Field '" + std::string(name) + "' not found");
}

// A closed query, the end of the rows and an index out of range all read as null instead of
// failing. A reference into row_ holds only until the next fetch or Close, which overwrite or
// empty it.
const DbValue& SqlQuery::Value(std::size_t field_index) {
  RunDeferred();
  // Static, so that the returned reference stays valid after the call.
  static const DbValue kNull;
  if (!active_ || eof_ || field_index >= field_columns_.size()) return kNull;
  return row_[field_columns_[field_index]];
}

}  // namespace pedidos
