/*
 * Checks how a list of trusted proxies is read and which address is then taken for the client. The
 * first test parses a mixed list and asks what it trusts; the second builds requests from a peer
 * and headers and compares what ClientOf returns. The peer is plain text in the request, so no
 * socket is opened.
 */
#include "auth/client_address.h"

#include <gtest/gtest.h>

namespace moku::auth {
namespace {

http::Context Request(std::string peer, http::Headers headers) {
  http::Request request;
  request.remote_addr = std::move(peer);
  request.headers = std::move(headers);
  return http::Context(std::move(request));
}

TEST(TrustedProxiesTest, ReadsAddressesAndNetworks) {
  auto proxies = TrustedProxies::Parse("10.0.0.0/8, 192.168.1.7 ::1  fd00::/8");
  ASSERT_TRUE(proxies) << proxies.error().Message();
  for (const char* trusted : {"10.1.2.3", "192.168.1.7", "::1", "fd12::5", "::ffff:10.9.9.9"}) {
    EXPECT_TRUE(proxies->Trusts(trusted)) << trusted;
  }
  for (const char* other : {"11.0.0.1", "192.168.1.8", "::2", "fe80::1", "junk", ""}) {
    EXPECT_FALSE(proxies->Trusts(other)) << other;
  }
  for (const char* bad : {"10.0.0.0/33", "example.com", "::/129", "1.2.3.4/x"}) {
    auto refused = TrustedProxies::Parse(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), std::string("invalid trusted proxy: ") + bad);
  }
  EXPECT_FALSE(TrustedProxies::Parse("")->Trusts("127.0.0.1"));
}

TEST(TrustedProxiesTest, TakesTheForwardedAddressOnlyFromTrustedProxies) {
  auto proxies = *TrustedProxies::Parse("127.0.0.1 10.0.0.0/8");
  struct Case {
    const char* peer;
    http::Headers headers;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.9:4000", {{"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.9"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      // What the client itself wrote before the proxies counts for nothing.
      {"127.0.0.1:4000", {{"X-Forwarded-For", "1.1.1.1, 198.51.100.1, 10.0.0.2"}}, "198.51.100.1"},
      {"127.0.0.1:4000",
       {{"X-Forwarded-For", "1.1.1.1"}, {"x-forwarded-for", "198.51.100.2"}},
       "198.51.100.2"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "10.0.0.3, 10.0.0.2"}}, "10.0.0.3"},
      {"127.0.0.1:4000", {}, "127.0.0.1"},
      {"[::1]:4000", {{"X-Forwarded-For", "198.51.100.1"}}, "::1"},
  };
  for (const auto& c : cases) {
    http::Context ctx = Request(c.peer, c.headers);
    EXPECT_EQ(proxies.ClientOf(ctx), c.client) << c.peer;
  }
  http::Context ctx = Request("127.0.0.1:4000", {{"X-Forwarded-For", "198.51.100.1"}});
  EXPECT_EQ(TrustedProxies().ClientOf(ctx), "127.0.0.1");
}

}  // namespace
}  // namespace moku::auth
