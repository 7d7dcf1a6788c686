#include "crontab/clean.h"

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crontab/progress_bar.h"
#include "db/database.h"
#include "db/migrate.h"
#include "model/account.h"
#include "model/folder_counts.h"

namespace moku::crontab {
namespace {

constexpr const char* kOpenFailed = "open database failed,";
constexpr const char* kPurgeUsers = "清理用户";
constexpr const char* kPurgeShares = "清理过期分享";
constexpr const char* kPurgeFiles = "清理过期文件";
constexpr std::int64_t kFileBatch = 10;

// Every statement below deletes for good, whatever the soft-deletion column
// says; that is the point of the command.
constexpr std::array<const char*, 4> kUserPurges = {
    "DELETE FROM moku_user_profile WHERE deleted IS NOT NULL",
    "DELETE FROM moku_storage WHERE deleted IS NOT NULL",
    "DELETE FROM moku_user WHERE deleted IS NOT NULL",
    "DELETE FROM moku_user_key WHERE deleted IS NOT NULL",
};
// Binds: now.
constexpr const char* kSharePurge =
    "DELETE FROM moku_share WHERE deleted_at IS NOT NULL OR expire_at < ?";

// Items that left the bin. One whose trashed matter still carries a charge
// waits: that charge is refunded when the last copy sharing its object is
// purged from the bin, and it is read from the matter's row.
constexpr const char* kRemovedItems =
    "SELECT r.mid FROM moku_recycle r WHERE r.deleted_at IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM moku_matter m WHERE m.id = r.mid AND m.deleted_at IS NOT NULL AND "
    "m.charged <> 0)";
// {id placeholders}. A matter goes only when an item of it left the bin after
// the matter was last trashed and no item of it is still in the bin: one
// recovered and trashed again belongs to its new item (perhaps not yet
// written by the server), and the server's object bookkeeping finds a
// folder's trashed files through its live item.
constexpr const char* kMatterPurge =
    "DELETE FROM moku_matter WHERE deleted_at IS NOT NULL AND charged = 0 AND id IN ({}) AND "
    "EXISTS (SELECT 1 FROM moku_recycle r WHERE r.mid = moku_matter.id AND "
    "r.deleted_at >= moku_matter.deleted_at) AND NOT EXISTS (SELECT 1 FROM moku_recycle r "
    "WHERE r.mid = moku_matter.id AND r.deleted_at IS NULL)";
// {id placeholders}.
constexpr const char* kItemPurge =
    "DELETE FROM moku_recycle WHERE deleted_at IS NOT NULL AND mid IN ({})";

util::Result<std::shared_ptr<db::Database>> OpenDatabase(const cli::Config& config) {
  auto db = db::Database::Open(config.GetString("database.driver"),
                               config.GetString("database.dsn"), config.GetBool("debug"),
                               util::Time::Now, db::TimeoutOf(config.GetInt(db::kTimeoutKey)));
  if (!db) return std::unexpected(db.error());
  if (auto migrated = db::MigrateAll(**db, model::Tables()); !migrated) {
    return std::unexpected(migrated.error());
  }
  if (auto counted = model::EnsureFolderCounts(**db); !counted) {
    return std::unexpected(counted.error());
  }
  return db;
}

void Complete(Bar& bar) {
  BarCounters counters = bar.Counters();
  bar.Add(counters.total - counters.current);
}

// One bar for the whole step, completed once the purge has run.
template <class Purge>
void Step(const std::string& title, Purge&& purge) {
  auto bar = NewBar(0, title, 1);
  purge();
  Complete(*bar);
}

// Failures are not reported: the next run tries again.
void PurgeUsers(db::Session& session) {
  for (const char* purge : kUserPurges) (void)session.Exec(purge);
}

void PurgeShares(db::Session& session) {
  (void)session.Exec(kSharePurge, {session.Now().DbText()});
}

std::vector<std::int64_t> RemovedItems(db::Session& session) {
  std::vector<std::int64_t> ids;
  std::string sql = kRemovedItems + session.dialect().Paging(0, kFileBatch, false);
  (void)session.Query(sql, {}, {db::ColumnKind::kInt}, [&ids](db::Row& row) -> util::Result<void> {
    if (const auto* id = std::get_if<std::int64_t>(&row[0])) ids.push_back(*id);
    return {};
  });
  return ids;
}

// "1,2,3": the batch as its bar's title shows it.
std::string IdText(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::int64_t id : ids) text += fmt::format(",{}", id);
  return text.empty() ? text : text.substr(1);
}

// Batches of ten, each shown as a bar titled with its ids, until a batch
// comes back empty; a failed deletion ends the purge, so a row that cannot
// be deleted is not read again and again.
void PurgeFiles(db::Session& session) {
  for (;;) {
    std::vector<std::int64_t> ids = RemovedItems(session);
    NewBar(0, kPurgeFiles + IdText(ids), 1)->Add(1);
    if (ids.empty()) return;
    std::string marks = "?";
    for (std::size_t i = 1; i < ids.size(); ++i) marks += ", ?";
    db::Values values(ids.begin(), ids.end());
    if (!session.Exec(fmt::format(kMatterPurge, marks), values)) return;
    if (!session.Exec(fmt::format(kItemPurge, marks), values)) return;
  }
}

}  // namespace

int Clean(const cli::Config& config) {
  auto db = OpenDatabase(config);
  if (!db) {
    std::cout << kOpenFailed << " " << db.error().Message() << std::endl;
    return 0;
  }
  std::cout << fmt::format("connect {} ok\n", config.GetString("database.driver")) << std::flush;
  (void)(*db)->Run([](db::Session& session) -> util::Result<void> {
    Step(kPurgeUsers, [&] { PurgeUsers(session); });
    Step(kPurgeShares, [&] { PurgeShares(session); });
    Step(kPurgeFiles, [&] { PurgeFiles(session); });
    return {};
  });
  return 0;
}

}  // namespace moku::crontab
