#include "auth/secrets.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.h"
#include "util/random.h"

namespace moku::auth {
namespace {

// 64 random bytes, written as hex so that they survive YAML and environment
// variables untouched.
std::string RandomSecret() {
  std::array<unsigned char, 64> bytes;
  util::RandomBytes(bytes.data(), bytes.size());
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace

void NewSigningSecrets(cli::Config& config) {
  config.Set(kSessionSecretKey, RandomSecret());
  config.Set(kShareSecretKey, RandomSecret());
}

SigningSecrets LoadSigningSecrets(cli::Config& config) {
  std::vector<const char*> missing;
  auto read = [&](const char* key) {
    std::string secret = config.GetString(key);
    if (!secret.empty()) return secret;
    missing.push_back(key);
    // Kept in the configuration, so an installation saves the secrets this
    // process signs with.
    std::string generated = RandomSecret();
    config.Set(key, generated);
    return generated;
  };
  SigningSecrets secrets{.session = read(kSessionSecretKey), .share = read(kShareSecretKey)};
  // An uninstalled system saves them at its installation.
  if (!missing.empty() && config.IsSet("installed")) {
    util::Log(
        "WARN: {} not configured: using random signing secrets for this process; tokens "
        "it issues stop working when it ends",
        fmt::join(missing, ", "));
  }
  return secrets;
}

}  // namespace moku::auth
