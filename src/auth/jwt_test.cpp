/*
 * Exercises token issuing and checking from both sides: what SessionTokens and JWTUtil write, and
 * how they answer tokens made elsewhere. Most tests share a fixture whose clock they move by hand,
 * and compare a refusal with its exact reason text. Tokens the signer would not issue itself are
 * assembled from raw header and claims texts and signed through OpenSSL. The last groups take HMAC
 * away from the library context and, where PyJWT is installed, exchange tokens with it through a
 * separate Python process. Verify puts "token valid failed: " before a reason, while Parse returns
 * it bare.
 */
#include "auth/jwt.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "util/base64.h"

namespace moku::auth {
namespace {

constexpr std::int64_t kNow = 1710460800;  // 2024-03-15T00:00:00Z

class JwtTest : public ::testing::Test {
 protected:
  // The lambda captures the fixture and reads now_ at each call, so changing now_ moves time for
  // signers built earlier. A signer holding this clock must not outlive the fixture.
  util::Clock Clock() {
    return [this] { return util::Time(util::Time::Point(std::chrono::seconds(now_))); };
  }
  // Declared ahead of tokens_, so it has its value before the clock that reads it is handed over.
  std::int64_t now_ = kNow;
  SessionTokens tokens_{"s3cr3t", Clock()};
};

TEST_F(JwtTest, CreateWritesTheClaimsInOrderAndVerifies) {
  // The lifetime is seven days, which makes exp 1710460800 + 604800 = 1711065600 in the text
  // compared below.
  auto token = tokens_.Create("42", 604800, {"admin"}, 5);
  ASSERT_TRUE(token);
  // The claims lie between the two dots: this cut drops the header, the next one the signature.
  std::string claims_part = token->substr(token->find('.') + 1);
  claims_part = claims_part.substr(0, claims_part.find('.'));
  EXPECT_EQ(*util::Base64UrlDecode(token->substr(0, token->find('.')), false),
            R"({"alg":"HS512","typ":"JWT"})");
  auto claims = tokens_.Verify(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Uid(), 42);
  EXPECT_EQ(claims->roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(claims->generation, 5);
  // Every token has an id of its own.
  ASSERT_EQ(claims->id.size(), 22u);
  // Arguments and clock reading are the same for both tokens, which leaves the random id as the
  // difference.
  EXPECT_NE(tokens_.Verify(*tokens_.Create("42", 604800, {"admin"}, 5))->id, claims->id);
  // The claims are compared as one text, so member order and spacing are pinned as well as values.
  // The id is spliced in because it changes on each run.
  EXPECT_EQ(
      *util::Base64UrlDecode(claims_part, false),
      R"({"aud":"torviUsers","exp":1711065600,"jti":")" + claims->id +
          R"(","iat":1710460800,"iss":"torvi","nbf":1710460800,"sub":"42","roles":["admin"],"gen":5})");

