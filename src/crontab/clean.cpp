#include "crontab/clean.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "crontab/database.h"
#include "crontab/progress_bar.h"
#include "repo/purge_repo.h"

namespace moku::crontab {
namespace {

constexpr const char* kPurgeUsers = "清理用户";
constexpr const char* kPurgeShares = "清理过期分享";
constexpr const char* kPurgeFiles = "清理过期文件";
constexpr std::size_t kFileBatch = 10;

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

// "1,2,3": the batch as its bar's title shows it.
std::string IdText(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::int64_t id : ids) text += fmt::format(",{}", id);
  return text.empty() ? text : text.substr(1);
}

// Batches of ten, each shown as a bar titled with its ids, until a batch
// comes back empty; a failed deletion ends the purge, so a row that cannot
// be deleted is not read again and again.
void PurgeFiles(const repo::PurgeDBQuery& purges) {
  for (;;) {
    std::vector<std::int64_t> ids =
        purges.RemovedItems(kFileBatch).value_or(std::vector<std::int64_t>{});
    NewBar(0, kPurgeFiles + IdText(ids), 1)->Add(1);
    if (ids.empty() || !purges.PurgeRemoved(ids)) return;
  }
}

}  // namespace

int Clean(const cli::Config& config) {
  auto db = ConnectDatabase(config);
  if (!db) return 0;
  // Failures are not reported: the next run tries again.
  (void)db->Run([](db::Session& session) -> util::Result<void> {
    const repo::PurgeDBQuery purges(session);
    Step(kPurgeUsers, [&] { (void)purges.PurgeAccounts(); });
    Step(kPurgeShares, [&] { (void)purges.PurgeShares(); });
    Step(kPurgeFiles, [&] { PurgeFiles(purges); });
    return {};
  });
  return 0;
}

}  // namespace moku::crontab
