// The account side's records: User with its UserProfile (and its quota,
// UserStorage), UserKey (an API key pair), Share (a share link) and Option
// (a named site option). Plain values with their table descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/opts.h"
#include "db/record.h"
#include "model/matter.h"
#include "util/time.h"

namespace moku::model {

struct UserProfile {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::string nickname;
  std::string avatar;
  std::string bio;
  std::string url;
  std::string company;
  std::string location;
  std::string locale;
  util::Time created;
  util::Time updated;
  std::optional<util::Time> deleted;

  static const db::Schema<UserProfile>& Describe();
};

struct User {
  std::int64_t id = 0;
  std::string email;
  std::string username;
  std::string phone;
  std::string password;
  std::uint8_t status = 0;  // 0 not activated, 1 activated, 2 disabled
  std::string status_txt;
  std::string roles;  // role names separated by ","
  std::string role_txt;
  std::int8_t is_public = 0;
  std::string ticket;
  // Carried by every token issued to the account; raised by password
  // changes and resets, status changes and deletion, which so end the
  // session and reset tokens issued before them.
  std::int64_t token_generation = 0;
  // Retired (whole seconds could not tell a change from a sign-in of the
  // same second); kept since databases made before have it, not null.
  std::int64_t token_cutoff = 0;
  UserProfile profile;
  UserStorage storage;
  util::Time created;
  util::Time updated;
  std::optional<util::Time> deleted;
  std::string token;  // session token handed along in memory

  static const db::Schema<User>& Describe();

  // Fills the display texts of the role string and the status.
  User& Format();
  bool Activated() const { return status == 1; }
  std::vector<std::string> RolesSplit() const;
  std::string IDString() const { return std::to_string(id); }
};

struct UserKey {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::string name;
  std::string access_key;  // 32 hex digits, the OAuth2 client id
  std::string secret_key;  // 48 hex digits
  util::Time created;
  util::Time updated;
  std::optional<util::Time> deleted;

  static const db::Schema<UserKey>& Describe();

  // A new 48-digit secret derived from fresh randomness and the access key.
  void ResetSecret();
};

UserKey NewUserKey(std::int64_t uid, const std::string& name,
                   const util::Clock& clock = util::Time::Now);

struct Share {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::string alias;
  std::string matter;  // alias of the shared matter
  std::string name;
  std::string type;
  std::string secret;  // extraction code; empty for an open share
  bool is_protected = false;
  std::int64_t down_times = 0;
  std::int64_t view_times = 0;
  util::Time expire_at;
  util::Time create_at;
  util::Time update_at;
  std::optional<util::Time> deleted_at;  // never written: shares are deleted for real

  static const db::Schema<Share>& Describe();
};

struct Option {
  std::int64_t id = 0;
  std::string name;
  db::Opts opts;
  std::optional<util::Time> created;
  std::optional<util::Time> updated;
  std::optional<util::Time> deleted;

  static const db::Schema<Option>& Describe();
};

// A signed-out session token: its id is refused until the token would have
// expired anyway; then the row may go.
struct TokenRevocation {
  std::int64_t id = 0;
  std::string token_id;  // the token's jti
  std::int64_t uid = 0;
  std::int64_t expires_at = 0;  // the token's exp, Unix seconds
  util::Time created;

  static const db::Schema<TokenRevocation>& Describe();
};

inline constexpr const char* kOptionSite = "core.site";
inline constexpr const char* kOptionEmail = "core.email";

// core.site's public address of the site, which mailed links are built from.
inline constexpr const char* kSiteUrlKey = "url";

// The settings the installation writes for core.site and core.email.
db::Opts DefaultSiteOptions(const std::string& site_url = "");
db::Opts DefaultEmailOptions();

// Every table, in the order the database is migrated.
const std::vector<const db::TableSpec*>& Tables();

}  // namespace moku::model
