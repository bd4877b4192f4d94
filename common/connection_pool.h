#pragma once
// The product database's pool of read-only connections: at most `max_connections` open at
// once, opened on demand; callers that find none free wait in their order of arrival, each for
// at most `acquire_timeout`. A connection idle for `idle_timeout` or open for `max_lifetime` is
// closed instead of being handed out again, and so is one whose work ran past its deadline
// (SqliteConnection::left_late). Opening a connection (reading the schema, preparing the look-up)
// ends within `lookup_deadline`, as a look-up does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/sqlite_connection.h"

namespace velunor {

struct PoolSettings {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  // How long one look-up may run before it is ended with an error, from the opening of a
  // connection it needs (reading the schema, preparing the statement) to its last step; so long
  // may opening the database take too. A look-up of an indexed table takes milliseconds, so only
  // a runaway query or a hostile schema meets it.
  std::chrono::milliseconds lookup_deadline = std::chrono::seconds(5);
};

class ConnectionPool {
public:
  ConnectionPool(std::string file, PoolSettings settings);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool &) = delete;
  ConnectionPool &operator=(const ConnectionPool &) = delete;

  // A connection on loan; it goes back to the pool when the lease ends.
  class Lease {
  public:
    Lease(ConnectionPool *pool, std::shared_ptr<SqliteConnection> connection);
    Lease(Lease &&other) noexcept = default;
    Lease &operator=(Lease &&) = delete;
    ~Lease();
    SqliteConnection &operator*() const { return *connection_; }
    SqliteConnection *operator->() const { return connection_.get(); }

  private:
    ConnectionPool *pool_;
    std::shared_ptr<SqliteConnection> connection_;
  };

  // Opens the first connection and keeps it idle, within `lookup_deadline`: a file that cannot
  // be opened as a database, a schema too large, a look-up the guard refuses and an opening that
  // runs late fail here (SqliteConnection::open).
  Expected<void, std::string> open_first();
  // A free connection, a new one while fewer than the maximum are open, or an error when none
  // became free in time or a new one cannot be opened. A new one is opened within the calling
  // thread's database deadline (common/sqlite_deadline.h), or within `lookup_deadline` when the
  // thread has none.
  Expected<Lease, std::string> acquire();
  // Where the connections read their schema and prepare their look-up, each within its deadline;
  // it counts the work that ran late and has not ended yet (BoundedWork).
  BoundedWork &work() noexcept { return work_; }

  const PoolSettings &settings() const noexcept { return settings_; }
  std::size_t open_connections() const; // busy and idle
  std::size_t waiting() const;          // callers waiting for a connection

private:
  bool expired(const SqliteConnection &connection, std::chrono::steady_clock::time_point now) const;
  void release(std::shared_ptr<SqliteConnection> connection);
  Expected<std::shared_ptr<SqliteConnection>, std::string> open_one();

  const std::string file_;
  const PoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> waiting_; // tickets in order of arrival
  std::uint64_t next_ticket_ = 0;
  std::vector<std::shared_ptr<SqliteConnection>> idle_; // the most recently used last
  std::size_t open_ = 0;
  BoundedWork work_; // where connections read their schema and prepare their look-up
};

} // namespace velunor
