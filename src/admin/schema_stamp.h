// SchemaChange: the record of the last change pedidos-admin made to a
// database's schema or rights, and the attachments that were opened before it.
//
// An instance with kept attachments (KeptAttachments above 0) keeps each
// attachment for many calls, and an attachment keeps what it had when it was
// made: the rights of its user and role as they were then (a right granted
// later is not its), and the statements prepared on it. So after `upgrade`
// or `grant` changed something, the running instances go on as they were
// until they are restarted. Those commands record the change in the comment
// of the assembly lock table MONTAGEM_PEDIDOS (the service's own table,
// which upgrade adds), with the database's clock and the number the database
// gave the changing attachment; `check` compares the attachments open on the
// database with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/sql_connection.h"

namespace pedidos {

struct SchemaChange {
  std::string command;          // "upgrade", "grant"
  std::string at;               // the database's time, "2027-01-04 10:11:12"
  std::int64_t attachment = 0;  // the attachment that made it
};

// Records a change that `command` made on `connection` (of the database's
// owner): the comment of MONTAGEM_PEDIDOS becomes "pedidos-admin COMMAND
// changed the schema or rights at TIME (attachment N)". Does nothing when the
// table is missing. Fails with the database's error (a user who may not
// comment on the table).
void RecordSchemaChange(SqlConnection& connection, std::string_view command);

// The change last recorded, or nullopt when none is (or the table is
// missing).
[[nodiscard]] std::optional<SchemaChange> LastSchemaChange(SqlConnection& connection);

// The attachments to the database, other than `connection`'s own, opened
// before `change` and still open, one line per program and user: "3
// attachments of /usr/bin/pedidos-httpd (process 1234 at 127.0.0.1) as
// PEDIDOS". Only a privileged user sees the attachments of other users.
[[nodiscard]] std::vector<std::string> AttachmentsOpenedBefore(SqlConnection& connection,
                                                               const SchemaChange& change);

}  // namespace pedidos
