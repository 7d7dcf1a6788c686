// One client connection's HTTP/1.1 exchange, driven by readiness: Drive reads
// what the non-blocking socket holds, answers every complete request in it,
// and says when to call again (a deadline while parked) or that the
// connection is finished. Only the worker that owns the connection at the
// moment calls it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/context.h"

namespace moku::http {

using Clock = std::chrono::steady_clock;
using Handler = std::function<void(Context&)>;

struct ServerLimits {
  std::size_t max_header_bytes = 64 * 1024;        // longer request heads (line and fields) get 431
  std::uint64_t max_body_bytes = 8 * 1024 * 1024;  // larger bodies get 413, unread
  std::chrono::milliseconds header_timeout{5000};  // from a request's first byte to its last header
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};  // keep-alive wait for the next request
  std::chrono::milliseconds write_timeout{30000};
  // Beyond it the longest-idle connection is closed to make room, or, when
  // none is idle, the newcomer gets 503. 0: sized from the descriptor limit.
  std::size_t max_connections = 0;
  // CPUs the pool is sized by; 0: those the process may use (its affinity
  // mask, bounded by its cgroup's CPU quota).
  std::size_t cpus = 0;
  std::size_t workers = 0;      // workers kept free to serve; 0: one per CPU, at least 2
  std::size_t max_workers = 0;  // threads at most, stuck ones included; 0: 8 per CPU, at least 64
};

// What a connection shares with its server; outlives every connection.
struct ConnectionSettings {
  const ServerLimits& limits;
  const Handler& handler;
  const std::atomic<bool>& stopping;  // answer with "Connection: close", accept no new request
};

// A complete plain-text answer after which the connection is closed.
std::string CannedAnswer(int status);

// Writes every byte of the pieces to a non-blocking socket, waiting for room
// when the socket is full, until `timeout` passes. False on failure.
bool WriteAll(int fd, std::initializer_list<std::string_view> pieces,
              std::chrono::milliseconds timeout);

class Connection {
 public:
  // Where a drive left the connection.
  struct Parked {
    bool finished = false;         // close it now
    bool idle = false;             // waiting for a request's first byte
    Clock::time_point deadline;    // close it if nothing happens before
    Clock::time_point idle_since;  // when it began to wait, if idle
  };

  Connection(int fd, std::string peer, const ConnectionSettings& settings);
  ~Connection();  // closes the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Called whenever the socket may hold new bytes; `hung_up` when the client
  // has closed its side, so that the end is read even after a short read.
  Parked Drive(bool hung_up = false);
  // How the connection waits right now.
  Parked Parking() const;
  int fd() const { return fd_; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  enum class Phase { kIdle, kHead, kBody, kLinger };
  // kRefused: a canned answer went out and the request is dropped; the
  // connection lingers and nothing of that request may be read again.
  enum class Progress { kMore, kNeedBytes, kRefused, kFinished };

  Progress Parse();
  Progress HeadDone();
  Progress Receive();
  Parked Linger();
  Progress Serve();
  bool WriteResponse(const Response& resp, bool head, bool keep_alive, bool http10);
  Progress Refuse(int status);
  Progress RefuseParse(const boost::system::error_code& ec);
  Progress RefuseUnending();

  int fd_;
  std::string peer_;
  const ConnectionSettings& settings_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Phase phase_ = Phase::kIdle;
  bool readable_ = false;  // the socket may hold bytes not read yet
  bool hung_up_ = false;   // the client sends nothing more: read up to its end
  Clock::time_point idle_since_;
  Clock::time_point deadline_;
  std::size_t head_bytes_ = 0;  // of the current head, already parsed
  std::size_t lingered_ = 0;    // bytes thrown away after a refusal
};

}  // namespace moku::http
