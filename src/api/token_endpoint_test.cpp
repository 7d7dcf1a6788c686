/*
 * Drives the token endpoint in memory: a test builds a request, hands it to Handle and checks the
 * status, headers and JSON left in the context. The fixture stores an active owner with one key
 * pair, and the signer, the key service and the endpoint share one movable clock, so expiry needs
 * no waiting. Issued tokens are verified with the same SessionTokens object that the key service
 * was given. Some tests swap the installed database handle or capture stderr, both shared by the
 * whole process, so tests must not run side by side in one process.
 */
#include "api/token_endpoint.h"

#include <atomic>

#include <fmt/format.h>

#include "dao/testing.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/random.h"
#include "util/text.h"

namespace moku::api {
namespace {

using dao::testing::Message;
using service::UserKey;

// The second at which the fixture clock starts. Expected expiry times are computed from it, not
// from real time.
constexpr std::int64_t kNow = 1710460800;
constexpr const char* kForm = "application/x-www-form-urlencoded";

// Standard base64 with padding, as HTTP Basic wants it.
std::string StdBase64(const std::string& text) {
  std::string encoded = util::Base64UrlEncode(text, true);
  // The two alphabets differ in two characters only, so mapping those back is enough: the bytes of
  // "a:\xfb\xff" go from YTr7_w== to YTr7/w==.
  for (char& c : encoded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return encoded;
}

// Joins the halves as given, without form-encoding them, so a test that wants a percent escape has
// to put it into the argument itself.
std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + StdBase64(user + ":" + password);
}

// Holds copies of the response, because the context that owned it ends when Call returns.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;

  std::string Header(std::string_view name) const {
    return std::string(http::FindHeader(headers, name));
  }
  util::Json Json() const { return util::Json::parse(body); }
  // Gives an empty string when the object has no error member, so a success can be told from a
  // refusal.
  std::string Error() const { return Json().value("error", ""); }
};

class TokenEndpointTest : public dao::testing::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    // Owner and Key write rows, so the base set-up has to run first; the key in turn needs the
    // owner's id.
    owner_ = Owner("alice");
    key_ = Key(owner_.id, "ci");
  }

  // Stores a user with status 1, which the key exchange accepts; the disabled-owner test moves it
  // to 2. A failed insert is recorded without stopping the test, and the blank user returned has
  // no usable id.
  model::User Owner(const std::string& name) {
    model::User user;
    user.email = name + "@example.com";
    user.username = name;
    user.roles = "member";
    user.status = 1;
    user.ticket = util::RandomText(6);
    auto created = users_.Create(user, 0);
    EXPECT_TRUE(created) << Message(created);
    return created ? *created : model::User{};
  }

  // Returns the key built here rather than a row read back, since Exchange needs its access_key
  // and secret_key to log in.
  model::UserKey Key(std::int64_t uid, const std::string& name) {
    model::UserKey key = model::NewUserKey(uid, name);
    auto created = keys_->Create(key);
    EXPECT_TRUE(created) << Message(created);
    return key;
  }

  // Calls Handle directly, with no router in between, so even a GET reaches the endpoint and its
  // own method check can be tested. It takes the endpoint as an argument so that a second one can
  // be driven too.
  static Answer Call(const TokenEndpoint& endpoint, http::Headers headers, std::string body,
                     std::string method = "POST") {
    http::Request req;
    req.method = std::move(method);
    req.target = req.path = req.raw_path = "/api/tokens";
    req.headers = std::move(headers);
    req.body = std::move(body);
    http::Context ctx(std::move(req));
    endpoint.Handle(ctx);
    return {ctx.Resp().status, ctx.Resp().headers, ctx.Resp().body};
  }

  // Sends a well-formed request for the pair. A null endpoint stands for the fixture's own,
  // because a default argument cannot name a non-static member.
  Answer Exchange(const model::UserKey& key,
                  const std::string& body = "grant_type=client_credentials",
                  const TokenEndpoint* endpoint = nullptr) {
    return Call(endpoint ? *endpoint : endpoint_,
                {{"Authorization", Basic(key.access_key, key.secret_key)}, {"Content-Type", kForm}},
                body);
  }

  // Members are initialised from top to bottom, so now_ and clock_ must stay above the signer, the
  // key service and the endpoint built from them. The clock reads now_ at each call through a
  // pointer to the fixture: one assignment moves time for all three, and none of them may use the
  // clock after the fixture is gone.
  std::atomic<std::int64_t> now_{kNow};
  util::Clock clock_ = [this] {
    return util::Time(util::Time::Point(std::chrono::seconds(now_.load())));
  };
  std::shared_ptr<auth::SessionTokens> tokens_ =
      std::make_shared<auth::SessionTokens>("session-secret", clock_);
  std::shared_ptr<UserKey> keys_ = std::make_shared<UserKey>(tokens_, clock_);
  TokenEndpoint endpoint_{keys_, clock_};
  dao::UserDao users_;
  // Reaches the key rows without going through the key service, so a test can remove a pair behind
  // its back.
  dao::UserKeyDao key_rows_;
  model::User owner_;
  model::UserKey key_;
};

