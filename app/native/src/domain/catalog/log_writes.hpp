// The file layer the catalog opens its database through: the platform's own SQLite layer, except
// that appends to the write-ahead log are gathered into writes of up to 64 KiB.
//
// SQLite writes each page it logs as two calls, the frame's 24-byte header and then the page, so a
// scan's batch of 1,000 rows costs some 2,600 write calls; gathered, about 90. What SQLite sees
// does not change:
// - a commit's frames are all written by the call that writes its last frame, so a failed write
//   fails the commit, and after it returns every frame is with the system as before;
// - the log is emptied of gathered bytes before anything else touches it (a read, its size, a
//   sync, a truncation, a write elsewhere, its closing) and before every lock or barrier of the
//   database's shared memory, through which the log's index publishes frames to other connections
//   and the write lock passes to them.
// Every other file (the database itself, journals, temporary files) is the platform layer's, as
// are the bytes on disk: another process reads the catalog through SQLite's own layer. The log of
// a database file that may tear a sector around a write is not gathered: SQLite then pads its
// synced commits to a sector.
#pragma once

#include "catalog/errors.hpp"

struct sqlite3_vfs;

namespace oskavel_desktop::catalog::log_writes {

// The layer's name for sqlite3_open_v2, registered once per process over the default layer and
// never as the default.
CatalogResult<const char*> vfs_name();

// The same layer, registered as `name` over `platform`; both must outlive the process's use of
// SQLite. Refuses a name already registered and a platform that is this layer. The tests put it
// over a layer that fails on purpose.
CatalogResult<void> register_over(sqlite3_vfs* platform, const char* name);

}  // namespace oskavel_desktop::catalog::log_writes
