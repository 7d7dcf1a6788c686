// The `sweep` command: finds, in the bucket of each live storage, what costs
// money and belongs to no file: objects under the storage's root path that
// no matter row (live or trashed, of any storage) and no recycle-bin row
// holds, and multipart uploads under it started more than a day ago that no
// live file still waiting for its parts holds. It lists them, one plain line
// each and a summary per storage; with --delete it deletes those objects and
// aborts those uploads, a progress bar per batch, checking each batch against
// the records again right before it goes. Runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <vector>

#include "cli/config.h"
#include "crontab/progress_bar.h"
#include "model/matter.h"
#include "provider/provider.h"
#include "repo/sweep_repo.h"
#include "util/time.h"

namespace moku::crontab {

// An unfinished upload younger than this may still be going on.
inline constexpr std::chrono::hours kStaleUploadAge{24};
// Objects deleted, and uploads aborted, under one bar.
inline constexpr std::size_t kSweepDeleteBatch = 1000;

using StorageProvider =
    std::function<util::Result<provider::ProviderPtr>(const model::Storage& storage)>;

// What a sweep works with beyond the storages.
struct SweepRun {
  repo::SweepDBQuery rows;
  StorageProvider provider_of;
  std::ostream* out;  // the listing and summary lines
  Board* bars;        // the deletion batches' bars
  // The board redraws its bars in place (a terminal): the line after a bar
  // starts on a line of its own.
  bool bars_in_place = false;
  util::Clock clock = util::Time::Now;
  bool remove = false;  // --delete
};

// Sweeps the storages in turn; one that cannot be swept (no provider, a
// provider that cannot list, a bucket or database that does not answer) is
// reported on its line and the next is swept. Answers the exit status: 0
// when every storage was swept, 1 otherwise.
int SweepStorages(const std::vector<model::Storage>& storages, const SweepRun& run);

// The command: opens the configured database as `clean` does, then sweeps
// every live storage through its provider, each call to a bucket bounded
// by storage.timeout. `remove`: --delete.
int Sweep(const cli::Config& config, bool remove);

}  // namespace moku::crontab
