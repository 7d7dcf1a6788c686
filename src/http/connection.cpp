#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "util/status_text.h"
#include "util/url.h"

namespace moku::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kShortestChunkedEnd = 5;  // "0\r\n\r\n"
constexpr std::size_t kLingerLimit = 1 << 20;   // bytes thrown away after a refusal
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string FormatStatusLine(int status) {
  std::string_view reason = util::StatusText(status);
  if (reason.empty()) return fmt::format("HTTP/1.1 {} status code {}\r\n", status, status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

// "HTTP/1.1 404 Not Found\r\n": the three-digit ones formatted once.
std::string_view StatusLine(int status, std::string& scratch) {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> all;
    for (int code = 100; code < 1000; ++code) all.push_back(FormatStatusLine(code));
    return all;
  }();
  if (status >= 100 && status < 1000) return lines[static_cast<std::size_t>(status - 100)];
  scratch = FormatStatusLine(status);
  return scratch;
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

// Framing that another server on the path may read differently, so that a
// body could pass for a request: a Transfer-Encoding whose final coding is not
// chunked (the parser then sees no body at all), one beside a Content-Length,
// or two Host fields.
bool AmbiguousFraming(const bhttp::fields& fields, bool chunked) {
  bool coded = false;
  bool sized = false;
  int hosts = 0;
  for (const auto& field : fields) {
    switch (field.name()) {
      case bhttp::field::transfer_encoding:
        coded = true;
        break;
      case bhttp::field::content_length:
        sized = true;
        break;
      case bhttp::field::host:
        ++hosts;
        break;
      default:
        break;
    }
  }
  return hosts > 1 || (coded && (sized || !chunked));
}

// Whether the unparsed bytes of a chunked body begin with the last chunk's
// size line, complete, so that what never ends is its trailer.
bool InTrailer(std::string_view unparsed) {
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);  // the previous chunk's end
  std::size_t size_end = unparsed.find_first_not_of('0');
  return size_end > 0 && size_end != std::string_view::npos &&
         !std::isxdigit(static_cast<unsigned char>(unparsed[size_end])) &&
         unparsed.find("\r\n", size_end) != std::string_view::npos;
}

// Waits until the socket takes more bytes or the deadline passes.
bool AwaitRoom(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready > 0) return (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string CannedAnswer(int status) {
  std::string body = fmt::format("{} {}", status, util::StatusText(status));
  return FormatStatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\n" +
         "X-Content-Type-Options: nosniff\r\n" +
         fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
}

bool WriteAll(int fd, std::initializer_list<std::string_view> pieces,
              std::chrono::milliseconds timeout) {
  iovec iov[4];
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty() && count < 4) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  Clock::time_point deadline{};  // read from the clock only if the socket is ever full
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (deadline == Clock::time_point{}) deadline = Clock::now() + timeout;
      if (!AwaitRoom(fd, deadline)) return false;
      continue;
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

Connection::Connection(int fd, std::string peer, const ConnectionSettings& settings)
    : fd_(fd),
      peer_(std::move(peer)),
      settings_(settings),
      idle_since_(Clock::now()),
      deadline_(idle_since_ + settings.limits.header_timeout) {}

Connection::~Connection() { ::close(fd_); }

Connection::Parked Connection::Drive(bool hung_up) {
  readable_ = true;
  hung_up_ = hung_up_ || hung_up;
  for (;;) {
    if (phase_ == Phase::kLinger) return Linger();
    Progress progress = Progress::kNeedBytes;
    if (buffer_.size() > 0) progress = Parse();
    if (progress == Progress::kFinished) return {.finished = true};
    if (progress == Progress::kMore || progress == Progress::kRefused) continue;
    if (phase_ == Phase::kIdle && settings_.stopping) return {.finished = true};
    if (!readable_ && !hung_up_) return Parking();
    if (Receive() == Progress::kFinished) return {.finished = true};
  }
}

Connection::Parked Connection::Parking() const {
  return {.finished = false,
          .idle = phase_ == Phase::kIdle,
          .deadline = deadline_,
          .idle_since = idle_since_};
}

// Reads one chunk. A short read means the socket is drained: the next bytes
// to arrive raise a new readiness event.
Connection::Progress Connection::Receive() {
  for (;;) {
    auto space = buffer_.prepare(kReadChunk);
    ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      readable_ = static_cast<std::size_t>(n) == space.size();
      return Progress::kMore;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      hung_up_ = false;  // not the end after all
      return Progress::kNeedBytes;
    }
    return Progress::kFinished;  // the client went away
  }
}

// Feeds buffered bytes to the request parser and serves a complete request.
Connection::Progress Connection::Parse() {
  const ServerLimits& limits = settings_.limits;
  if (phase_ == Phase::kIdle) {
    phase_ = Phase::kHead;
    deadline_ = Clock::now() + limits.header_timeout;
    parser_.emplace();
    head_bytes_ = 0;
    parser_->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser_->body_limit(limits.max_body_bytes);
  }
  // Once the parser has seen a last chunk's line it asserts that every later
  // call brings at least "0\r\n\r\n" again; an unfinished chunked body never
  // has fewer bytes left, so fewer wait for more.
  if (phase_ == Phase::kBody && parser_->chunked() && buffer_.size() < kShortestChunkedEnd) {
    return Progress::kNeedBytes;
  }
  // The head is offered no further than its limit, so the limit holds
  // however the head arrives: the parser alone counts the request line and
  // the fields apart, and only within one call.
  auto unparsed = buffer_.data();
  std::size_t offered = unparsed.size();
  if (phase_ == Phase::kHead) offered = std::min(offered, limits.max_header_bytes - head_bytes_);
  error_code ec;
  std::size_t used = parser_->put(boost::asio::const_buffer(unparsed.data(), offered), ec);
  buffer_.consume(used);
  if (phase_ == Phase::kHead) head_bytes_ += used;
  if (ec == bhttp::error::need_more) {
    // The parser waits for the end of a line or of a field block; one that
    // never ends must not grow the buffer without bound.
    std::size_t waiting = buffer_.size() + (phase_ == Phase::kHead ? head_bytes_ : 0);
    if (waiting >= limits.max_header_bytes) return RefuseUnending();
    ec = {};
    used = 0;
  }
  if (ec) return RefuseParse(ec);
  if (phase_ == Phase::kHead && parser_->is_header_done()) {
    // Anything but "go on" ends this request here: a refused one never
    // reaches Serve.
    if (Progress head = HeadDone(); head != Progress::kMore) return head;
  }
  if (parser_->is_done()) return Serve();
  return used > 0 && buffer_.size() > 0 ? Progress::kMore : Progress::kNeedBytes;
}

// The head is in: refuse a declared body over the cap before reading it, and
// invite the body when the client waits for that.
Connection::Progress Connection::HeadDone() {
  const ServerLimits& limits = settings_.limits;
  phase_ = Phase::kBody;
  if (AmbiguousFraming(parser_->get(), parser_->chunked())) return Refuse(400);
  if (auto length = parser_->content_length(); length && *length > limits.max_body_bytes) {
    return Refuse(413);
  }
  if (!parser_->is_done()) {
    deadline_ = Clock::now() + limits.body_timeout;
    const auto& message = parser_->get();
    if (boost::beast::iequals(message[bhttp::field::expect], "100-continue") &&
        message.version() == 11 &&
        !WriteAll(fd_, {"HTTP/1.1 100 Continue\r\n\r\n"}, limits.write_timeout)) {
      return Progress::kFinished;
    }
  }
  return Progress::kMore;
}

// Answers the parsed request, then waits for the next one on a kept-alive
// connection.
Connection::Progress Connection::Serve() {
  auto& message = parser_->get();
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

  bool keep_alive = message.keep_alive() && !settings_.stopping;
  bool head = message.method() == bhttp::verb::head;
  bool http10 = message.version() == 10;
  Context ctx(std::move(request));
  try {
    settings_.handler(ctx);
  } catch (...) {
    ctx.Resp() = Response{500, {}, {}, true};
  }
  keep_alive = keep_alive && !settings_.stopping;
  if (!WriteResponse(ctx.Resp(), head, keep_alive, http10) || !keep_alive) {
    return Progress::kFinished;
  }
  parser_.reset();
  phase_ = Phase::kIdle;
  idle_since_ = Clock::now();
  deadline_ = idle_since_ + settings_.limits.idle_timeout;
  return Progress::kMore;
}

bool Connection::WriteResponse(const Response& resp, bool head, bool keep_alive, bool http10) {
  std::string out;
  out.reserve(256);
  std::string scratch;
  out += StatusLine(resp.status, scratch);
  bool has_date = false;
  bool has_sniffing_rule = false;
  for (const auto& header : resp.headers) {
    has_date = has_date || boost::beast::iequals(header.name, "Date");
    has_sniffing_rule =
        has_sniffing_rule || boost::beast::iequals(header.name, "X-Content-Type-Options");
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    fmt::format_int length(resp.body.size());
    out.append(length.data(), length.size());
    out += "\r\n";
  }
  // Every answer is read as the type it declares, never guessed at: a
  // guessing browser could run an uploaded or reflected text as a script.
  if (!has_sniffing_rule) out += "X-Content-Type-Options: nosniff\r\n";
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
  std::string_view body = head || bodiless ? std::string_view() : std::string_view(resp.body);
  return WriteAll(fd_, {out, body}, settings_.limits.write_timeout);
}

// Oversized or malformed requests are answered; nothing else reaches here.
Connection::Progress Connection::RefuseParse(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return Refuse(431);
  if (ec == bhttp::error::body_limit) return Refuse(413);  // a declared length over the cap
  return Refuse(400);
}

// A head, chunk-size line or trailer that outgrew the head's limit: fields
// get 431, a chunk-size line 400.
Connection::Progress Connection::RefuseUnending() {
  std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  return Refuse(phase_ == Phase::kHead || InTrailer(unparsed) ? 431 : 400);
}

// Sends a canned answer, then lingers: the client may still be sending, and
// closing with unread bytes would reset the connection before it reads the
// answer. The parser is gone afterwards: callers return kRefused at once.
Connection::Progress Connection::Refuse(int status) {
  parser_.reset();
  buffer_.clear();
  if (!WriteAll(fd_, {CannedAnswer(status)}, settings_.limits.write_timeout)) {
    return Progress::kFinished;
  }
  ::shutdown(fd_, SHUT_WR);
  phase_ = Phase::kLinger;
  deadline_ = Clock::now() + kLingerTime;
  return Progress::kRefused;
}

Connection::Parked Connection::Linger() {
  char sink[kReadChunk];
  while (readable_) {
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return {.finished = true};
    lingered_ += static_cast<std::size_t>(n);
    if (lingered_ > kLingerLimit) return {.finished = true};
    readable_ = static_cast<std::size_t>(n) == sizeof sink;
  }
  return Parking();
}

}  // namespace moku::http
