#include "db/outage.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>

#include <libpq-fe.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

namespace moku::db {
namespace {

// Client and server errors that mean the connection is gone: cannot
// connect, server gone away, lost during a query, killed, shutting down.
constexpr std::array<unsigned, 8> kMysqlLost = {1053, 1927, 2002, 2003, 2006, 2013, 2055, 4031};

Failure ClassifyPostgresError(const soci::soci_error& error, soci::session& sql) {
  const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&error);
  return ClassifyPostgres(pg != nullptr ? pg->sqlstate() : std::string(), PostgresConnection(sql));
}

Failure ClassifyMysql(const soci::soci_error& error) {
  const auto* my = dynamic_cast<const soci::mysql_soci_error*>(&error);
  if (my == nullptr) return Failure::kStatement;
  bool lost = std::find(kMysqlLost.begin(), kMysqlLost.end(), my->err_num_) != kMysqlLost.end();
  return lost ? Failure::kLost : Failure::kStatement;
}

}  // namespace

// The library keeps the session's type information to itself, so the
// backend is told by its name.
PGconn* PostgresConnection(soci::session& sql) {
  soci::details::session_backend* backend = sql.get_backend();
  if (backend == nullptr || backend->get_backend_name() != "postgresql") return nullptr;
  return static_cast<soci::postgresql_session_backend*>(backend)->conn_;
}

Failure ClassifyPostgres(std::string_view state, PGconn* conn) {
  if (state == "57014") return Failure::kTimeout;  // statement_timeout
  // Connection exceptions, and the server shutting down or starting.
  if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03") {
    return Failure::kLost;
  }
  return conn == nullptr || PQstatus(conn) != CONNECTION_OK ? Failure::kLost : Failure::kStatement;
}

std::string OneLine(std::string_view text) {
  std::string message;
  for (char c : text) {
    bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank && (message.empty() || message.back() == ' ')) continue;
    message += blank ? ' ' : c;
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return message;
}

Failure Classify(Engine engine, const soci::soci_error& error, soci::session& sql) {
  switch (engine) {
    case Engine::kPostgres:
      return ClassifyPostgresError(error, sql);
    case Engine::kMysql:
      return ClassifyMysql(error);
    case Engine::kSqlite:
    case Engine::kSqlServer:
      break;
  }
  return Failure::kStatement;
}

int PostgresSocket(soci::session& sql) {
  PGconn* conn = PostgresConnection(sql);
  return conn != nullptr ? PQsocket(conn) : -1;
}

Deadlines::Deadlines(std::size_t slots) : armed_(slots), watcher_([this] { Watch(); }) {}

Deadlines::~Deadlines() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  watcher_.join();
}

void Deadlines::Arm(std::size_t slot, int socket, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  armed_[slot] = Armed{.socket = socket, .at = at};
  // Deadlines are armed in the order they fall due, so the watcher needs
  // waking only when it sleeps without one.
  if (at < wakes_at_) changed_.notify_one();
}

bool Deadlines::Disarm(std::size_t slot) {
  std::lock_guard lock(mutex_);
  bool fired = armed_[slot].fired;
  armed_[slot] = Armed{};
  return fired;
}

void Deadlines::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto now = Clock::now();
    wakes_at_ = Clock::time_point::max();
    for (Armed& armed : armed_) {
      if (armed.socket < 0 || armed.fired) continue;
      if (armed.at <= now) {
        // Shut down, not closed: libpq still owns the descriptor.
        ::shutdown(armed.socket, SHUT_RDWR);
        armed.fired = true;
      } else {
        wakes_at_ = std::min(wakes_at_, armed.at);
      }
    }
    if (wakes_at_ == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wakes_at_);
    }
  }
}

}  // namespace moku::db
