/*
 * Drives the share routes in process, through a router, under a clock the tests move, and checks
 * the cookie and token that a share's secret buys. A test makes a share as its owner, draws a
 * token with the secret, then shows that token in a Cookie header to the same share or another
 * one. The share operations and the token signer both read now_ through a lambda, so setting now_
 * between two calls ages the share and its tokens together.
 */
#include "api/share.h"

#include <gtest/gtest.h>

#include <optional>

#include "auth/access.h"
#include "http/router.h"
#include "usecase/testing.h"
#include "util/base64.h"

namespace moku::api {
namespace {

using namespace std::chrono_literals;
using repo::testing::At;

// The share routes over a real database and bucket with the clock pinned,
// behind a stand-in for the access check that records the caller named in
// the "X-Uid" header. What only a pinned clock shows: the cookie's lifetime
// and the token's claims and end.
class ShareTokenTest : public usecase::testing::FsTest {
 protected:
  void SetUp() override {
    // The suite is instantiated over the engines of db::testing; the others stop here, before the
    // base class sets anything up.
    if (GetParam().name != "sqlite") GTEST_SKIP() << "one engine is enough";
    FsTest::SetUp();
    // A skip or fatal failure inside FsTest::SetUp returns from that function alone. Without this
    // check the lines below would dereference vfs_ after a broken setup.
    if (IsSkipped() || HasFatalFailure()) return;
    // Built here and not in the member list because it needs vfs_ from the base SetUp. The lambda
    // reads now_ at call time, so a test may move the clock afterwards.
    resource_.emplace(
        usecase::ShareLinks(shares_, matters_, *vfs_, signer_, [this] { return now_; }), limits_);
    http::RouterGroup api = router_.Group(
        "/api", {[](http::Context& ctx) {
          // Without the header the uid is 0, which is how the visitor calls of these tests arrive.
          // A header that is sent must hold a number, or stoll throws.
          std::string uid(ctx.Header("X-Uid"));
          auth::SetCaller(ctx, {uid.empty() ? 0 : std::stoll(uid), {model::kRoleMember}});
        }});
    resource_->Register(api);
  }

  struct Answer {
    int status;
    util::Json body;
    std::string cookie;  // the Set-Cookie header
  };

