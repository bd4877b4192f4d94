/*
 * Lends database connections to threads and takes them back through the lease's destructor. One
 * mutex guards the ticket queue, the idle list and the count of open places, while connections are
 * opened, and in acquire() and release() closed, outside it so that slow database work does not
 * hold up other callers. Whatever changes who may go next wakes all waiters, since only the one
 * with the front ticket can proceed.
 */
#include "common/connection_pool.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/sqlite_deadline.h"

namespace velunor {

using Clock = std::chrono::steady_clock;

ConnectionPool::ConnectionPool(std::string file, PoolSettings settings)
    : file_(std::move(file)), settings_(settings) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease::Lease(ConnectionPool *pool, std::shared_ptr<SqliteConnection> connection)
    : pool_(pool), connection_(std::move(connection)) {}

ConnectionPool::Lease::~Lease() {
  // A moved-from lease holds null and returns nothing. The pool must outlive its leases, which
  // keep a plain pointer to it.
  if (connection_)
    pool_->release(std::move(connection_));
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool ConnectionPool::expired(const SqliteConnection &connection, Clock::time_point now) const {
  return connection.left_late() || now - connection.last_used >= settings_.idle_timeout ||
         now - connection.opened() >= settings_.max_lifetime;
}

// A new connection, within the calling thread's deadline or, without one, the look-up's.
Expected<std::shared_ptr<SqliteConnection>, std::string> ConnectionPool::open_one() {
  // The optional keeps the deadline in force until the function returns; one the caller has
  // already set is left as it is.
  std::optional<SqliteDeadline> deadline;
  if (sqlite_deadline() == SqliteClock::time_point::max())
    deadline.emplace(Clock::now() + settings_.lookup_deadline);
  return SqliteConnection::open(file_, work_);
}

Expected<void, std::string> ConnectionPool::open_first() {
  auto connection = open_one();
  if (!connection)
    return unexpected(std::move(connection).error());
  std::lock_guard lock(mutex_);
  ++open_;
  idle_.push_back(std::move(connection).value());
  return {};
}

Expected<ConnectionPool::Lease, std::string> ConnectionPool::acquire() {
  std::vector<std::shared_ptr<SqliteConnection>> retired; // closed outside the lock
  std::shared_ptr<SqliteConnection> connection;
  {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    // The wait ends with the time a caller may wait, or with its deadline.
    const auto timeout = Clock::now() + settings_.acquire_timeout;
    const auto until = std::min(timeout, sqlite_deadline());
    // A free connection is not enough: the ticket must also be at the front, so a later caller
    // cannot overtake an earlier one.
    const bool ready = changed_.wait_until(lock, until, [&] {
      return waiting_.front() == ticket && (!idle_.empty() || open_ < settings_.max_connections);
    });
    if (!ready) {
      // A ticket left behind would reach the front with nobody to serve it and block all callers
      // after it.
      std::erase(waiting_, ticket);
      changed_.notify_all();
      if (until < timeout)
        return unexpected(deadline_error());
      return unexpected(
          fmt::format("timed out after {:g} s waiting for a free database connection",
                      static_cast<double>(settings_.acquire_timeout.count()) / 1000.0));
    }
    waiting_.pop_front();
    const auto now = Clock::now();
    // Takes the most recently used connection first and stops at the first usable one. With ten
    // open and two idle, both expired, the count falls to eight and the new connection below makes
    // it nine.
    while (!idle_.empty() && !connection) {
      std::shared_ptr<SqliteConnection> candidate = std::move(idle_.back());
      idle_.pop_back();
      if (expired(*candidate, now)) {
        --open_;
        retired.push_back(std::move(candidate));
      } else {
        connection = std::move(candidate);
      }
    }
    // Counted before the lock is let go, so that callers arriving during the opening cannot exceed
    // the maximum.
    if (!connection)
      ++open_; // the place of the connection opened below
    changed_.notify_all();
  }
  retired.clear();
  if (!connection) {
    auto opened = open_one();
    if (!opened) {
      std::lock_guard lock(mutex_);
      // Gives the reserved place back, or each failed opening would shrink the pool for good.
      --open_;
      changed_.notify_all();
      return unexpected(std::move(opened).error());
    }
    connection = std::move(opened).value();
  }
  return Lease(this, std::move(connection));
}

void ConnectionPool::release(std::shared_ptr<SqliteConnection> connection) {
  connection->last_used = Clock::now();
  std::shared_ptr<SqliteConnection> retired; // closed after the lock is let go
  std::lock_guard lock(mutex_);
  // `last_used` was set just now, so in practice lateness or age decides here, not idleness.
  if (expired(*connection, connection->last_used)) {
    --open_;
    retired = std::move(connection);
  } else {
    idle_.push_back(std::move(connection));
  }
  changed_.notify_all();
}

} // namespace velunor