  // Empty roles must appear as an explicit null rather than be left out, and a subject that is not
  // a number gives a Uid of 0.
  auto bare = tokens_.Create("anonymous", 300, {}, 0);
  std::string bare_claims = bare->substr(bare->find('.') + 1);
  EXPECT_NE(util::Base64UrlDecode(bare_claims.substr(0, bare_claims.find('.')), false)
                ->find(R"("roles":null)"),
            std::string::npos);
  EXPECT_EQ(tokens_.Verify(*bare)->Uid(), 0);
}

TEST_F(JwtTest, MacsAreKeyedAndStable) {
  // Two signers with the same secret must agree, so the value depends on the secret and the data
  // and not on the instance.
  JWTUtil signer("one"), same("one"), other("two");
  std::string mac = signer.Mac("share-secret\nabc\nXyZ12").value();
  EXPECT_EQ(mac.size(), 43u);  // 32 bytes, base64url without padding
  EXPECT_EQ(same.Mac("share-secret\nabc\nXyZ12").value(), mac);
  EXPECT_NE(other.Mac("share-secret\nabc\nXyZ12").value(), mac);
  EXPECT_NE(signer.Mac("share-secret\nabc\n").value(), mac);
}

TEST_F(JwtTest, ExpiryIsInclusiveAndReportedAsADuration) {
  // Expires at kNow + 10. The check at exactly that second still passes, and one second later the
  // token is expired by 1s.
  auto token = tokens_.Create("1", 10, {}, 0);
  now_ += 10;
  EXPECT_TRUE(tokens_.Verify(*token));
  now_ += 1;
  EXPECT_EQ(tokens_.Verify(*token).error().Message(), "token valid failed: token is expired by 1s");
  // Brings the clock to 3723 seconds past expiry, one second of which was added above: 3600 + 120
  // + 3 reads as 1h2m3s.
  now_ += 3723 - 1;
  EXPECT_EQ(tokens_.Verify(*token).error().Message(),
            "token valid failed: token is expired by 1h2m3s");
  // Going back before the issue time puts the clock ahead of nbf, which is kNow, so the reason
  // changes from expired to not valid yet.
  now_ = kNow - 5;
  EXPECT_EQ(tokens_.Verify(*token).error().Message(), "token valid failed: token is not valid yet");
}

TEST_F(JwtTest, MailedTokensServeOnlyTheirOwnPurpose) {
  // Same subject, three purposes. Each refusal below is due to the purpose alone, since the clock
  // stands still and the signatures match.
  auto activation = tokens_.Create("7", 86400, {"member"}, 0, kPurposeActivate);
  auto reset = tokens_.Create("7", 300, {}, 0, kPurposeReset);
  auto session = tokens_.Create("7", 300, {"member"}, 0);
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
  auto token = tokens_.Create("1", 10, {}, 0);
  std::string head = token->substr(0, token->find('.'));
  std::string rest = token->substr(token->find('.'));
  // Swaps the header but keeps the old claims and signature. The signature no longer fits, so
  // getting an algorithm reason shows that the algorithm is judged before the signature.
  auto with_header = [&](const std::string& header_json) {
    return util::Base64UrlEncode(header_json, false) + rest;
  };
  // Each text maps to the first reason that applies. The last one ends in valid base64 that
  // decodes to three bytes, so it gets past decoding and fails as a signature far shorter than the
  // 64 bytes of HMAC-SHA-512.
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
  // By the time it is checked this token is 90 seconds past its expiry and also signed with
  // another secret; the signature must be the reason given.
  auto foreign = other.Create("1", 10, {}, 0);
  now_ += 100;
  EXPECT_EQ(tokens_.Verify(*foreign).error().Message(), "token valid failed: signature is invalid");
}

TEST_F(JwtTest, AcceptsEveryHmacAlgorithmAndIgnoresIssuerAndAudience) {
  // HS256 with the right secret, signed through OpenSSL directly.
  std::string header = util::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})", false);
  // Leaves out nbf, iat, jti and roles, so this also shows that a token without them is accepted
  // and that absent roles stay unset.
  std::string claims = util::Base64UrlEncode(
      R"({"aud":"someone","iss":"else","sub":"7","exp":)" + std::to_string(kNow + 60) + "}", false);
  std::string input = header + "." + claims;
  unsigned char mac[32];
  std::size_t size = 0;
  // The 6 is the length of the secret, which must equal the fixture's. EVP_Q_mac returns null on
  // failure, and size receives the number of bytes written.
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

// A token over the given header and claims texts, signed with HMAC and
// `digest` through OpenSSL directly, so any header can be tried.
std::string SignedWith(const char* digest, const std::string& header_json,
                       const std::string& claims_json, const std::string& secret = "s3cr3t") {
  std::string input =
      util::Base64UrlEncode(header_json, false) + "." + util::Base64UrlEncode(claims_json, false);
  // Large enough for whichever digest is named; size then tells how much was written, 32 bytes for
  // SHA256 and 64 for SHA512, and just that part is encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac,
            &size);
  return input + "." +
         util::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), size), false);
}

