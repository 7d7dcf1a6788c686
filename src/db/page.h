// A listing's page: the window asked for, and the rows given with the
// listing's total.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/json_writer.h"

namespace moku::db {

// A window over a listing's rows: `offset` rows are skipped when it is above
// 0, and `limit` rows at most are given, every row when it is negative and
// none when it is 0. (The matter and recycle-bin listings read a zero limit
// as every row; their repositories say so.)
struct QueryPage {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

inline constexpr QueryPage kEveryRow{.offset = 0, .limit = -1};

// The paged-listing rule's total when no count is needed: the offset plus
// the rows, when a positive limit was not filled (an empty page says so only
// from the start). Otherwise nothing: every matching row is to be counted.
inline std::optional<std::int64_t> ShortPageTotal(const QueryPage& asked, std::int64_t rows) {
  const bool short_page = rows > 0 || asked.offset <= 0;
  if (asked.limit > 0 && rows < asked.limit && short_page) {
    return std::max<std::int64_t>(asked.offset, 0) + rows;
  }
  return std::nullopt;
}

template <class R>
struct Page {
  std::vector<R> rows;
  std::int64_t total = 0;
};

// A page whose rows are already written as a JSON array.
struct PageText {
  util::JsonText list;
  std::int64_t total = 0;
};

}  // namespace moku::db
