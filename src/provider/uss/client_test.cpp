/*
 * Checks the UpYun signatures against fixed strings and the client's calls against a loopback
 * server. The client test fixes the clock, makes two calls that succeed and two that fail, and
 * then reads the recorded requests, which come back in call order because each call waits for its
 * answer. The server's handler decides by the path first and the method second.
 */
#include "provider/uss/client.h"

#include <gtest/gtest.h>

#include "provider/testing.h"

namespace moku::uss {
namespace {

using namespace std::chrono;
using provider::testing::Answer;
using provider::testing::LoopbackServer;
using provider::testing::SeenRequest;

// Upyun's published examples, byte for byte.
TEST(UssSignature, PublishedVectors) {
  // Legacy: md5hex("GET&/bucket/sub&Wed, 29 Oct 2014 02:26:58 GMT&0&md5hex(password)").
  EXPECT_EQ(LegacyAuthorization("operator", "password",
                                {"GET", "/bucket/sub", "Wed, 29 Oct 2014 02:26:58 GMT", "0"}),
            "UpYun operator:03db45e2904663c5c9305a9c6ed62af3");
  EXPECT_EQ(Authorization("operator123", "password123", "PUT", "/upyun-temp/demo.jpg",
                          "Wed, 09 Nov 2016 14:26:58 GMT", "7ac66c0f148de9519b8bd264312c4d64"),
            "UPYUN operator123:YUaAZX+WNAcJdNGHS5SBlITME5A=");
  EXPECT_EQ(Token("secret", 1370000600, "/dir/pic.jpg"), "0c1eac4957d37f3f25");
}

TEST(UssClient, DefaultsToTheRestHostOverHttps) {
  // An empty rest_base asks the constructor for its default; no request is made.
  Client client({.bucket = "b", .operator_name = "op", .password = "pw", .rest_base = {}});
  EXPECT_EQ(client.rest_base(), "https://v0.api.upyun.com");
}

TEST(UssClient, InfoAndDeleteAreSignedAndShaped) {
  LoopbackServer server([](const SeenRequest& request) {
    // Tested before the method, so HEAD and DELETE of this file both get a 404; the JSON reaches
    // only the DELETE, since the server sends no body for HEAD.
    if (request.target.ends_with("missing.txt")) {
      return Answer{404, "", R"({"msg":"file or directory not found","code":40400001,"id":"r1"})"};
    }
    if (request.method == "HEAD") {
      return Answer{200,
                    "x-upyun-file-type: file\r\nx-upyun-file-size: 13\r\n"
                    "x-upyun-file-date: 1557989151\r\n"
                    "Content-Md5: 3858f62230ac3c915f300c664312c63f\r\n"
                    "Content-Type: text/plain\r\n",
                    ""};
    }
    return Answer{200, "", ""};
  });
  const auto now = sys_days{2016y / November / 9} + 14h + 26min + 58s;
  // rest_base sends the calls to the loopback server, and the fixed clock makes the Date header
  // and the signature predictable.
  Client client({.bucket = "moku-bucket",
                 .operator_name = "op",
                 .password = "pw",
                 .rest_base = server.Base()},
                [now] { return now; });

  auto info = client.GetInfo("dir/a b.txt");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->type, "file");
  EXPECT_EQ(info->size, 13);
  EXPECT_EQ(info->md5, "3858f62230ac3c915f300c664312c63f");
  EXPECT_EQ(info->content_type, "text/plain");
  ASSERT_TRUE(client.Delete("dir/a b.txt").has_value());

  auto missing_info = client.GetInfo("missing.txt");
  ASSERT_FALSE(missing_info.has_value());
  // A HEAD answer has no body: the status names the failure.
  EXPECT_EQ(missing_info.error().Text(), "NotFound: Not Found (status 404)");
  auto missing_delete = client.Delete("missing.txt");
  ASSERT_FALSE(missing_delete.has_value());
  // Here the body is present, so its code and msg replace the pair derived from the status.
  EXPECT_EQ(missing_delete.error().Text(), "40400001: file or directory not found (status 404)");
  EXPECT_EQ(missing_delete.error().request_id, "r1");

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  const std::string date = "Wed, 09 Nov 2016 14:26:58 GMT";
  // Entries 0 and 1 are the HEAD and DELETE of "dir/a b.txt"; 2 and 3 belong to the missing file
  // and are only counted.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(seen[i].method);
    EXPECT_EQ(seen[i].method, i == 0 ? "HEAD" : "DELETE");
    EXPECT_EQ(seen[i].target, "/moku-bucket/dir/a%20b.txt");
    EXPECT_EQ(seen[i].headers.Get("Date"), date);
    EXPECT_EQ(seen[i].headers.Get("Authorization"),
              Authorization("op", "pw", seen[i].method, "/moku-bucket/dir/a%20b.txt", date));
    EXPECT_FALSE(seen[i].headers.Has("x-upyun-async"));
    EXPECT_FALSE(seen[i].headers.Has("x-upyun-folder"));
  }
}

}  // namespace
}  // namespace moku::uss
