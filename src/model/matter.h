// The file side's records: Matter (a file or folder), RecycleBin (an item of
// a user's recycle bin), Storage (a configured bucket) and UserStorage (a
// user's quota). Plain values with their table descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/record.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::model {

inline constexpr const char* kNameEmpty = "name is empty";
inline constexpr const char* kNameDots = "name cannot be . or ..";
inline constexpr const char* kNameSeparator = "name cannot contain / or \\";
inline constexpr const char* kNameControl = "name cannot contain control characters";

struct RecycleBin;

struct Matter {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::int64_t sid = 0;
  std::int8_t is_public = 0;
  std::string alias;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::int64_t v_click = 0;
  std::int8_t dir_type = 0;
  std::string parent;  // "" at the top level, else the folder's full path ending with "/"
  std::string object;  // object key in the bucket; empty for folders
  std::string url;     // visit URL, filled when served
  util::Json uploader = util::Json::object();
  std::optional<util::Time> uploaded_at;
  util::Time created_at;
  util::Time updated_at;
  std::optional<util::Time> deleted_at;
  std::string trashed_by;  // marker of the deletion that trashed this row
  // Bytes on the owner's quota for this row: the size once its upload is
  // confirmed; 0 for folders, copies and unconfirmed files. Not in JSON.
  std::int64_t charged = 0;
  // A file sent in parts: the bucket's id of its multipart upload, and the
  // size of every part but the last. Empty and 0 for a single PUT. Not in
  // JSON (the creation answer carries them in `uploader`).
  std::string upload_id;
  std::int64_t part_size = 0;

  static const db::Schema<Matter>& Describe();

  bool IsMultipart() const { return !upload_id.empty(); }

  bool IsDir() const { return dir_type > 0; }
  // Parent and name joined and cleaned; a folder's path ends with "/".
  std::string FullPath() const;
  // Every stored field copied, id 0 and a fresh alias; same object key.
  // Nothing is charged for a copy.
  Matter Clone() const;
  RecycleBin BuildRecycleBinItem() const;
  // Sets `object` from the storage's root path and key template.
  void BuildObject(const std::string& root_path, const std::string& file_template,
                   const util::Clock& clock = util::Time::Now);
};

// A new file record: 16-character alias, name trimmed (TrimName),
// everything else zero.
Matter NewMatter(std::int64_t uid, std::int64_t sid, const std::string& name);

// The name without surrounding white space (blanks, tabs, line breaks, form
// and vertical feeds), as every name a matter gets is stored.
std::string TrimName(std::string_view name);

// Refuses (kInvalid) a name that is blank, "." or "..", or holds "/", "\\",
// a C0 control character, DEL or a C1 control character (U+0080 to U+009F):
// names are path elements, and invisible characters only serve to mislead.
util::Result<void> ValidateName(std::string_view name);

// A folder path as matters store it: cleaned, no leading "/", ending with
// "/"; "" for the top level. "/docs//photos" gives "docs/photos/".
std::string FolderPath(const std::string& path);

struct RecycleBin {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::int64_t sid = 0;
  std::int64_t mid = 0;
  std::string alias;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::int8_t dir_type = 0;
  std::string parent;
  std::string object;
  util::Time created_at;
  std::optional<util::Time> deleted_at;

  static const db::Schema<RecycleBin>& Describe();
  bool IsDir() const { return dir_type > 0; }
};

struct Storage {
  std::int64_t id = 0;
  std::int16_t mode = 0;  // 2: a publicly readable link storage
  std::string name;
  std::string title;
  std::string idirs;
  std::string bucket;
  std::string provider;
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::string custom_host;
  std::int8_t path_style = 0;
  std::string root_path;
  std::string file_path;
  std::int8_t status = 0;
  std::int8_t is_signed = 0;
  util::Time created;
  util::Time updated;
  std::optional<util::Time> deleted;

  static const db::Schema<Storage>& Describe();

  // Public visit URLs unless the storage signs them and is not a link storage.
  bool PublicRead() const { return mode == 2 || is_signed != 1; }
  // One "*" per character of the secret key.
  std::string SKAsterisk() const;
};

struct UserStorage {
  static constexpr std::uint64_t kDefaultMax = 52428800;  // 50 MiB

  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::uint64_t max = 0;
  std::uint64_t used = 0;
  util::Time created;
  util::Time updated;
  std::optional<util::Time> deleted;

  static const db::Schema<UserStorage>& Describe();

  // Reaching the quota exactly counts as overflow; no sum may wrap around.
  bool Overflowed(std::uint64_t size) const { return size >= max || used >= max - size; }
};

// "report.pdf" gives ".pdf": the text from the last "." after the last "/"
// or backslash; empty when there is none.
std::string NameExtension(const std::string& name);

}  // namespace moku::model
