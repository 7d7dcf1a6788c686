#include "auth/jwt.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "util/base64.h"

namespace moku::auth {
namespace {

constexpr std::int64_t kNow = 1710460800;  // 2024-03-15T00:00:00Z

class JwtTest : public ::testing::Test {
 protected:
  util::Clock Clock() {
    return [this] { return util::Time(util::Time::Point(std::chrono::seconds(now_))); };
  }
  std::int64_t now_ = kNow;
  SessionTokens tokens_{"s3cr3t", Clock()};
};

TEST_F(JwtTest, CreateWritesTheClaimsInOrderAndVerifies) {
  auto token = tokens_.Create("42", 604800, {"admin"});
  ASSERT_TRUE(token);
  std::string claims_part = token->substr(token->find('.') + 1);
  claims_part = claims_part.substr(0, claims_part.find('.'));
  EXPECT_EQ(*util::Base64UrlDecode(token->substr(0, token->find('.')), false),
            R"({"alg":"HS512","typ":"JWT"})");
  EXPECT_EQ(
      *util::Base64UrlDecode(claims_part, false),
      R"({"aud":"torviUsers","exp":1711065600,"iat":1710460800,"iss":"torvi","nbf":1710460800,"sub":"42","roles":["admin"]})");
  auto claims = tokens_.Verify(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Uid(), 42);
  EXPECT_EQ(claims->roles, std::vector<std::string>{"admin"});

  auto bare = tokens_.Create("anonymous", 300);
  std::string bare_claims = bare->substr(bare->find('.') + 1);
  EXPECT_NE(util::Base64UrlDecode(bare_claims.substr(0, bare_claims.find('.')), false)
                ->find(R"("roles":null)"),
            std::string::npos);
  EXPECT_EQ(tokens_.Verify(*bare)->Uid(), 0);
}

TEST_F(JwtTest, ExpiryIsInclusiveAndReportedAsADuration) {
  auto token = tokens_.Create("1", 10);
  now_ += 10;
  EXPECT_TRUE(tokens_.Verify(*token));
  now_ += 1;
  EXPECT_EQ(tokens_.Verify(*token).error().Message(), "token valid failed: token is expired by 1s");
  now_ += 3723 - 1;
  EXPECT_EQ(tokens_.Verify(*token).error().Message(),
            "token valid failed: token is expired by 1h2m3s");
  now_ = kNow - 5;
  EXPECT_EQ(tokens_.Verify(*token).error().Message(), "token valid failed: token is not valid yet");
}

TEST_F(JwtTest, MailedTokensServeOnlyTheirOwnPurpose) {
  auto activation = tokens_.Create("7", 86400, {"member"}, kPurposeActivate);
  auto reset = tokens_.Create("7", 300, {}, kPurposeReset);
  auto session = tokens_.Create("7", 300, {"member"});
  const char* kRefused = "token valid failed: token is not for this use";
  EXPECT_EQ(tokens_.Verify(*activation, kPurposeActivate)->purpose, kPurposeActivate);
  EXPECT_EQ(tokens_.Verify(*activation).error().Message(), kRefused);
  EXPECT_EQ(tokens_.Verify(*activation, kPurposeReset).error().Message(), kRefused);
  EXPECT_TRUE(tokens_.Verify(*reset, kPurposeReset));
  EXPECT_EQ(tokens_.Verify(*reset).error().Message(), kRefused);
  EXPECT_EQ(tokens_.Verify(*session, kPurposeReset).error().Message(), kRefused);
  // A session token's claims carry no purpose member at all.
  std::string claims_part = session->substr(session->find('.') + 1);
  EXPECT_EQ(
      util::Base64UrlDecode(claims_part.substr(0, claims_part.find('.')), false)->find("purpose"),
      std::string::npos);
}

TEST_F(JwtTest, RefusalsAndTheirReasons) {
  auto token = tokens_.Create("1", 10);
  std::string head = token->substr(0, token->find('.'));
  std::string rest = token->substr(token->find('.'));
  auto with_header = [&](const std::string& header_json) {
    return util::Base64UrlEncode(header_json, false) + rest;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "token contains an invalid number of segments"},
      {"a.b", "token contains an invalid number of segments"},
      {"a.b.c.d", "token contains an invalid number of segments"},
      {"Bearer " + *token, "tokenstring should not contain 'bearer '"},
      {"!!.b.c", "illegal base64 data at input byte 0"},
      {with_header(R"({"typ":"JWT"})"), "signing method (alg) is unspecified."},
      {with_header(R"({"alg":"XX512"})"), "signing method (alg) is unavailable."},
      {with_header(R"({"alg":"RS256"})"), "unexpected signing method: RS256"},
      {with_header(R"({"alg":"none"})"), "unexpected signing method: none"},
      {head + rest.substr(0, rest.rfind('.')) + ".AAAA", "signature is invalid"},
  };
  for (const auto& [text, reason] : cases) {
    auto verified = tokens_.Verify(text);
    ASSERT_FALSE(verified) << text;
    EXPECT_EQ(verified.error().Message(), "token valid failed: " + reason) << text;
  }
  // A wrong signature wins over expiry.
  SessionTokens other("another secret", Clock());
  auto foreign = other.Create("1", 10);
  now_ += 100;
  EXPECT_EQ(tokens_.Verify(*foreign).error().Message(), "token valid failed: signature is invalid");
}

TEST_F(JwtTest, AcceptsEveryHmacAlgorithmAndIgnoresIssuerAndAudience) {
  // HS256 with the right secret, signed through OpenSSL directly.
  std::string header = util::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})", false);
  std::string claims = util::Base64UrlEncode(
      R"({"aud":"someone","iss":"else","sub":"7","exp":)" + std::to_string(kNow + 60) + "}", false);
  std::string input = header + "." + claims;
  unsigned char mac[32];
  std::size_t size = 0;
  ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, "s3cr3t", 6,
                      reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
                      sizeof mac, &size),
            nullptr);
  std::string token =
      input + "." + util::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), size), false);
  auto verified = tokens_.Verify(token);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->Uid(), 7);
  EXPECT_FALSE(verified->roles.has_value());
}

