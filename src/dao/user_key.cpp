/*
 * Stores, finds, lists and soft-deletes users' keys through sessions obtained with the query
 * factory. Lookups by name or by access key share one helper that gives a missing row the DAO's
 * own error. Creation runs that same helper inside a transaction to learn whether a name is free
 * before it inserts, while updates and deletions go straight to the table.
 */
#include "dao/user_key.h"

#include "dao/session.h"

namespace moku::dao {
namespace {

constexpr const char* kById = "id = ?";
constexpr const char* kByOwnerAndName = "uid = ? AND name = ?";
constexpr const char* kByAccessKey = "access_key = ?";

db::Table<model::UserKey> Keys() { return db::Table<model::UserKey>(model::UserKey::Describe()); }

util::Result<model::UserKey> FindKey(db::Session& session, const db::Where& where) {
  auto key = Keys().First(session, where);
  if (!key && key.error().Kind() == util::ErrorKind::kNotFound) {
    // The text changes but the kind stays kNotFound, which Create relies on to tell a free name
    // from a failed lookup.
    return util::Fail(kUserKeyNotExist, util::ErrorKind::kNotFound);
  }
  return key;
}

}  // namespace

util::Result<model::UserKey> UserKeyDao::Find(std::int64_t uid, const std::string& name) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return FindKey(s, {kByOwnerAndName, {uid, name}});
  });
}

util::Result<model::UserKey> UserKeyDao::FindByClientID(const std::string& access_key) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return FindKey(s, {kByAccessKey, {access_key}});
  });
}

util::Result<db::Page<model::UserKey>> UserKeyDao::FindAll(const Query& query) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    db::Where where;
    if (!query.Params().empty()) where = {query.SQL(), query.Params()};
    return Keys().List(s, where, {.page = query.Paging()});
  });
}

util::Result<model::UserKey> UserKeyDao::Create(model::UserKey key) const {
  // For uid 7 and name "ci" the string is "moku_user_key:7:ci", so rival creators of one key pass
  // the same one. It is built before the callback moves key away.
  return internal::CreateTransaction(
      factory_, "moku_user_key:" + std::to_string(key.uid) + ":" + key.name,
      [&](db::Session& s) -> util::Result<model::UserKey> {
        auto existing = FindKey(s, {kByOwnerAndName, {key.uid, key.name}});
        if (existing) return util::Fail(kUserKeyExist + key.name, util::ErrorKind::kConflict);
        // Any other error leaves open whether the name is taken, so nothing is inserted.
        if (existing.error().Kind() != util::ErrorKind::kNotFound) return existing;
        model::UserKey created = std::move(key);
        if (auto inserted = Keys().Insert(s, created); !inserted) {
          return std::unexpected(inserted.error());
        }
        return created;
      });
}

util::Result<void> UserKeyDao::Update(model::UserKey& key) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    auto saved = Keys().Save(s, key);
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

util::Result<void> UserKeyDao::Delete(const model::UserKey& key) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    // Matches by id alone; the row stays in the table, marked as deleted, and its name can be used
    // again.
    auto deleted = Keys().SoftDelete(s, {kById, {key.id}});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

}  // namespace moku::dao
