#pragma once
// The file layer under the product database's connections: SQLite's own unix layer, narrowed so
// that reading the database creates, changes and deletes nothing beside it and never waits on a
// file that is not a regular file.
//
// - The database and its companions are only ever opened read-only: a rollback journal
//   ("-journal") and a write-ahead log ("-wal") are read when they are there, never created.
// - The shared-memory index ("-shm") of a write-ahead log is used read-only when it is there
//   (SQLite's "readonly_shm"); when it is not, SQLite builds the index in its own memory from the
//   log, as it does for any log whose index it cannot trust, and checks again at the start of
//   every read whether a writer has come.
// - A log that is not there reads as empty: a database in WAL mode whose last writer has gone
//   (and so left neither file) opens on read-only media and in a folder it must not write to.
// - A companion that is not a regular file (a FIFO, a folder, a device) counts as absent, and no
//   file is opened in a way that could wait: every open of SQLite's unix layer in this process
//   is made with O_NONBLOCK, and a FIFO is refused.
//
// Why not SQLite's "immutable" parameter, which also opens nothing beside the file: it tells
// SQLite that nobody changes the file, so it takes no locks, keeps its cached pages for the life
// of the connection and never reads a log. Another program that updates the database while this
// one runs would then be read half-way (pages from before and after its change in one look-up),
// its changes would stay unseen by a connection that already cached those pages, and a WAL
// database's transactions still in the log would be missing. This layer keeps SQLite's locking
// protocol: in rollback mode a look-up holds a shared lock on the database, so it sees each
// change whole or not at all, and a journal left by a writer that crashed makes the look-up fail
// ("attempt to write a readonly database") rather than read a half-written file; in WAL mode the
// log and its index are read while the writer runs, with the read locks that keep a checkpoint
// from overwriting pages a look-up still reads. Every look-up sees every change committed before
// it began.
//
// One narrow case stays open (where SQLite itself would have to create the index to read at
// all): while a WAL database has no index file, a look-up holds no lock a writer can see, so a
// writer that starts during that look-up (some milliseconds) and copies its log back into the
// database before it ends (a checkpoint: by default once the log holds 1000 pages) could change
// pages under it. The next look-up finds the writer's index and reads correctly again.

namespace velunor {

// Registers the layer with SQLite on the first call; the name to pass to sqlite3_open_v2, or
// nullptr when SQLite has no unix layer to build on.
const char *readonly_vfs_name();

} // namespace velunor
