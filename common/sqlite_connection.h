#pragma once
// One read-only SQLite connection of the product database, with its lookup statement prepared
// when it opens and kept for every later lookup on this connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/bounded_work.h"
#include "common/expected.h"
#include "common/sqlite_guard.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velunor {

// The most memory SQLite may hold in this process, for every connection together (a look-up
// takes some KiB, each connection's page cache at most 2000 KiB). An allocation beyond it fails,
// so a runaway query (e.g. an endless view sorted in the temporary files, which are held in
// memory: common/readonly_vfs.h) ends with "out of memory" instead of taking the machine's
// memory.
inline constexpr long long kSqliteHeapLimitBytes = 256LL << 20;

// The longest text or blob SQLite may build or read on these connections (SQLITE_LIMIT_LENGTH),
// far beyond any name or presentation (a few hundred bytes): a stored value or a concatenation
// ("||") longer than that ends the look-up at once with "string or blob too big". The SQL
// functions a look-up may call take time in proportion to their arguments, which this bounds
// (common/sqlite_guard.h).
inline constexpr int kSqliteMaxValueBytes = 1 << 20;

// The most entries (tables, indexes, views, triggers) and views a product database's schema may
// hold. A product database has a table or a few, with their indexes, and perhaps some views that
// adapt another program's tables; a schema far larger than that is refused when the database is
// opened. SQLite reads the whole schema before the first statement, and expands every view a
// look-up reads into those below it, each in one call that no deadline ends: a chain of 5000
// views takes it most of a minute, one of 20000 more stack than a thread has.
inline constexpr int kMostSchemaEntries = 5000;
inline constexpr int kMostViews = 250;

class SqliteConnection : public std::enable_shared_from_this<SqliteConnection> {
public:
  // Opens `file` read-only (never creating it) as a plain file name, through the read-only file
  // layer (common/readonly_vfs.h: nothing beside the file is created, changed or waited on), and
  // applies the connection's settings and limits; then reads its schema, checks its size and
  // prepares the look-up on a thread of its own (`work`), within the calling thread's database
  // deadline (common/sqlite_deadline.h). Anything but a regular file (a FIFO, a device, a
  // folder) is refused before SQLite opens it, since SQLite's own open would wait forever on a
  // FIFO. Sets SQLite's heap limit (kSqliteHeapLimitBytes) and the connection's value limit
  // (kSqliteMaxValueBytes). Every statement of the connection, its settings included, is
  // prepared under the guard (common/sqlite_guard.h), installed right after the file is opened.
  // Fails for a file that is no database, a schema larger than kMostSchemaEntries or
  // kMostViews, a look-up that cannot be prepared (the guard refuses it, it passes one of
  // SQLite's limits, or its views are not SQL), and work past the deadline; but a look-up of a
  // table or column that is not there is prepared again at each look-up, which reports what is
  // missing. `file` must not begin with "file:"; see sqlite_file_name.
  static Expected<std::shared_ptr<SqliteConnection>, std::string> open(const std::string &file,
                                                                       BoundedWork &work);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection &) = delete;
  SqliteConnection &operator=(const SqliteConnection &) = delete;

  sqlite3 *handle() const noexcept { return db_; }
  std::chrono::steady_clock::time_point opened() const noexcept { return opened_; }
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

  // "SELECT trade_name, presentation FROM prescriptions WHERE national_code = ?", prepared once
  // under the guard, on a thread of its own within the calling thread's deadline (as at open);
  // a refusal names what the database asked for.
  Expected<sqlite3_stmt *, std::string> lookup_statement(BoundedWork &work);
  // Finalizes the lookup statement; the next lookup_statement() prepares it again.
  void drop_lookup_statement() noexcept;
  // Whether a step's result `rc` is the guard's refusal of SQLite preparing the statement again
  // by itself (the schema changed): the statement is to be dropped and prepared again.
  bool refused_preparing_again(int rc) const { return guard_.refused_preparing_again(rc); }
  // The connection's last error: SQLite's message and its extended code, or the guard's refusal
  // (common/sqlite_guard.h); where SQLite's words do not tell a user what happened, what did.
  std::string last_error() const;
  // Whether work on this connection ran past its deadline and was left to end by itself: the
  // connection is not to be used again.
  bool left_late() const noexcept { return left_late_; }

private:
  struct PrivateTag {};

public:
  SqliteConnection(PrivateTag, sqlite3 *db);

private:
  // Runs `step` on a thread of `work` within the deadline; the error of a late or refused run
  // says so.
  Expected<void, std::string> within_deadline(BoundedWork &work,
                                              std::function<Expected<void, std::string>()> step);
  Expected<void, std::string> read_schema();
  // `error` with plain words for the connection's last error code, where SQLite's do not tell a
  // user what happened.
  std::string explained(std::string error) const;
  Expected<void, std::string> prepare_lookup();
  // Whether the last preparing failed for a table or column the schema does not have.
  bool lacks_table_or_column() const;
  static int past_deadline(void *);

  sqlite3 *db_;
  SqliteGuard guard_; // installed on db_ as soon as it is opened
  sqlite3_stmt *lookup_ = nullptr;
  bool left_late_ = false;
  std::chrono::steady_clock::time_point opened_;
};

// The error of database work ended by its deadline, whether SQLite ended it (its progress handler,
// a read of the file, the guard) or the work was left late: SQLite's own words for an interrupted
// statement, "interrupted (code 9)".
std::string deadline_error();
bool is_deadline_error(const std::string &error);

// The name under which SQLite opens `path`: absolute (or starting with "./"), so that no path
// can be taken for a URI ("file:..."), ":memory:" or a temporary database, and "?" and "#" are
// ordinary characters of the name.
std::string sqlite_file_name(const std::string &path);

} // namespace velunor