TEST_P(TokenEndpointTest, APairGetsABearerTokenOfItsOwner) {
  Answer answer = Exchange(key_, "grant_type=client_credentials&scope=matter+admin");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(answer.Header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.Header("Pragma"), "no-cache");
  util::Json body = answer.Json();
  std::string token = body.value("access_token", "");
  // Comparing the whole text pins the order of the members as well as their values. The scope sent
  // as matter+admin comes back with a space, since + means a space in a form body.
  EXPECT_EQ(answer.body,
            R"({"access_token":")" + token +
                R"(","token_type":"Bearer","expires_in":7200,"scope":"matter admin"})");

  auto claims = tokens_->Verify(token);
  ASSERT_TRUE(claims) << Message(claims);
  EXPECT_EQ(claims->subject, owner_.IDString());
  EXPECT_EQ(claims->roles, std::vector<std::string>{"member"});
  EXPECT_EQ(claims->expires_at, kNow + 7200);
  // One second past the expiry of kNow + 7200. The clock stays there, and the exchange below still
  // works because its token is stamped with the moved time.
  now_ = kNow + 7201;
  EXPECT_FALSE(tokens_->Verify(token));

  EXPECT_EQ(Exchange(key_).Json().size(), 3u) << "no scope member without a scope";
}

TEST_P(TokenEndpointTest, RenewedAndDeletedPairsAreRefusedAtTheSecretCheck) {
  // ResetSecret puts the new secret into the key it is given, so this copy is what keeps the old
  // one.
  model::UserKey old = key_;
  ASSERT_TRUE(keys_->ResetSecret(key_));
  Answer refused = Exchange(old);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Error(), "invalid_client");
  EXPECT_EQ(refused.Header("WWW-Authenticate"), R"(Basic realm="moku")");
  Answer renewed = Exchange(key_);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_TRUE(tokens_->Verify(renewed.Json().value("access_token", "")));

  ASSERT_TRUE(key_rows_.Delete(key_));
  ::testing::internal::CaptureStderr();
  Answer deleted = Exchange(key_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a refusal, not an internal error";
  EXPECT_EQ(deleted.status, 401);
  // The unknown pair in the table test gets the same description, so a client cannot tell a
  // deleted key from one that never existed.
  EXPECT_EQ(deleted.body,
            R"({"error":"invalid_client","error_description":"client authentication failed"})");
}

// Two endpoints on two connections to one database stand for two processes.
TEST_P(TokenEndpointTest, EndpointsSharingADatabaseSeeEachOthersKeys) {
  std::shared_ptr<db::Database> other_db = scratch_->Open();
  auto other_keys = std::make_shared<UserKey>(tokens_, clock_);
  TokenEndpoint other{other_keys, clock_};

  // The services reach the database through the installed handle, so switching it before a call
  // decides which connection serves that call. The key is created on the second connection and
  // exchanged on the first.
  db::InstallHandle(other_db);
  model::UserKey fresh = model::NewUserKey(owner_.id, "deploy");
  ASSERT_TRUE(other_keys->Create(fresh));
  db::InstallHandle(db_);
  EXPECT_EQ(Exchange(fresh).status, 200) << "a key made by the other process";

  model::UserKey old = fresh;
  ASSERT_TRUE(keys_->ResetSecret(fresh));
  db::InstallHandle(other_db);
  // The secret was reset over the first connection. A service that went on using the pair it had
  // created itself would still accept the old secret here.
  EXPECT_EQ(Exchange(old, "grant_type=client_credentials", &other).status, 401);
  EXPECT_EQ(Exchange(fresh, "grant_type=client_credentials", &other).status, 200);
}

TEST_P(TokenEndpointTest, UnknownKeysAreInvalidClients) {
  model::UserKey stranger = model::NewUserKey(owner_.id, "nobody");
  model::UserKey upper = key_;
  // The secret is still the right one, so a lookup that ignored letter case would hand out a
  // token.
  upper.access_key = util::AsciiUpper(key_.access_key);
  for (const model::UserKey* key : {&stranger, &upper}) {
    Answer answer = Exchange(*key);
    EXPECT_EQ(answer.status, 401) << key->access_key;
    EXPECT_EQ(answer.Error(), "invalid_client") << key->access_key;
  }
}

TEST_P(TokenEndpointTest, ADisabledOwnerGetsNoToken) {
  ASSERT_TRUE(users_.UpdateStatus(owner_.id, 2));
  ::testing::internal::CaptureStderr();
  Answer answer = Exchange(key_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Error(), "server_error");
  EXPECT_EQ(answer.body.find("access_token"), std::string::npos);
  EXPECT_EQ(answer.body.find("activated"), std::string::npos) << "causes stay in the log";
  // The text is compared from offset 20 on, past the log line's prefix. The size check comes first
  // because substr throws when the offset lies beyond the end.
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log.substr(20), "Internal Error: account is not activated\n");
}

