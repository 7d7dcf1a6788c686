/*
 * Reads and writes share rows by pairing a fixed condition with bound values and handing both to
 * the table built by Shares. Each method opens its own session; Update alone needs a transaction,
 * because it looks the row up before saving it. Errors pass through unchanged except for Update's
 * missing row.
 */
#include "dao/share.h"

#include "dao/session.h"

namespace moku::dao {
namespace {

constexpr const char* kById = "id = ?";
constexpr const char* kByAlias = "alias = ?";
constexpr const char* kByOwner = "uid = ?";
constexpr const char* kNewestFirst = "id DESC";

db::Table<model::Share> Shares() { return db::Table<model::Share>(model::Share::Describe()); }

// Drops the row count and keeps only the error, so a statement that touched no row is a success:
// deleting an id twice succeeds both times.
util::Result<void> Done(const util::Result<std::int64_t>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

util::Result<void> ShareDao::Create(model::Share& share) const {
  return db::WithSession(factory_, [&](db::Session& s) { return Shares().Insert(s, share); });
}

util::Result<void> ShareDao::Update(std::int64_t id, model::Share& share) const {
  return db::InTransaction(factory_, [&](db::Session& s) -> util::Result<void> {
    // Done would hide a save that matched nothing, so this lookup is what reports a missing id.
    auto existing = Shares().First(s, {kById, {id}});
    if (!existing) {
      if (existing.error().Kind() == util::ErrorKind::kNotFound) {
        return util::Fail(kShareNotFound, util::ErrorKind::kNotFound);
      }
      return std::unexpected(existing.error());
    }
    share.id = id;  // the row looked up is the row written
    return Done(Shares().Save(s, share));
  });
}

util::Result<void> ShareDao::Delete(std::int64_t id) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return Done(Shares().Delete(s, {kById, {id}}));
  });
}

util::Result<db::Page<model::Share>> ShareDao::FindAll(std::int64_t uid) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<db::Page<model::Share>> {
    auto rows = Shares().Find(s, {kByOwner, {uid}}, {.order_by = kNewestFirst});
    if (!rows) return std::unexpected(rows.error());
    db::Page<model::Share> page;
    // No paging is requested, so the rows fetched are the whole listing and their number is the
    // total.
    page.total = static_cast<std::int64_t>(rows->size());
    page.rows = std::move(*rows);
    return page;
  });
}

util::Result<model::Share> ShareDao::Find(std::int64_t id) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return Shares().First(s, {kById, {id}});
  });
}

util::Result<model::Share> ShareDao::FindByAlias(const std::string& alias) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return Shares().First(s, {kByAlias, {alias}});
  });
}

}  // namespace moku::dao
