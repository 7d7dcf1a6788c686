/*
 * Finds the bucket objects and unfinished uploads that no database record holds, storage by
 * storage, and lists them or, with `remove`, deletes and aborts them. Sweep opens the database,
 * installs it as the shared handle and passes everything a run needs to SweepStorages, which gives
 * each storage a StorageSweep of its own and goes on after a failure. A StorageSweep finishes both
 * listings before it removes anything, and asks the database again before each batch, since a
 * record may have appeared meanwhile. Its Tally counts findings in a listing run but completed
 * removals in a deleting one, and Summary turns it into the storage's last line.
 */
#include "crontab/sweep.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "crontab/database.h"
#include "db/handle.h"
#include "repo/storage_repo.h"
#include "usecase/storage.h"
#include "util/path.h"
#include "util/text.h"

namespace moku::crontab {
namespace {

using provider::MultipartUpload;

// Hands `items` to `each` kSweepDeleteBatch at a time, in order, until one
// batch fails.
template <class T, class Each>
util::Result<void> InBatches(const std::vector<T>& items, Each&& each) {
  for (std::size_t first = 0; first < items.size(); first += kSweepDeleteBatch) {
    // Keeps the last batch inside the vector: if a batch held 100, then 250 items would go as 100,
    // 100 and 50. An empty list never calls `each`.
    const std::size_t count = std::min(kSweepDeleteBatch, items.size() - first);
    if (auto done = each(std::span<const T>(items).subspan(first, count)); !done) return done;
  }
  return {};
}

constexpr const char* kDeleteHint = "nothing changed, \"moku sweep --delete\" deletes them";

// An object nothing holds, as listed.
struct Orphan {
  std::string key;
  std::int64_t size = 0;
};

// What one storage's sweep found, or with --delete deleted and aborted.
struct Tally {
  std::int64_t orphans = 0;
  std::int64_t bytes = 0;
  std::int64_t uploads = 0;
  std::int64_t kept = 0;  // held by a record made after the listing

