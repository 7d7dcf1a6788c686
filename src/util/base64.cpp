/*
 * Turns bytes into URL-safe Base64 text and reads back either alphabet. The two public decoders
 * differ only in the lookup table they hand to one shared routine, and both tables are built at
 * compile time from the alphabet strings. Nothing is kept between calls.
 */
#include "util/base64.h"

#include <array>

namespace moku::util {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using DecodeTable = std::array<int, 256>;

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. The cast keeps bytes from 0x80 up
// from becoming negative indexes.
constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable table{};
  for (int& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr DecodeTable kUrlDecode = MakeDecodeTable(kUrlAlphabet);
constexpr DecodeTable kStdDecode = MakeDecodeTable(kStdAlphabet);

std::optional<std::string> Decode(std::string_view text, bool pad, const DecodeTable& table,
                                  std::size_t* bad_byte) {
  auto fail = [bad_byte](std::size_t at) -> std::optional<std::string> {
    if (bad_byte != nullptr) *bad_byte = at;
    return std::nullopt;
  };
  std::size_t length = text.size();
  if (pad) {
    // For 6 characters this reports offset 4.
    if (length % 4 != 0) return fail(length - length % 4);
    while (length > 0 && text[length - 1] == '=' && text.size() - length < 2) --length;
  } else if (length % 4 == 1) {
    // One leftover character carries 6 bits, too few for a byte.
    return fail(length - 1);
  }
  std::string out;
  out.reserve(length * 3 / 4);
  // Only the low `bits` bits are still unwritten; older ones shift out harmlessly. "TWE" holds 18
  // bits: two bytes, "Ma", and 2 bits that are dropped.
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(i);
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes, bool pad) {
  std::string out;
  // Four characters per started group of three, so 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kUrlAlphabet[v >> 18];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
    out += kUrlAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters, two give three.
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kUrlAlphabet[v >> 18];
    out += kUrlAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kUrlAlphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text, bool pad, std::size_t* bad_byte) {
  return Decode(text, pad, kUrlDecode, bad_byte);
}

std::optional<std::string> Base64StdDecode(std::string_view text, bool pad, std::size_t* bad_byte) {
  return Decode(text, pad, kStdDecode, bad_byte);
}

}  // namespace moku::util
