// Small ASCII text helpers shared by the protocol code. Pure functions.
#pragma once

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

}  // namespace moku::util
