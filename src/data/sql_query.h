// SqlQuery: a statement on a connection with named parameters, a forward-only
// cursor and optional persistent fields: the query component of the data layer.
//
// Parameters are created from the statement text, one per ":NAME" marker in
// order of appearance, and bound by name or by position. A parameter bound as
// text goes to the server as text, which converts it to the column's type; a
// parameter with a type but no value goes as NULL; one with neither fails the
// statement with "No value for parameter 'NAME'".
//
// Opening a query prepares its statement (once; on a kept attachment the
// statement prepared from the same text by an earlier query is taken over),
// executes it with the current parameter values and fetches the first row. A
// query that defers its execution (set_defers_execution) and whose plain
// SELECT is prepared already only checks its parameters and binds its fields
// when it opens, and runs the statement when its rows are first read. Outside an explicit
// transaction a plain SELECT runs in a read-only read-committed transaction of its own, which costs
// the server nothing to end; every other statement in a read-write one. A plain SELECT there reads
// a row that another transaction has changed but not yet committed as it was last committed,
// without waiting (unless set_waits_for_writers says otherwise); every other statement waits for
// that transaction to end and reads what it left. A lone UPDATE so always finds its row: reading
// the last committed version of a row that concurrent transactions keep changing can miss the row
// altogether, and the UPDATE would change nothing or fail with "no current record for fetch
// operation". With persistent fields declared, opening binds each by name to a result column and
// checks its type; without, the result's columns are the fields.
//
// Every call a query makes counts toward its connection's bound on database
// work (see SqlConnection::Open): past it, Open, ExecSql and Next fail with
// EAnswerTimeout without going to the database.
//
// A query belongs to one thread at a time, and must not outlive its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/firebird_handles.h"
#include "packets/db_value.h"
#include "packets/field_type.h"

namespace pedidos {

class SqlConnection;

struct SqlParam {
  std::string name;
  FieldType data_type = FieldType::kUnknown;
  ParamType param_type = ParamType::kInput;
  DbValue value;
  bool bound = false;
  std::int32_t size = 0;
  std::int32_t precision = 0;
  std::int32_t scale = 0;

  // Binds text; a later execution sends it as a text parameter.
  void SetText(std::string text);
  // Binds a value of its own kind (NULL included).
  void SetValue(DbValue new_value);
  // Removes the value: the parameter goes as NULL if it has a type, else fails.
  void Clear();
};

// A persistent field: the field a query exposes under `name`, bound to the
// result column of that name when the query opens.
struct FieldDef {
  std::string name;
  FieldType type = FieldType::kUnknown;
  std::int32_t size = 0;       // text width; for decimals the scale
  std::int32_t precision = 0;  // decimals only
  bool required = false;
};

// What the database describes of one result column.
struct ColumnInfo {
  std::string name;       // the column's alias: the name fields bind to
  std::string field;      // the underlying column, when there is one
  std::string relation;   // its table, when there is one
  unsigned sql_type = 0;  // SQL_* code without the nullable bit
  int sub_type = 0;
  int scale = 0;        // the database's scale: negative for decimals
  unsigned length = 0;  // bytes in the message
  unsigned char_set = 0;
  bool nullable = true;
  FieldType field_type = FieldType::kUnknown;  // as a field of this column would be typed
  std::int32_t size = 0;                       // text width in bytes; for decimals the scale
  std::int32_t precision = 0;                  // decimals only
};

class SqlQuery {
 public:
  SqlQuery(std::string name, SqlConnection& connection);
  ~SqlQuery();
  SqlQuery(const SqlQuery&) = delete;
  SqlQuery& operator=(const SqlQuery&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] SqlConnection& connection() const { return connection_; }

  // Sets the statement text and creates its parameter list afresh (every
  // parameter of unknown type, unbound). Closes the query and drops a prepared
  // statement.
  void SetSql(std::string text);
  [[nodiscard]] const std::string& sql() const { return sql_; }

  [[nodiscard]] std::vector<SqlParam>& params() { return params_; }
  [[nodiscard]] const std::vector<SqlParam>& params() const { return params_; }
  // The first parameter of that name, compared without regard to ASCII case.
  // Fails with EDatabaseError "Parameter 'NAME' not found".
  [[nodiscard]] SqlParam& ParamByName(std::string_view name);
  // Binds `text` to every parameter of that name (a name may occur more than
  // once in a statement). Fails like ParamByName when there is none.
  void SetParamText(std::string_view name, std::string text);

  // Whether the query's cursor, outside an explicit transaction, waits for
  // the writer of a row that another transaction has changed and not yet
  // committed, and then reads what it left (true), or reads the row as it was
  // last committed (false, the default). Waiting is for a read that must not
  // miss a row that concurrent statements are changing; it lasts as long as
  // the writer's transaction. Takes effect at the next open.
  void set_waits_for_writers(bool wait) { waits_for_writers_ = wait; }

  // Whether Open leaves the execution of a plain SELECT that is prepared
  // already (on a kept attachment: by an earlier query of the same text) to
  // the first read of its rows: Eof, Next, Value, FieldByName or
  // rows_fetched, which then run it with the parameter values they find.
  // The query counts as open from Open on (Active, and ExecSql refuses), and
  // as not moved (Bof); a Close before the first read runs nothing at all.
  // For datasets whose open result may go unread. Takes effect at the next
  // open.
  void set_defers_execution(bool defer) { defers_execution_ = defer; }

  // Declares a persistent field; fields bind at the next open.
  void AddField(FieldDef field);

  // Executes the statement and fetches the first row. Does nothing when open.
  // On failure the query stays closed, with its implicit transaction rolled
  // back.
  void Open();
  // Closes the cursor and ends its implicit transaction (committing it, or
  // rolling it back once the connection's bound on database work has run
  // out). Never throws.
  void Close() noexcept;
  [[nodiscard]] bool Active() const { return active_; }