TEST_P(TokenEndpointTest, DatabaseFailuresAreServerErrors) {
  // Without a database the pair can be neither confirmed nor denied, so the client must see a 500
  // and not the 401 of a wrong pair.
  db::InstallHandle(nullptr);
  ::testing::internal::CaptureStderr();
  Answer answer = Exchange(key_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Error(), "server_error");
  EXPECT_NE(log.find("Internal Error: database not initialized"), std::string::npos) << log;
}

TEST_P(TokenEndpointTest, MalformedRequestsAndOtherGrants) {
  const std::string good = Basic(key_.access_key, key_.secret_key);
  // The access key's first character percent-escaped: halves are form-decoded.
  const std::string escaped = Basic(
      fmt::format("%{:02X}", key_.access_key[0]) + key_.access_key.substr(1), key_.secret_key);
  // An empty authorization or content_type means that the header is not sent at all. The error is
  // left empty in rows that expect 200.
  struct Case {
    const char* name;
    std::string method;
    std::string authorization;
    std::string content_type;
    std::string body;
    int status;
    std::string error;
    std::string description;  // checked when not empty
  };
  const std::string grant = "grant_type=client_credentials";
  // Rows with two faults pin the order of the checks: an unknown grant without credentials gives
  // 401, so the client is judged before the grant type. The two rows with bytes fb ff differ only
  // in alphabet: YTr7_w== is malformed, while YTr7/w== decodes and fails later, at the pair check.
  const Case cases[] = {
      {"GET", "GET", good, kForm, grant, 400, "invalid_request", ""},
      {"JSON body", "POST", good, "application/json", R"({"grant_type":"client_credentials"})", 400,
       "invalid_request", ""},
      {"no content type", "POST", good, "", grant, 400, "invalid_request", ""},
      {"form with charset", "POST", good, "Application/X-WWW-Form-Urlencoded; charset=UTF-8", grant,
       200, "", ""},
      {"no grant", "POST", good, kForm, "scope=matter", 400, "invalid_request",
       "missing grant_type"},
      {"empty grant", "POST", good, kForm, "grant_type=", 400, "invalid_request", ""},
      {"grant twice", "POST", good, kForm, grant + "&" + grant, 400, "invalid_request",
       "parameter sent more than once: grant_type"},
      {"no credentials", "POST", "", kForm, grant, 401, "invalid_client",
       "client authentication required"},
      {"bearer scheme", "POST", "Bearer abc", kForm, grant, 401, "invalid_client",
       "client authentication must use HTTP Basic"},
      {"scheme alone", "POST", "Basic", kForm, grant, 401, "invalid_client", ""},
      {"url-safe base64", "POST", "Basic " + util::Base64UrlEncode("a:\xfb\xff", true), kForm,
       grant, 401, "invalid_client", "malformed Basic credentials"},
      {"standard base64 of unknown pair", "POST", Basic("a", "\xfb\xff"), kForm, grant, 401,
       "invalid_client", "client authentication failed"},
      {"no colon", "POST", "Basic " + StdBase64(key_.access_key), kForm, grant, 401,
       "invalid_client", "malformed Basic credentials"},
      {"bad escape", "POST", Basic(key_.access_key + "%zz", key_.secret_key), kForm, grant, 401,
       "invalid_client", "malformed Basic credentials"},
      {"escaped access key", "POST", escaped, kForm, grant, 200, "", ""},
      {"lower-case scheme", "POST", "basic " + good.substr(6), kForm, grant, 200, "", ""},
      {"password grant", "POST", good, kForm, "grant_type=password&username=a&password=b", 400,
       "access_denied", ""},
      {"code grant", "POST", good, kForm, "grant_type=authorization_code&code=x", 400,
       "invalid_grant", ""},
      {"refresh grant", "POST", good, kForm, "grant_type=refresh_token&refresh_token=x", 400,
       "invalid_grant", ""},
      {"unknown grant", "POST", good, kForm, "grant_type=magic", 400, "unsupported_grant_type", ""},
      {"unknown grant, no credentials", "POST", "", kForm, "grant_type=magic", 401,
       "invalid_client", ""},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (!c.authorization.empty()) headers.push_back({"Authorization", c.authorization});
    if (!c.content_type.empty()) headers.push_back({"Content-Type", c.content_type});
    Answer answer = Call(endpoint_, headers, c.body, c.method);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    util::Json body = answer.Json();
    if (c.status == 200) {
      EXPECT_TRUE(tokens_->Verify(body.value("access_token", ""))) << c.name;
      // The checks below are for refusals only; a token answer has neither an error nor two
      // members.
      continue;
    }
    EXPECT_EQ(body.value("error", ""), c.error) << c.name;
    EXPECT_EQ(body.size(), 2u) << c.name << ": " << answer.body;
    if (!c.description.empty()) {
      EXPECT_EQ(body.value("error_description", ""), c.description) << c.name;
    }
    // Both sides are true for a 400 and both false for a 401, so this demands the challenge on
    // each 401 and forbids it on the other refusals.
    EXPECT_EQ(answer.Header("WWW-Authenticate").empty(), c.status != 401) << c.name;
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << c.name;
  }
}

// Runs each test above once for every engine that Engines() returns, with EngineName supplying the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, TokenEndpointTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::api
