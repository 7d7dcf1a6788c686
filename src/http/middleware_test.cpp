/*
 * Checks the access-log formatter and the no-store middleware on hand-built contexts, without a
 * server or socket. The log tests turn a Request into one line through AccessLine and compare
 * text: first the column layout behind a variable time stamp, then which parts of the address give
 * way to [redacted]. The last test runs a real handler chain and reads the Cache-Control header
 * left on the response.
 */
#include "http/middleware.h"

#include <regex>

#include <gtest/gtest.h>

namespace moku::http {
namespace {

using namespace std::chrono_literals;

// Sets the status directly on the response, so no handler runs. The line break stays in the result
// and callers have to match it too.
std::string AccessLine(Request request, int status, std::chrono::nanoseconds latency,
                       std::vector<std::string> errors = {}) {
  Context ctx(std::move(request));
  ctx.Resp().status = status;
  for (auto& error : errors) ctx.AddError(std::move(error));
  std::string line;
  AppendAccessLine(line, ctx, latency);
  return line;
}

TEST(AccessLog, LinesHaveFixedColumns) {
  // The stamp depends on the clock, so only its shape is matched; the rest of the line is compared
  // exactly.
  const std::string stamp = R"(\[MOKU\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| )";
  struct Case {
    Request request;
    int status;
    std::chrono::nanoseconds latency;
    std::vector<std::string> errors;
    std::string rest;  // the line after the time stamp
  };
  // The port is cut from the peer address, and so are the brackets of IPv6. 3723 s prints as
  // 1h2m3s (3600 + 120 + 3). Without errors the line ends right after the quoted address, with no
  // further separator.
  const Case cases[] = {
      // "µ" is one character of two bytes: the column stays 13 characters wide.
      {{.method = "GET", .raw_path = "/api/x", .raw_query = "y=1", .remote_addr = "127.0.0.1:5000"},
       404,
       12345ns,
       {"record not found"},
       "404 |      12.345µs |       127.0.0.1 | GET     \"/api/x?y=1\" | record not found\n"},
      // Fields wider than their column are kept whole.
      {{.method = "OPTIONS", .raw_path = "/", .remote_addr = "[2001:db8::1234:5678:9abc]:80"},
       200,
       3723s,
       {"a", "b"},
       "200 |        1h2m3s | 2001:db8::1234:5678:9abc | OPTIONS \"/\" | a | b\n"},
      {{.method = "PROPFIND", .raw_path = "/p", .remote_addr = "10.0.0.1:1"},
       1000,
       0ns,
       {},
       "1000 |            0s |        10.0.0.1 | PROPFIND \"/p\"\n"},
  };
  for (const Case& c : cases) {
    std::string line = AccessLine(c.request, c.status, c.latency, c.errors);
    std::smatch prefix;
    // Fatal, because the prefix length used below means nothing without a match.
    ASSERT_TRUE(std::regex_search(line, prefix, std::regex("^" + stamp))) << line;
    EXPECT_EQ(line.substr(prefix.length()), c.rest);
  }
}

TEST(AccessLog, LeavesOutMailedLinksAndTokenParameters) {
  struct Case {
    Request request;
    std::string target;  // as the line quotes it
  };
  // Parameter names are compared decoded and without regard to case, so `tok%65n` counts as token
  // (%65 is "e") but is logged as it came. `tokens` is another name, and a `token` without "=" has
  // no value to replace.
  const Case cases[] = {
      {{.path = "/u/signin/c2VjcmV0", .raw_path = "/u/signin/c2VjcmV0"}, "/u/signin/[redacted]"},
      {{.path = "/u/password-reset/x/y", .raw_path = "/u/password-reset/x/y", .raw_query = "a=1"},
       "/u/password-reset/[redacted]?a=1"},
      // Escapes in the page's name do not hide the secret.
      {{.path = "/u/signin/s", .raw_path = "/u/%73ignin/s"}, "/u/signin/[redacted]"},
      {{.path = "/u/signin/", .raw_path = "/u/signin/"}, "/u/signin/"},
      {{.path = "/api/x", .raw_path = "/api/x", .raw_query = "token=s&b=2&Token=t&tok%65n=u"},
       "/api/x?token=[redacted]&b=2&Token=[redacted]&tok%65n=[redacted]"},
      {{.path = "/api/x", .raw_path = "/api/x", .raw_query = "tokens=1&token&a=token=&"},
       "/api/x?tokens=1&token&a=token=&"},
      {{.path = "/install", .raw_path = "/install", .raw_query = "code=c0de&codes=1"},
       "/install?code=[redacted]&codes=1"},
  };
  for (const Case& c : cases) {
    std::string line = AccessLine(c.request, 200, 0ns);
    // The quotes and the line break pin the whole field: with no errors given, nothing may follow
    // the address.
    EXPECT_NE(line.find(" \"" + c.target + "\"\n"), std::string::npos) << line;
  }
}

TEST(NoStore, MarksAnswersThatChoseNoCaching) {
  // Reads the header once the chain has run, and copies it because the response goes away with
  // ctx.
  auto answer = [](HandlerFunc handler) {
    HandlersChain chain{NoStore, std::move(handler)};
    Context ctx(Request{});
    ctx.Start(chain, "/api/x", {});
    return std::string(FindHeader(ctx.Resp().headers, "Cache-Control"));
  };
  EXPECT_EQ(answer([](Context& ctx) { ctx.Data(200, "application/json", "{}"); }), "no-store");
  EXPECT_EQ(answer([](Context& ctx) { ctx.AbortWithStatus(401); }), "no-store");
  // Setting the header is enough to keep the handler's choice, even though no body is written.
  EXPECT_EQ(answer([](Context& ctx) { ctx.SetHeader("Cache-Control", "max-age=60"); }),
            "max-age=60");
}

}  // namespace
}  // namespace moku::http
