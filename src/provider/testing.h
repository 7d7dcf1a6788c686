// Test helpers for the provider tests: a loopback HTTP server that records
// what it is sent, and the address of the s3rver peer. Test code only; the
// server's record is guarded by a mutex.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/testing.h"

namespace moku::provider::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  net::Headers headers;
  std::string body;
};

struct Answer {
  int status = 200;
  // Placed straight before the blank line that ends the head, so each line here needs its own
  // "\r\n"; left empty, the head ends after "Connection: close".
  std::string headers{};  // "Name: value\r\n" lines
  std::string body{};
};

// Serves one connection at a time and closes each after its answer, so no
// state lingers between requests. Every wait is bounded.
class LoopbackServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  // The thread starts in the body, when the members already have their initial values, since
  // Loop() reads them through this. A port still 0 means there is no listener: no thread starts,
  // and Base() then ends in ":0".
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = net::testing::ListenOnLoopback(port_);
    if (port_ == 0) return;
    thread_ = std::thread([this] { Loop(); });
  }

  ~LoopbackServer() {
    // The order matters: the flag ends Loop() after the current 20 ms poll slice and any running
    // handler, the join waits for that, and only then is the listening socket closed, so the
    // thread does not poll a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string HostPort() const { return fmt::format("127.0.0.1:{}", port_); }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  bool WaitReadable(int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }

  void Loop() {
    while (!stop_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }

  bool ReadMore(int fd, std::string& buffer) {
    if (!WaitReadable(fd)) return false;
    char chunk[8192];
    long n = ::recv(fd, chunk, sizeof chunk, 0);
    // 0 means the peer closed and a negative value an error; either way Serve() drops the
    // connection with no answer and no record.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void Serve(int fd) {
    std::string buffer;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer)) return;
    }
    SeenRequest request;
    // A view into buffer: what is needed from it is copied into request before the body loop
    // below, whose appends may move the storage.
    std::string_view head(buffer.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, last - first - 1));
    std::size_t length = 0;
    // With no header lines line_end is npos and line_end + 2 wraps round to 1, so the npos test
    // keeps the loop from running over the request line.
    for (std::size_t pos = line_end + 2; line_end != std::string_view::npos && pos < end;) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = end;
      std::string_view field = head.substr(pos, next - pos);
      std::size_t colon = field.find(':');
      std::string name(field.substr(0, colon));
      std::string_view value = field.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (net::EqualsIgnoreCase(name, "Content-Length")) length = std::stoul(std::string(value));
      request.headers.Add(std::move(name), std::string(value));
      pos = next + 2;
    }
    while (buffer.size() < end + 4 + length) {
      if (!ReadMore(fd, buffer)) return;
    }
    request.body = buffer.substr(end + 4, length);
    // Runs on the server thread without the mutex held, so a handler may call Seen(); the current
    // request is not in it yet.
    Answer answer = handler_(request);
    bool is_head = request.method == "HEAD";
    {
      // Recorded before the answer is sent, so a client that has its answer finds its request in
      // Seen().
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(request));
    }
    std::string out =
        fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                    answer.status, answer.body.size(), answer.headers, is_head ? "" : answer.body);
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// The s3rver peer's settings (S3_ENDPOINT, S3_BUCKET, ...) from
// $MOKU_SERVICES_DIR/s3/env or the nearest .services/s3/env above the working
// directory; empty when there is none.
inline std::map<std::string, std::string> S3PeerEnv() {
  std::filesystem::path file;
  // A non-empty variable settles the place: if no file is there, the stream does not open and the
  // map stays empty, with no search upwards.
  if (const char* dir = std::getenv("MOKU_SERVICES_DIR"); dir != nullptr && *dir != '\0') {
    file = std::filesystem::path(dir) / "s3" / "env";
  } else {
    std::error_code error;
    for (auto dir = std::filesystem::current_path(error); !error && !dir.empty();
         dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / ".services" / "s3" / "env")) {
        file = dir / ".services" / "s3" / "env";
        break;
      }
      // The root is its own parent; without this test the walk would not end there.
      if (dir == dir.parent_path()) break;
    }
  }
  std::map<std::string, std::string> values;
  if (file.empty()) return values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so "K=a=b" gives K the value "a=b"; a repeated name keeps the last
    // value, and lines without '=' or starting with '#' are skipped.
    std::size_t eq = line.find('=');
    if (eq != std::string::npos && !line.starts_with('#')) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

}  // namespace moku::provider::testing
