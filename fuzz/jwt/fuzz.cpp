// JWT parsing and verification, under a signer with a fixed secret and a
// fixed clock. The first byte picks the input's form: a whole token as sent
// (header, payload, signature: the parser's framing and its refusals), or a
// header and a payload JSON text, one per line, that this program signs
// itself so that the claims behind a valid signature get read too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>

#include "auth/jwt.h"
#include "input.h"
#include "util/base64.h"

namespace {

constexpr std::string_view kSecret = "fuzzing secret";

moku::util::Time Fixed() {
  return moku::util::Time(moku::util::Time::Point(std::chrono::seconds(1'700'000'000)));
}

std::string SignedToken(std::string_view header, std::string_view payload) {
  std::string signing_input = moku::util::Base64UrlEncode(header, false) + "." +
                              moku::util::Base64UrlEncode(payload, false);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha512(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
       &mac_size);
  std::string_view signature(reinterpret_cast<const char*>(mac), mac_size);
  return signing_input + "." + moku::util::Base64UrlEncode(signature, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const moku::auth::JWTUtil signer(std::string(kSecret), Fixed);
  static const moku::auth::SessionTokens sessions(std::string(kSecret), Fixed);
  auto [variant, input] = moku::fuzz::Variant(moku::fuzz::Text(data, size), 2);
  std::string token(input);
  if (variant == 1) {
    auto [header, payload] = moku::fuzz::SplitLine(input);
    token = SignedToken(header, payload);
  }
  auto claims = signer.Parse(token);
  if (claims) {
    (void)claims->Uid();
    (void)claims->ToJSON().dump();
  }
  (void)sessions.Verify(token);
  (void)sessions.Verify(token, moku::auth::kPurposeReset);
  return 0;
}
