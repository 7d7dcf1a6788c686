/*
 * Maps the account records to their tables and JSON, and builds new API keys and the default site
 * and mail settings. Each record's schema is a function-local static, built on first use and then
 * shared, and the migration list at the end points into those same objects. A user's role and
 * status texts are not stored: they have to be filled in on the record before it is turned into
 * JSON. Nothing here runs a query; callers load and save the values.
 */
#include "model/account.h"

#include <fmt/format.h>

#include "util/random.h"

namespace moku::model {
namespace {

using db::Column;
using db::ColumnRole;

// The codes are those of User::status; an unknown one gives an empty text rather than an error.
std::string StatusText(std::uint8_t status) {
  switch (status) {
    case 0:
      return "未激活";
    case 1:
      return "已激活";
    case 2:
      return "已禁用";
    default:
      return {};
  }
}

// Compares the whole string, not its comma-separated parts: "member" gets its label, while
// "admin,member" matches no case and gives an empty text.
std::string RoleText(const std::string& roles) {
  if (roles == "admin") return "管理员";
  if (roles == "member") return "注册用户";
  if (roles == "guest") return "游客";
  return {};
}

}  // namespace

// The static is initialized once even when threads race to the first call, and the reference stays
// valid until the program ends, which Tables() relies on when it keeps pointers.
const db::Schema<UserProfile>& UserProfile::Describe() {
  static const db::Schema<UserProfile> schema(
      "moku_user_profile",
      {
          Column(&UserProfile::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&UserProfile::uid, "uid", "uid"),
          Column(&UserProfile::nickname, "nickname", "nickname", {.size = 32}),
          Column(&UserProfile::avatar, "avatar", "avatar"),
          Column(&UserProfile::bio, "bio", "bio", {.size = 255}),
          Column(&UserProfile::url, "url", "url", {.size = 255}),
          Column(&UserProfile::company, "company", "company", {.size = 32}),
          Column(&UserProfile::location, "location", "location", {.size = 32}),
          Column(&UserProfile::locale, "locale", "locale"),
          Column(&UserProfile::created, "created", "created", {.role = ColumnRole::kCreated}),
          Column(&UserProfile::updated, "updated", "updated", {.role = ColumnRole::kUpdated}),
          Column(&UserProfile::deleted, "deleted", "", {.role = ColumnRole::kDeleted}),
      },
      {{"idx_moku_user_profile_uid", {"uid"}}});
  return schema;
}

// The JSON "status" and "role" come from status_txt and role_txt, so they are blank unless
// Format() ran first. Profile and storage are rendered through their own schemas from whatever the
// User holds in memory; their rows live in separate tables. The token field is not listed at all,
// so it is neither stored nor output through this schema.
const db::Schema<User>& User::Describe() {
  static const db::Schema<User> schema(
      "moku_user",
      {
          Column(&User::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&User::email, "email", "email", {.size = 32, .binary = true}),
          Column(&User::username, "username", "username", {.size = 20, .binary = true}),
          Column(&User::phone, "phone", "Phone", {.size = 20, .nullable = true, .binary = true}),
          Column(&User::password, "password", "", {.size = 255}),  // an argon2id hash
          Column(&User::status, "status", "", {.size = 1}),
          db::JsonOnly<User>("status", [](const User& u) { return util::Json(u.status_txt); }),
          Column(&User::roles, "roles", "", {.size = 64}),
          db::JsonOnly<User>("role", [](const User& u) { return util::Json(u.role_txt); }),
          Column(&User::is_public, "is_public", "is_public", {.size = 1}),
          Column(&User::ticket, "ticket", "ticket", {.size = 6, .binary = true}),
          Column(&User::token_cutoff, "token_cutoff", "", {.create_only = true}),
          // Only ever raised in place: a whole-record save of a user read
          // before a raise must not lower it again.
          Column(&User::token_generation, "token_generation", "", {.create_only = true}),
          db::JsonOnly<User>(
              "profile", [](const User& u) { return UserProfile::Describe().ToJSON(u.profile); }),
          db::JsonOnly<User>(
              "storage", [](const User& u) { return UserStorage::Describe().ToJSON(u.storage); }),
          Column(&User::created, "created", "created", {.role = ColumnRole::kCreated}),
          Column(&User::updated, "updated", "updated", {.role = ColumnRole::kUpdated}),
          Column(&User::deleted, "deleted", "", {.role = ColumnRole::kDeleted}),
      },
      {{"idx_moku_user_email", {"email"}},
       {"idx_moku_user_username", {"username"}},
       {"idx_moku_user_ticket", {"ticket"}}});
  return schema;
}

// Overwrites both texts from the current values, so call it again after changing roles or status.
// Returns the same object so that calls can be chained.
User& User::Format() {
  role_txt = RoleText(roles);
  status_txt = StatusText(status);
  return *this;
}

// Splits at every comma without trimming or dropping empty pieces, so the result has at least one
// element: an empty role string gives one empty name.
std::vector<std::string> User::RolesSplit() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = roles.find(',', start);
    // For "admin,member" the first pass finds the comma at 5 and takes 5 characters, and start
    // becomes 6; the second finds none and takes the rest. The push comes before the return so
    // that this last piece is kept.
    out.push_back(
        roles.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    // After a trailing comma start equals the length, which substr accepts, giving an empty last
    // piece.
    start = comma + 1;
  }
}

