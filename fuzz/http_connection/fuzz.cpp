// The request head and body framing over a real connection: the input goes
// down one end of a socket pair, a Connection drives the other with small
// limits, and its answers are drained. The first byte is the size of each
// delivery (0: all at once), so that heads and bodies also arrive in pieces.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "http/connection.h"
#include "http/context.h"
#include "input.h"

namespace {

using moku::http::Connection;

const moku::http::ServerLimits& Limits() {
  static const moku::http::ServerLimits limits{
      .max_header_bytes = 1024,
      .max_body_bytes = 2048,
      .header_timeout = std::chrono::milliseconds(1000),
      .body_timeout = std::chrono::milliseconds(1000),
      .idle_timeout = std::chrono::milliseconds(1000),
      .write_timeout = std::chrono::milliseconds(1000),
  };
  return limits;
}

// Echoes the body, so that what the framing delivered goes back out.
void Echo(moku::http::Context& ctx) {
  ctx.Resp().body = ctx.Req().body;
  ctx.Resp().written = true;
}

void Drain(int fd) {
  std::array<char, 65536> sink;
  while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [chunk, input] = moku::fuzz::Variant(moku::fuzz::Text(data, size), 256);
  if (chunk == 0) chunk = static_cast<unsigned>(input.size()) + 1;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  static const moku::http::Handler handler = Echo;
  static const std::atomic<bool> stopping{false};
  const moku::http::ConnectionSettings settings{Limits(), handler, stopping};
  Connection connection(fds[0], "127.0.0.1:1", settings);  // owns fds[0]

  bool finished = false;
  while (!input.empty() && !finished) {
    auto piece = input.substr(0, chunk);
    ssize_t sent = ::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;  // the connection closed its end
    input.remove_prefix(static_cast<std::size_t>(sent));
    finished = connection.Drive().finished;
    Drain(fds[1]);
  }
  ::shutdown(fds[1], SHUT_WR);
  // After the hang-up every drive reads on to the end; a few suffice.
  for (int round = 0; round < 8 && !finished; ++round) {
    finished = connection.Drive(true).finished;
    Drain(fds[1]);
  }
  ::close(fds[1]);
  return 0;
}
