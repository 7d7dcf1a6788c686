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

// A missing secret is made once and kept in the configuration, so the
// installation saves the one this process signs with. Only an installed
// system warns: an uninstalled one saves them when it is installed.
TEST(SecretsTest, MissingSecretsAreMadeOnceAndWarnedOfWhenInstalled) {
  for (bool installed : {false, true}) {
    cli::Config config = EmptyConfig();
    config.Set(kShareSecretKey, "configured share secret");
    if (installed) config.Set("installed", true);
    ::testing::internal::CaptureStderr();
    SigningSecrets first = LoadSigningSecrets(config);
    SigningSecrets second = LoadSigningSecrets(config);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.share, "configured share secret");
    EXPECT_EQ(first.session.size(), 128u);
    EXPECT_EQ(config.GetString(kSessionSecretKey), first.session);
    EXPECT_EQ(first.session, second.session);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), installed ? 1 : 0) << log;
    if (installed) {
      EXPECT_NE(log.find("WARN: secret.session not configured"), std::string::npos);
    }
    EXPECT_EQ(log.find("secret.share"), std::string::npos);
  }
}

}  // namespace
}  // namespace moku::auth
