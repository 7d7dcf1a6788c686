// The HTTP/1.1 server: a listener thread that accepts, and a thread per
// connection reading requests with deadlines and size limits, handing each to
// a handler, and writing the answer. Listen and Serve are called once;
// Shutdown may be called from any thread while Serve runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/context.h"
#include "util/result.h"

namespace moku::http {

struct ServerLimits {
  std::size_t max_header_bytes = 64 * 1024;        // larger request heads get 431
  std::uint64_t max_body_bytes = 8 * 1024 * 1024;  // larger bodies get 413, unread
  std::chrono::milliseconds header_timeout{5000};  // from a request's first byte to its last header
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};  // keep-alive wait for the next request
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_connections = 1000;  // beyond it, 503 and close
};

class HttpServer {
 public:
  using Handler = std::function<void(Context&)>;

  HttpServer(Handler handler, ServerLimits limits = {});
  ~HttpServer();  // shuts down and waits for every connection thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds ":port" on all interfaces (IPv6 and IPv4). The error reads like
  // "listen tcp :8222: bind: address already in use".
  util::Result<void> Listen(std::string_view address);
  std::uint16_t Port() const { return port_; }

  // Accepts until Shutdown begins.
  void Serve();

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // requests in flight; fails with "context deadline exceeded" when they
  // outlast it.
  util::Result<void> Shutdown(std::chrono::milliseconds timeout);

  std::size_t ActiveConnections() const;

 private:
  class Connection;

  void Refuse(int fd);
  void ConnectionEnded(Connection* connection);

  Handler handler_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that wakes the accept loop when stopping
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t connections_ = 0;
  std::unordered_set<Connection*> live_;
};

}  // namespace moku::http
