#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/cpus.h"
#include "util/log.h"

namespace moku::http {
namespace {

using Token = ConnectionTable::Token;

constexpr std::size_t kBatch = 32;         // ready connections taken per epoll_wait
constexpr Token kRetireToken = ~Token{0};  // the retire eventfd's mark in the epoll set
constexpr auto kBusyTick = std::chrono::milliseconds(10);    // housekeeping while workers serve
constexpr auto kQuietTick = std::chrono::milliseconds(100);  // and while they all wait
constexpr int kIdleWorkerMs = 10000;  // a surplus worker idle this long leaves
constexpr int kAcceptBurst = 64;      // connections accepted per wake-up
// Descriptors kept for what is not a client connection: database pool,
// bucket and mail calls of blocked handlers, logs, the server's own.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMinConnections = 64;
constexpr std::size_t kMaxDefaultConnections = 65536;  // every slot is allocated at start
// Workers kept ready: handlers wait on database round trips, and with one
// worker per CPU a networked database's latency leaves the CPUs idle; four
// keep them busy without crowding a server that waits on nothing.
constexpr std::size_t kReadyWorkersPerCpu = 4;
constexpr std::size_t kWorkersPerCpu = 8;  // the cap on threads
constexpr std::size_t kMinWorkerCap = 64;

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string FormatPeer(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v6->sin6_port));
  }
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
}

// Many keep-alive connections need many descriptors: lifts the soft limit to
// the hard one and returns it.
std::size_t RaiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised{files.rlim_max, files.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? kMaxDefaultConnections + kReservedDescriptors
                                         : static_cast<std::size_t>(files.rlim_cur);
}

// Fills in the limits left at 0 from the machine: the descriptor limit and
// the CPUs this process may use (not the host's, in a container).
ServerLimits WithMachineDefaults(ServerLimits limits) {
  std::size_t descriptors = RaiseDescriptorLimit();
  if (limits.cpus == 0) limits.cpus = util::UsableCpus();
  if (limits.max_connections == 0) {
    std::size_t spare = descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
    limits.max_connections = std::clamp(spare, kMinConnections, kMaxDefaultConnections);
  }
  if (limits.workers == 0) limits.workers = kReadyWorkersPerCpu * std::max<std::size_t>(1, limits.cpus);
  if (limits.max_workers == 0)
    limits.max_workers = std::max(kMinWorkerCap, kWorkersPerCpu * limits.cpus);
  limits.max_workers = std::max(limits.max_workers, limits.workers);
  return limits;
}

}  // namespace

util::Result<void> HttpServer::Listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
  std::string_view port_text =
      colon == std::string_view::npos ? address : address.substr(colon + 1);
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string_view::npos) {
    port = std::stoi(std::string(port_text));
  }
  if (port < 0 || port > 65535) {
    return util::Fail(fmt::format("listen tcp: address {}: invalid port", port_text));
  }
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto use_v6 = [&] {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof(sockaddr_in6);
    return ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  };
  auto use_v4 = [&] {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof(sockaddr_in);
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  };
  int fd = -1;
  if (host.empty()) {
    v6->sin6_addr = in6addr_any;  // both families on one socket where IPv6 exists
    fd = use_v6();
    if (fd < 0) {
      addr = {};
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      fd = use_v4();
    }
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    fd = use_v6();
  } else if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    fd = use_v4();
  } else {
    return util::Fail(fmt::format("listen tcp {}: invalid address", address));
  }
  if (fd < 0)
    return util::Fail(fmt::format("listen tcp {}: socket: {}", address, ErrnoText(errno)));
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return util::Fail(fmt::format("listen tcp {}: bind: {}", address, ErrnoText(err)));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  return {};
}

// A worker's batch of ready connections is public so that the housekeeper can
// take back the part a stuck worker has not started. `cursor` packs the
// batch's number (32 bits), the next entry to serve (16) and the count (16);
// whoever moves the cursor over an entry owns it.
struct HttpServer::Worker {
  std::array<std::atomic<Token>, kBatch> tokens{};
  std::array<std::atomic<std::uint32_t>, kBatch> masks{};  // epoll event bits of each entry
  std::atomic<std::uint64_t> cursor{0};
  std::atomic<std::uint64_t> taken{0};   // entries served so far
  std::atomic<bool> serving{false};      // out of epoll_wait
  std::uint64_t taken_at_last_look = 0;  // the housekeeper's, under pool_mutex_

  static std::uint64_t Pack(std::uint64_t batch, std::uint64_t next, std::uint64_t count) {
    return batch << 32 | next << 16 | count;
  }
  static std::uint64_t Next(std::uint64_t cursor) { return cursor >> 16 & 0xffff; }
  static std::uint64_t Count(std::uint64_t cursor) { return cursor & 0xffff; }

