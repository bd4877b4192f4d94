/*
 * Opens the product database and answers look-ups by national code over leased pool connections.
 * open_prescription_db opens a first connection at once, so a bad file fails there and not in a
 * later look-up; load_prescription_db turns such a failure into a log line and a null pointer.
 * lookup_product sets a deadline, leases a connection, binds and steps the prepared statement, and
 * copies both columns out before the statement is reset. Its errors end in the log, so a caller
 * sees the same empty result for a failure as for an unknown code.
 */
#include "common/prescription_db.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/home.h"
#include "common/logging.h"
#include "common/printable.h"
#include "common/sqlite_connection.h"
#include "common/sqlite_deadline.h"
#include "common/utf8.h"

namespace velunor {

namespace {

// Reads a column that must hold text; NULL reads as empty text. A number or blob is refused
// rather than turned into text.
Expected<std::string, std::string> read_text(sqlite3_stmt *stmt, int column, const char *name) {
  // Asked before sqlite3_column_text, which may convert the value and leave its type undefined.
  switch (sqlite3_column_type(stmt, column)) {
  case SQLITE_NULL:
    return std::string();
  case SQLITE_TEXT: {
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    // The length is taken from SQLite after the text is fetched, so a NUL inside the text does not
    // cut it short.
    std::string text(bytes ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    if (!is_valid_utf8(text))
      return unexpected(fmt::format("column {} holds text that is not valid UTF-8", name));
    return text;
  }
  case SQLITE_INTEGER:
    return unexpected(fmt::format("column {} holds an INTEGER value, expected TEXT", name));
  case SQLITE_FLOAT:
    return unexpected(fmt::format("column {} holds a REAL value, expected TEXT", name));
  default:
    return unexpected(fmt::format("column {} holds a BLOB value, expected TEXT", name));
  }
}

// Makes a statement ready to run again with new parameters.
struct StatementReset {
  explicit StatementReset(sqlite3_stmt *stmt) : stmt(stmt) {}
  StatementReset(const StatementReset &) = delete;
  StatementReset &operator=(const StatementReset &) = delete;
  // Runs on early returns too. The reset ends the statement's read, so a pooled connection is not
  // left holding a read lock between look-ups.
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_stmt *stmt;
};

// `error`, and when the deadline ended the work, how long `what` may take.
std::string with_deadline(std::string error, std::string_view what,
                          std::chrono::milliseconds deadline) {
  if (!is_deadline_error(error))
    return error;
  return fmt::format("{}: {} ran longer than {} ms", deadline_error(), what, deadline.count());
}

} // namespace

// path_ is declared before pool_ and so initialised first; the pool's name is taken from path_
// because `path` has been moved from by then.
PrescriptionDb::PrescriptionDb(std::filesystem::path path, PoolSettings settings)
    : path_(std::move(path)),
      pool_(std::make_unique<ConnectionPool>(sqlite_file_name(path_.native()), settings)) {}

std::filesystem::path default_db_path() { return home_dir() / ".velunor" / "prescriptions.db"; }

Expected<std::shared_ptr<const PrescriptionDb>, std::string>
open_prescription_db(const std::filesystem::path &path, PoolSettings settings) {
  log::logger(log::kPrescriptionDb)
      .info("Opening prescription database: {}", printable(path.string()));
  auto db = std::make_shared<PrescriptionDb>(path, settings);
  if (auto first = db->pool().open_first(); !first)
    return unexpected(
        with_deadline(first.error(), "opening the database", settings.lookup_deadline));
  return std::shared_ptr<const PrescriptionDb>(std::move(db));
}

std::optional<ProductInfo> lookup_product(const PrescriptionDb &db,
                                          std::string_view national_code) {
  auto &log = log::logger(log::kPrescriptionDb);
  const auto limit = db.pool().settings().lookup_deadline;
  auto fail = [&](const std::string &error) -> std::optional<ProductInfo> {
    log.error("Database error looking up {}: {}", printable(national_code),
              printable(with_deadline(error, "the look-up", limit)));
    return std::nullopt;
  };

  // The whole look-up, a wait for a free connection and the opening of a new one included, ends
  // by this deadline (common/sqlite_deadline.h).
  const SqliteDeadline deadline(std::chrono::steady_clock::now() + limit);
  auto lease = db.pool().acquire();
  if (!lease)
    return fail(lease.error());
  // Declared after lease, so it is destroyed first: the statement is reset while this thread still
  // holds the connection.
  std::optional<StatementReset> reset;
  int rc = SQLITE_OK;
  // At most two rounds: only the first can continue, and the second's result stands whatever it
  // is.
  for (int attempt = 1;; ++attempt) {
    auto prepared = (*lease)->lookup_statement(db.pool().work());
    if (!prepared)
      return fail(prepared.error());
    reset.emplace(*prepared);
    // The view need not end in a NUL, so its length is passed; SQLITE_TRANSIENT makes SQLite copy
    // the bytes.
    if (sqlite3_bind_text(*prepared, 1, national_code.data(),
                          static_cast<int>(national_code.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return fail((*lease)->last_error());
    rc = sqlite3_step(*prepared);
    // Another program changed the schema since the statement was prepared, and the guard
    // refused SQLite's own preparing of it again: the program prepares it again, under the
    // guard, and runs it once more.
    if (attempt == 1 && (*lease)->refused_preparing_again(rc)) {
      // Must come before the drop, or StatementReset would later touch a statement already
      // dropped.
      reset.reset();
      (*lease)->drop_lookup_statement();
      continue;
    }
    break;
  }
  sqlite3_stmt *const stmt = reset->stmt;

  if (rc == SQLITE_DONE) {
    log.debug("Product not found for national_code: {}", printable(national_code));
    return std::nullopt;
  }
  // The low byte is the primary result code, the higher bits the extended detail: 266
  // (SQLITE_IOERR_READ) & 0xFF is 10 (SQLITE_IOERR).
  if ((rc & 0xFF) == SQLITE_TOOBIG)
    return fail(fmt::format("{}: a value of the look-up would be longer than {} bytes",
                            (*lease)->last_error(), kSqliteMaxValueBytes));
  if (rc != SQLITE_ROW)
    return fail((*lease)->last_error());
  // The statement is stepped once, so only the first matching row counts.
  auto trade_name = read_text(stmt, 0, "trade_name");
  if (!trade_name)
    return fail(trade_name.error());
  auto presentation = read_text(stmt, 1, "presentation");
  if (!presentation)
    return fail(presentation.error());
  log.debug("Found product: {} - {}", printable(*trade_name), printable(*presentation));
  return ProductInfo{std::move(trade_name).value(), std::move(presentation).value()};
}

std::shared_ptr<const PrescriptionDb> load_prescription_db(const std::filesystem::path &path) {
  auto &log = log::logger(log::kMain);
  const std::string shown = printable(path.string());
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A status that cannot be read, say behind a folder without search permission, is treated like a
  // missing file: INFO and null, not WARN. The error_code overload reports such a failure without
  // throwing.
  if (ec || !std::filesystem::exists(status)) {
    log.info("ℹ️  No prescription database at: {}", shown);
    return nullptr;
  }
  auto db = open_prescription_db(path);
  if (!db) {
    log.warn("⚠️  Could not open prescription database: {}", printable(db.error()));
    return nullptr;
  }
  log.info("📚 Prescription database loaded: {}", shown);
  return std::move(db).value();
}

} // namespace velunor