TEST_F(JwtTest, RefusesBase64urlWithUnusedBitsSet) {
  constexpr const char* kUrlAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Sets the lowest bit of a segment's last character: unused whenever the
  // segment's length is 2 or 3 modulo 4, so a lenient decoder reads the same bytes.
  auto flip_last = [&](const std::string& token, int segment) {
    // Finds the end of the chosen segment by walking back over dots: none for the signature, one
    // for the claims, two for the header. Searching from end - 1 steps past the dot found before.
    std::size_t end = token.size();
    for (int dots = 2 - segment; dots > 0; --dots) end = token.rfind('.', end - 1);
    std::string flipped = token;
    char& last = flipped[end - 1];
    // XOR with 1 swaps neighbours in the alphabet, such as A (0) and B (1). An encoder leaves
    // unused bits zero, so the index is even here and the swap sets the lowest bit.
    last = kUrlAlphabet[std::string_view(kUrlAlphabet).find(last) ^ 1];
    return flipped;
  };
  // The pad sets the header's length. With HS512 an empty pad gives 22 bytes, which encode to 30
  // characters, and "a" gives 23 bytes and 31 characters; "ab" gives 24 bytes and 32 characters
  // with no spare bits.
  auto header = [](const char* alg, const char* pad) {
    return std::string(R"({"alg":")") + alg + R"(","k":")" + pad + R"("})";
  };
  // The subject's length plays the same part here: the text is 27 bytes plus the subject, so "7"
  // encodes to 38 characters, "71" to 39 and "712" to an even 40.
  auto claims = [](const char* sub) {
    return std::string(R"({"sub":")") + sub + R"(","exp":)" + std::to_string(kNow + 60) + "}";
  };
  struct Case {
    const char* digest;
    std::string header, claims;
    int segment;  // 0 header, 1 claims, 2 signature
    std::string reason;
  };
  // The byte in a reason is the offset of the changed character within its own segment: 30 header
  // characters put the last one at 29. For the signature, bad base64 is reported as an invalid
  // signature instead.
  const Case cases[] = {
      {"SHA512", header("HS512", ""), claims("712"), 0, "illegal base64 data at input byte 29"},
      {"SHA512", header("HS512", "a"), claims("712"), 0, "illegal base64 data at input byte 30"},
      {"SHA512", header("HS512", "ab"), claims("7"), 1, "illegal base64 data at input byte 37"},
      {"SHA512", header("HS512", "ab"), claims("71"), 1, "illegal base64 data at input byte 38"},
      {"SHA512", header("HS512", "ab"), claims("712"), 2, "signature is invalid"},  // 86 chars
      {"SHA256", header("HS256", "ab"), claims("712"), 2, "signature is invalid"},  // 43 chars
  };
  for (const auto& c : cases) {
    std::string token = SignedWith(c.digest, c.header, c.claims);
    // The untouched token must pass first, so that the refusal after the flip can be put down to
    // the one changed bit.
    ASSERT_TRUE(tokens_.Verify(token)) << c.header << c.claims;
    std::string flipped = flip_last(token, c.segment);
    ASSERT_NE(flipped, token);
    auto verified = tokens_.Verify(flipped);
    ASSERT_FALSE(verified) << flipped;
    EXPECT_EQ(verified.error().Message(), "token valid failed: " + c.reason) << flipped;
  }
}

TEST_F(JwtTest, ExtremeTimesCompareWithoutOverflowAndOnlyAfterTheSignature) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The longest duration a signed 64-bit count of nanoseconds can hold, 9223372036.854775807
  // seconds. Expiries further back than that are reported as this value.
  constexpr const char* kLongest = "token is expired by 2562047h47m16.854775807s";
  // Subtracting the minimum from the current time would overflow 64 bits. An exp of -10000000000
  // is 11710460800 seconds back, beyond the limit, while 9223372036 seconds still fits and is
  // reported exactly. The maximum lies in the future, so its empty reason means acceptance.
  const std::pair<std::int64_t, std::string> cases[] = {
      {kMin, kLongest},
      {kMin + 1, kLongest},
      {-10000000000, kLongest},
      {kNow - 9223372036, "token is expired by 2562047h47m16s"},
      {std::numeric_limits<std::int64_t>::max(), ""},
  };
  JWTUtil signer("s3cr3t", Clock());
  JWTUtil forger("not the secret", Clock());
  for (const auto& [exp, reason] : cases) {
    // The lifetime of 0 is a placeholder, replaced at once by the expiry under test.
    RoleClaims claims = SessionClaims("1", 0, {}, kNow);
    claims.expires_at = exp;
    auto parsed = signer.Parse(*signer.Issue(claims));
    EXPECT_EQ(parsed ? "" : parsed.error().Message(), reason) << exp;
    // However extreme its expiry, a token signed with another secret must yield the signature
    // reason and nothing about its times.
    EXPECT_EQ(signer.Parse(*forger.Issue(claims)).error().Message(), "signature is invalid") << exp;
  }
}

// A library context whose only provider is OpenSSL's empty one: what a
// provider configuration without HMAC leaves, where every MAC call fails.
TEST(JwtWithoutHmac, IssuesNothingAndAcceptsNothing) {
  // Order of declaration matters: locals are destroyed in reverse, so the provider is unloaded
  // before its context is freed, and the signer made later goes before both.
  std::unique_ptr<OSSL_LIB_CTX, void (*)(OSSL_LIB_CTX*)> library(OSSL_LIB_CTX_new(),
                                                                 OSSL_LIB_CTX_free);
  std::unique_ptr<OSSL_PROVIDER, int (*)(OSSL_PROVIDER*)> empty(
      OSSL_PROVIDER_load(library.get(), "null"), OSSL_PROVIDER_unload);
  ASSERT_TRUE(library && empty);
  auto broken = std::make_unique<JWTUtil>("s3cr3t", util::Time::Now, library.get());
  JWTUtil working("s3cr3t");

  // Both signers run on the real clock, so the claims are made from it too; otherwise the times
  // could be a reason for refusal.
  RoleClaims claims = SessionClaims("1", 600, {"admin"}, util::Time::Now().Unix());
  auto issued = broken->Issue(claims);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Message(), kMacFailed);
  // Rebuilds the header and claims by hand, because the signer without HMAC cannot produce a token
  // to start from.
  std::string signed_input = util::Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})", false) + "." +
                             util::Base64UrlEncode(util::DumpJSON(claims.ToJSON()), false);
  // An empty signature is what an empty MAC would match.
  for (const std::string& token : {signed_input + ".", *working.Issue(claims)}) {
    // The second token is correctly signed, yet the answer must be that the signature cannot be
    // computed, not that it is invalid.
    auto parsed = broken->Parse(token);
    ASSERT_FALSE(parsed) << token;
    EXPECT_EQ(parsed.error().Message(), kMacFailed);
  }
  broken.reset();  // before its library context goes
}