  void Publish(const epoll_event* events, int count) {
    for (int i = 0; i < count; ++i) {
      tokens[i].store(events[i].data.u64, std::memory_order_relaxed);
      masks[i].store(events[i].events, std::memory_order_relaxed);
    }
    std::uint64_t batch = (cursor.load(std::memory_order_relaxed) >> 32) + 1;
    cursor.store(Pack(batch, 0, static_cast<std::uint64_t>(count)));
  }

  // The next entry of the batch, unless the housekeeper took the rest.
  std::optional<epoll_event> TakeNext() {
    std::uint64_t now = cursor.load();
    for (;;) {
      std::uint64_t next = Next(now);
      if (next >= Count(now)) return std::nullopt;
      epoll_event entry{};
      entry.data.u64 = tokens[next].load(std::memory_order_relaxed);
      entry.events = masks[next].load(std::memory_order_relaxed);
      if (cursor.compare_exchange_weak(now, now + (1ull << 16))) {
        taken.fetch_add(1, std::memory_order_relaxed);
        return entry;
      }
    }
  }

  // Everything of the batch not started yet.
  std::vector<Token> TakeRest() {
    std::vector<Token> rest;
    std::uint64_t now = cursor.load();
    for (;;) {
      rest.clear();
      for (std::uint64_t i = Next(now); i < Count(now); ++i) {
        rest.push_back(tokens[i].load(std::memory_order_relaxed));
      }
      if (rest.empty()) return rest;
      std::uint64_t done = (now & ~0xffff0000ull) | Count(now) << 16;
      if (cursor.compare_exchange_weak(now, done)) return rest;
    }
  }
};

HttpServer::HttpServer(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)),
      limits_(WithMachineDefaults(limits)),
      table_(limits_.max_connections) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  retire_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (stop_fd_ < 0 || retire_fd_ < 0 || epoll_fd_ < 0) {
    throw std::system_error(errno, std::system_category(), "http server");
  }
  epoll_event retire{};
  retire.events = EPOLLIN;  // level-triggered: every worker sees it
  retire.data.u64 = kRetireToken;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, retire_fd_, &retire);
  wanted_workers_ = limits_.workers;
  std::lock_guard lock(pool_mutex_);
  for (std::size_t i = 0; i < wanted_workers_; ++i) StartWorker();
  housekeeper_ = std::thread([this] { Housekeep(); });
}

HttpServer::~HttpServer() {
  if (!stopping_) (void)Shutdown(std::chrono::hours(1));
  table_.WaitEmpty();
  {
    std::unique_lock lock(pool_mutex_);
    closing_ = true;
    std::uint64_t one = 1;
    (void)::write(retire_fd_, &one, sizeof one);
    pool_changed_.notify_all();
    pool_changed_.wait(lock, [this] { return workers_.empty(); });
  }
  housekeeper_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(retire_fd_);
  ::close(stop_fd_);
}

void HttpServer::Serve() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_ && listen_fd_ >= 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (int i = 0; i < kAcceptBurst && !stopping_; ++i) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Admit(fd, peer);
        continue;
      }
      // Out of descriptors: back off instead of spinning on the pending peer.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (errno != EINTR && errno != ECONNABORTED) break;
    }
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpServer::Admit(int fd, const sockaddr_storage& peer) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_unique<Connection>(fd, FormatPeer(peer), settings_);
  Connection& admitted = *connection;
  std::optional<Token> token = table_.Admit(connection);
  // Full: a connection that only waits for a request makes room, as that
  // costs its client a reconnection at most.
  if (!token && table_.ReclaimIdle()) token = table_.Admit(connection);
  if (!token) {
    static const std::string answer = CannedAnswer(503);
    (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return;  // the refused connection's destructor closes the socket
  }
  Requeue(*token, admitted, EPOLL_CTL_ADD);
}

// Puts an owned connection (back) in the epoll set and parks it as it was.
// Registering a socket that holds bytes raises an event at once, so nothing
// that arrived meanwhile is missed; if that event came before the connection
// was parked, register again until the park holds.
void HttpServer::Requeue(Token token, Connection& connection, int epoll_op) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = token;
  Connection::Parked parked = connection.Parking();
  for (;;) {
    if (::epoll_ctl(epoll_fd_, epoll_op, connection.fd(), &event) != 0) {
      table_.Remove(token);
      return;
    }
    if (table_.Park(token, parked)) break;
    epoll_op = EPOLL_CTL_MOD;
  }
  if (parked.idle && stopping_) {
    if (table_.ClaimParked(token, [](auto, bool idle) { return idle; })) table_.Remove(token);
  }
}