  // Bytes need no test of their own, because they grow only together with `orphans`.
  bool Empty() const { return orphans == 0 && uploads == 0 && kept == 0; }
};

// Only exactly 1 takes the singular: "0 orphans", "1 orphan", "2 orphans".
std::string Counted(std::int64_t n, const char* one) {
  return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}

std::string Found(const Tally& t) {
  return fmt::format("{} ({} bytes), {}", Counted(t.orphans, "orphan"), t.bytes,
                     Counted(t.uploads, "stale upload"));
}

std::string Removed(const Tally& t) {
  std::string text = fmt::format("deleted {} ({} bytes), aborted {}", Counted(t.orphans, "orphan"),
                                 t.bytes, Counted(t.uploads, "stale upload"));
  if (t.kept > 0) text += fmt::format(", kept {} that a record holds now", t.kept);
  return text;
}

// The step's failure, its message prefixed with what was being done.
template <class T>
util::Result<T> During(const char* step, util::Result<T> result) {
  if (result) return result;
  // The error's kind is passed on unchanged, so a caller that tells errors apart by kind is not
  // affected by the prefix.
  return util::Fail(fmt::format("{}: {}", step, result.error().Message()), result.error().Kind());
}

// What every object key of the storage begins with: its root path cleaned
// as keys are built from it, then "/"; empty (the whole bucket) when the
// storage has no root path.
std::string RootPrefix(const std::string& root_path) {
  std::vector<std::string> parts;
  util::AppendCleanElements(root_path, "/\\", parts);
  // A root that begins with either separator keeps one leading "/" in the prefix: "/data" gives
  // "/data/", while "data" gives "data/".
  const bool rooted = !root_path.empty() && (root_path[0] == '/' || root_path[0] == '\\');
  std::string prefix = rooted ? "/" : "";
  // The closing slash keeps neighbours out: with the root "data", a key such as "database/x" must
  // not match, or it would be taken for an orphan of this storage.
  if (!parts.empty()) prefix += util::JoinElements(parts) + "/";
  return prefix;
}

// The storage's last line: what was found, or deleted and aborted with
// --delete; for a storage that could not be swept, why.
std::string Summary(const SweepRun& run, const model::Storage& storage, const Tally& tally,
                    const util::Result<void>& outcome) {
  if (!outcome) {
    std::string line = fmt::format("not swept {}: {}", storage.name, outcome.error().Message());
    // Batches removed before the failure are gone for good, so they are still reported, in the
    // same words as after a full sweep.
    if (run.remove && !tally.Empty()) line += fmt::format("; {} before that", Removed(tally));
    return line;
  }
  if (run.remove) return fmt::format("swept {}: {}", storage.name, Removed(tally));
  std::string line = fmt::format("swept {}: {}", storage.name, Found(tally));
  if (!tally.Empty()) line += fmt::format("; {}", kDeleteHint);
  return line;
}

// A key as its line shows it: as it is, or quoted with its control
// characters escaped when it holds any, so that every orphan stays on one
// line of its own.
std::string Shown(std::string_view key) {
  const bool plain = std::ranges::none_of(key, [](char c) {
    // Where char is signed, the bytes of UTF-8 text beyond ASCII are negative and would pass for
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  return plain ? std::string(key) : util::Quote(key);
}

// Hours since the upload began, rounded down.
std::int64_t HoursOld(const MultipartUpload& upload, const util::Time& now) {
  return std::chrono::duration_cast<std::chrono::hours>(now.point() - upload.initiated).count();
}

// One storage's sweep: the whole listing first, then (with --delete) the
// deletions batch by batch, each batch looked up again just before it goes.
class StorageSweep {
 public:
  // All three arguments are held by reference and must outlive the sweep. The clock is read once,
  // so the uploads are aged against the same moment however long the listing takes.
  StorageSweep(const SweepRun& run, const model::Storage& storage, const provider::Provider& bucket)
      : run_(run),
        storage_(storage),
        bucket_(bucket),
        prefix_(RootPrefix(storage.root_path)),
        now_(run.clock()) {}

  // A listing that fails part way returns before the first deletion, so removal starts only from
  // two complete lists. A failed deletion likewise ends the run before any upload is aborted.
  util::Result<void> Run() {
    if (auto listed = ListObjects(); !listed) return listed;
    if (auto listed = ListUploads(); !listed) return listed;
    if (!run_.remove) return {};
    if (auto deleted = DeleteOrphans(); !deleted) return deleted;
    return AbortUploads();
  }

  const Tally& tally() const { return tally_; }

 private:
  std::ostream& out() const { return *run_.out; }

  // Every page of the listing, each page's keys looked up at once.
  util::Result<void> ListObjects() {
    // Empty asks for the first page, and an empty next marker ends the loop.
    std::string marker;
    do {
      auto page = During("listing the objects", bucket_.ListPage(prefix_, marker));
      if (!page) return std::unexpected(page.error());
      if (auto found = FindOrphans(page->objects); !found) return found;
      // A provider that answers with the marker it was given would send the same page for ever.
      if (!page->next_marker.empty() && page->next_marker == marker) {
        return util::Fail(fmt::format("listing the objects: the listing stays at {}", marker));
      }
      marker = std::move(page->next_marker);
    } while (!marker.empty());
    return {};
  }

  util::Result<void> FindOrphans(const std::vector<provider::Object>& objects) {
    std::vector<std::string> keys;
    keys.reserve(objects.size());
    for (const auto& object : objects) keys.push_back(object.key);
    auto held = During("looking up the records", run_.rows.HeldObjects(keys));
    if (!held) return std::unexpected(held.error());
    for (const auto& object : objects) {
      if (held->contains(object.key)) continue;
      // A negative size counts as 0, so it cannot lower the byte totals.
      const std::int64_t size = std::max<std::int64_t>(object.size, 0);
      out() << fmt::format("orphan {}: {} ({} bytes)\n", storage_.name, Shown(object.key), size);
      orphans_.push_back({object.key, size});
      // A deleting run leaves the tally alone here; DeleteBatch counts an orphan once it is gone,
      // so that the summary after a failure does not claim more.
      if (!run_.remove) {
        ++tally_.orphans;
        tally_.bytes += size;
      }
    }
    out() << std::flush;
    return {};
  }

  // The unfinished uploads old enough to be given up, but those a waiting
  // file holds. A provider without multipart uploads has none.
  util::Result<void> ListUploads() {
    if (!bucket_.SpeaksMultipart()) return {};
    auto uploads = During("listing the multipart uploads", bucket_.ListMultipartUploads(prefix_));
    if (!uploads) return std::unexpected(uploads.error());
    std::vector<MultipartUpload> old;
    for (auto& upload : *uploads) {
      // The comparison is strict: an upload of exactly the stale age stays. Younger ones may still
      // be in progress.
      if (now_.point() - upload.initiated > kStaleUploadAge) old.push_back(std::move(upload));
    }
    // The lookup goes in groups of at most kSweepBatch ids, however many old uploads there are.
    for (std::size_t first = 0; first < old.size(); first += repo::kSweepBatch) {
      const std::size_t count = std::min(repo::kSweepBatch, old.size() - first);
      auto held = HeldUploads(std::span(old).subspan(first, count));
      if (!held) return std::unexpected(held.error());
      for (auto& upload : std::span(old).subspan(first, count)) {
        if (held->contains(upload.upload_id)) continue;
        out() << fmt::format("stale upload {}: {} (upload {}, {} hours old)\n", storage_.name,
                             Shown(upload.key), Shown(upload.upload_id), HoursOld(upload, now_));
        if (!run_.remove) ++tally_.uploads;
        // Moved only after the lookup and the printed line have used it; `old` is not read at this
        // position again.
        stale_.push_back(std::move(upload));
      }
    }
    out() << std::flush;
    return {};
  }

  // Looks uploads up by id and not by key, since one key can have several unfinished uploads. The
  // listing and the check before aborting both use it.
  util::Result<repo::KeySet> HeldUploads(std::span<const MultipartUpload> uploads) const {
    std::vector<std::string> ids;
    ids.reserve(uploads.size());
    for (const auto& upload : uploads) ids.push_back(upload.upload_id);
    return During("looking up the records", run_.rows.HeldUploads(ids));
  }

  // A bar for the batch, titled with what it does, the storage and the
  // batch's range among what this storage's sweep removed.
  std::shared_ptr<Bar> BatchBar(const char* verb, const char* what, std::int64_t done,
                                std::size_t size) const {
    // `done` is the tally so far, which leaves out kept items, so the ranges run on without gaps:
    // after 100 removals a batch of 50 is titled "101-150".
    const auto total = static_cast<std::int64_t>(size);
    return run_.bars->NewBar(
        0, fmt::format("{} {} {} {}-{}", verb, storage_.name, what, done + 1, done + total), total);
  }

  void Finished() const {
    // A bar redrawn in place ends without a line break, so one is added before the next text. A
    // plain bar writes its own.
    if (run_.bars_in_place) out() << '\n';
  }

  util::Result<void> DeleteOrphans() {
    return InBatches(orphans_, [this](auto batch) { return DeleteBatch(batch); });
  }

  util::Result<void> DeleteBatch(std::span<const Orphan> batch) {
    std::vector<std::string> keys;
    for (const auto& orphan : batch) keys.push_back(orphan.key);
    // The second lookup: the listing may have taken long, and an object that has gained a record
    // since then must stay.
    auto held = During("looking up the records", run_.rows.HeldObjects(keys));
    if (!held) return std::unexpected(held.error());
    // From here on the vector holds only the keys to delete.
    keys.clear();
    std::int64_t bytes = 0;
    for (const auto& orphan : batch) {
      if (held->contains(orphan.key)) {
        out() << fmt::format("kept {}: {} (a record holds it now)\n", storage_.name,
                             Shown(orphan.key));
        ++tally_.kept;
        continue;
      }
      keys.push_back(orphan.key);
      bytes += orphan.size;
    }
    out() << std::flush;
    // With the whole batch kept there is nothing to send, and NewBar would answer null for a total
    // of zero.
    if (keys.empty()) return {};
    auto bar = BatchBar("delete", "objects", tally_.orphans, keys.size());
    if (auto deleted = During("deleting objects", bucket_.ObjectsDelete(keys)); !deleted) {
      return deleted;
    }
    bar->Add(static_cast<std::int64_t>(keys.size()));
    Finished();
    // Counted after the call has succeeded, so a failed batch adds nothing to the tally.
    tally_.orphans += static_cast<std::int64_t>(keys.size());
    tally_.bytes += bytes;
    return {};
  }

  util::Result<void> AbortUploads() {
    return InBatches(stale_, [this](auto batch) { return AbortBatch(batch); });
  }

  util::Result<void> AbortBatch(std::span<const MultipartUpload> batch) {
    auto held = HeldUploads(batch);
    if (!held) return std::unexpected(held.error());
    // Pointers into `stale_`, which does not change while batches run, so they stay valid without
    // copying the uploads.
    std::vector<const MultipartUpload*> going;
    for (const auto& upload : batch) {
      if (!held->contains(upload.upload_id)) {
        going.push_back(&upload);
        continue;
      }
      out() << fmt::format("kept {}: {} (upload {}, a file holds it now)\n", storage_.name,
                           Shown(upload.key), Shown(upload.upload_id));
      ++tally_.kept;
    }
    out() << std::flush;
    if (going.empty()) return {};
    auto bar = BatchBar("abort", "uploads", tally_.uploads, going.size());
    for (const MultipartUpload* upload : going) {
      auto aborted = bucket_.AbortMultipartUpload(upload->key, upload->upload_id);
      if (!aborted) {
        return util::Fail(
            fmt::format("aborting upload {}: {}", upload->upload_id, aborted.error().Message()),
            aborted.error().Kind());
      }
      // Uploads are aborted one call at a time and counted one by one: if the third of five fails,
      // the tally says two.
      ++tally_.uploads;
      bar->Add(1);
    }
    Finished();
    return {};
  }

  const SweepRun& run_;
  const model::Storage& storage_;
  const provider::Provider& bucket_;
  const std::string prefix_;
  const util::Time now_;
  std::vector<Orphan> orphans_;
  std::vector<MultipartUpload> stale_;
  Tally tally_;
};

}  // namespace

// A storage that fails turns the status to 1 but does not stop the others from being swept.
int SweepStorages(const std::vector<model::Storage>& storages, const SweepRun& run) {
  int status = 0;
  for (const model::Storage& storage : storages) {
    auto bucket = run.provider_of(storage);
    util::Result<void> outcome;
    Tally tally;
    // Without a provider no sweep takes place, and the tally stays empty for the summary.
    if (!bucket) {
      outcome = std::unexpected(bucket.error());
    } else {
      StorageSweep sweep(run, storage, **bucket);
      outcome = sweep.Run();
      // Copied out because the sweep, which owns the tally, ends with this block.
      tally = sweep.tally();
    }
    *run.out << Summary(run, storage, tally, outcome) << '\n' << std::flush;
    if (!outcome) status = 1;
  }
  return status;
}

int Sweep(const cli::Config& config, bool remove) {
  auto db = ConnectDatabase(config);
  // The reason is already on standard output by now.
  if (!db) return 1;
  // Has to come before the queries below, which are given no database of their own, and stays in
  // place until the sweep is over.
  db::InstallHandle(db);
  auto storages = repo::StorageDBQuery(db::QueryFactory{}).FindAll(db::kEveryRow);
  // Stands for a failed listing; only a sweep that ran replaces it.
  int status = 1;
  if (!storages) {
    std::cout << "listing the storages failed, " << storages.error().Message() << std::endl;
  } else {
    const auto timeout = provider::CallTimeoutOf(config.GetInt(provider::kCallTimeoutKey));
    const SweepRun run{
        .rows = repo::SweepDBQuery(db::QueryFactory{}),
        .provider_of =
            [timeout](const model::Storage& storage) {
              return provider::New(usecase::ProviderConfig(storage, timeout));
            },
        .out = &std::cout,
        .bars = &Board::Process(),
        .bars_in_place = ::isatty(STDOUT_FILENO) != 0,
        .remove = remove,
    };
    status = SweepStorages(storages->rows, run);
  }
  // Both branches come through here, which is why a failed listing sets no early return: the
  // handle must be taken out in either case.
  db::InstallHandle(nullptr);
  return status;
}

}  // namespace moku::crontab
