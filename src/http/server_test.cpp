#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/one_cpu_testing.h"

namespace moku::http {
namespace {

using namespace std::chrono_literals;

// A raw loopback client, so malformed and partial requests can be sent.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int on = 1;  // each Send leaves as its own segment
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Sends the pieces apart, so that the server reads them one by one.
  bool SendApart(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      if (!Send(piece)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return true;
  }
  ~Client() { ::close(fd_); }

  // Makes a single send call and reports a partial write as failure. MSG_NOSIGNAL matters because
  // the server closes connections in many tests: a write to a closed one must fail, not kill the
  // process with SIGPIPE.
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Reads until `want` appears, the peer closes, or `limit` passes.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds limit = 3000ms) {
    // Searches everything received since the last Clear, so waiting for the same text twice needs
    // a Clear in between. An empty `want` never matches, which makes the call read until the peer
    // closes or the limit passes.
    return Read([&] { return !want.empty() && received_.find(want) != std::string::npos; }, limit);
  }
  // Reads until `count` bytes arrived in all, the peer closes, or `limit` passes.
  std::string ReadAtLeast(std::size_t count, std::chrono::milliseconds limit) {
    return Read([&] { return received_.size() >= count; }, limit);
  }

  // Waits for a text that no test makes the server send, so the read ends only on a close or at
  // the limit. Once set, closed_ stays true.
  bool Closed(std::chrono::milliseconds limit = 3000ms) {
    ReadUntil("\x01never", limit);
    return closed_;
  }
  // Closes only the sending half: the server sees the end of input, but its answer can still be
  // read.
  void CloseSending() { ::shutdown(fd_, SHUT_WR); }
  bool connected() const { return connected_; }
  void Clear() { received_.clear(); }

