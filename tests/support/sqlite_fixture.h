#pragma once
// Product databases for the tests: a SQLite file made from an SQL script.
//
//   write_sqlite_db(dir / "prescriptions.db", kPrescriptionsTable +
//                   "INSERT INTO prescriptions VALUES ('123456', 'Ibuprofeno', '40 comp');");

#include <filesystem>
#include <string>
#include <string_view>

namespace velunor::testing {

// The table the program reads; the value columns have no declared type, so a test can store
// numbers or blobs in them.
inline const std::string kPrescriptionsTable =
    "CREATE TABLE prescriptions (national_code TEXT, trade_name, presentation);";

// Creates (or replaces) the database file at `path` and runs `sql` in it; throws
// std::runtime_error with SQLite's message when something fails.
void write_sqlite_db(const std::filesystem::path &path, std::string_view sql);

} // namespace velunor::testing
