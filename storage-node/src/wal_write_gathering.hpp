#pragma once
// A SQLite VFS over the system's own that gathers the appends to a write-ahead log into one
// write each.
//
// SQLite writes every frame of a commit with two calls (its 24-byte header, then its page), so a
// commit of a batch of writes makes hundreds of system calls before its one sync. This VFS keeps
// appends that follow each other in memory and hands them to the file in one call before anything
// else touches the log: its sync, a read, its size, a truncation, a write elsewhere, closing it.
// Other files (the database, its journal) are the system VFS's own, untouched.
//
// Sound only with synchronous=FULL: a commit then syncs the log before other connections learn of
// its frames, so they never read a frame that is still in memory. The store sets it on every
// connection it opens through this VFS.

namespace corvane::node {

// Registers the VFS on first use (not as the default) and returns its name for sqlite3_open_v2.
const char* wal_write_gathering_vfs();

}  // namespace corvane::node
