#include "util/duration.h"

#include <cstdint>

namespace moku::util {
namespace {

// Writes `value` / 10^precision with its fraction, trailing zeros dropped.
std::string Fraction(std::uint64_t value, int precision) {
  std::string digits;
  bool printing = false;
  for (int i = 0; i < precision; ++i) {
    std::uint64_t digit = value % 10;
    printing = printing || digit != 0;
    if (printing) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    value /= 10;
  }
  std::string text = std::to_string(value);
  if (!digits.empty()) text += "." + digits;
  return text;
}

}  // namespace

std::string GoDuration(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  bool negative = ns < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string text;
  if (u == 0) return "0s";
  if (u < 1000) {
    text = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    text = Fraction(u, 3) + "µs";
  } else if (u < 1000000000) {
    text = Fraction(u, 6) + "ms";
  } else {
    std::uint64_t seconds_ns = u % 60000000000ULL;
    std::uint64_t minutes = u / 60000000000ULL;
    text = Fraction(seconds_ns, 9) + "s";
    if (minutes > 0) {
      std::uint64_t hours = minutes / 60;
      text = std::to_string(minutes % 60) + "m" + text;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace moku::util