// The access_key size of 32 is exactly one MD5 in hex, and the 48-digit secret fits within its 64.
// The owner index leads with uid, so it also serves lookups of all keys of one user.
const db::Schema<UserKey>& UserKey::Describe() {
  static const db::Schema<UserKey> schema(
      "moku_user_key",
      {
          Column(&UserKey::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&UserKey::uid, "uid", "uid"),
          Column(&UserKey::name, "name", "name", {.binary = true}),
          Column(&UserKey::access_key, "access_key", "access_key", {.size = 32, .binary = true}),
          Column(&UserKey::secret_key, "secret_key", "secret_key", {.size = 64}),
          Column(&UserKey::created, "created", "created", {.role = ColumnRole::kCreated}),
          Column(&UserKey::updated, "updated", "updated", {.role = ColumnRole::kUpdated}),
          Column(&UserKey::deleted, "deleted", "", {.role = ColumnRole::kDeleted}),
      },
      {{"idx_moku_user_key_access_key", {"access_key"}},
       {"idx_moku_user_key_owner", {"uid", "name"}}});
  return schema;
}

// Joins three pieces of 16 digits into 48: two from fresh random text, and between them a hash of
// both and the access key. Set access_key before calling. The old secret is overwritten in memory
// only; the caller has to save the record.
void UserKey::ResetSecret() {
  std::string a = util::Md5HexShort(util::RandomText(8));
  std::string b = util::Md5HexShort(util::RandomText(8));
  std::string m = util::Md5HexShort(a + access_key + b);
  secret_key = a + m + b;  // Md5Hex is already lower case
}

// Returns an unsaved record whose id is still 0. The clock is a parameter so that a caller can
// supply the time.
UserKey NewUserKey(std::int64_t uid, const std::string& name, const util::Clock& clock) {
  UserKey key;
  key.uid = uid;
  key.name = name;
  // For uid 7 at second 1700000000 the hashed text is "7:1700000000:" followed by the random part,
  // which keeps apart two keys made for one user within the same second.
  key.access_key = util::Md5Hex(fmt::format("{}:{}:{}", uid, clock().Unix(), util::RandomText(5)));
  // Must follow the line above, since the secret's middle piece hashes access_key.
  key.ResetSecret();
  return key;
}

