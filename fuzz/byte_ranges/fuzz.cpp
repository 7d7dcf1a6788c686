// Range headers of downloads: the first line is the file size in decimal,
// the rest the header value. Every range planned must lie inside the file
// and together they may not ask for more than it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "input.h"
#include "util/text.h"
#include "web/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [size_text, header] = moku::fuzz::SplitLine(moku::fuzz::Text(data, size));
  auto file_size = moku::util::ParseInt64(size_text);
  if (!file_size || *file_size < 0) return 0;
  auto bytes = static_cast<std::size_t>(*file_size);
  auto plan = moku::web::PlanRanges(header, bytes);
  if (plan.kind != moku::web::RangePlan::kPartial) return 0;
  std::size_t total = 0;
  for (const auto& range : plan.ranges) {
    if (range.length == 0 || range.start >= bytes || range.length > bytes - range.start) {
      std::abort();  // a range outside the file
    }
    total += range.length;
    (void)range.ContentRange(bytes);
  }
  if (plan.ranges.empty() || total > bytes) std::abort();
  return 0;
}
