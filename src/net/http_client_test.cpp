/*
 * Runs HttpClient against a real server on the loopback interface and checks both ends: what the
 * server received and what Send returned. LoopbackServer accepts connections on one thread and
 * serves each on its own; there it parses a request, passes it to the test's handler and writes
 * back the raw text the handler returns. Handlers therefore run outside the test's thread, and
 * whatever they capture must outlive the server, whose destructor joins all its threads. For the
 * TLS test, SelfSigned supplies the server's context.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/testing.h"

namespace moku::net {
namespace {

using namespace std::chrono_literals;

struct SeenRequest {
  std::string method;
  // The request target as it came over the wire, with percent escapes and query untouched.
  std::string target;
  Headers headers;
  std::string body;
};

// Answers a request with a whole raw HTTP response; nullopt leaves it unanswered.
using Handler = std::function<std::optional<std::string>(const SeenRequest&)>;

// Content-Length is taken from the body, so a client on a kept-alive connection knows where the
// answer ends. Each line in extra_headers must bring its own CRLF, as in "Location:
// /elsewhere\r\n", because the format adds only the blank line after them.
std::string Answer(int status, std::string_view reason, std::string_view body,
                   std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason,
                     body.size(), extra_headers, body);
}

// A loopback HTTP/1.1 server with keep-alive, a thread per connection, and a
// deadline on every wait so a confused test cannot hang. With `tls` set it
// speaks HTTPS with that context.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = net::testing::ListenOnLoopback(port_);
    // The port stays 0 when listening failed, which ListenOnLoopback has already recorded as a
    // test failure; no thread is started then.
    if (port_ == 0) return;
    // Started in the constructor's body, when all members, including workers_ declared last,
    // already exist for the thread to use.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    // The acceptor is joined before the workers because it is the one that appends to workers_;
    // after that the vector can be walked without a lock. The listening socket is closed last,
    // when nothing polls it.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
  }

  std::string Url(std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void AcceptLoop() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      // The short wait of 20 ms lets the loop notice stop_ quickly, and accept is called only when
      // a connection is pending.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted before any TLS handshake, so a client that refuses the certificate adds to
      // connections_ but not to requests_.
      ++connections_;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Waits up to 10 s for the socket to be readable (or the server to stop).
  bool WaitReadable(int fd, SSL* ssl) {
    // Bytes that OpenSSL has already decrypted no longer show up on the socket, so poll could wait
    // for data that is already here.
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    // 500 rounds of 20 ms make the 10 s, and stop_ is looked at before each round.
    for (int i = 0; i < 500 && !stop_; ++i) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }

  // A result of 0 or less means the peer closed, the read failed, the wait ran out or the server
  // is stopping; callers treat these alike and end the connection.
  long Read(int fd, SSL* ssl, char* buf, int size) {
    if (!WaitReadable(fd, ssl)) return -1;
    return ssl != nullptr ? SSL_read(ssl, buf, size) : ::recv(fd, buf, size, 0);
  }

  // MSG_NOSIGNAL turns a write to a client that has hung up into an error return, where SIGPIPE
  // would end the test process.
  void Write(int fd, SSL* ssl, std::string_view data) {
    if (ssl != nullptr) {
      SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    } else {
      ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // A client that refuses our certificate ends the handshake here.
      if (!WaitReadable(fd, nullptr) || SSL_accept(ssl) <= 0) {
        // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
        // separately.
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    // Lives across requests: one read may bring the end of one request and the start of the next.
    std::string buffer;
    while (!stop_) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        long n = Read(fd, ssl, chunk, sizeof chunk);
        // Leaves both loops at once and still passes through the cleanup at the end.
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      SeenRequest request;
      // This view and those cut from it point into buffer, which may move when the body is read
      // below. What is kept is therefore copied into strings before that.
      std::string_view head(buffer.data(), end);
      std::size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      request.method = std::string(line.substr(0, line.find(' ')));
      // The target lies between the first and the last space. In "GET /x HTTP/1.1" these are at 3
      // and 6, so 6 - 3 - 1 = 2 characters are taken from position 4, "/x".
      request.target =
          std::string(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
      std::size_t length = 0;
      for (std::size_t pos = line_end + 2; pos < end;) {
        std::size_t next = head.find("\r\n", pos);
        // head stops before the blank line, so its last field has no CRLF of its own.
        if (next == std::string_view::npos) next = end;
        std::string_view field = head.substr(pos, next - pos);
        std::size_t colon = field.find(':');
        std::string name(field.substr(0, colon));
        std::string_view rest = field.substr(colon + 1);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        std::string value(rest);
        // Without this field length stays 0 and the request is taken to have no body.
        if (EqualsIgnoreCase(name, "Content-Length")) length = std::stoul(value);
        request.headers.Add(std::move(name), std::move(value));
        pos = next + 2;
      }
      // The 4 is the CRLF pair that ends the head. With end at 100 and a 15-byte body, the request
      // is complete at 119 bytes.
      while (buffer.size() < end + 4 + length) {
        char chunk[4096];
        long n = Read(fd, ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(end + 4, length);
      buffer.erase(0, end + 4 + length);
      // Raised before the answer is written, so a test that has its response already sees the
      // request counted.
      ++requests_;
      std::optional<std::string> answer = handler_(request);
      if (!answer) {
        // Unanswered: hold the connection until the client gives up.
        char chunk[64];
        // Ends when the client closes its side, when nothing arrives for 10 s or when the server
        // stops; anything received is thrown away.
        while (Read(fd, ssl, chunk, sizeof chunk) > 0) {
        }
        break;
      }
      Write(fd, ssl, *answer);
    }
  done:
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }

  Handler handler_;
  // Borrowed and never freed here; the owner must outlive the server.
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the destructor and read by the acceptor and the workers, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

TEST(HttpClient, SendsMethodHeadersAndBody) {
  std::vector<SeenRequest> seen;
  // Guards seen, which the connection's thread fills and the test's thread reads. Both are
  // declared before the server, so they still exist while its destructor joins the threads.
  std::mutex mutex;
  LoopbackServer server([&](const SeenRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    std::string body = request.method == "HEAD" ? "" : "echo:" + request.body;
    // The blanks after "Value" check that values are trimmed, and the repeated name in two
    // spellings checks that Get ignores case and returns the first one, "1".
    return Answer(201, "Created", request.method == "HEAD" ? "" : body,
                  "X-Mixed-Case: Value  \r\nx-repeat: 1\r\nX-Repeat: 2\r\n");
  });

  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {
      {"GET", ""}, {"HEAD", ""},          {"PUT", "bytes of a file"},
      {"PUT", ""}, {"POST", "<Delete/>"}, {"DELETE", ""},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    // The escapes in path and query must arrive exactly as written, neither decoded nor encoded a
    // second time.
    Request request{.method = c.method, .url = server.Url("/some%20path?a=1&b=x%2By")};
    request.headers.Add("X-Amz-Date", "20130524T000000Z");
    request.headers.Add("Content-Length", "999");  // ignored: the body decides
    request.body = c.body;
    auto response = client.Send(request);
    ASSERT_TRUE(response.has_value()) << response.error().Message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, c.method == "HEAD" ? "" : "echo:" + c.body);
    EXPECT_EQ(response->headers.Get("x-mixed-case"), "Value");
    EXPECT_EQ(response->headers.Get("X-MIXED-CASE"), "Value");
    EXPECT_EQ(response->headers.Get("x-repeat"), "1");
    EXPECT_FALSE(response->headers.Get("x-absent").has_value());

    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/some%20path?a=1&b=x%2By");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Get("x-amz-date"), "20130524T000000Z");
    // Mirrors the condition in Send: an empty PUT or POST announces a length of 0, while GET, HEAD
    // and DELETE without a body announce none.
    bool sends_length = !c.body.empty() || c.method == "PUT" || c.method == "POST";
    if (sends_length) {
      EXPECT_EQ(got.headers.Get("content-length"), std::to_string(c.body.size()));
    } else {
      EXPECT_FALSE(got.headers.Has("content-length"));
    }
    // No case sets a type, so this and the next check show that curl's own Content-Type and Expect
    // fields were held back.
    EXPECT_FALSE(got.headers.Has("content-type"));
    EXPECT_FALSE(got.headers.Has("expect"));
  }
  // Every call came from this thread, so one kept-alive connection served all.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, KeepsTheCallersContentTypeAndEmptyHeaders) {
  std::optional<SeenRequest> seen;
  LoopbackServer server([&](const SeenRequest& request) {
    seen = request;
    return Answer(200, "OK", "");
  });
  Request request{.method = "PUT", .url = server.Url("/k"), .body = "x"};
  // Written in lower case on purpose: if Send missed it, it would add the "Content-Type:" line
  // that stands for no type.
  request.headers.Add("content-type", "text/plain; charset=utf-8");
  request.headers.Add("X-Empty", "");
  auto response = HttpClient().Send(request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // An absent field would give nullopt, which does not equal "", so this proves that the empty
  // field was really sent.
  EXPECT_EQ(seen->headers.Get("X-Empty"), "");
}

TEST(HttpClient, ReturnsStatusesAndDoesNotFollowRedirects) {
  LoopbackServer server([](const SeenRequest& request) -> std::optional<std::string> {
    if (request.target == "/moved") {
      return Answer(302, "Found", "", "Location: /elsewhere\r\n");
    }
    return Answer(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>");
  });
  HttpClient client;
  auto moved = client.Send({.url = server.Url("/moved")});
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->headers.Get("location"), "/elsewhere");
  // A followed redirect would have reached the same server as a second request.
  EXPECT_EQ(server.requests(), 1);

  auto denied = client.Send({.url = server.Url("/x")});
  ASSERT_TRUE(denied.has_value()) << denied.error().Message();
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body, "<Error><Code>AccessDenied</Code></Error>");
}

TEST(HttpClient, TransportFailuresCarryCurlsText) {
  LoopbackServer silent([](const SeenRequest&) { return std::nullopt; });
  // The body of 4096 bytes is well over the 1000 allowed in the case below.
  LoopbackServer big([](const SeenRequest&) { return Answer(200, "OK", std::string(4096, 'x')); });

  // A port that was free a moment ago: nothing listens there.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr has port 0, so the kernel picks a free one, and getsockname then reads it back. The
  // socket never listens, and it is closed before the URL is used.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);
  // The query carries a marker word, so the loop can check that no error message repeats it.
  std::string refused =
      fmt::format("http://127.0.0.1:{}/x?X-Amz-Signature=secret", ntohs(addr.sin_port));

  struct Case {
    std::string name;
    std::string url;
    Options options;
    // A part of the message: curl's general text for the result code or, for the size limit,
    // Send's own wording.
    std::string expected;
    // No answer is worth trying later; a refused request is not.
    util::ErrorKind kind;
  };
  using enum util::ErrorKind;
  const Case cases[] = {
      {"refused", refused, {}, "Couldn't connect to server", kUnavailable},
      {"silent", silent.Url("/slow"), {.timeout = 300ms}, "Timeout was reached", kUnavailable},
      {"too large",
       big.Url("/big"),
       {.max_body_bytes = 1000},
       "answer larger than 1000 bytes",
       kInternal},
      {"scheme", "ftp://127.0.0.1/x", {}, "Unsupported protocol", kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses a new client but the same thread's curl handle, so the options of one case
    // must not leak into the next.
    auto response = HttpClient(c.options).Send({.url = c.url});
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_NE(response.error().Message().find(c.expected), std::string::npos)
        << response.error().Message();
    EXPECT_TRUE(response.error().Message().starts_with("GET ")) << response.error().Message();
    EXPECT_EQ(response.error().Kind(), c.kind);
    EXPECT_EQ(response.error().Message().find("secret"), std::string::npos)
        << response.error().Message();
  }
}

// A self-signed certificate for 127.0.0.1, made in memory.
struct SelfSigned {
  SelfSigned() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so the dates are in order and the refusal comes
    // from missing trust.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key.
    // Signing comes after all fields are set, because the signature covers them.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to certificate and key, so both can be released here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~SelfSigned() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

TEST(HttpClient, RefusesAnUntrustedCertificate) {
  // Declared before the server, so the context is freed only after the server's threads have
  // ended.
  SelfSigned tls;
  ASSERT_NE(tls.ctx, nullptr);
  LoopbackServer server([](const SeenRequest&) { return Answer(200, "OK", "secret"); }, tls.ctx);
  auto response = HttpClient().Send({.url = server.Url("/x")});
  ASSERT_FALSE(response.has_value()) << "status " << response->status;
  EXPECT_NE(response.error().Message().find("certificate"), std::string::npos)
      << response.error().Message();
  // The handshake fails before any HTTP is sent, so the handler never sees a request.
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace moku::net
