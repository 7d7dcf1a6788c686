// MatterDBQuery: the files and folders of the drives (moku_matter). Lookups,
// listings, creation with renaming on a clash, copies, renames and moves of
// whole subtrees, and the recycle bin's soft deletion and recovery. Paths are
// scoped to their owner and storage. Thread-safe: every call takes the
// current database from the factory and a session of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/handle.h"
#include "db/table.h"
#include "model/matter.h"
#include "repo/listing_cache.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::repo {

inline constexpr const char* kBaseDirNotExist = "base dir not exist";
inline constexpr const char* kSameNameExists = "dir already has the same name file";
// A file's creation found no room under the quota row but room in what it
// read next, every time it tried (the usage kept falling meanwhile).
inline constexpr const char* kQuotaChanging = "the storage quota kept changing; try again";
// fmt pattern; the argument is the missing parent path.
inline constexpr const char* kRecoveryParentNotFound = "recovery: file parent[{}] not found";
// A listing's cursor names no matter of the owner and storage (kInvalid).
inline constexpr const char* kAfterNotFound = "after is not a matter of this storage";
// A listing is read by its cursor or by an offset, not both (kInvalid).
inline constexpr const char* kAfterWithOffset = "after and offset cannot be combined";

struct MatterListOption {
  db::QueryPage page;          // a zero limit gives every row
  std::int64_t sid = 0;        // 0: any storage
  std::int64_t uid = 0;        // 0: any owner
  std::string dir;             // folder listed, a full path; "" is the top level
  std::string type;            // "doc": office documents; otherwise a part of the type
  std::string keyword;         // part of the name, searched in every folder
  std::int64_t is_public = 0;  // 1: public matters only
  bool draft = false;          // unconfirmed uploads only, in every folder
  // A keyset cursor: the id of a matter of the owner and storage (the last
  // of the previous page, wherever it is now); only rows strictly after it
  // in the listing order are given, and the total is every matching row's.
  // Not with an offset. 0: none.
  std::int64_t after = 0;
};

struct MatterFindWithOption {
  std::int64_t id = 0;   // 0: not used
  std::string alias;     // "": not used
  bool deleted = false;  // trashed matters too
};

// The type filter "doc" selects these.
inline constexpr const char* kOfficeTypes[] = {
    "text/csv",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
};

// A user's uploads not yet confirmed that may still be: their number and
// the sizes they reserve on the quota.
struct PendingUploads {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

// What a new file of the owner finds: the owner's quota (none when they have
// no live quota row) and the uploads pending on it.
struct Room {
  std::optional<model::UserStorage> quota;
  PendingUploads pending;
};

// Whether a new file fits the room; an error refuses the creation with it.
// Asked within the creation's transaction, which holds the quota row (on
// SQLite the database's write lock): it must not reach the database.
using RoomRule = std::function<util::Result<void>(const Room&)>;

class MatterDBQuery {
 public:
  // `clock` gives the local time of the clash rename.
  explicit MatterDBQuery(db::QueryFactory factory, util::Clock clock = util::Time::Now);

  // Live matters; "record not found" (kNotFound) when there is none.
  util::Result<model::Matter> Find(std::int64_t id) const;
  util::Result<model::Matter> FindByAlias(const std::string& alias) const;
  util::Result<model::Matter> FindWith(const MatterFindWithOption& option) const;

  // Whether a live file or folder of that owner and storage has the path; the
  // empty path (the top level) always exists.
  util::Result<bool> PathExist(std::int64_t uid, std::int64_t sid, const std::string& path) const;
  // Whether a live folder of that owner and storage has the path (a folder's
  // full path); the top level always exists.
  util::Result<bool> FolderExist(std::int64_t uid, std::int64_t sid, const std::string& path) const;
  // Whether a matter of an owner other than `uid`, live or in the recycle
  // bin, holds the object key (the owner's own copies share keys).
  util::Result<bool> ObjectHeldByOthers(std::int64_t uid, const std::string& object) const;

  // Folders first, newest first; see MatterListOption for the filters. A zero
  // limit lists every row and counts them; otherwise the paged-listing rule.
  // A folder's plain listing (owner, storage and folder alone) reads its
  // count from the folder counts instead of counting its rows.
  util::Result<db::Page<model::Matter>> FindAll(const MatterListOption& option) const;
  // FindAll's page written as JSON. On SQLite it is kept until the next
  // write; other engines may serve several processes, whose writes this one
  // would not see, so they read every time.
  util::Result<std::shared_ptr<const db::PageText>> ListText(const MatterListOption& option) const;

