#pragma once
// The deadline of the database work the calling thread does now. A look-up of the product
// database must end by its deadline whatever the file holds, but SQLite looks at a clock only
// where it is told to: its progress handler runs between the steps of a statement's program, and
// a single step (a seek that compares keys of megabytes, a sort, a wait for a write-ahead log)
// can take far longer. So every place where SQLite's work passes through this program looks at
// this deadline too: the progress handler, every read of the database, its log and its temporary
// files (common/readonly_vfs.h), SQLite's waits, and the guard consulted while a statement is
// prepared (common/sqlite_guard.h). SQLite runs a statement on the thread that calls it (the
// connections start no threads of their own), so the deadline is the thread's.

#include <chrono>

namespace velunor {

using SqliteClock = std::chrono::steady_clock;

// While it lives, the calling thread's database work ends at `deadline` (the earlier deadline
// when one is set already); the one before comes back when it ends.
class SqliteDeadline {
public:
  explicit SqliteDeadline(SqliteClock::time_point deadline) noexcept;
  ~SqliteDeadline();
  SqliteDeadline(const SqliteDeadline &) = delete;
  SqliteDeadline &operator=(const SqliteDeadline &) = delete;

private:
  SqliteClock::time_point previous_;
};

// The calling thread's deadline; time_point::max() when none is set.
SqliteClock::time_point sqlite_deadline() noexcept;
// Whether the calling thread's deadline has passed.
bool sqlite_deadline_passed() noexcept;

} // namespace velunor
