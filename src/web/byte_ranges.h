// The Range header of a GET, read the way HTTP asks: "bytes=" ranges
// (first-last, first-, -suffix), malformed or foreign units ignored, ranges
// past the end unsatisfiable. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace moku::web {

struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;

  // "bytes 0-99/1234"
  std::string ContentRange(std::size_t size) const;
};

struct RangePlan {
  enum Kind {
    kWhole,          // no usable Range header: send the whole file
    kUnsatisfiable,  // 416: no range overlaps the file
    kPartial,        // 206 with `ranges`
  };
  Kind kind = kWhole;
  std::vector<ByteRange> ranges;
};

// A file of `size` bytes asked for with this Range header value. Ranges that
// together ask for more than the file holds (overlaps, repeats) are ignored
// as a whole rather than served.
RangePlan PlanRanges(std::string_view header, std::size_t size);

}  // namespace moku::web
