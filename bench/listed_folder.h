// The folder the listing benchmarks read: owner 1, storage 1, "bench/"
// holding 50 confirmed matters, one in five a folder.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "db/database.h"
#include "db/table.h"
#include "model/matter.h"
#include "util/result.h"

namespace moku::bench {

inline constexpr std::int64_t kFolderSize = 50;
inline constexpr const char* kFolder = "bench";

inline util::Result<void> InsertListedFolder(db::Session& s) {
  db::Table<model::Matter> matters(model::Matter::Describe());
  model::Matter folder = model::NewMatter(1, 1, kFolder);
  folder.dir_type = 2;
  if (auto r = matters.Insert(s, folder); !r) return r;
  for (std::int64_t i = 0; i < kFolderSize; ++i) {
    model::Matter m = model::NewMatter(1, 1, fmt::format("item-{:02}", i));
    m.parent = std::string(kFolder) + "/";
    m.dir_type = i % 5 == 0 ? 2 : 0;
    m.uploaded_at = s.Now();
    if (auto r = matters.Insert(s, m); !r) return r;
  }
  return {};
}

}  // namespace moku::bench