// The protected flag has no column: the function passed last derives it from whether secret is
// empty. Unlike in the other records, deleted_at is a plain column without the kDeleted role, in
// keeping with shares being removed for real. The time columns keep their own names but appear in
// JSON as "created" and "updated".
const db::Schema<Share>& Share::Describe() {
  static const db::Schema<Share> schema(
      "moku_share",
      {
          Column(&Share::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&Share::uid, "uid", "uid"),
          Column(&Share::alias, "alias", "alias", {.size = 16, .binary = true}),
          Column(&Share::matter, "matter", "matter"),
          Column(&Share::name, "name", "name"),
          Column(&Share::type, "type", "type"),
          Column(&Share::secret, "secret", "secret", {.size = 16, .omit_empty = true}),
          db::JsonOnly<Share>("protected",
                              [](const Share& s) { return util::Json(s.is_protected); }),
          Column(&Share::down_times, "down_times", "down_times"),
          Column(&Share::view_times, "view_times", "view_times"),
          Column(&Share::expire_at, "expire_at", "expire_at"),
          Column(&Share::create_at, "create_at", "created", {.role = ColumnRole::kCreated}),
          Column(&Share::update_at, "update_at", "updated", {.role = ColumnRole::kUpdated}),
          Column(&Share::deleted_at, "deleted_at", ""),
      },
      {{"idx_moku_share_alias", {"alias"}}, {"idx_moku_share_uid", {"uid"}}},
      [](Share& s) { s.is_protected = !s.secret.empty(); });
  return schema;
}

// Option names are limited to 16 characters; "core.site" and "core.email" take 9 and 10. The
// settings themselves sit together in the single opts column, so a new setting needs no new
// column.
const db::Schema<Option>& Option::Describe() {
  static const db::Schema<Option> schema(
      "moku_option",
      {
          Column(&Option::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&Option::name, "name", "name", {.size = 16, .binary = true}),
          Column(&Option::opts, "opts", "opts"),
          Column(&Option::created, "created", "created", {.role = ColumnRole::kCreated}),
          Column(&Option::updated, "updated", "updated", {.role = ColumnRole::kUpdated}),
          Column(&Option::deleted, "deleted", "", {.role = ColumnRole::kDeleted}),
      },
      {{"idx_moku_option_name", {"name"}}});
  return schema;
}

// Has neither an updated nor a deleted column, as a row is not edited but dropped once the token
// has expired. One index serves the check of a token id, the other finding the expired rows.
const db::Schema<TokenRevocation>& TokenRevocation::Describe() {
  static const db::Schema<TokenRevocation> schema(
      "moku_token_revocation",
      {
          Column(&TokenRevocation::id, "id", "id", {.role = ColumnRole::kId}),
          Column(&TokenRevocation::token_id, "token_id", "token_id", {.size = 32, .binary = true}),
          Column(&TokenRevocation::uid, "uid", "uid"),
          Column(&TokenRevocation::expires_at, "expires_at", "expires_at"),
          Column(&TokenRevocation::created, "created", "created", {.role = ColumnRole::kCreated}),
      },
      {{"idx_moku_token_revocation_token", {"token_id"}},
       {"idx_moku_token_revocation_expiry", {"expires_at"}}});
  return schema;
}

// Only builds the value; storing it under kOptionSite is up to the caller. Called without an
// argument, it leaves the site address empty.
db::Opts DefaultSiteOptions(const std::string& site_url) {
  return db::Opts(util::Json{{"name", "Moku"},
                             {kSiteUrlKey, site_url},
                             {"logo", "Moku"},
                             {"intro", "您的私有网盘专家"},
                             {"locale", "zh-CN"},
                             {"invite_required", true}});
}

// The address holds host and port in one string, joined by a colon.
db::Opts DefaultEmailOptions() {
  return db::Opts(util::Json{{"address", "smtp.example.com:25"},
                             {"username", ""},
                             {"password", "change-me"},
                             {"sender", "Moku"}});
}

// The order is the migration order, so keep it when adding entries; a new record type needs its
// own entry here to be migrated. The pointers stay valid because each schema is a static, and the
// first call builds those not yet built.
const std::vector<const db::TableSpec*>& Tables() {
  static const std::vector<const db::TableSpec*> tables{
      &Option::Describe().table(),      &User::Describe().table(),
      &UserKey::Describe().table(),     &UserProfile::Describe().table(),
      &UserStorage::Describe().table(), &Storage::Describe().table(),
      &Matter::Describe().table(),      &Share::Describe().table(),
      &RecycleBin::Describe().table(),  &TokenRevocation::Describe().table(),
  };
  return tables;
}

}  // namespace moku::model