// Runs a script under the system's Python with PyJWT, the arguments passed
// as they are; its standard output, or nullopt when it failed.
std::optional<std::string> PyJwt(const std::string& script, const std::vector<std::string>& args) {
  // mkstemp replaces the X characters in place, so the path has to be a writable array.
  char path[] = "/tmp/moku-pyjwt-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  // The import comes before the script, so even an empty script fails when PyJWT is absent; SetUp
  // relies on this.
  std::string program = "import sys, json, time, jwt\n" + script;
  // A short write counts as failure: the script is then not run, but the file is still closed and
  // removed.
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
    // An uncaught Python exception ends the process with a nonzero status, so a token PyJWT
    // refuses comes back as nullopt, whatever was printed.
    if (::pclose(pipe) == 0) out = text;
  }
  ::unlink(path);
  return out;
}

class PyJwtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PyJwt("", {})) return;
    // With a value starting with 1 the missing module fails the test instead of skipping it, so a
    // setup that is meant to have PyJWT cannot pass without it.
    if (const char* required = std::getenv("MOKU_REQUIRE_ENGINES"); required && *required == '1') {
      FAIL() << "python3-jwt is missing (scripts/bootstrap installs it)";
    }
    GTEST_SKIP() << "python3-jwt is not installed";
  }
  SessionTokens tokens_{"cross-check secret"};  // the real clock: PyJWT checks times itself
};

TEST_F(PyJwtTest, PyJwtVerifiesOurTokens) {
  auto token = tokens_.Create("42", 600, {"admin"}, 0);
  ASSERT_TRUE(token);
  // jwt.decode raises on a wrong signature, audience or issuer. The script prints exp minus iat,
  // which is the lifetime of 600 whatever the current time.
  auto claims = PyJwt(
      "c = jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS512'], audience='torviUsers',"
      " issuer='torvi')\n"
      "print(json.dumps([c['sub'], c['roles'], c['exp'] - c['iat']]))\n",
      {*token, "cross-check secret"});
  ASSERT_TRUE(claims) << "PyJWT refused our token";
  EXPECT_EQ(*claims, "[\"42\", [\"admin\"], 600]\n");
  // The same token under a wrong secret must make the script fail, which shows that the success
  // above rests on the signature.
  EXPECT_FALSE(
      PyJwt("jwt.decode(sys.argv[1], 'wrong', algorithms=['HS512'], "
            "audience='torviUsers')\n",
            {*token}));
}

TEST_F(PyJwtTest, WeVerifyPyJwtTokensOfEveryHmacAlgorithm) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    // Issuer and audience differ from ours on purpose and must not matter. The empty end keeps
    // print from adding a newline, which would become part of the token.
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

    // Carries no times at all; the wrong secret alone must decide the answer for each algorithm.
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
