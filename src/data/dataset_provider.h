// TDataSetProvider, the dataset provider: the component that exposes one query
// of a data module to data clients. A provider writes the query's metadata and
// records as data packets, applies a client's delta to the query's table with
// generated SQL, reads single records again by their key, and hands out and
// takes in the query's parameters as packed parameter lists.
//
// Every provider is exported under its name, refuses client command text,
// writes changes with every field in the WHERE clause (so a record changed by
// someone else since the client read it is not overwritten), limits each
// statement to one row, and resolves changes by generated SQL against the
// first table after FROM in its query's statement.
//
// A provider holds state only within one operation of its module (whether it
// opened its dataset itself); it is used by one thread at a time, under its
// module's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "contract/ole_variant.h"
#include "data/provider_fields.h"
#include "data/sql_query.h"
#include "data/sql_text.h"
#include "data/update_statements.h"
#include "packets/data_packet.h"

namespace pedidos {

// Option bits of SAS_GetRecords.
inline constexpr std::int32_t kGetRecordsMetadata = 1;
inline constexpr std::int32_t kGetRecordsReset = 2;
inline constexpr std::int32_t kGetRecordsXml = 4;
inline constexpr std::int32_t kGetRecordsXmlUtf8 = 8;
// Request bits of SAS_RowRequest.
inline constexpr std::int32_t kRowRequestRefresh = 1;
inline constexpr std::int32_t kRowRequestBlobs = 2;
inline constexpr std::int32_t kRowRequestDetails = 4;

class TDataSetProvider {
 public:
  // Registers the provider in `list` (its module's providers, in creation
  // order); the destructor takes it out again.
  TDataSetProvider(std::string name, SqlQuery& dataset, std::vector<TDataSetProvider*>& list);
  ~TDataSetProvider();
  TDataSetProvider(const TDataSetProvider&) = delete;
  TDataSetProvider& operator=(const TDataSetProvider&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] SqlQuery& dataset() const { return dataset_; }
  [[nodiscard]] bool exported() const { return true; }
  // The largest data packet GetRecords builds, in bytes (every form);
  // kDefaultMaxPacketSize unless set. Set only while the module is built.
  void SetMaxPacketSize(std::size_t bytes) { max_packet_size_ = bytes; }

  // The update flags (PROVFLAGS bits) the provider gives a field of its
  // dataset: sent in its packets, and the most a delta may claim for that
  // field (a delta's flags are masked with them). 3 (update and WHERE) unless
  // set; set only while the module is built.
  void SetFieldProviderFlags(std::string field, std::int32_t flags);
  [[nodiscard]] std::int32_t FieldProviderFlags(std::string_view field) const;

  // The table and column a field of the dataset reads, when it is not the
  // column of the field's name in the provider's table (a field of a joined
  // table). Names as written in SQL. Set only while the module is built.
  void SetFieldOrigin(std::string field, std::string table, std::string column);

  // A column of the provider's table whose stored values never leave the
  // provider: packets and refreshes carry NULL for the field that reads it,
  // that field takes part in no WHERE part, key or refresh, and every value a
  // delta writes to it is bound as `seal` turns it. Set only while the module
  // is built.
  void SetWriteOnlyColumn(std::string column, SealFunction seal);

  // A column of the provider's table whose non-NULL values identify one row:
  // a delta record that would write a value another row already holds fails
  // with `message`, a blank and the value in double quotes. Checked inside
  // the delta's transaction before the record's statement runs, so it sees
  // every committed row but not another delta's uncommitted one. Set only
  // while the module is built.
  void SetUniqueColumn(std::string column, std::string message);

  // The provider operations. Each fails with an exception whose message is
  // the fault text: EDatabaseError for the provider's own refusals and the
  // database's errors, EDataPacketError for a packet that cannot be read.

  // Applies `command_text` and `params`, opens the dataset, writes a packet of
  // at most `count` records (-1: all, 0: none) from its current position.
  // Options: kGetRecordsMetadata, kGetRecordsReset, kGetRecordsXml,
  // kGetRecordsXmlUtf8. `params` receives the parameters handed back (Null for
  // none). With kGetRecordsReset and a count of 0 the answer is Empty. Stops
  // reading records as soon as the packet would exceed the size SetMaxPacketSize gave and
  // fails with EDatabaseError "The data packet would exceed MaxPacketSize (N
  // bytes): fetch the records in parts with Count or narrower Params"; the
  // dataset is restarted as after any fetch that ended before `count`.
  [[nodiscard]] OleVariant GetRecords(std::int32_t count, std::int32_t& recs_out,
                                      std::int32_t options, std::u16string_view command_text,
                                      OleVariant& params);

