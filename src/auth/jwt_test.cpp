#include "auth/jwt.h"

#include <openssl/evp.h>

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

}  // namespace
}  // namespace moku::auth
