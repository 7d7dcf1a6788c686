#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/log.h"
#include "util/status_text.h"
#include "util/url.h"

namespace moku::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string StatusLine(int status) {
  std::string_view reason = util::StatusText(status);
  if (reason.empty()) return fmt::format("HTTP/1.1 {} status code {}\r\n", status, status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

// The Date header value, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return {text, length};
}

// A complete plain-text answer after which the connection is closed.
std::string CannedAnswer(int status) {
  std::string body = fmt::format("{} {}", status, util::StatusText(status));
  return StatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\n" +
         fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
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

// Splits the request target into raw path and query; accepts origin form and
// absolute form. False for anything else.
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  if (!target.empty() && target[0] != '/') {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::size_t path = target.find_first_of("/?", scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    if (target[0] == '?') {
      raw_path = "/";
      raw_query = target.substr(1);
      return true;
    }
  }
  std::size_t question = target.find('?');
  raw_path = target.substr(0, question);
  raw_query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  return !raw_path.empty();
}

}  // namespace

// A blocking socket read and written with deadlines, shaped as the
// synchronous stream Beast's parser reads from. The kernel's receive and send
// timeouts bound each call and are kept within what is left before the
// deadline, so a read costs one system call in the common case.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void SetDeadline(Clock::duration from_now) {
    deadline_ = Clock::now() + from_now;
    waiting_ = nullptr;
  }
  // Waits up to `idle` for a request's first byte, then allows `header` for
  // the rest of its head; `waiting` is cleared when the first byte arrives.
  void ExpectRequest(Clock::duration idle, Clock::duration header, std::atomic<bool>* waiting) {
    deadline_ = Clock::now() + idle;
    header_ = header;
    waiting_ = waiting;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      for (;;) {
        if (!Arm(SO_RCVTIMEO, recv_timeout_)) {
          ec = net::error::timed_out;
          return 0;
        }
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          if (waiting_ != nullptr) {
            waiting_->store(false);
            waiting_ = nullptr;
            deadline_ = Clock::now() + header_;
          }
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every byte of the pieces before the deadline, or fails.
  bool WriteAll(std::initializer_list<std::string_view> pieces) {
    iovec iov[4];
    std::size_t count = 0;
    for (std::string_view piece : pieces) {
      if (!piece.empty() && count < 4)
        iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    std::size_t first = 0;
    while (first < count) {
      if (!Arm(SO_SNDTIMEO, send_timeout_)) return false;
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = count - first;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      auto done = static_cast<std::size_t>(n);
      while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
    return true;
  }

  // Half-closes and reads what the client still sends for a moment, so that
  // closing does not reset the connection before the answer is read.
  void LingeringClose(Clock::duration linger) {
    ::shutdown(fd_, SHUT_WR);
    SetDeadline(linger);
    char sink[16 * 1024];
    for (std::size_t total = 0; total < (1u << 20);) {
      error_code ec;
      std::size_t n = read_some(net::buffer(sink), ec);
      if (ec) break;
      total += n;
    }
  }

 private:
  // Keeps the socket's timeout within what is left before the deadline,
  // raising it again only when it has become far too short. False when no
  // time is left.
  bool Arm(int option, Clock::duration& current) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    if (current == Clock::duration::zero() || current > left || current < left / 2) {
      timeval tv{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv);
      current = left;
    }
    return true;
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now();
  Clock::duration header_{};
  std::atomic<bool>* waiting_ = nullptr;
  Clock::duration recv_timeout_{};  // zero: not set yet
  Clock::duration send_timeout_{};
};

class HttpServer::Connection {
 public:
  Connection(HttpServer& server, int fd, std::string peer)
      : server_(server), fd_(fd), peer_(std::move(peer)), stream_(fd) {}
  ~Connection() { ::close(fd_); }

  // True while the connection waits for a request's first byte; a stopping
  // server closes such connections.
  std::atomic<bool> waiting{true};
  int fd() const { return fd_; }

  void Run() {
    const ServerLimits& limits = server_.limits_;
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      if (buffer.size() == 0) {
        waiting = true;
        if (server_.stopping_) return;  // pairs with the scan in Shutdown
        stream_.ExpectRequest(first ? limits.header_timeout : limits.idle_timeout,
                              limits.header_timeout, &waiting);
      } else {
        stream_.SetDeadline(limits.header_timeout);  // a pipelined request is already here
      }
      first = false;
      if (!ServeRequest(buffer)) return;
    }
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // Serves one request; false when the connection must close.
  bool ServeRequest(beast::flat_buffer& buffer) {
    const ServerLimits& limits = server_.limits_;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    error_code ec;
    bhttp::read_header(stream_, buffer, parser, ec);
    waiting = false;
    if (ec) return RefuseRead(ec);

    if (auto length = parser.content_length(); length && *length > limits.max_body_bytes) {
      return Refuse(413);
    }
    if (!parser.is_done()) {
      auto expect = parser.get()[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue") && parser.get().version() == 11 &&
          !stream_.WriteAll({"HTTP/1.1 100 Continue\r\n\r\n"})) {
        return false;
      }
      stream_.SetDeadline(limits.body_timeout);
      bhttp::read(stream_, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) return Refuse(413);
      if (ec) return RefuseRead(ec);
    }

    auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (!SplitTarget(request.target, request.raw_path, request.raw_query)) return Refuse(400);
    auto path = util::PercentDecode(request.raw_path, false);
    if (!path) return Refuse(400);
    request.path = std::move(*path);
    request.headers.reserve(16);
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = std::move(message.body());
    request.remote_addr = peer_;

    bool keep_alive = message.keep_alive() && !server_.stopping_;
    bool head = message.method() == bhttp::verb::head;
    bool http10 = message.version() == 10;
    Context ctx(std::move(request));
    try {
      server_.handler_(ctx);
    } catch (...) {
      ctx.Resp() = Response{500, {}, {}, true};
    }
    keep_alive = keep_alive && !server_.stopping_;
    return WriteResponse(ctx.Resp(), head, keep_alive, http10) && keep_alive;
  }

  bool WriteResponse(const Response& resp, bool head, bool keep_alive, bool http10) {
    std::string out = StatusLine(resp.status);
    bool has_date = false;
    for (const auto& header : resp.headers) {
      has_date = has_date || beast::iequals(header.name, "Date");
      out += header.name;
      out += ": ";
      out += header.value;
      out += "\r\n";
    }
    bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
    if (!bodiless) out += fmt::format("Content-Length: {}\r\n", resp.body.size());
    if (!has_date) {
      out += "Date: ";
      out += HttpDate();
      out += "\r\n";
    }
    if (!keep_alive) {
      out += "Connection: close\r\n";
    } else if (http10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    stream_.SetDeadline(server_.limits_.write_timeout);
    std::string_view body = head || bodiless ? std::string_view() : std::string_view(resp.body);
    return stream_.WriteAll({out, body});
  }

  // Read failures: oversized or malformed requests are answered, everything
  // else (timeouts, a client going away, stopping) just closes.
  bool RefuseRead(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return Refuse(431);
    if (ec == bhttp::error::body_limit) return Refuse(413);  // a declared length over the cap
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Refuse(400);
    }
    return false;
  }

  bool Refuse(int status) {
    stream_.SetDeadline(server_.limits_.write_timeout);
    if (stream_.WriteAll({CannedAnswer(status)})) {
      stream_.LingeringClose(std::chrono::milliseconds(500));
    }
    return false;
  }

  HttpServer& server_;
  int fd_;
  std::string peer_;
  SocketStream stream_;
};

HttpServer::HttpServer(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

HttpServer::~HttpServer() {
  if (!stopping_) (void)Shutdown(std::chrono::hours(1));
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return connections_ == 0; });
  lock.unlock();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
}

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

  // Many keep-alive connections need many descriptors: lift the soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto use_v6 = [&] {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof(sockaddr_in6);
    return ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  };
  auto use_v4 = [&] {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    addr_len = sizeof(sockaddr_in);
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: back off instead of spinning on the pending peer.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection* connection = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      if (connections_ < limits_.max_connections) {
        connection = new Connection(*this, fd, FormatPeer(peer));
        live_.insert(connection);
        ++connections_;
      }
    }
    if (connection == nullptr) {
      Refuse(fd);
      continue;
    }
    try {
      std::thread([this, connection] {
        connection->Run();
        ConnectionEnded(connection);
      }).detach();
    } catch (const std::system_error& e) {
      util::Log("http: cannot start a connection thread: {}", e.what());
      ConnectionEnded(connection);
    }
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpServer::Refuse(int fd) {
  static const std::string answer = CannedAnswer(503);
  ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

void HttpServer::ConnectionEnded(Connection* connection) {
  {
    std::lock_guard lock(mutex_);
    live_.erase(connection);  // before deleting: Shutdown reads live connections
  }
  delete connection;
  // Notified under the lock: once Shutdown sees zero, no thread touches us.
  std::lock_guard lock(mutex_);
  --connections_;
  idle_.notify_all();
}

std::size_t HttpServer::ActiveConnections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

util::Result<void> HttpServer::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  stopping_ = true;  // under the lock: no connection is admitted after this
  std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  // Connections waiting for a request are closed; the others finish theirs.
  for (Connection* connection : live_) {
    if (connection->waiting) ::shutdown(connection->fd(), SHUT_RDWR);
  }
  if (!idle_.wait_until(lock, deadline, [this] { return connections_ == 0; })) {
    return util::Fail("context deadline exceeded");
  }
  return {};
}

}  // namespace moku::http