  // Applies a delta packet (any form) in one transaction. `max_errors` is
  // the number of failed records allowed (-1: any); the walk ends at the
  // failure that exceeds it, and the transaction is committed unless the
  // allowance was exceeded. Returns the error packet, in the delta's form, or
  // Null when no record failed. Fails before anything is written for a
  // packet that cannot be read, is not a delta or does not carry this
  // provider's fields, and for `max_errors` below -1.
  //
  // An update or delete whose WHERE part matches more than one row (a delta
  // whose fields for the WHERE part do not reach the key) fails the whole
  // call with EDatabaseError "Update affected more than 1 record.", whatever
  // `max_errors`: the delta's transaction is rolled back, so none of its
  // records is applied, and no later record runs. (A record that failed
  // alone leaves the others to be applied; a change of rows the client never
  // read can only be undone with the whole delta.) When the caller had a
  // transaction of its own open, the delta ran in it and the caller must
  // roll it back.
  [[nodiscard]] OleVariant ApplyUpdates(const OleVariant& delta, std::int32_t max_errors,
                                        std::int32_t& error_count);

  // With kRowRequestRefresh: reads each record of `row` again by its key and
  // returns the packet, in its own form, with the current values. Otherwise
  // returns `row` unchanged. Fails with "Record not found or changed by
  // another user" when a record is no longer there.
  [[nodiscard]] OleVariant RowRequest(const OleVariant& row, std::int32_t request_type);

  // Every parameter of the dataset, packed; Null when it has none.
  [[nodiscard]] OleVariant GetParams() const;

  // Applies `command_text` and `params` and executes the dataset's statement
  // without fetching, which fails with "<dataset>: Cannot perform this
  // operation on an open dataset" while the dataset is open. `params`
  // receives the output parameters (Null for none).
  void Execute(std::u16string_view command_text, OleVariant& params);

  // The provider's own description of its dataset's fields, with the key:
  // the first primary or unique index of its table all of whose columns are
  // fields of the dataset (looked up once per provider object). Fails with
  // the database's error.
  [[nodiscard]] const ProviderSchema& Schema();

  // How the fields of `packet` take part in generated statements (see
  // ResolvePacketFields): names from Schema() only, the packet's flags masked
  // with the provider's. Fails with EDataPacketError for an ORIGIN that is
  // not the provider's.
  // `what` begins the messages ("Delta", "Row").
  [[nodiscard]] std::vector<ResolveField> ResolveFields(const DataPacket& packet,
                                                        std::string_view what = "Delta");
  // The table changes go to, quoted; empty when the statement names none.
  [[nodiscard]] std::string UpdateTable() const;
  // The statement ApplyUpdates runs for record `record_index` of `delta` (the
  // original of a modification), or nullopt for a modification that changes
  // nothing. Fails like the statement builders.
  [[nodiscard]] std::optional<GeneratedStatement> StatementFor(const DataPacket& delta,
                                                               std::size_t record_index);

  // The metadata of a packet of the dataset (which must be open): its fields
  // and, with `attributes`, LCID, DEFAULT_ORDER and the keys of the table.
  [[nodiscard]] DataPacket Metadata(bool attributes);

 private:
  void ApplyCommandText(std::u16string_view command_text) const;
  void ApplyParams(const OleVariant& params);
  // Returns the dataset to its first record: closes it when this provider
  // opened it, re-executes it when it has moved.
  void Restart();
  // Fails unless `packet` carries exactly the dataset's fields.
  void CheckFields(const DataPacket& packet, std::string_view what) const;
  // The seal of the dataset field of that name (ASCII case ignored) when the
  // field reads a write-only column, else null.
  [[nodiscard]] const SealFunction* WriteOnlyColumn(std::string_view field) const;
  // The schema without the key, built from the declarations on first use.
  [[nodiscard]] const ProviderSchema& DeclaredSchema() const;
  // Fails the record (EDatabaseError) when `values` would store what cannot
  // be stored: text that no XML data packet could carry, or a value of a
  // unique column that another row holds. `original` is null for an insert.
  void CheckRecordValues(const std::vector<ResolveField>& fields, const PacketRecord& values,
                         const PacketRecord* original);

  // Fixed after construction.
  const std::string name_;
  SqlQuery& dataset_;
  std::vector<TDataSetProvider*>& list_;
  std::size_t max_packet_size_ = kDefaultMaxPacketSize;
  std::map<std::string, std::int32_t, std::less<>> field_flags_;
  std::map<std::string, QualifiedName, std::less<>> field_origins_;      // by upper-case field name
  std::map<std::string, SealFunction, std::less<>> write_only_columns_;  // by normal column name
  std::map<std::string, std::string, std::less<>> unique_columns_;  // normal column name -> message

  // Built on first use from the declarations above (and, for the key, the
  // database), then fixed for the provider's life.
  mutable std::optional<ProviderSchema> schema_;
  bool schema_keyed_ = false;

  // State of the current operation.
  bool opened_dataset_ = false;
};

}  // namespace pedidos