  // Inserts a file or folder into an existing folder ("base dir not exist",
  // kNotFound, when there is no live folder at its parent); a taken path
  // renames it once to name_YYYYMMDD_HHMMSS.ext. The matter gets its id (and
  // new name).
  util::Result<void> Create(model::Matter& matter) const;
  // Create for a file that must fit its owner's room, exclusive in the
  // database itself: one transaction first takes the owner's quota row, on
  // condition that used + size < max, so that the creations of one owner
  // pass one at a time in every process sharing the database; then reads the
  // room and the destination together, asks `fits` and creates. Nothing is stored when the owner
  // has no quota row, `fits` refuses, or the row had no room (`fits` is then asked of the room as
  // read, to tell why; should it agree, the creation starts over, a few times at most, then fails
  // with kQuotaChanging, kUnavailable).
  util::Result<void> CreateFile(model::Matter& matter, const RoomRule& fits) const;

  // Copies a matter into the folder `destination`; a taken name is
  // kSameNameExists (kConflict). A folder's live subtree is copied along:
  // fresh aliases, parents rebased, the same object keys.
  util::Result<model::Matter> Copy(std::int64_t id, const std::string& destination) const;

  // Writes name, parent and openness of the row `matter.id`; a folder's live
  // subtree follows its new path. The upload time is left to ConfirmUpload,
  // the visit count to CountVisit.
  util::Result<void> Update(std::int64_t id, const model::Matter& matter) const;
  // Update without the public flag: a rename or a move keeps an openness
  // stored since the matter was read.
  util::Result<void> Relocate(std::int64_t id, const model::Matter& matter) const;

  // Write the public flag alone, in one statement, so that a rename or a
  // move stored meanwhile is kept: SetOpenness stores the value given,
  // ToggleOpenness turns 1 into 0 and anything else into 1. A matter
  // trashed meanwhile stays as it is.
  util::Result<void> SetOpenness(std::int64_t id, std::int8_t is_public) const;
  util::Result<void> ToggleOpenness(std::int64_t id) const;

  // Confirms the upload of the live file: stamps its upload time, records
  // its size as charged and adds that to the owner's quota, all in one
  // transaction and only while it is unconfirmed. True when this call
  // confirmed it, false when it was confirmed already; nothing else of the
  // row changes.
  util::Result<bool> ConfirmUpload(std::int64_t id, util::Time at) const;

  // Adds one visit to the live matter without writing anything else (its
  // update time included); answers the count stored.
  util::Result<std::int64_t> CountVisit(std::int64_t id) const;

  // Trashes the matter and, for a folder, its live subtree under one new marker.
  util::Result<void> Delete(std::int64_t id) const;

  // Restores everything trashed with the matter, when its parent still lives
  // (kRecoveryParentNotFound, kNotFound, otherwise).
  util::Result<void> Recovery(std::int64_t id) const;

  // Object keys to purge with a trashed matter: a file's own, or those of the
  // rows its folder's deletion trashed (folders have none).
  util::Result<std::vector<std::string>> GetObjects(std::int64_t id) const;
  // The files a deletion trashed with the matter (the matter itself, or its
  // folder's subtree) whose multipart upload is not joined: unconfirmed,
  // with an upload id. One statement after the matter's. Empty when the
  // matter lives.
  util::Result<std::vector<model::Matter>> TrashedUnfinishedUploads(std::int64_t id) const;
  // The keys of GetObjects that no other matter still holds, each once: not
  // a live one, nor one of another deletion whose recycle-bin item is still
  // in the bin (copies share keys). Empty when the matter lives.
  util::Result<std::vector<std::string>> GetUnsharedObjects(std::int64_t id) const;

 private:
  // Writes name, parent and the columns `more` of the row `matter.id`,
  // rebasing a folder's live subtree.
  util::Result<void> Place(std::int64_t id, const model::Matter& matter,
                           std::vector<db::Assignment> more) const;

  db::QueryFactory factory_;
  util::Clock clock_;
  std::shared_ptr<ListingCache> listings_ = std::make_shared<ListingCache>();
};

}  // namespace moku::repo
