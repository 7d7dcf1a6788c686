// Base64 (RFC 4648) in its URL-safe alphabet, with or without padding, and
// decoding of the standard alphabet. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace moku::util {

std::string Base64UrlEncode(std::string_view bytes, bool pad);

// Decoding of the URL-safe alphabet only; padding must be present when `pad`
// is true and absent otherwise, and unused trailing bits are ignored. On
// failure, `bad_byte` is the offset of the first byte outside the alphabet or,
// for a length no encoding has, of where the incomplete last group starts
// (padded) or of its last byte (unpadded).
std::optional<std::string> Base64UrlDecode(std::string_view text, bool pad,
                                           std::size_t* bad_byte = nullptr);

// The same rules over the standard alphabet ("+" and "/"), as HTTP Basic
// credentials use it.
std::optional<std::string> Base64StdDecode(std::string_view text, bool pad,
                                           std::size_t* bad_byte = nullptr);

}  // namespace moku::util