bool HttpServer::StartWorker() {
  Worker& worker = workers_.emplace_back();
  try {
    std::thread([this, &worker] { RunWorker(worker); }).detach();
    return true;
  } catch (const std::system_error& e) {
    util::Log("http: cannot start a worker thread: {}", e.what());
    workers_.pop_back();
    return false;
  }
}

void HttpServer::RunWorker(Worker& worker) {
  epoll_event events[kBatch];
  for (;;) {
    worker.serving.store(false, std::memory_order_relaxed);
    int count = ::epoll_wait(epoll_fd_, events, kBatch, kIdleWorkerMs);
    worker.serving.store(true, std::memory_order_relaxed);
    if (count < 0 && errno != EINTR) count = 0;
    if (count <= 0) {
      if (Retire(worker)) return;
      continue;
    }
    worker.Publish(events, count);
    while (std::optional<epoll_event> entry = worker.TakeNext()) {
      if (entry->data.u64 == kRetireToken) continue;
      DriveConnection(entry->data.u64, (entry->events & (EPOLLRDHUP | EPOLLHUP)) != 0);
    }
    bool retiring = std::any_of(events, events + count,
                                [](const epoll_event& e) { return e.data.u64 == kRetireToken; });
    if (retiring && Retire(worker)) return;
  }
}

// Leaves the pool when the server closes, or when enough other workers are
// left to serve.
bool HttpServer::Retire(Worker& worker) {
  std::lock_guard lock(pool_mutex_);
  if (!closing_ && workers_.size() <= wanted_workers_ + stuck_workers_) return false;
  workers_.remove_if([&worker](const Worker& w) { return &w == &worker; });
  // Notified under the lock: the destructor waits for an empty pool.
  pool_changed_.notify_all();
  return true;
}

void HttpServer::DriveConnection(Token token, bool hung_up) {
  Connection* connection = table_.Claim(token);
  if (connection == nullptr) return;
  for (;;) {
    Connection::Parked parked = connection->Drive(hung_up);
    if (parked.finished) {
      table_.Remove(token);
      return;
    }
    if (table_.Park(token, parked)) break;  // else bytes came meanwhile: drive again
  }
  // A shutdown that began while we served may have missed this idle connection.
  if (stopping_) {
    if (table_.ClaimParked(token, [](auto, bool idle) { return idle; })) table_.Remove(token);
  }
}

void HttpServer::Housekeep() {
  std::unique_lock lock(pool_mutex_);
  while (!closing_) {
    bool serving = std::any_of(workers_.begin(), workers_.end(), [](const Worker& worker) {
      return worker.serving.load(std::memory_order_relaxed);
    });
    pool_changed_.wait_for(lock, serving ? kBusyTick : kQuietTick);
    if (closing_) break;
    Rebalance();
    lock.unlock();
    auto now = Clock::now();
    table_.RemoveParked([now](Clock::time_point deadline, bool) { return deadline <= now; });
    lock.lock();
  }
}

// A worker that served nothing since the last look while out of epoll_wait
// is stuck in one request: the connections it has not started go back to the
// epoll set for the others, and new workers keep enough of them free, up to
// the cap on threads.
void HttpServer::Rebalance() {
  std::size_t stuck = 0;
  std::vector<Token> orphans;
  for (Worker& worker : workers_) {
    std::uint64_t taken = worker.taken.load(std::memory_order_relaxed);
    bool is_stuck =
        worker.serving.load(std::memory_order_relaxed) && taken == worker.taken_at_last_look;
    worker.taken_at_last_look = taken;
    if (!is_stuck) continue;
    ++stuck;
    for (Token token : worker.TakeRest()) orphans.push_back(token);
  }
  stuck_workers_ = stuck;
  while (workers_.size() - stuck < wanted_workers_ && workers_.size() < limits_.max_workers &&
         StartWorker()) {
  }
  for (Token token : orphans) {
    if (token == kRetireToken) continue;
    // Only a connection still parked since its event needs handing on.
    Connection* connection = table_.ClaimParked(token, [](auto, bool) { return true; });
    if (connection != nullptr) Requeue(token, *connection, EPOLL_CTL_MOD);
  }
}

std::size_t HttpServer::ActiveConnections() const { return table_.Size(); }

util::Result<void> HttpServer::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  stopping_ = true;  // no connection is admitted or kept alive after this
  std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  // Connections waiting for a request are closed; the others finish theirs.
  table_.RemoveParked([](Clock::time_point, bool idle) { return idle; });
  if (!table_.WaitEmpty(deadline)) return util::Fail("context deadline exceeded");
  return {};
}

}  // namespace moku::http
