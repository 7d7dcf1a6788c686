// URL text helpers: percent-decoding of paths and query components, query
// escaping, and query-string parsing. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moku::util {

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`); nullopt when
// an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Escapes text for a query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte %XX with upper-case hex digits.
std::string QueryEscape(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" into decoded pairs in order; malformed pairs (bad escapes,
// a ";" in the key) are skipped.
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace moku::util
