#include "dao/option.h"

#include "dao/session.h"
#include "db/table.h"
#include "model/account.h"

namespace moku::dao {
namespace {

constexpr const char* kByName = "name = ?";
// Selects the id alone, so it still works on a row whose settings cannot be parsed. As raw SQL it
// has to exclude soft-deleted rows itself.
constexpr const char* kLiveIdByName =
    "SELECT id FROM moku_option WHERE name = ? AND deleted IS NULL";

db::Table<model::Option> Options() { return db::Table<model::Option>(model::Option::Describe()); }

// The live option of exactly that name. The comparison in SQL follows the
// column's collation, which on some engines ignores case or trailing blanks
// (or a driver cuts the value at a NUL), so the name read back decides.
util::Result<model::Option> Named(db::Session& s, const std::string& name) {
  auto rows = Options().Find(s, {kByName, {name}});
  if (!rows) return std::unexpected(rows.error());
  for (model::Option& row : *rows) {
    if (row.name == name) return std::move(row);
  }
  return db::RecordNotFound();
}

}  // namespace

util::Result<db::Opts> OptionDao::Get(const std::string& name) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<db::Opts> {
    auto option = Named(s, name);
    if (!option) return std::unexpected(option.error());
    return std::move(option->opts);
  });
}

util::Result<void> OptionDao::Set(const std::string& name, std::optional<db::Opts> opts) const {
  return internal::CreateTransaction(
      factory_, "moku_option.name:" + name, [&](db::Session& s) -> util::Result<void> {
        model::Option option{.name = name};
        if (auto found = Named(s, name); found) {
          option = std::move(*found);
        } else if (found.error().Kind() != util::ErrorKind::kNotFound) {
          // Unreadable settings are written over in place rather than
          // shadowed by a second row of the same name.
          if (auto id = s.QueryInt(kLiveIdByName, {name}); id) option.id = *id;
        }
        if (opts) option.opts = *opts;
        if (option.id == 0) return Options().Insert(s, option);
        auto saved = Options().Save(s, option);
        if (!saved) return std::unexpected(saved.error());
        return {};
      });
}

// Each Set has its own transaction, so a failure on the first does not stop the second.
void OptionDao::Init(const std::string& site_url) const {
  (void)Set(model::kOptionSite, model::DefaultSiteOptions(site_url));
  (void)Set(model::kOptionEmail, model::DefaultEmailOptions());
}

}  // namespace moku::dao
