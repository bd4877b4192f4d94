#pragma once
// What the statements of a product database connection may ask of the database. A look-up
// reads a table or a view and its columns, nothing more; but the database is a file from
// outside, and its views may hold any query. One SQL function call runs as long as its
// arguments say, and the look-up's deadline, checked between the statement's steps, cannot
// end it (printf() and format() repeating a character, LIKE and GLOB of long texts); a
// recursive query makes rows without end.
//
// The guard is SQLite's authorizer, installed before the connection prepares any statement
// and consulted while each statement is prepared, also for the queries of the views it uses.
// It allows SELECT, reading tables, views and their columns, and the SQL functions whose time
// grows only with the length of their arguments (kLinearFunctions in sqlite_guard.cpp, which
// says why each other function is refused), which a view that adapts another program's table
// uses: trim(code), substr(code, 3), upper(name), coalesce(pack, ''). It refuses everything
// else: every other SQL function (the LIKE and GLOB operators are the functions like() and
// glob()), a recursive query (WITH RECURSIVE), every PRAGMA but the connection's own settings,
// and every statement the program did not prepare itself through the guard: SQLite preparing a
// statement again by itself after another program changed the schema, or a virtual table
// preparing statements of its own while it is read. A statement's program is then read back
// (EXPLAIN) for a function call the authorizer is not asked about, or not with its arguments:
// a column computed from others (GENERATED ALWAYS AS, VIRTUAL), which SQLite computes while it
// reads the table, and trim() given the characters to remove.
//
// A refusal is an error naming what the database asked for and the view (or WITH query) that
// asked for it, when one did, e.g. "authorization denied (code 23): the product database asks for
// the SQL function printf() in prescriptions, which a look-up does not allow". Past the calling
// thread's database deadline (common/sqlite_deadline.h) the guard refuses whatever it is asked,
// so that preparing a statement ends there too, with SQLite's words for an interrupted
// statement: "interrupted (code 9)".

#include <string>
#include <string_view>

#include "common/expected.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velunor {

class SqliteGuard {
public:
  // Installs the authorizer on `db`, which the guard must outlive.
  explicit SqliteGuard(sqlite3 *db);
  SqliteGuard(const SqliteGuard &) = delete;
  SqliteGuard &operator=(const SqliteGuard &) = delete;

  // Runs "PRAGMA `name` = `value`", one of the connection's own settings, allowing that
  // PRAGMA alone. The error is as last_error().
  Expected<void, std::string> apply_setting(std::string_view name, std::string_view value);
  // Prepares `sql`, a query of the program, under the guard and checks its program. The
  // error is as last_error(), or the refusal of a function call found in the program.
  Expected<sqlite3_stmt *, std::string> prepare(const std::string &sql, unsigned flags = 0);

  // The connection's last error: SQLite's message and its extended code; after a refusal of the
  // guard (since the last preparing began), "authorization denied (code 23): " and what the
  // database asked for.
  std::string last_error() const;
  // Whether `rc`, the result of a step, is the guard's refusal of the statement that SQLite
  // prepared again by itself (after another program changed the schema): prepared again by
  // the program, under the guard, the statement may run.
  bool refused_preparing_again(int rc) const;
  // Whether the guard refused something the database asked for since the last preparing began
  // (not counting a refusal past the deadline).
  bool refused() const noexcept { return !refusal_.empty(); }

private:
  static int authorize(void *guard, int action, const char *first, const char *second,
                       const char *database, const char *view);
  int decide(int action, const char *first, const char *second, const char *view);
  void refuse(const std::string &what);
  Expected<void, std::string> check_program(const std::string &sql);

  sqlite3 *db_;
  bool own_ = false;         // the program is preparing a statement
  std::string_view setting_; // the PRAGMA allowed while a setting is applied
  std::string_view setting_value_;
  std::string refusal_;          // the first thing refused since the last preparing began
  bool refused_outside_ = false; // ... in a statement the program did not prepare
  bool past_deadline_ = false;   // refused since the last preparing began: the deadline passed
};

} // namespace velunor
