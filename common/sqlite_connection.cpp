#include "common/sqlite_connection.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/readonly_vfs.h"
#include "common/regular_file.h"

namespace velunor {

namespace {

constexpr const char *kLookupSql =
    "SELECT trade_name, presentation FROM prescriptions WHERE national_code = ?";

std::string describe(int code, const char *message) {
  return fmt::format("{} (code {})", message ? message : sqlite3_errstr(code), code);
}

// How many virtual-machine steps SQLite runs between two looks at the clock.
constexpr int kStepsPerDeadlineCheck = 1000;

} // namespace

std::string sqlite_file_name(const std::string &path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (!ec && absolute.is_absolute())
    return absolute.native();
  return "./" + path;
}

Expected<std::unique_ptr<SqliteConnection>, std::string>
SqliteConnection::open(const std::string &file) {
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
  std::unique_ptr<SqliteConnection> connection(new SqliteConnection(raw));
  if (rc != SQLITE_OK)
    return unexpected(raw ? connection->last_error() : describe(rc, nullptr));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kSqliteMaxValueBytes);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_progress_handler(raw, kStepsPerDeadlineCheck, &SqliteConnection::past_deadline,
                           connection.get());
  // Results ignored: a file that is no database fails these too, and the probe reports it.
  (void)connection->guard_.apply_setting("cache_size", "-2000");
  (void)connection->guard_.apply_setting("temp_store", "2");
  return connection;
}

SqliteConnection::SqliteConnection(sqlite3 *db)
    : db_(db), guard_(db), opened_(std::chrono::steady_clock::now()) {}

SqliteConnection::~SqliteConnection() {
  sqlite3_finalize(lookup_);
  sqlite3_close_v2(db_);
}

int SqliteConnection::past_deadline(void *connection) {
  const auto *self = static_cast<const SqliteConnection *>(connection);
  return std::chrono::steady_clock::now() >= self->deadline_ ? 1 : 0;
}

// A query that reads the schema (SQLite reads it when the query is prepared) and calls no SQL
// function, which the guard would refuse.
Expected<void, std::string> SqliteConnection::probe() {
  auto stmt = guard_.prepare("SELECT 1 FROM sqlite_master LIMIT 1");
  if (!stmt)
    return unexpected(stmt.error());
  const int rc = sqlite3_step(*stmt);
  std::string error = rc == SQLITE_ROW || rc == SQLITE_DONE ? std::string() : last_error();
  sqlite3_finalize(*stmt);
  if (!error.empty())
    return unexpected(std::move(error));
  return {};
}

Expected<sqlite3_stmt *, std::string> SqliteConnection::lookup_statement() {
  if (!lookup_) {
    auto stmt = guard_.prepare(kLookupSql, SQLITE_PREPARE_PERSISTENT);
    if (!stmt)
      return unexpected(stmt.error());
    lookup_ = *stmt;
  }
  return lookup_;
}

void SqliteConnection::drop_lookup_statement() noexcept {
  sqlite3_finalize(lookup_);
  lookup_ = nullptr;
}

} // namespace velunor
