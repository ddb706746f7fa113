// The file layer the catalog opens its database through: the platform's own SQLite layer, except
// that appends to the write-ahead log are gathered into writes of up to 64 KiB.
//
// SQLite writes each page it logs as two calls, the frame's 24-byte header and then the page, so a
// scan's batch of 1,000 rows costs some 2,600 write calls; gathered, about 90. What it promises:
// - a commit's frames are all with the system once the calls that write its last frame return
//   (its header is written with the frames gathered before it, its page as it comes), so a failed
//   write fails the commit;
// - the log is written with what is gathered before anything else touches it (a read, its size, a
//   sync, a truncation, a file control, a write elsewhere, its closing) and before every lock or
//   barrier of the database's shared memory, through which the log's index publishes frames to
//   other connections and the write lock passes to them;
// - when that write fails, the call that made it reports an I/O error of its own kind (never
//   "disk full", which SQLite takes for a failed statement in a transaction that goes on), unless
//   it is the write of a commit's last header, which reports what the platform reported: a failed
//   commit is rolled back whole either way. The log then refuses every later write, sync and
//   truncation until SQLite lets go of the write lock: a transaction that lost frames it counts as
//   logged cannot commit, whoever ignores an error. Once the lock is let go, what lies after the
//   last commit is no longer part of the log anyone reads.
// What it relies on, and checks where it can: frames are written under the write lock of the
// database's shared memory, each as its header at a frame's place followed by its page; the header
// of a commit's last frame names the database's size; every commit writes a frame; and letting go
// of the write lock ends the transaction that held it. A log written otherwise (without the
// write lock seen, as in exclusive locking mode; a write that fits no frame; a barrier that still
// finds frames gathered) is no longer gathered: it is written as the platform layer writes it. So
// is the log of a database file that may tear a sector around a write, for which SQLite pads its
// synced commits to a sector. Every other file (the database itself, journals, temporary files) is
// the platform layer's, as are the bytes on disk: another process reads the catalog through
// SQLite's own layer.
#pragma once

#include "domain/catalog/errors.hpp"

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
