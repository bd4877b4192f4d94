#include "common/sqlite_connection.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/readonly_vfs.h"
#include "common/regular_file.h"
#include "common/sqlite_deadline.h"

namespace velunor {

namespace {

constexpr const char *kLookupSql =
    "SELECT trade_name, presentation FROM prescriptions WHERE national_code = ?";

std::string describe(int code, const char *message) {
  return fmt::format("{} (code {})", message ? message : sqlite3_errstr(code), code);
}

// How many virtual-machine steps SQLite runs between two looks at the clock. A step takes
// microseconds but for the few that read or build a value, which the bound on values keeps
// short, or read the file, which looks at the clock itself (common/readonly_vfs.h).
constexpr int kStepsPerDeadlineCheck = 100;

// Limits of the statements SQLite prepares on these connections, far above what a look-up
// through a product database's views needs: expressions nested at most this deep (a CASE,
// a concatenation of a few columns, a function of a function), at most this many SELECTs joined
// by UNION and its kind, a program of at most this many steps. SQLite's own limits are a
// thousand, five hundred and 250 million.
constexpr int kMostExpressionDepth = 100;
constexpr int kMostCompoundSelects = 50;
constexpr int kMostProgramSteps = 100'000;

// Plain words for what SQLite's message for `code` does not tell a user; empty where it does.
std::string plain_words(int code) {
  switch (code) {
  case SQLITE_PROTOCOL:
    return "the database's write-ahead log is damaged or belongs to another file";
  case SQLITE_READONLY_ROLLBACK:
  case SQLITE_READONLY_RECOVERY:
    return "a program that changed the database stopped before it was done; open the database "
           "once with that program so that it can finish";
  case SQLITE_NOMEM:
  case SQLITE_IOERR_NOMEM:
    return fmt::format("the look-up needed more than the {} MiB of memory that the database "
                       "may take",
                       kSqliteHeapLimitBytes >> 20);
  default:
    break;
  }
  switch (code & 0xFF) {
  case SQLITE_CORRUPT:
    return "the database file is damaged";
  case SQLITE_IOERR:
    return "the database file could not be read";
  default:
    return {};
  }
}

} // namespace

std::string deadline_error() { return describe(SQLITE_INTERRUPT, nullptr); }

bool is_deadline_error(const std::string &error) { return error.starts_with(deadline_error()); }

std::string sqlite_file_name(const std::string &path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (!ec && absolute.is_absolute())
    return absolute.native();
  return "./" + path;
}

Expected<std::shared_ptr<SqliteConnection>, std::string>
SqliteConnection::open(const std::string &file, BoundedWork &work) {
  if (auto checked = open_regular_file(file); !checked)
    return unexpected(fmt::format("{}: {} (code {})", sqlite3_errstr(SQLITE_CANTOPEN),
                                  checked.error(), SQLITE_CANTOPEN));
  sqlite3_hard_heap_limit64(kSqliteHeapLimitBytes);
  const char *vfs = readonly_vfs_name();
  if (!vfs)
    return unexpected(describe(SQLITE_CANTOPEN, "SQLite has no unix file layer"));
  sqlite3 *raw = nullptr;
  // No SQLITE_OPEN_URI; the name never begins with "file:", so even a build with URI names
  // switched on by default reads it as a plain file name. The read-only layer opens nothing
  // beside the file but what is already there, and only to read (common/readonly_vfs.h).
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs);
  auto connection = std::make_shared<SqliteConnection>(PrivateTag{}, raw);
  if (rc != SQLITE_OK)
    return unexpected(raw ? connection->last_error() : describe(rc, nullptr));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kSqliteMaxValueBytes);
  sqlite3_limit(raw, SQLITE_LIMIT_EXPR_DEPTH, kMostExpressionDepth);
  sqlite3_limit(raw, SQLITE_LIMIT_COMPOUND_SELECT, kMostCompoundSelects);
  sqlite3_limit(raw, SQLITE_LIMIT_VDBE_OP, kMostProgramSteps);
  // Every sort and temporary table on the calling thread, whose deadline the file layer sees.
  sqlite3_limit(raw, SQLITE_LIMIT_WORKER_THREADS, 0);
  // A statement keeps the plan it was prepared with: a build of SQLite that weighs bound values
  // against an index's statistics (STAT4) would otherwise prepare it again at its first step,
  // outside the guard, which refuses that.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_progress_handler(raw, kStepsPerDeadlineCheck, &SqliteConnection::past_deadline, nullptr);
  if (auto ready =
          connection->within_deadline(work, [c = connection.get()] { return c->read_schema(); });
      !ready)
    return unexpected(ready.error());
  return connection;
}

