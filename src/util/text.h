// Small ASCII text helpers shared by the protocol code. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace moku::util {

// Letters A-Z and a-z changed; every other byte kept.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Equal when letters A-Z and a-z are taken without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Text safe inside HTML elements and quoted attributes: & < > " ' escaped
// (as &amp; &lt; &gt; &#34; &#39;).
std::string HtmlEscape(std::string_view text);

// Without leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view text);
// Without leading and trailing ASCII white space (blank, \t \n \r \f \v).
std::string_view TrimSpace(std::string_view text);

// One "*" per character (not byte) of UTF-8 text: a secret shown masked.
std::string Asterisks(std::string_view text);

// The text in double quotes, as error messages show what they refused: " and
// \ escaped with a backslash, \n \r \t \a \b \f \v by letter, other control
// bytes as \xNN; every other byte, UTF-8 included, passes unchanged.
std::string Quote(std::string_view text);

// Equal texts, compared in time that depends on their lengths only: for
// secrets a caller presents.
bool SecretsEqual(std::string_view given, std::string_view secret);

enum class IntegerError { kSyntax, kRange };
// What ParseInt64 answers for text whose value is past the int64 range.
enum class OutOfRange { kRefuse, kSaturate };

// An optional "+" or "-", then decimal digits only (no blanks, no base
// prefix), read left to right: a non-digit, or no digit at all, is kSyntax; a
// digit that takes the value past the int64 range is kRange, or the nearest
// limit with OutOfRange::kSaturate, whatever follows it.
std::expected<std::int64_t, IntegerError> ParseInt64(std::string_view text,
                                                     OutOfRange out_of_range = OutOfRange::kRefuse);

}  // namespace moku::util
