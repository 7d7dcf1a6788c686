/*
 * Small text helpers that work byte by byte and ignore the locale. Case changes touch only ASCII
 * letters, so the bytes of multi-byte UTF-8 characters pass through unchanged. The trimming
 * functions return views into the caller's text, which must outlive them, while the escaping and
 * case functions return new strings.
 */
#include "util/text.h"

#include <limits>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace moku::util {

bool SecretsEqual(std::string_view given, std::string_view secret) {
  // The sizes must match first, as CRYPTO_memcmp reads the same number of bytes from both. Its
  // time does not depend on where the bytes differ.
  return given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input, so the ampersands written here are not escaped again.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(kSpace);
  // Blank-only or empty text ends here, before npos could be used as a position.
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string Asterisks(std::string_view text) {
  std::size_t characters = 0;
  for (char c : text) {
    // Counts characters and not bytes: "é" is C3 A9 in UTF-8 and gives one asterisk.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;  // not a continuation byte
  }
  return std::string(characters, '*');
}

std::string Quote(std::string_view text) {
  // The two strings run in parallel: the position of a character here picks its escape letter
  // below, so change them together.
  static constexpr std::string_view kEscaped = "\"\\\n\r\t\a\b\f\v";
  static constexpr std::string_view kLetters = "\"\\nrtabfv";
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (auto at = kEscaped.find(c); at != std::string_view::npos) {
      out += '\\';
      out += kLetters[at];
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::expected<std::int64_t, IntegerError> ParseInt64(std::string_view text,
                                                     OutOfRange out_of_range) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  bool negative = !text.empty() && text.front() == '-';
  // Only one sign is removed; in "+-5" the second one fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(IntegerError::kSyntax);
  auto past_range = [&]() -> std::expected<std::int64_t, IntegerError> {
    if (out_of_range == OutOfRange::kRefuse) return std::unexpected(IntegerError::kRange);
    return negative ? kMin : kMax;
  };
  // Accumulated below zero so that the minimum fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerError::kSyntax);
    int digit = c - '0';
    // Checks before multiplying, so value never overflows. With value at -922337203685477580, a
    // digit of 8 passes and gives exactly kMin, while 9 is past the range.
    if (value < (kMin + digit) / 10) return past_range();
    value = value * 10 - digit;
  }
  if (negative) return value;
  // kMin has no positive counterpart, so 9223372036854775808 without a minus is past the range
  // although it fitted while accumulating.
  return value == kMin ? past_range() : -value;
}

}  // namespace moku::util