// Runs a script under the system's Python with PyJWT, the arguments passed
// as they are; its standard output, or nullopt when it failed.
std::optional<std::string> PyJwt(const std::string& script, const std::vector<std::string>& args) {
  char path[] = "/tmp/moku-pyjwt-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  std::string program = "import sys, json, time, jwt\n" + script;
  bool written =
      ::write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size());
  ::close(fd);
  std::string command = std::string("/usr/bin/python3 ") + path;
  for (const std::string& arg : args)
    command += " '" + arg + "'";  // tokens and secrets are quote-free
  std::optional<std::string> out;
  if (FILE* pipe = written ? ::popen(command.c_str(), "r") : nullptr) {
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    if (::pclose(pipe) == 0) out = text;
  }
  ::unlink(path);
  return out;
}

class PyJwtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PyJwt("", {})) return;
    if (const char* required = std::getenv("MOKU_REQUIRE_ENGINES"); required && *required == '1') {
      FAIL() << "python3-jwt is missing (scripts/bootstrap installs it)";
    }
    GTEST_SKIP() << "python3-jwt is not installed";
  }
  SessionTokens tokens_{"cross-check secret"};  // the real clock: PyJWT checks times itself
};

TEST_F(PyJwtTest, PyJwtVerifiesOurTokens) {
  auto token = tokens_.Create("42", 600, {"admin"});
  ASSERT_TRUE(token);
  auto claims = PyJwt(
      "c = jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS512'], audience='torviUsers',"
      " issuer='torvi')\n"
      "print(json.dumps([c['sub'], c['roles'], c['exp'] - c['iat']]))\n",
      {*token, "cross-check secret"});
  ASSERT_TRUE(claims) << "PyJWT refused our token";
  EXPECT_EQ(*claims, "[\"42\", [\"admin\"], 600]\n");
  EXPECT_FALSE(
      PyJwt("jwt.decode(sys.argv[1], 'wrong', algorithms=['HS512'], "
            "audience='torviUsers')\n",
            {*token}));
}

TEST_F(PyJwtTest, WeVerifyPyJwtTokensOfEveryHmacAlgorithm) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto token = PyJwt(
        "now = int(time.time())\n"
        "print(jwt.encode({'sub': '7', 'roles': ['member'], 'iss': 'elsewhere', 'aud': 'others',"
        " 'iat': now, 'nbf': now, 'exp': now + 60}, sys.argv[1], algorithm=sys.argv[2]), end='')\n",
        {"cross-check secret", alg});
    ASSERT_TRUE(token) << alg;
    auto claims = tokens_.Verify(*token);
    ASSERT_TRUE(claims) << alg << ": " << claims.error().Message();
    EXPECT_EQ(claims->Uid(), 7) << alg;
    EXPECT_EQ(claims->roles, std::vector<std::string>{"member"}) << alg;

    auto foreign = PyJwt(
        "print(jwt.encode({'sub': '7'}, 'other secret', algorithm=sys.argv[1]),"
        " end='')\n",
        {alg});
    ASSERT_TRUE(foreign) << alg;
    EXPECT_EQ(tokens_.Verify(*foreign).error().Message(),
              "token valid failed: signature is invalid")
        << alg;
  }
}

}  // namespace
}  // namespace moku::auth
