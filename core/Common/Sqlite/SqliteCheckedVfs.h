#pragma once
// The VFS beneath every connection of the Sqlite layer (Sqlite.cpp and Sqlite/; no other code uses
// this header): the system's own, with every flush checked.
//
// SQLite leaves the outcome of some flushes unseen: that of a database's folder after it made a log
// or a rollback journal there (its folder flush ignores every error), and every flush of a
// checkpoint it runs by itself, after a commit or when the last connection closes. And the system
// reports a failed write-back to one flush only: a later flush of the same file may succeed though
// the bytes that failed never reached the disk. So here:
//   - each file keeps the first failure of its flushes and fails every later one with it: SQLite
//     then never takes a checkpoint whose flush failed for done (nor resets or removes the log on
//     its strength), and the log that holds the commits stays for the next open to replay;
//   - SQLite's folder flush is made here, checked: its failure (a folder that cannot be opened for
//     it included) fails the flush of the file that asked for it (or the removal that did);
//   - every flush that fails during a call into SQLite is kept for the calling thread (BeginCall,
//     TakeFailure), so that the layer above fails that call whatever SQLite made of it.

struct sqlite3;
struct sqlite3_vfs;

namespace kavel::sqlite_vfs {

// Registers, once, the checking VFS over base as the default VFS ("kavel-default"), and has the
// folder flush of system (the VFS base passes its calls on to, whose system calls base shares) made
// here. Both must live as long as the process. Not thread-safe: call under the caller's once-flag.
void RegisterChecked(sqlite3_vfs* system, sqlite3_vfs* base);

// Starts a call into SQLite on this thread: a failed flush of an earlier call is forgotten.
void BeginCall() noexcept;
// The errno of the first flush that failed on this thread since BeginCall (EIO where the system
// gave none), or 0; forgotten once taken.
int TakeFailure() noexcept;

// Marks db's database file as one whose flushes are best effort: its failures that SQLite does not
// report itself fail no call (a cache that may be lost, a scratch database). A connection to a
// file another VFS opened is left as it is.
void SetBestEffort(sqlite3* db) noexcept;
bool IsBestEffort(sqlite3* db) noexcept;

} // namespace kavel::sqlite_vfs
