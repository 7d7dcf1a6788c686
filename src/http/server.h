// The HTTP/1.1 server. One thread accepts; connections then wait in a shared
// epoll set and a small pool of workers serves whichever has bytes, taking
// ready connections in batches so a busy server makes few system calls and
// few thread switches per request. Handlers may block (databases, object
// storage): a housekeeping thread notices a worker stuck in one request,
// hands the rest of its batch to the others and starts a new worker, so
// blocked handlers never hold up other connections (up to a cap on threads;
// beyond it ready connections wait for a worker). It also closes connections
// whose deadline passed. Listen and Serve are called once;
// Shutdown may be called from any thread while Serve runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include "http/connection.h"
#include "http/connection_table.h"
#include "http/context.h"
#include "util/result.h"

namespace moku::http {

class HttpServer {
 public:
  using Handler = http::Handler;

  HttpServer(Handler handler, ServerLimits limits = {});
  ~HttpServer();  // shuts down and waits for every connection and worker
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
  // The limits in force: those given, with the ones left at 0 filled in.
  const ServerLimits& Limits() const { return limits_; }

 private:
  struct Worker;

  void Admit(int fd, const sockaddr_storage& peer);
  bool StartWorker();
  void RunWorker(Worker& worker);
  void DriveConnection(ConnectionTable::Token token, bool hung_up);
  void Release(ConnectionTable::Token token, const Connection::Parked& parked);
  void Requeue(ConnectionTable::Token token, Connection& connection, int epoll_op);
  void Housekeep();
  void Rebalance();
  bool Retire(Worker& worker);

  Handler handler_;
  ServerLimits limits_;
  std::atomic<bool> stopping_{false};
  ConnectionSettings settings_{limits_, handler_, stopping_};
  ConnectionTable table_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;    // an eventfd that wakes the accept loop when stopping
  int epoll_fd_ = -1;   // every parked connection, edge-triggered
  int retire_fd_ = -1;  // an eventfd in the epoll set that sends every worker home
  std::uint16_t port_ = 0;

  // The worker pool, guarded by pool_mutex_.
  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  std::list<Worker> workers_;
  std::size_t wanted_workers_ = 2;  // workers not stuck in a request
  std::size_t stuck_workers_ = 0;   // as the last rebalance found them
  bool closing_ = false;
  std::thread housekeeper_;
};

}  // namespace moku::http
