#include "support/sqlite_fixture.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

namespace velunor::testing {

void write_sqlite_db(const std::filesystem::path &path, std::string_view sql) {
  std::filesystem::remove(path);
  // Absolute, so that a name such as "file:x.db" is not taken for a URI.
  const std::filesystem::path file = std::filesystem::absolute(path);
  sqlite3 *raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot create " + path.string() + ": " + sqlite3_errmsg(raw));
  // A test file needs no durability: no journal, no syncing.
  sqlite3_exec(raw, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr,
               nullptr);
  char *error = nullptr;
  if (sqlite3_exec(raw, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("cannot fill " + path.string() + ": " + message);
  }
}

} // namespace velunor::testing