 private:
  // The loop behind the public reads. `done` is tested before the first wait, so bytes that
  // arrived during an earlier call can satisfy it without touching the socket. It returns a copy
  // of all the text held, also when it gives up.
  template <class Done>
  std::string Read(const Done& done, std::chrono::milliseconds limit) {
    // Fixed once for the whole call, so a peer that trickles bytes cannot stretch the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      // The check on `left` has to come before poll, which takes a negative timeout as "wait
      // forever".
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[64 * 1024];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Starts a server with the given handler, or with one that echoes "METHOD path body". The space
  // before the body is there even when the body is empty, which the length checks below count on.
  void Start(ServerLimits limits, HttpServer::Handler handler = nullptr) {
    if (!handler) {
      handler = [](Context& ctx) {
        ctx.Data(200, "text/plain", ctx.Req().method + " " + ctx.Req().path + " " + ctx.Req().body);
      };
    }
    server_ = std::make_unique<HttpServer>(std::move(handler), limits);
    // Port 0 lets the kernel pick a free port, which Port() then reports. Listening before the
    // thread starts means clients can connect as soon as Start returns.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { server_->Serve(); });
  }
  // Shutdown makes Serve return, which lets the join finish; only then may the server go, since
  // that thread is still using it. A test may already have called Shutdown itself.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(5s);
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  std::uint16_t Port() const { return server_->Port(); }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start({});
  Client client(Port());
  ASSERT_TRUE(client.connected());
  // Both requests go out in one write, so the second is already buffered while the first is served
  // and must not be lost or need another event.
  client.Send(
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /p HTTP/1.1\r\nHost: h\r\n"
      "Content-Length: 4\r\n\r\nbody");
  std::string answers = client.ReadUntil("POST /p body");
  EXPECT_NE(answers.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // "GET /a b " is 9 bytes: the path is counted decoded, the query is left out and the final space
  // is included.
  EXPECT_NE(answers.find("Content-Length: 9\r\n"), std::string::npos);
  EXPECT_NE(answers.find("Date: "), std::string::npos);
  EXPECT_NE(answers.find("GET /a b "), std::string::npos);
  EXPECT_NE(answers.find("POST /p body"), std::string::npos);
  EXPECT_EQ(answers.find("Connection: close"), std::string::npos);

  client.Clear();
  client.Send("HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The request asked for a close, so reading with an empty `want` gathers the entire answer.
  std::string head = client.ReadUntil("");
  // "HEAD /h " is 8 bytes: the length describes the body that is held back.
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(head.find("HEAD /h"), std::string::npos);  // no body for HEAD
  EXPECT_TRUE(client.Closed());
}

TEST_F(ServerTest, RefusesOversizedAndMalformedRequests) {
  ServerLimits limits;
  limits.max_header_bytes = 1024;
  // The chunked case declares no total, so its 0x200 = 512 bytes must be measured against this
  // limit of 100 as they are read.
  limits.max_body_bytes = 100;
  Start(limits);

  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Refused on the declared length alone: the body is never sent.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
           std::string(0x200, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  // Every case needs a fresh connection, because the server closes the one it refused.
  for (const auto& [request, status_line] : cases) {
    Client client(Port());
    client.Send(request);
    std::string answer = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind(status_line, 0), 0u) << request << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(client.Closed()) << status_line;
  }
  // The server is still fine afterwards.
  Client after(Port());
  after.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(after.ReadUntil("GET /ok").find("200 OK"), std::string::npos);
}

// Framing refused after the head: the 400 goes out, the connection closes and
// the handler never sees the request, though the parser had it complete.
TEST_F(ServerTest, RefusedRequestsReachNoHandler) {
  std::atomic<int> served = 0;
  Start({}, [&served](Context& ctx) {
    ++served;
    ctx.Data(200, "text/plain", "served");
  });
  const std::string_view framings[] = {
      "Host: a\r\nHost: b\r\n",
      "Host: a\r\nTransfer-Encoding: identity\r\n",
      "Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n",
  };
  for (std::string_view framing : framings) {
    Client client(Port());
    client.Send("DELETE /thing HTTP/1.1\r\n" + std::string(framing) + "\r\n");
    std::string answer = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << framing;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_TRUE(client.Closed()) << framing;
    EXPECT_EQ(client.ReadUntil("").find("served"), std::string::npos) << framing;
  }
  EXPECT_EQ(served, 0);
  Client after(Port());
  after.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = after.ReadUntil("served");
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
  EXPECT_EQ(served, 1);
}

// A client that sends its request and closes its side at once still gets the
// answer, and the connection ends then rather than at the idle timeout.
TEST_F(ServerTest, AnswersAndClosesHalfClosedClients) {
  Start({});
  Client client(Port());
  client.Send("GET /bye HTTP/1.1\r\nHost: h\r\n\r\n");
  // The end of input can reach the server together with the request, so a hang-up event must not
  // discard bytes that still await an answer.
  client.CloseSending();
  EXPECT_NE(client.ReadUntil("GET /bye").find("200 OK"), std::string::npos);
  EXPECT_TRUE(client.Closed(2000ms));
}

TEST_F(ServerTest, ReadsBodiesThatArriveInPieces) {
  Start({});
  Client client(Port());
  client.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n");
  // Exact equality shows that nothing but the interim reply was sent before the body arrived.
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Clear();
  for (std::string_view piece : {"one", "two", "six"}) {
    // The pauses make it likely that each piece arrives alone, so the server has to resume the
    // same body until its 9 bytes are complete.
    std::this_thread::sleep_for(20ms);
    client.Send(piece);
  }
  EXPECT_NE(client.ReadUntil("POST /p onetwosix").find("200 OK"), std::string::npos);
}

// The limit counts the request line and the fields together, to the byte,
// whether the head comes in one read or in many.
TEST_F(ServerTest, HeadLimitIsExactHoweverTheHeadArrives) {
  ServerLimits limits;
  limits.max_header_bytes = 1024;
  Start(limits);
  auto head = [](std::size_t size) {
    std::string start = "GET /h HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  auto pieces = [](const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
    return out;
  };
  for (std::size_t size : {1024, 1025, 1100}) {
    for (std::size_t piece : {size, std::size_t{300}, std::size_t{50}}) {
      Client client(Port());
      ASSERT_TRUE(client.SendApart(pieces(head(size), piece)));
      std::string answer = client.ReadUntil("\r\n\r\n");
      const char* status = size <= 1024 ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 ";
      EXPECT_EQ(answer.rfind(status, 0), 0u) << size << " in pieces of " << piece << "\n" << answer;
    }
  }
}

// A chunked body's end in several reads: the last chunk, the trailer and the
// final line apart (the parser must never be handed a partial end again).
TEST_F(ServerTest, ReadsChunkedEndsThatArriveInPieces) {
  Start({});
  const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::vector<std::string>> bodies = {
      {"0\r\n", "\r\n"},
      {"0\r\n", "\r", "\n"},
      {"0\r\n", "X", "-T: 1\r\n", "\r\n"},
      {"5\r\nhello\r\n0\r\n", "\r", "\n"},
      {"5\r\nhello\r\n", "0", "\r\n", "X-T: 1\r\n", "\r", "\n"},
  };
  for (const auto& body : bodies) {
    Client client(Port());
    ASSERT_TRUE(client.Send(head));
    ASSERT_TRUE(client.SendApart(body));
    bool data = body.front().starts_with("5");
    std::string answer = client.ReadUntil(data ? "POST /c hello" : "POST /c ");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << body.size() << "\n" << answer;
  }
}

// Handlers may block for long (a database, a bucket): other connections are
// served meanwhile, even with a single worker kept free.
TEST_F(ServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  std::promise<void> release;
  // Shared, so that a single set_value frees every handler waiting on it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  ServerLimits limits;
  // Asks for one worker that is not stuck, so each blocked handler has to be made up for by a
  // newly started worker.
  limits.workers = 1;
  Start(limits, [&](Context& ctx) {
    if (ctx.Req().path == "/slow") {
      ++blocked;
      released.wait();
    }
    ctx.Data(200, "text/plain", "done " + ctx.Req().path);
  });
  std::vector<std::unique_ptr<Client>> slow, fast;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(Port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Polls for up to 3 seconds. Reaching four already proves that the pool grew, since the initial
  // worker can be inside only one handler.
  for (int i = 0; i < 300 && blocked < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 4);
  // A burst, so that ready connections come in batches behind a blocked one.
  for (int i = 0; i < 16; ++i) fast.push_back(std::make_unique<Client>(Port()));
  // Clients 0, 4, 8 and 12 block in each round while the other twelve need answers. With the first
  // four that makes 12 blocked handlers at the end, well under the default cap of at least 64
  // workers.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 16; ++i) {
      fast[i]->Send(i % 4 == 0 ? "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"
                               : "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (int i = 0; i < 16; ++i) {
      if (i % 4 == 0) continue;
      EXPECT_NE(fast[i]->ReadUntil("done /fast").find("done /fast"), std::string::npos) << i;
      // Without this, the second round would find the first round's answer and pass without
      // waiting.
      fast[i]->Clear();
    }
    // The old connections are still held by blocked handlers and could not carry another request,
    // so the next round gets new ones in their places.
    for (int i = 0; i < 16; i += 4) fast[i] = std::make_unique<Client>(Port());
  }
  release.set_value();
  for (auto& client : slow) {
    EXPECT_NE(client->ReadUntil("done /slow").find("done /slow"), std::string::npos);
  }
  // The handlers use `released` and `blocked` by reference, so they have to be done before these
  // locals go out of scope.
  EXPECT_TRUE(server_->Shutdown(3s));  // no handler still waits on `released`
}

TEST_F(ServerTest, WritesLargeAnswersToSlowReaders) {
  // 8 MiB, large enough that the write is expected to stall until the client reads.
  const std::string big(8 << 20, 'b');
  ServerLimits limits;
  limits.workers = 1;
  Start(limits, [&](Context& ctx) {
    ctx.Data(200, "text/plain", ctx.Req().path == "/big" ? big : "small");
  });
  Client reader(Port());
  reader.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the socket fills; the worker waits for room
  Client other(Port());
  other.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  // The only initial worker is held up in a write here, not in a handler; the housekeeper must
  // treat both alike and start another.
  EXPECT_NE(other.ReadUntil("small").find("200 OK"), std::string::npos);
  // The offset just past the blank line, 4 being the length of "\r\n\r\n". This read may already
  // have taken in part of the body, which is why the next one counts from the start of the answer.
  std::size_t head = reader.ReadUntil("\r\n\r\n").find("\r\n\r\n") + 4;
  std::string answer = reader.ReadAtLeast(head + big.size(), 20000ms);
  EXPECT_EQ(answer.size(), head + big.size());
  // The size alone would miss bytes that were repeated or mixed up, so the content is compared
  // too.
  EXPECT_TRUE(answer.ends_with(big));
}

TEST_F(ServerTest, DropsSlowHeadersWhileServingOthers) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  Start(limits);
  Client slow(Port());
  // The header line never ends, so only header_timeout can finish this connection.
  slow.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Half: ");
  Client fast(Port());
  fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(fast.ReadUntil("GET /fast").find("200 OK"), std::string::npos);
  EXPECT_TRUE(slow.Closed(3000ms));
  EXPECT_EQ(slow.ReadUntil(""), "");  // dropped without an answer
}

TEST_F(ServerTest, ClosesIdleKeepAliveConnections) {
  ServerLimits limits;
  limits.idle_timeout = 200ms;
  Start(limits);
  Client client(Port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The idle period can only begin once the request has been answered, so the answer is awaited
  // first.
  client.ReadUntil("GET /");
  EXPECT_TRUE(client.Closed(3000ms));
}

// A newcomer beyond the bound takes the place of the connection idle longest;
// only when every connection is in a request is it refused.
TEST_F(ServerTest, ReclaimsIdleConnectionsBeyondTheBound) {
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  Client a(Port()), b(Port());
  a.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  a.ReadUntil("GET /a");
  // A worker parks a connection just after writing its answer: give a's park
  // time to land before b's, so a is surely the one idle longest.
  std::this_thread::sleep_for(150ms);
  b.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  b.ReadUntil("GET /b");
  // On a busy machine a newcomer may still find both busy: it then tries again.
  std::unique_ptr<Client> c;
  std::string answer;
  // A refused attempt receives a 503 and a close, so ReadUntil returns early and the loop goes on.
  // Replacing c closes the refused client's socket.
  for (int attempt = 0; attempt < 50 && answer.find("200 OK") == std::string::npos; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);
    c = std::make_unique<Client>(Port());
    c->Send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    answer = c->ReadUntil("GET /c");
  }
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_TRUE(a.Closed());

  for (Client* busy : {&b, c.get()}) {  // each waits for its body
    busy->Clear();
    // The interim 100 reply shows that the server has read the headers and is waiting for the
    // body. From then on the connection is in a request and cannot be reclaimed as idle.
    busy->Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    busy->ReadUntil("\r\n\r\n");
  }
  Client d(Port());
  // d sends nothing: the refusal is made on admission, before any request is read.
  EXPECT_EQ(d.ReadUntil("\r\n").rfind("HTTP/1.1 503 Service Unavailable", 0), 0u);
  EXPECT_TRUE(d.Closed());
  b.Send("ok");
  // b completes its request, so turning d away cost no connection that was in use.
  EXPECT_NE(b.ReadUntil("POST /p ok").find("200 OK"), std::string::npos);
}

// Blocked handlers start workers only up to the cap on threads; requests
// beyond it wait for a worker to come free.
TEST_F(ServerTest, CapsTheWorkersThatBlockedHandlersStart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  ServerLimits limits;
  limits.workers = 1;
  // Of the six requests below, three enter the handler and the other three wait for a worker.
  limits.max_workers = 3;
  Start(limits, [&](Context& ctx) {
    // The count only rises, so a handler entered beyond the cap at any moment would still show in
    // the check.
    ++blocked;
    released.wait();
    ctx.Data(200, "text/plain", "done");
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(Port()));
    clients.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int i = 0; i < 300 && blocked < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // many housekeeping rounds, each free to start a worker
  EXPECT_EQ(blocked, 3);
  release.set_value();
  // All six answers have to come, which proves that the requests beyond the cap were delayed, not
  // dropped.
  for (auto& client : clients) {
    EXPECT_NE(client->ReadUntil("done").find("200 OK"), std::string::npos);
  }
}

TEST_F(ServerTest, ShutdownClosesIdleAndTimesOutOnRequestsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  Start({}, [&](Context& ctx) {
    if (ctx.Req().path == "/slow") {
      entered = true;
      released.wait();
    }
    ctx.Data(200, "text/plain", "done");
  });
  Client idle(Port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadUntil("done");
  Client busy(Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 300 && !entered; ++i) std::this_thread::sleep_for(10ms);
  // The slow request must be inside its handler before Shutdown begins; a connection still waiting
  // for a request would simply be closed as idle.
  ASSERT_TRUE(entered);

  auto stopped = server_->Shutdown(200ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "context deadline exceeded");
  // Idle connections are closed even though the shutdown as a whole ran out of time.
  EXPECT_TRUE(idle.Closed());

  release.set_value();
  std::string answer = busy.ReadUntil("done");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);  // finished, then closed
  // Shutdown can be repeated after a timeout: the server is still stopping, and this call just
  // waits for the connections that were left.
  EXPECT_TRUE(server_->Shutdown(3s));
  EXPECT_EQ(server_->ActiveConnections(), 0u);
}

TEST(HttpServerListen, ReportsBusyPortsAndBadAddresses) {
  HttpServer first([](Context&) {});
  // Listening is enough to hold the port, so Serve is never called here. SO_REUSEADDR does not let
  // a second socket bind an address that another one is listening on.
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  HttpServer second([](Context&) {});
  std::string address = "127.0.0.1:" + std::to_string(first.Port());
  auto busy = second.Listen(address);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "listen tcp " + address + ": bind: address already in use");
  // The failed attempt left no socket behind in `second`, so it can be asked again. 70000 has five
  // digits and passes the length check, then fails against the maximum of 65535.
  auto bad = second.Listen(":70000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listen tcp: address 70000: invalid port");
}

// The pool follows the CPUs it is given, or those the process may use;
// workers given explicitly win.
TEST(HttpServerLimits, SizesThePoolByCpus) {
  struct Case {
    std::size_t cpus, workers, max_workers;
    std::size_t want_workers, want_max_workers;
  };
  const Case cases[] = {
      {1, 0, 0, 4, 64},    {2, 0, 0, 8, 64},   {3, 0, 0, 12, 64},     {16, 0, 0, 64, 128},
      {2, 5, 0, 5, 64},    {64, 1, 0, 1, 512}, {2, 100, 0, 100, 100}, {4, 0, 10, 16, 16},
  };
  for (const Case& c : cases) {
    ServerLimits limits;
    limits.cpus = c.cpus;
    limits.workers = c.workers;
    limits.max_workers = c.max_workers;
    HttpServer server([](Context&) {}, limits);
    EXPECT_EQ(server.Limits().workers, c.want_workers) << c.cpus << " CPUs";
    EXPECT_EQ(server.Limits().max_workers, c.want_max_workers) << c.cpus << " CPUs";
  }
}

// Left at 0, the CPUs are the calling thread's affinity mask (bounded by any
// cgroup quota): pinned to one CPU, the pool is sized by one.
TEST(HttpServerLimits, CountsTheCpusOfTheAffinityMask) {
  util::testing::PinnedToOneCpu pinned;
  EXPECT_EQ(HttpServer([](Context&) {}).Limits().cpus, 1u);
}

}  // namespace
}  // namespace moku::http
