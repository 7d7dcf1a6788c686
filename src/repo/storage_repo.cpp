/*
 * Reads and changes storage rows through one shared table description, with each method doing its
 * work inside a single db::WithSession call. Create, Update and Delete look a row up first and
 * write on the same session, so a clashing name or a missing id gets its own error text before
 * anything is written. Update and Delete pass other database errors on unchanged.
 */
#include "repo/storage_repo.h"

#include "db/work.h"

namespace moku::repo {
namespace {

using db::Session;
using model::Storage;

constexpr const char* kById = "id = ?";
constexpr const char* kByName = "name = ?";
constexpr std::string_view kMaskedSecret = "***";

// Built on the first call and shared afterwards; the language lets only one thread construct a
// function-local static.
const db::Table<Storage>& Storages() {
  static const db::Table<Storage> table(Storage::Describe());
  return table;
}

}  // namespace

util::Result<Storage> StorageDBQuery::Find(std::int64_t id) const {
  return db::WithSession(factory_, [&](Session& s) { return Storages().First(s, {kById, {id}}); });
}

util::Result<db::Page<Storage>> StorageDBQuery::FindAll(const StorageFindOptions& options) const {
  return db::WithSession(factory_,
                         [&](Session& s) { return Storages().List(s, {}, {.page = options}); });
}

util::Result<void> StorageDBQuery::Create(Storage& storage) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto same = Storages().First(s, {kByName, {storage.name}});
    // Only a clean "no such row" lets the insert go ahead.
    if (same || same.error().Kind() != util::ErrorKind::kNotFound) {
      return util::Fail(kStorageExists, util::ErrorKind::kConflict);
    }
    return Storages().Insert(s, storage);
  });
}

util::Result<void> StorageDBQuery::Update(std::int64_t id, Storage storage) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto stored = Storages().First(s, {kById, {id}});
    if (!stored) {
      if (stored.error().Kind() == util::ErrorKind::kNotFound) {
        return util::Fail(kStorageNotFound, util::ErrorKind::kNotFound);
      }
      return std::unexpected(stored.error());
    }
    // Must come before Save, which writes the whole row: a secret sent as "***9f" would otherwise
    // replace the stored one.
    if (storage.secret_key.starts_with(kMaskedSecret)) storage.secret_key = stored->secret_key;
    // The id argument wins over the id in the caller's copy, so Save writes the row just looked
    // up.
    storage.id = id;
    auto saved = Storages().Save(s, storage);
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

util::Result<void> StorageDBQuery::Delete(std::int64_t id) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    // SoftDelete's answer is only checked for failure, so this lookup is what reports an unknown
    // id.
    auto stored = Storages().First(s, {kById, {id}});
    if (!stored) {
      if (stored.error().Kind() == util::ErrorKind::kNotFound) {
        return util::Fail(kStorageNotExist, util::ErrorKind::kNotFound);
      }
      return std::unexpected(stored.error());
    }
    auto deleted = Storages().SoftDelete(s, {kById, {id}});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

}  // namespace moku::repo
