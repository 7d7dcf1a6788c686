// URL text helpers with Go's net/url semantics: percent-decoding of paths and
// query components, and query-string parsing. Pure functions.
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

// Escapes text for a query component as Go's url.QueryEscape does: letters,
// digits and "-_.~" stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" into decoded pairs in order; malformed pairs (bad escapes,
// a ";" in the key) are skipped.
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace moku::util
