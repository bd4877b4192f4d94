#pragma once
// One read-only SQLite connection of the product database, with its lookup statement prepared
// on first use and kept for every later lookup on this connection.

#include <chrono>
#include <memory>
#include <string>

#include "common/expected.h"
#include "common/sqlite_guard.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velunor {

// The most memory SQLite may hold in this process, for every connection together (a look-up
// takes some KiB, each connection's page cache at most 2000 KiB). An allocation beyond it fails,
// so a runaway query (e.g. an endless view sorted in the in-memory temporary store) ends with
// "out of memory" instead of taking the machine's memory.
inline constexpr long long kSqliteHeapLimitBytes = 256LL << 20;

// The longest text or blob SQLite may build or read on these connections (SQLITE_LIMIT_LENGTH),
// far beyond any name or presentation (a few hundred bytes): a stored value or a concatenation
// ("||") longer than that ends the look-up at once with "string or blob too big". SQL
// functions, which could build such values in one call, are refused altogether
// (common/sqlite_guard.h).
inline constexpr int kSqliteMaxValueBytes = 1 << 20;

class SqliteConnection {
public:
  // Opens `file` read-only (never creating it) as a plain file name, through the read-only file
  // layer (common/readonly_vfs.h: nothing beside the file is created, changed or waited on), and
  // applies the connection's settings. Anything but a regular file (a FIFO, a device, a folder)
  // is refused before SQLite opens it, since SQLite's own open would wait forever on a FIFO (page
  // cache 2000 KiB, temporary storage in memory; their results do not matter). Sets SQLite's heap
  // limit (kSqliteHeapLimitBytes) and the connection's value limit (kSqliteMaxValueBytes). Every
  // statement of the connection, its settings included, is prepared under the guard
  // (common/sqlite_guard.h), installed right after the file is opened. `file` must not begin
  // with "file:"; see sqlite_file_name.
  static Expected<std::unique_ptr<SqliteConnection>, std::string> open(const std::string &file);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection &) = delete;
  SqliteConnection &operator=(const SqliteConnection &) = delete;

  sqlite3 *handle() const noexcept { return db_; }
  std::chrono::steady_clock::time_point opened() const noexcept { return opened_; }
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

  // Reads the schema, so that a file that is no database is refused at once.
  Expected<void, std::string> probe();
  // "SELECT trade_name, presentation FROM prescriptions WHERE national_code = ?", prepared once
  // under the guard; a refusal names what the database asked for.
  Expected<sqlite3_stmt *, std::string> lookup_statement();
  // Finalizes the lookup statement; the next lookup_statement() prepares it again.
  void drop_lookup_statement() noexcept;
  // Whether a step's result `rc` is the guard's refusal of SQLite preparing the statement again
  // by itself (the schema changed): the statement is to be dropped and prepared again.
  bool refused_preparing_again(int rc) const { return guard_.refused_preparing_again(rc); }
  // The connection's last error: SQLite's message and its extended code, or the guard's refusal
  // (common/sqlite_guard.h).
  std::string last_error() const { return guard_.last_error(); }
  // A statement of this connection still running at `deadline` is ended: its step returns
  // SQLITE_INTERRUPT ("interrupted"). No deadline (the default) is time_point::max().
  void set_deadline(std::chrono::steady_clock::time_point deadline) noexcept {
    deadline_ = deadline;
  }

private:
  explicit SqliteConnection(sqlite3 *db);
  sqlite3 *db_;
  SqliteGuard guard_; // installed on db_ as soon as it is opened
  static int past_deadline(void *connection);
  sqlite3_stmt *lookup_ = nullptr;
  std::chrono::steady_clock::time_point opened_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// The name under which SQLite opens `path`: absolute (or starting with "./"), so that no path
// can be taken for a URI ("file:..."), ":memory:" or a temporary database, and "?" and "#" are
// ordinary characters of the name.
std::string sqlite_file_name(const std::string &path);

} // namespace velunor
