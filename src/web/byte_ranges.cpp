/*
 * Turns a Range header into a plan for the answer. PlanRanges checks the unit, cuts the rest at
 * commas and has ReadSpec fit each piece to the size. One malformed piece discards the whole plan,
 * while a well-formed piece that misses the file is merely left out.
 */
#include "web/byte_ranges.h"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "util/text.h"

namespace moku::web {
namespace {

constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// A run of digits; numbers past size_t read as kHuge. nullopt for anything else.
std::optional<std::size_t> ParsePosition(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the range error: from_chars consumes all the digits even when they overflow, so
  // a long number followed by a letter is still refused. An unsigned target also refuses a minus
  // sign.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return kHuge;
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Keeps "malformed" apart from "well formed but selects nothing", which PlanRanges answers
// differently.
struct Spec {
  bool valid = false;
  std::optional<ByteRange> range;  // empty when valid but past the end
};

Spec ReadSpec(std::string_view spec, std::size_t size) {
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = util::TrimBlanks(spec.substr(0, dash));
  std::string_view last_text = util::TrimBlanks(spec.substr(dash + 1));
  if (first_text.empty()) {
    auto suffix = ParsePosition(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {.valid = true};
    // A suffix longer than the file takes all of it: "-500" of 100 bytes gives start 0, length
    // 100.
    std::size_t length = std::min(*suffix, size);
    return {.valid = true, .range = ByteRange{size - length, length}};
  }
  auto first = ParsePosition(first_text);
  if (!first) return {};
  std::size_t last = kHuge;
  if (!last_text.empty()) {
    auto parsed = ParsePosition(last_text);
    // Order is judged before the size, so "300-200" is malformed even for a short file.
    if (!parsed || *parsed < *first) return {};
    last = *parsed;
  }
  if (*first >= size) return {.valid = true};
  // With size 100, "90-200" ends at 99 and has length 10. The size is above zero here, since first
  // is below it.
  last = std::min(last, size - 1);
  return {.valid = true, .range = ByteRange{*first, last - *first + 1}};
}

}  // namespace

// Needs a length of at least 1, because the last position is inclusive; PlanRanges produces no
// empty range.
std::string ByteRange::ContentRange(std::size_t size) const {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

RangePlan PlanRanges(std::string_view header, std::size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !util::EqualFoldAscii(header.substr(0, kUnit.size()), kUnit))
    return {};
  RangePlan plan;
  std::size_t total = 0;
  bool any = false;
  std::string_view rest = header.substr(kUnit.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view spec = util::TrimBlanks(rest.substr(0, comma));
    if (!spec.empty()) {
      Spec read = ReadSpec(spec, size);
      if (!read.valid) return {};
      any = true;
      if (read.range) {
        total += read.range->length;
        plan.ranges.push_back(*read.range);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return {};
  if (plan.ranges.empty()) return {.kind = RangePlan::kUnsatisfiable};
  // For 100 bytes, "0-99,0-99" adds up to 200 and falls back to the whole file.
  if (total > size) return {};
  plan.kind = RangePlan::kPartial;
  return plan;
}

}  // namespace moku::web
