#include "auth/secrets.h"

#include <gtest/gtest.h>

namespace moku::auth {
namespace {

cli::Config EmptyConfig() {
  return cli::Config([](const std::string&) { return std::nullopt; });
}

TEST(SecretsTest, InstallationWritesTwoDistinctLongSecrets) {
  cli::Config config = EmptyConfig();
  NewSigningSecrets(config);
  std::string session = config.GetString(kSessionSecretKey);
  std::string share = config.GetString(kShareSecretKey);
  EXPECT_EQ(session.size(), 128u);  // 64 bytes in hex
  EXPECT_EQ(share.size(), 128u);
  EXPECT_NE(session, share);

  ::testing::internal::CaptureStderr();
  SigningSecrets loaded = LoadSigningSecrets(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(loaded.session, session);
  EXPECT_EQ(loaded.share, share);
}

TEST(SecretsTest, MissingSecretsAreRandomPerProcessWithOneWarning) {
  cli::Config config = EmptyConfig();
  config.Set(kShareSecretKey, "configured share secret");
  ::testing::internal::CaptureStderr();
  SigningSecrets first = LoadSigningSecrets(config);
  SigningSecrets second = LoadSigningSecrets(config);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.share, "configured share secret");
  EXPECT_EQ(first.session.size(), 128u);
  EXPECT_NE(first.session, second.session);
  // One line per load, naming only what was missing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_NE(log.find("WARN: secret.session not configured"), std::string::npos);
  EXPECT_EQ(log.find("secret.share"), std::string::npos);
}

}  // namespace
}  // namespace moku::auth
