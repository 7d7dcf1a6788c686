// ShareDao: share links on the current database handle. Shares are deleted
// for real, so no statement here filters on a deletion time. Holds no state
// beyond the query factory; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>

#include "db/handle.h"
#include "db/table.h"
#include "model/account.h"
#include "util/result.h"

namespace moku::dao {

inline constexpr const char* kShareNotFound = "share not found";

class ShareDao {
 public:
  explicit ShareDao(db::QueryFactory factory = {}) : factory_(factory) {}

  // The share receives its new id.
  util::Result<void> Create(model::Share& share) const;
  // Every column of the row with that id, from `share` (loaded and changed
  // by the caller); "share not found" (kNotFound) when there is no such row.
  util::Result<void> Update(std::int64_t id, model::Share& share) const;
  util::Result<void> Delete(std::int64_t id) const;
  // Every share of the owner, newest first; the total is their number.
  util::Result<db::Page<model::Share>> FindAll(std::int64_t uid) const;
  // A missing share is "record not found" (kNotFound).
  util::Result<model::Share> Find(std::int64_t id) const;
  util::Result<model::Share> FindByAlias(const std::string& alias) const;

 private:
  db::QueryFactory factory_;
};

}  // namespace moku::dao
