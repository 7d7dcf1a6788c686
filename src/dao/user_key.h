// UserKeyDao: the users' API key pairs on the current database handle; live
// (not soft-deleted) rows only. Holds no state beyond the query factory;
// safe to share between threads.
#pragma once

#include <cstdint>
#include <string>

#include "dao/query.h"
#include "db/handle.h"
#include "db/table.h"
#include "model/account.h"
#include "util/result.h"

namespace moku::dao {

inline constexpr const char* kUserKeyNotExist = "userKey not exist";
inline constexpr const char* kUserKeyExist = "userKey already exist: ";  // + the key's name

class UserKeyDao {
 public:
  explicit UserKeyDao(db::QueryFactory factory = {}) : factory_(factory) {}

  // A missing key is "userKey not exist" (kNotFound); other failures pass
  // unchanged.
  util::Result<model::UserKey> Find(std::int64_t uid, const std::string& name) const;
  util::Result<model::UserKey> FindByClientID(const std::string& access_key) const;
  // The query's conditions apply only when it binds values.
  util::Result<db::Page<model::UserKey>> FindAll(const Query& query) const;
  // Refuses (kConflict) a second live key of the same name for the same user.
  util::Result<model::UserKey> Create(model::UserKey key) const;
  // Every column of the key row.
  util::Result<void> Update(model::UserKey& key) const;
  util::Result<void> Delete(const model::UserKey& key) const;

 private:
  db::QueryFactory factory_;
};

}  // namespace moku::dao
