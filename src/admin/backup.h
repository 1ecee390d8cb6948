// Backup and restore of the orders database with Firebird's gbak, for
// pedidos-admin backup and restore.
//
// gbak runs as a program of its own, started without a shell from an argument
// list: the database and file names are arguments, never parts of a command
// line. The user name and password reach it in its environment (ISC_USER,
// ISC_PASSWORD), never on its command line, where any user could read them.
// A backup is gbak's own format (-b, without garbage collection: -g); it
// holds the schema, the data, the role and its rights; the server's users
// live in its security database and are not part of it.
#pragma once

#include <ostream>
#include <string>

#include "data/sql_connection.h"

namespace pedidos {

// Backs the database of `settings` up into `file`, which must not exist yet
// (gbak would overwrite it). The backup is written under a name of its own
// beside `file` and renamed to it once complete, so that `file` never holds
// a partial backup. Fails with std::runtime_error naming the reason (gbak
// missing, `file` present, gbak's own message on failure).
void BackupDatabase(const ConnectionSettings& settings, const std::string& file, std::ostream& out);

// Restores the database of `settings` from the backup `file`. When the
// database exists it is replaced only with `replace`, and only while no
// attachment but the tool's own is open on it. The backup is first restored
// into a database of its own beside the target (NAME.restoring-PID), so that
// a backup that cannot be restored leaves the target as it was; then that
// copy takes the target's place (a file database is renamed over it; a
// server database is replaced from the backup, now known to restore). Fails
// with std::runtime_error naming the reason; when the last step fails the
// restored copy is kept and named.
void RestoreDatabase(const ConnectionSettings& settings, const std::string& file, bool replace,
                     std::ostream& out);

// gbak's path: the first gbak on PATH (Debian's firebird3.0-utils puts it in
// /usr/bin); empty when there is none.
[[nodiscard]] std::string GbakPath();

}  // namespace pedidos
