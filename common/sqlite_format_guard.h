#pragma once
// SQL's printf() and format() hold one loop that no time limit reaches: "%c" with a precision
// repeats its character that many times, one append at a time, and SQLite 3.40 (Debian 12) goes
// on looping after the text has passed the length limit (printf('%.*c', 2000000000, 'x') in a
// view keeps a look-up busy for some 15 s of CPU; a deadline checked between the statement's
// steps cannot end one function call). On a connection with the guard, printf() and format()
// refuse a "%c" whose precision is above the connection's length limit (SQLITE_LIMIT_LENGTH)
// as "string or blob too big", which is what SQLite itself ends with; every other call is
// handed to SQLite's own function, so results are those of SQLite.

#include <string>

#include "common/expected.h"

struct sqlite3;

namespace velunor {

// Replaces printf() and format() on `db` by the guarded ones. The error is SQLite's message.
Expected<void, std::string> install_format_guard(sqlite3 *db);

} // namespace velunor
