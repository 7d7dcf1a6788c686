// How a networked database fails: a server that is gone or silent, told
// apart from a statement it refused; and the deadline that cuts a PostgreSQL
// connection whose server stopped answering, since libpq waits for an answer
// forever. Classify is a pure function; Deadlines is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/dialect.h"

namespace soci {
class session;
class soci_error;
}  // namespace soci
struct pg_conn;

namespace moku::db {

enum class Failure {
  kStatement,  // the server refused the statement; the connection is fine
  kTimeout,    // the server cancelled it for running too long
  kLost,       // the connection is gone: replace it
};

// A failure a driver reported: the message callers see, and its class.
struct DriverFailure {
  std::string message;
  Failure failure = Failure::kStatement;
};

// A driver's message as one line: its line breaks and runs of blanks one blank.
std::string OneLine(std::string_view message);

Failure Classify(Engine engine, const soci::soci_error& error, soci::session& sql);
// A PostgreSQL failure from its SQLSTATE (blank when it has none) and the
// state of the connection it happened on.
Failure ClassifyPostgres(std::string_view sqlstate, pg_conn* conn);

// The native connection of a PostgreSQL session; null when it has none.
pg_conn* PostgresConnection(soci::session& sql);
// The socket of a PostgreSQL session; -1 when it has none.
int PostgresSocket(soci::session& sql);

// One watcher for the pooled connections of one database: a connection
// armed with a deadline that passes is shut down, which wakes libpq with an
// error. One thread for all slots, never one per connection.
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadlines(std::size_t slots);
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  void Arm(std::size_t slot, int socket, Clock::time_point at);
  // True when the deadline passed and the connection was cut.
  bool Disarm(std::size_t slot);

 private:
  struct Armed {
    int socket = -1;
    Clock::time_point at;
    bool fired = false;
  };

  void Watch();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Armed> armed_;
  Clock::time_point wakes_at_ = Clock::time_point::max();
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace moku::db