  // Executes the statement and returns the rows affected (0 for a query
  // statement, whose rows are not fetched). Fails when the query is open. Its
  // implicit transaction is committed when the execution returns and rolled
  // back when it fails; a statement in an implicit transaction that failed
  // because a concurrent transaction changed its row under it (it waited on
  // the row lock and lost to the committed holder, or the row version it was
  // reading went away) runs again, as RunAgainAfterConflict allows.
  std::uint64_t ExecSql();

  // ExecSql without the count.
  void Execute() { static_cast<void>(ExecSql()); }

  // Executes a statement that hands back one row of values with its
  // execution (an INSERT ... RETURNING) as ExecSql does, and returns those
  // values, one per column. Fails with "<query>: The statement returns no
  // values of its own" for a statement without such values (a SELECT
  // included), and as ExecSql does.
  [[nodiscard]] std::vector<DbValue> ExecSqlReturning();

  // The cursor. Eof() is true when the last Next() (or the open) found no row.
  [[nodiscard]] bool Eof() {
    RunDeferred();
    return eof_;
  }
  // Moves to the next row; fails with the client's error text on a fetch error.
  void Next();
  // True from the open until the first Next(): the cursor has not moved past
  // its first row (an empty result counts as not moved).
  [[nodiscard]] bool Bof() const { return active_ && bof_; }

  // The fields of the open query (persistent or derived from the columns).
  [[nodiscard]] const std::vector<FieldDef>& fields() const { return fields_; }
  [[nodiscard]] const std::vector<ColumnInfo>& columns() const { return columns_; }
  // Index into fields() of the field of that name (ASCII case ignored), or
  // nullopt.
  [[nodiscard]] std::optional<std::size_t> FindField(std::string_view name) const;
  // Like FindField, failing with "<query>: Field 'NAME' not found".
  [[nodiscard]] std::size_t FieldIndex(std::string_view name) const;
  // The current row's value of a field; NULL when the cursor is at its end.
  [[nodiscard]] const DbValue& Value(std::size_t field_index);
  [[nodiscard]] const DbValue& FieldByName(std::string_view name) {
    return Value(FieldIndex(name));
  }

 private:
  friend class SqlConnection;

  // Runs the statement of a deferred open (see set_defers_execution).
  void RunDeferred() {
    if (deferred_) RunDeferredNow();
  }
  void RunDeferredNow();
  // Opens without deferring: executes and fetches the first row.
  void OpenNow();
  // Takes over the statement kept on the attachment for this text, if any.
  void AdoptKeptStatement();
  // Reads what a prepared statement tells of itself.
  void DescribeStatement();
  // Hands the prepared statement back to the connection (kept for reuse on
  // a kept attachment, else freed); the query prepares again at its next
  // open. The query must be closed. Never throws.
  void ReleaseStatement() noexcept;
  // Frees the prepared statement, which belongs to an attachment that is
  // gone. Never throws.
  void DropStatement() noexcept;
  void Prepare(Firebird::ITransaction* transaction);
  // ExecSql, handing the statement's returned values to `returned` when it
  // is not null.
  std::uint64_t Run(std::vector<DbValue>* returned);
  std::uint64_t ExecuteIn(Firebird::ITransaction* transaction, std::vector<DbValue>* returned);
  // Reads the row in row_buffer_ into row_.
  void DecodeRow();
  // Prepares the statement if needed; returns the transaction to run it in.
  Firebird::ITransaction* PrepareIn(Firebird::ITransaction* transaction, bool implicit);
  void DescribeColumns();
  void BindFields();
  [[nodiscard]] std::vector<unsigned char> BuildInput(
      firebird::Ref<Firebird::IMessageMetadata>& metadata);
  void FetchRow();
  [[nodiscard]] Firebird::ITransaction* TransactionForStatement(bool& implicit);
  void EndImplicitTransaction(bool commit) noexcept;
  // A new implicit transaction, reading rows as the statement needs.
  [[nodiscard]] firebird::Ref<Firebird::ITransaction> StartImplicitTransaction(bool read_only);
  // Closes the cursor and marks the query closed, leaving its implicit
  // transaction open; returns whether the query was open.
  bool CloseCursor() noexcept;
  [[noreturn]] void FailNamed(const std::string& message) const;

  // Fixed after construction.
  const std::string name_;
  SqlConnection& connection_;

  std::string sql_;
  std::string positional_sql_;
  std::vector<SqlParam> params_;
  std::vector<FieldDef> persistent_fields_;

  firebird::Ref<Firebird::IStatement> statement_;
  firebird::Ref<Firebird::IMessageMetadata> output_metadata_;
  firebird::Ref<Firebird::ITransaction> implicit_transaction_;
  bool implicit_read_only_ = false;
  bool waits_for_writers_ = false;
  bool defers_execution_ = false;
  bool deferred_ = false;          // open, the execution left to the first read
  bool query_statement_ = false;   // a plain SELECT: runs read-only
  bool select_statement_ = false;  // any statement that yields a cursor
  firebird::Ref<Firebird::IResultSet> cursor_;
  std::vector<unsigned char> row_buffer_;

  std::vector<ColumnInfo> columns_;
  // Where each column's value and NULL flag stand in a fetched row.
  std::vector<std::pair<unsigned, unsigned>> column_layout_;
  std::vector<FieldDef> fields_;
  std::vector<std::size_t> field_columns_;  // column index of each field
  std::vector<DbValue> row_;                // current values, one per column
  bool active_ = false;
  bool eof_ = true;
  bool bof_ = false;
};

}  // namespace pedidos
