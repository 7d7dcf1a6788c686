// Go's Duration text ("1.5s", "2h3m4.5s", "12.345µs"), written and read.
// Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace moku::util {

std::string GoDuration(std::chrono::nanoseconds duration);

// Go's duration text ("10s", "1h30m", "1.5s", "300ms"); a sign is allowed.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace moku::util