SqliteConnection::SqliteConnection(PrivateTag, sqlite3 *db)
    : db_(db), guard_(db), opened_(std::chrono::steady_clock::now()) {}

SqliteConnection::~SqliteConnection() {
  sqlite3_finalize(lookup_);
  sqlite3_close_v2(db_);
}

int SqliteConnection::past_deadline(void *) { return sqlite_deadline_passed() ? 1 : 0; }

std::string SqliteConnection::last_error() const { return explained(guard_.last_error()); }

std::string SqliteConnection::explained(std::string error) const {
  if (const std::string words = plain_words(sqlite3_extended_errcode(db_));
      !words.empty() && !is_deadline_error(error) && !guard_.refused())
    error += fmt::format(": {}", words);
  return error;
}

Expected<void, std::string>
SqliteConnection::within_deadline(BoundedWork &work,
                                  std::function<Expected<void, std::string>()> step) {
  auto result = std::make_shared<Expected<void, std::string>>();
  // The work holds the connection: a late one keeps it open until it ends.
  const auto outcome =
      work.run([self = shared_from_this(), result, step = std::move(step)] { *result = step(); },
               [db = db_] { sqlite3_interrupt(db); });
  switch (outcome) {
  case BoundedWork::Outcome::Done:
    return *result;
  case BoundedWork::Outcome::Late:
    left_late_ = true;
    return unexpected(deadline_error());
  case BoundedWork::Outcome::Refused:
    break;
  }
  return unexpected(
      std::string("an earlier opening of the database ran past its deadline and is still running"));
}

// Reading the schema (SQLite reads it for the first statement that needs it, here a setting),
// checking its size and preparing the look-up.
Expected<void, std::string> SqliteConnection::read_schema() {
  // Results ignored: a file that is no database fails these too, and the reading below says so.
  (void)guard_.apply_setting("temp_store", "FILE");
  (void)guard_.apply_setting("cache_size", "-2000");
  auto stmt = guard_.prepare("SELECT type FROM sqlite_master");
  if (!stmt)
    return unexpected(explained(stmt.error()));
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> owner(*stmt, &sqlite3_finalize);
  int entries = 0, views = 0, rc = SQLITE_OK;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    ++entries;
    const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(*stmt, 0));
    if (type != nullptr && std::string_view(type) == "view")
      ++views;
  }
  if (rc != SQLITE_DONE)
    return unexpected(last_error());
  if (entries > kMostSchemaEntries)
    return unexpected(fmt::format("the database's schema has {} entries, more than the {} a "
                                  "product database may have",
                                  entries, kMostSchemaEntries));
  if (views > kMostViews)
    return unexpected(fmt::format("the database's schema has {} views, more than the {} a "
                                  "product database may have",
                                  views, kMostViews));
  // A look-up that cannot be prepared refuses the database (each look-up would fail the same
  // way, and might take long to); but a database without the table or a column it reads may
  // have them later, when the program that fills it is done, and each look-up says what is
  // missing until then.
  if (auto prepared = prepare_lookup(); !prepared && !lacks_table_or_column())
    return unexpected(prepared.error());
  return {};
}

bool SqliteConnection::lacks_table_or_column() const {
  const std::string_view message = sqlite3_errmsg(db_);
  return sqlite3_extended_errcode(db_) == SQLITE_ERROR && !guard_.refused() &&
         (message.starts_with("no such table: ") || message.starts_with("no such column: "));
}

Expected<void, std::string> SqliteConnection::prepare_lookup() {
  auto stmt = guard_.prepare(kLookupSql, SQLITE_PREPARE_PERSISTENT);
  if (!stmt)
    return unexpected(explained(stmt.error()));
  lookup_ = *stmt;
  return {};
}

Expected<sqlite3_stmt *, std::string> SqliteConnection::lookup_statement(BoundedWork &work) {
  if (!lookup_) {
    if (auto prepared = within_deadline(work, [c = this] { return c->prepare_lookup(); });
        !prepared)
      return unexpected(prepared.error());
  }
  return lookup_;
}

void SqliteConnection::drop_lookup_statement() noexcept {
  sqlite3_finalize(lookup_);
  lookup_ = nullptr;
}

} // namespace velunor
