/*
 * Maps the file side's records to their tables and JSON, and builds and checks the values they
 * hold. Each Describe returns one static schema that ties a struct's members to column names, JSON
 * names, roles and indexes. Names and paths have a single stored form: TrimName and FolderPath
 * produce it, and FullPath gives a folder the text its children carry as parent. ValidateName is a
 * separate step, since NewMatter trims a name but refuses nothing. Clone and BuildRecycleBinItem
 * derive further records from a Matter in memory and save none of them.
 */
#include "model/matter.h"

#include <vector>

#include "util/path.h"
#include "util/random.h"
#include "util/text.h"

namespace moku::model {
namespace {

using db::Column;
using db::ColumnRole;

// C0 controls and DEL as bytes; C1 controls as their UTF-8 form, C2 80 to
// C2 9F (a lone byte in that range is a continuation byte, not a control).
bool HoldsControl(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, 0xC2 would be negative without the cast and count as less than 0x20,
    // so names in non-ASCII text would be refused.
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // A C2 in the last position has no following byte to test and is let through. C2 85 (U+0085)
    // is refused, while C2 A0 (the no-break space) lies past 9F and stays allowed.
    if (byte == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// The result is always a suffix of the name; the object key's stem relies on this when it cuts
// that many characters off the end. "archive.tar.gz" gives ".gz", "name." gives ".", and
// ".profile" gives the whole name, which leaves an empty stem.
std::string NameExtension(const std::string& name) {
  std::size_t separator = name.find_last_of("/\\");
  std::size_t dot = name.rfind('.');
  // In "v1.2/readme" the last dot is at 2 and the separator at 4: the dot belongs to a folder, so
  // there is no extension.
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return {};
  return name.substr(dot);
}

// The listing writes its JSON members in this order, under the name given third. An empty JSON
// name keeps a stored column out of the answer, as for charged and upload_id. Changing the second
// argument therefore touches the table, changing the third touches the clients.
const db::Schema<Matter>& Matter::Describe() {
  static const db::Schema<Matter> schema(
      "moku_matter",
      {
          Column(&Matter::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&Matter::uid, "uid", "uid"),
          Column(&Matter::sid, "sid", "sid"),
          Column(&Matter::is_public, "is_public", "ispublic", {.size = 1}),
          Column(&Matter::alias, "alias", "alias", {.size = 36, .binary = true}),
          Column(&Matter::name, "name", "name", {.binary = true}),
          Column(&Matter::type, "type", "type"),
          Column(&Matter::size, "size", "size"),
          Column(&Matter::v_click, "v_click", "vclick"),
          Column(&Matter::dir_type, "dirtype", "dirtype", {.size = 8}),
          Column(&Matter::parent, "parent", "parent", {.binary = true}),
          Column(&Matter::object, "object", "object", {.binary = true}),
          db::JsonMember(&Matter::url, "url"),
          db::JsonMember(&Matter::uploader, "uploader"),
          Column(&Matter::uploaded_at, "uploaded_at", "uploaded"),
          Column(&Matter::created_at, "created_at", "created", {.role = ColumnRole::kCreated}),
          Column(&Matter::updated_at, "updated_at", "updated", {.role = ColumnRole::kUpdated}),
          Column(&Matter::deleted_at, "deleted_at", "", {.role = ColumnRole::kDeleted}),
          Column(&Matter::trashed_by, "trashed_by", "", {.size = 36, .binary = true}),
          Column(&Matter::charged, "charged", ""),
          Column(&Matter::upload_id, "upload_id", "", {.size = 1024, .binary = true}),
          Column(&Matter::part_size, "part_size", ""),
      },
      {// A folder's listing in its order (folders first, newest first), read
       // from the index without sorting.
       {"idx_moku_matter_listing", {"uid", "sid", "parent", "dirtype", "id"}},
       {.name = "idx_moku_matter_path", .retired = true},  // served by the listing's index
       {"idx_moku_matter_alias", {"alias"}},
       // Whether another row still holds an object, before it is purged.
       {"idx_moku_matter_object", {"object"}},
       {"idx_moku_matter_trashed_by", {"trashed_by"}},
       // A name's clash test in a large folder, and the pending uploads the
       // quota check sums, without reading every file of the folder or owner.
       {"idx_moku_matter_place", {"uid", "sid", "parent", "name"}},
       {"idx_moku_matter_pending", {"uid", "uploaded_at"}},
       // The name search, which looks for a text anywhere in a name.
       {.name = "moku_matter_name_trigrams", .columns = {"name"}, .substring = true}},
      {},
      // Folders count as uploaded when they are made.
      [](Matter& m, util::Time now) {
        // Runs on insert and replaces whatever the caller had set. A file is left as it is, so one
        // whose upload is not confirmed keeps its null.
        if (m.IsDir()) m.uploaded_at = now;
      });
  return schema;
}

// dir_type stays 0, so the record is a file until the caller sets it, and id stays 0 until the row
// is inserted.
Matter NewMatter(std::int64_t uid, std::int64_t sid, const std::string& name) {
  Matter m;
  m.uid = uid;
  m.sid = sid;
  m.alias = util::RandomText(16);
  m.name = TrimName(name);
  return m;
}

std::string TrimName(std::string_view name) { return std::string(util::TrimSpace(name)); }

// The first test that fails picks the message: a lone tab is reported as an empty name, not as a
// control character.
util::Result<void> ValidateName(std::string_view name) {
  // Blank and dot names are judged on the trimmed text because that is what gets stored: " .. "
  // would become "..". The two later tests read the name as given, so "a.txt" followed by a tab is
  // refused although trimming would have removed the tab.
  std::string_view trimmed = util::TrimSpace(name);
  if (trimmed.empty()) return util::Fail(kNameEmpty, util::ErrorKind::kInvalid);
  if (trimmed == "." || trimmed == "..") return util::Fail(kNameDots, util::ErrorKind::kInvalid);
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return util::Fail(kNameSeparator, util::ErrorKind::kInvalid);
  }
  if (HoldsControl(name)) return util::Fail(kNameControl, util::ErrorKind::kInvalid);
  return {};
}

std::string FolderPath(const std::string& path) {
  std::vector<std::string> parts;
  // Only "/" separates elements here; a backslash stays part of its element. A ".." takes away the
  // element before it, so "a/x/../b" gives "a/b/".
  util::AppendCleanElements(path, "/", parts);
  // With no element left, as for "/" or "a/..", the result must be "" and not "/", or it would not
  // match the parent of top-level rows.
  return parts.empty() ? std::string() : util::JoinElements(parts) + "/";
}

std::string Matter::FullPath() const {
  std::vector<std::string> parts;
  // The extra "/" is harmless: an empty parent gives "/a.txt" and "docs/" gives "docs//photos",
  // and the cleaning drops the empty elements.
  util::AppendCleanElements(parent + "/" + name, "/", parts);
  std::string path = util::JoinElements(parts);
  return IsDir() ? path + "/" : path;
}

// The clone points at the same stored object, so that object may be purged only when no other row
// holds it. uploaded_at is kept as well: the copy of a confirmed file is confirmed from the start.
Matter Matter::Clone() const {
  Matter copy = *this;
  copy.id = 0;
  copy.alias = util::RandomText(16);
  copy.url.clear();
  copy.uploader = util::Json::object();
  // The charge belongs to one row; carrying it over would claim bytes that the copy never added to
  // the quota.
  copy.charged = 0;
  // The upload belongs to the original: deleting the copy must not abort it.
  copy.upload_id.clear();
  copy.part_size = 0;
  return copy;
}

// parent and object stay empty in the item; mid leads back to the matter row that holds them. The
// matter must be saved first, since an id of 0 would leave the item without a row to refer to.
RecycleBin Matter::BuildRecycleBinItem() const {
  RecycleBin item;
  item.alias = util::RandomText(16);
  item.uid = uid;
  item.sid = sid;
  item.mid = id;
  item.name = name;
  item.type = type;
  item.size = size;
  item.dir_type = dir_type;
  return item;
}

const db::Schema<RecycleBin>& RecycleBin::Describe() {
  static const db::Schema<RecycleBin> schema(
      "moku_recycle",
      {
          Column(&RecycleBin::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&RecycleBin::uid, "uid", "uid"),
          Column(&RecycleBin::sid, "sid", "sid"),
          Column(&RecycleBin::mid, "mid", "mid"),
          Column(&RecycleBin::alias, "alias", "alias", {.size = 16, .binary = true}),
          Column(&RecycleBin::name, "name", "name"),
          Column(&RecycleBin::type, "type", "type"),
          Column(&RecycleBin::size, "size", "size"),
          Column(&RecycleBin::dir_type, "dirtype", "dirtype", {.size = 8}),
          Column(&RecycleBin::parent, "parent", "parent"),
          Column(&RecycleBin::object, "object", "object"),
          Column(&RecycleBin::created_at, "created_at", "created", {.role = ColumnRole::kCreated}),
          Column(&RecycleBin::deleted_at, "deleted_at", "", {.role = ColumnRole::kDeleted}),
      },
      {{"idx_moku_recycle_owner", {"uid", "sid"}}});
  return schema;
}

// The last argument of region and status is what an insert stores in place of an empty or zero
// member. A new Storage with status 0 is therefore saved with 1, and its empty region as "auto".
const db::Schema<Storage>& Storage::Describe() {
  static const db::Schema<Storage> schema(
      "moku_storage",
      {
          Column(&Storage::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&Storage::mode, "mode", "mode", {.size = 16}),
          Column(&Storage::name, "name", "name", {.size = 16, .binary = true}),
          Column(&Storage::title, "title", "title", {.size = 16}),
          Column(&Storage::idirs, "idirs", "idirs", {.size = 255}),
          Column(&Storage::bucket, "bucket", "bucket", {.size = 32}),
          Column(&Storage::provider, "provider", "provider", {.size = 8}),
          Column(&Storage::endpoint, "endpoint", "endpoint", {.size = 128}),
          Column(&Storage::region, "region", "region", {.size = 128},
                 std::optional<std::string>("auto")),
          Column(&Storage::access_key, "access_key", "access_key", {.size = 64}),
          Column(&Storage::secret_key, "secret_key", "secret_key", {.size = 64}),
          Column(&Storage::custom_host, "custom_host", "custom_host", {.size = 128}),
          Column(&Storage::path_style, "path_style", "path_style", {.size = 1}),
          Column(&Storage::root_path, "root_path", "root_path", {.size = 64}),
          Column(&Storage::file_path, "file_path", "file_path", {.size = 1024}),
          Column(&Storage::status, "status", "status", {.size = 1}, std::optional<std::int8_t>(1)),
          Column(&Storage::is_signed, "signed", "signed", {.size = 1}),
          Column(&Storage::created, "created", "created",
                 {.role = ColumnRole::kCreated, .create_only = true}),
          Column(&Storage::updated, "updated", "updated", {.role = ColumnRole::kUpdated}),
          Column(&Storage::deleted, "deleted", "", {.role = ColumnRole::kDeleted}),
      });
  return schema;
}

std::string Storage::SKAsterisk() const { return util::Asterisks(secret_key); }

// max and used are unsigned, which is why Overflowed compares before it subtracts.
const db::Schema<UserStorage>& UserStorage::Describe() {
  static const db::Schema<UserStorage> schema(
      "moku_storage_quota",
      {
          Column(&UserStorage::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&UserStorage::uid, "uid", "uid"),
          Column(&UserStorage::max, "max", "max"),
          Column(&UserStorage::used, "used", "used"),
          Column(&UserStorage::created, "created", "created", {.role = ColumnRole::kCreated}),
          Column(&UserStorage::updated, "updated", "updated", {.role = ColumnRole::kUpdated}),
          Column(&UserStorage::deleted, "deleted", "", {.role = ColumnRole::kDeleted}),
      },
      {{"idx_moku_storage_quota_uid", {"uid"}}});
  return schema;
}

}  // namespace moku::model
