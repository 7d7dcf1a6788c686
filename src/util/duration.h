// Durations as text ("1.5s", "2h3m4.5s", "12.345µs"), written and read.
// Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace moku::util {

// From a second up: hours, minutes and seconds with a fraction, leading zero
// units left out ("2h0m3s", "1m0.5s"); below a second one unit of ms, µs or ns
// with a fraction ("300ms", "12.345µs"); zero is "0s".
std::string GoDuration(std::chrono::nanoseconds duration);

// An optional sign, then decimal numbers with an optional fraction, each
// followed by a unit: ns, us, µs (micro sign or Greek mu), ms, s, m or h
// ("10s", "1h30m", "-1.5s", "300ms"); a bare "0" is zero. Text beyond the
// int64 range of nanoseconds is refused.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace moku::util
