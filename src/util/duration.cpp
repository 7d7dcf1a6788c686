/*
 * Converts a count of nanoseconds to text and back. Writing works on the unsigned magnitude, picks
 * the unit by size and puts the sign in front last. Reading takes the sign off first, then
 * consumes one number and its unit per round, adding each to an int64 total. Bad input comes back
 * as an error quoting the whole text.
 */
#include "util/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace moku::util {
namespace {

using std::chrono::nanoseconds;

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

// Names are compared whole, so the order of rows is free and "m" is not taken for "ms". The LL
// makes the products 64-bit; 60 * 1000000000 overflows a 32-bit int.
constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                      {"us", 1000},
                                      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                                      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
                                      {"ms", 1000000},
                                      {"s", 1000000000},
                                      {"m", 60LL * 1000000000},
                                      {"h", 3600LL * 1000000000}}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes `value` / 10^precision with its fraction, trailing zeros dropped.
std::string Fraction(std::uint64_t value, int precision) {
  std::string digits;
  bool printing = false;
  // Digits come off the low end: 12345 with precision 3 yields 5, 4, 3 and leaves 12, giving
  // "12.345"; 1500 skips its two zeros and gives "1.5".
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
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit in an int64.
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
    // 3723500000000 ns leaves 3500000000 here and 62 minutes, which become "1h2m3.5s".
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

// Integer parts are exact and fractions are scaled per unit, so
// "12.345678ms" is exactly 12345678 ns.
Result<nanoseconds> ParseGoDuration(std::string_view text) {
  const std::string quoted = fmt::format("\"{}\"", text);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return nanoseconds{0};
  if (rest.empty()) return Fail("time: invalid duration " + quoted);
  std::int64_t total = 0;
  while (!rest.empty()) {
    std::size_t i = 0;
    std::int64_t whole = 0, fraction = 0;
    double scale = 1;
    bool digits = false, overflow = false;
    for (; i < rest.size() && IsDigit(rest[i]); ++i, digits = true) {
      // Tested before multiplying: a value at the limit still has room for a last digit of 9.
      overflow = overflow || whole > (kMax - 9) / 10;
      if (!overflow) whole = whole * 10 + (rest[i] - '0');
    }
    if (i < rest.size() && rest[i] == '.') {
      for (++i; i < rest.size() && IsDigit(rest[i]); ++i, digits = true) {
        if (fraction > (kMax - 9) / 10) continue;  // further digits are below a nanosecond
        fraction = fraction * 10 + (rest[i] - '0');
        scale *= 10;
      }
    }
    if (!digits || overflow) return Fail("time: invalid duration " + quoted);
    // The unit ends at the next digit or dot, so "1h30m" gives "h", then "30m". A sign does not
    // end it: "1h-5m" has the unknown unit "h-".
    std::size_t unit_end = i;
    while (unit_end < rest.size() && rest[unit_end] != '.' && !IsDigit(rest[unit_end])) ++unit_end;
    std::string_view unit = rest.substr(i, unit_end - i);
    if (unit.empty()) return Fail("time: missing unit in duration " + quoted);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) {
      return Fail(fmt::format("time: unknown unit \"{}\" in duration {}", unit, quoted));
    }
    // Dividing avoids an overflowing product: for "h" the largest whole number is 2562047.
    if (whole > kMax / found->nanoseconds) return Fail("time: invalid duration " + quoted);
    std::int64_t part = whole * found->nanoseconds;
    // For "1.5s" this adds 5 * (1000000000 / 10) = 500000000; what is below a nanosecond is cut
    // off, so "1.5ns" counts as 1.
    part += static_cast<std::int64_t>(static_cast<double>(fraction) *
                                      (static_cast<double>(found->nanoseconds) / scale));
    if (part < 0 || total > kMax - part) return Fail("time: invalid duration " + quoted);
    total += part;
    rest.remove_prefix(unit_end);
  }
  return nanoseconds{negative ? -total : total};
}

}  // namespace moku::util
