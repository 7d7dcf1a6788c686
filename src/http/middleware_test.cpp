/*
 * Checks the layout of the access line by formatting a filled-in context directly, without running
 * a handler chain. The time stamp changes from run to run, so it is matched by pattern, and the
 * remainder is compared literally.
 */
#include "http/middleware.h"

#include <regex>

#include <gtest/gtest.h>

namespace moku::http {
namespace {

using namespace std::chrono_literals;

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
  // The pattern includes the first separator, so the remainder starts at the status column.
  const std::string stamp = R"(\[MOKU\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| )";
  struct Case {
    Request request;
    int status;
    std::chrono::nanoseconds latency;
    std::vector<std::string> errors;
    std::string rest;  // the line after the time stamp
  };
  // The address column shows neither the port nor IPv6 brackets. In the second case 3723 s is 3600
  // + 120 + 3, hence 1h2m3s.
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
    // ASSERT leaves the test on a mismatch, before the match length is used to cut the line.
    ASSERT_TRUE(std::regex_search(line, prefix, std::regex("^" + stamp))) << line;
    EXPECT_EQ(line.substr(prefix.length()), c.rest);
  }
}

}  // namespace
}  // namespace moku::http
