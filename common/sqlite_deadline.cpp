/*
 * Nested deadlines form a per-thread stack held in the objects themselves, which must end in
 * reverse order on the thread that made them.
 */
#include "common/sqlite_deadline.h"

#include <algorithm>

namespace velunor {

namespace {

thread_local SqliteClock::time_point current = SqliteClock::time_point::max();

} // namespace

SqliteDeadline::SqliteDeadline(SqliteClock::time_point deadline) noexcept : previous_(current) {
  current = std::min(current, deadline);
}

SqliteDeadline::~SqliteDeadline() { current = previous_; }

SqliteClock::time_point sqlite_deadline() noexcept { return current; }

// With no deadline set the clock is not read; the exact moment of the deadline counts as passed.
bool sqlite_deadline_passed() noexcept {
  return current != SqliteClock::time_point::max() && SqliteClock::now() >= current;
}

} // namespace velunor
