/*
 * Produces random identifiers and MD5 hex digests. RandomText and NewUUID both draw on
 * RandomBytes, which either fills the whole buffer or ends the process, so they have no error to
 * report.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/log.h"

namespace moku::util {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";

// The high half of each byte comes first: 0xa7 becomes "a7".
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

void RandomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // The call may be interrupted or return fewer bytes than asked, so the loop goes on until the
    // buffer is full.
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Log("random source unavailable: errno {}", errno);
      std::abort();  // never fall back to predictable identifiers
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string RandomText(std::size_t n) {
  // Bytes at or above 244 (= 4 * 61) are rejected so every character is equally likely.
  constexpr unsigned kLimit = 4 * kAlphabet.size();
  std::string out;
  out.reserve(n);
  unsigned char pool[64];
  while (out.size() < n) {
    RandomBytes(pool, sizeof pool);
    for (unsigned char b : pool) {
      // Without this, the values 244 to 255 would wrap round and favour the first 12 characters.
      if (b >= kLimit) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // The high half of byte 6 is the version, 4; the top two bits of byte 8 are the variant, binary
  // 10, so its first hex digit is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = Hex(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return Hex(digest, size);
}

std::string Md5HexShort(std::string_view text) { return Md5Hex(text).substr(8, 16); }

}  // namespace moku::util