  // Runs one request to its end without a socket. The path is stored as both path and raw_path, so
  // it must need no decoding, and the route must answer JSON because the body is parsed.
  Answer Call(std::string method, std::string path, std::string body = {},
              http::Headers headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = req.raw_path = std::move(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    http::Context ctx(std::move(req));
    router_.Serve(ctx);
    return {ctx.Resp().status, util::Json::parse(ctx.Resp().body),
            std::string(http::FindHeader(ctx.Resp().headers, "Set-Cookie"))};
  }

  // A protected share of a new folder, made by its owner.
  util::Json NewShare(const std::string& folder, std::int64_t expire_sec) {
    model::Matter shared = Folder("", folder);
    util::Json body = {{"matter", shared.alias}, {"private", true}, {"expire_sec", expire_sec}};
    Answer created = Call("POST", "/api/shares", body.dump(), {{"X-Uid", std::to_string(kOwner)}});
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function returning
    // Json does not allow.
    EXPECT_EQ(created.status, 200) << created.body;
    return created.body["data"];
  }

  // Sends no X-Uid unless the test adds one, so the secret alone has to earn the token.
  Answer Draw(const util::Json& share, http::Headers headers = {}) {
    util::Json body = {{"secret", share["secret"]}};
    return Call("POST", "/api/shares/" + share["alias"].get<std::string>() + "/token", body.dump(),
                std::move(headers));
  }

  Answer SharedMatter(const util::Json& share, const std::string& token) {
    return Call("GET", "/api/shares/" + share["alias"].get<std::string>() + "/matter", {},
                {{"Cookie", "share-token=" + token}});
  }

  // Cuts the name, then stops at the first attribute: "share-token=abc; Path=/" gives "abc". The
  // cookie must start with that name, since its 12 characters are removed unseen.
  static std::string TokenOf(const std::string& cookie) {
    std::string_view rest(cookie);
    rest.remove_prefix(std::string_view("share-token=").size());
    return std::string(rest.substr(0, rest.find(';')));
  }

  // Takes the part between the first and the last dot: in "aa.bbb.cc" the dots are at 2 and 6, so
  // 6 - 2 - 1 = 3 characters are decoded. The signature is not checked; a payload that does not
  // decode gives a null value.
  static util::Json ClaimsOf(const std::string& token) {
    std::size_t first = token.find('.');
    auto payload =
        util::Base64UrlDecode(token.substr(first + 1, token.rfind('.') - first - 1), false);
    return payload ? util::Json::parse(*payload) : util::Json();
  }

  dao::ShareDao shares_{factory_};
  auth::JWTUtil signer_{std::string(128, 's'), [this] { return now_; }};
  // A lookup that finds no setting under any name. It is declared before limits_, which is
  // constructed from it.
  cli::Config config_{[](const std::string&) { return std::optional<std::string>(); }};
  auth::Limits limits_{config_};  // the defaults
  std::optional<ShareResource> resource_;
  http::Router router_{false};
};

TEST_P(ShareTokenTest, TheCookieLivesFromIssueToTheSharesExpiry) {
  // The fractions tell truncation from rounding: rounding would make the 99.5 seconds left 100 and
  // the issue time 01:30:06.
  now_ = At("2024-03-15 01:30:05.250000");
  util::Json share = NewShare("docs", 100);  // ends 01:31:45.25
  now_ = At("2024-03-15 01:30:05.750000");

  Answer plain = Draw(share);
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::string token = TokenOf(plain.cookie);
  // 99.5 seconds left: the fraction is dropped.
  EXPECT_EQ(plain.cookie, "share-token=" + token + "; Path=/; Max-Age=99; HttpOnly; SameSite=Lax");
  Answer secure = Draw(share, {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(secure.cookie, "share-token=" + TokenOf(secure.cookie) +
                               "; Path=/; Max-Age=99; HttpOnly; Secure; SameSite=Lax");

  util::Json claims = ClaimsOf(token);
  EXPECT_EQ(claims["sub"], share["alias"]);
  // Each claim is cut to whole seconds by itself, 45.25 to 45 and 05.75 to 05. So exp - iat is 100
  // although Max-Age is 99.
  EXPECT_EQ(claims["exp"], At("2024-03-15 01:31:45").Unix());
  EXPECT_EQ(claims["iat"], At("2024-03-15 01:30:05").Unix());
  EXPECT_EQ(claims["nbf"], At("2024-03-15 01:30:05").Unix());
  for (const char* absent : {"iss", "aud", "jti", "roles"}) {
    EXPECT_FALSE(claims.contains(absent)) << absent;
  }
}

TEST_P(ShareTokenTest, TheTokenEndsWithItsShare) {
  util::Json share = NewShare("docs", 100);  // ends 01:31:45
  const std::string token = TokenOf(Draw(share).cookie);
  // Still live at both later instants, so a refusal from it is about the token and not about the
  // share.
  util::Json other = NewShare("photos", 3600);

  now_ = At("2024-03-15 01:31:45");  // the last instant of the share
  EXPECT_EQ(SharedMatter(share, token).status, 200);
  EXPECT_EQ(SharedMatter(other, token).body["msg"], usecase::kUnmatchedToken);

  // One second past the end, the token's own share answers for itself with 403, while the live
  // share gets as far as the token and reports its age: 46 - 45 = 1s.
  now_ = At("2024-03-15 01:31:46");
  Answer late = SharedMatter(share, token);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body["msg"], usecase::kShareExpired);
  Answer elsewhere = SharedMatter(other, token);
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(elsewhere.body["msg"], "token is expired by 1s");

  // Drawn after the expiry, the token is born expired and its cookie deleted.
  Answer born = Draw(share);
  ASSERT_EQ(born.status, 200) << born.body;
  EXPECT_EQ(born.cookie,
            "share-token=" + TokenOf(born.cookie) + "; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The exp claim stays at the share's end, 01:31:45, so a token issued at 01:31:46 is already a
  // second late.
  EXPECT_EQ(SharedMatter(other, TokenOf(born.cookie)).body["msg"], "token is expired by 1s");
}

INSTANTIATE_TEST_SUITE_P(Engines, ShareTokenTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::api
