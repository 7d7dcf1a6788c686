// Go's Duration text ("1.5s", "2h3m4.5s", "12.345µs"). Pure function.
#pragma once

#include <chrono>
#include <string>

namespace moku::util {

std::string GoDuration(std::chrono::nanoseconds duration);

}  // namespace moku::util
