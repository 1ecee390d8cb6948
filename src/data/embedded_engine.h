// The embedded engine's lock folder for users other than root.
//
// The embedded Firebird engine keeps its lock and shared-memory files in the
// folder named by FIREBIRD_LOCK, else in /tmp/firebird, which the first user
// to run an engine creates (root, or the server's user) and which nobody else
// may then write: every other user's first attach failed with "operating
// system directive access failed -Permission denied -/tmp/firebird/".
#pragma once

#include "data/db_error.h"
#include "data/sql_connection.h"

namespace pedidos {

// For a database on the embedded engine (a plain file path), makes sure that
// the engine gets a lock folder this process can use: when FIREBIRD_LOCK is
// not set, and /tmp/firebird is neither usable by this user nor left to root
// (who can use any), sets FIREBIRD_LOCK to /tmp/firebird-UID, created mode
// 0700 when missing. Does nothing for a server database, whose client
// library needs no lock folder. The engine reads the variable once, when it
// starts: call this at start-up, before any attach and before other threads
// run (it changes the environment).
//
// Two processes that open one database file on the embedded engine cannot
// meet in different lock folders: the first holds the file and the second
// fails with the engine's "Database already opened with engine instance,
// incompatible with current", whichever folders they use.
//
// Fails with EDatabaseError when /tmp/firebird-UID exists but is not a
// folder of this user's alone (not a folder, a symbolic link, another
// owner, or writable by others): "The embedded engine's lock folder
// /tmp/firebird-1001 is not this user's alone: set FIREBIRD_LOCK to a folder
// that is".
void PrepareEmbeddedEngine(const ConnectionSettings& settings);

// True when `error`, from an attach on the embedded engine, says that another
// process's engine has the database open (the engine serves one process at a
// time): the client's instance-conflict error, or its text "Database already
// opened with engine instance, incompatible with current".
[[nodiscard]] bool IsOpenInAnotherEngine(const EFirebirdError& error);

}  // namespace pedidos
