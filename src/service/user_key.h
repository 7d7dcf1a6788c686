// The API key service: users' key pairs as OAuth2 clients, and the access
// tokens issued to them. The pairs live in the database alone, so every
// server process sharing it sees a new, renewed or deleted pair at once.
// Holds no state of its own; safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "auth/jwt.h"
#include "cli/config.h"
#include "dao/user.h"
#include "dao/user_key.h"
#include "model/account.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::service {

// An OAuth2 client: one live key pair.
struct Client {
  std::string id;      // the access key
  std::string secret;  // the secret key

  // In constant time, so that answer times tell nothing of the secret. An
  // empty secret never matches.
  bool VerifySecret(std::string_view secret) const;
};

// The clients, answered from the live key pairs at every lookup. Nothing is
// cached, so a renewed or deleted secret is never served. Safe to share
// between threads.
class KeyClientStore {
 public:
  explicit KeyClientStore(dao::UserKeyDao keys = dao::UserKeyDao()) : keys_(keys) {}

  // The client whose access key is exactly `id` (byte for byte, whatever the
  // engine's collation); nullopt when no live pair has it. Database failures
  // are errors.
  util::Result<std::optional<Client>> GetByID(const std::string& id) const;

 private:
  dao::UserKeyDao keys_;
};

// What the token endpoint hands the generator once the client's secret matched.
struct TokenGenerateData {
  Client client;
  util::Time created;         // when the access token is issued
  std::int64_t lifetime = 0;  // of the access token, in seconds
};

struct IssuedTokens {
  std::string access;
  std::string refresh;  // empty unless asked for
};

class UserKey {
 public:
  // `clock` must be the one `tokens` reads: expiries count from the creation
  // time the endpoint passes in.
  explicit UserKey(std::shared_ptr<const auth::SessionTokens> tokens,
                   util::Clock clock = util::Time::Now);
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;

  // Stores a new pair; `key` then carries its id and times. A second pair of
  // the same name for the same user is "userKey already exist: <name>".
  util::Result<void> Create(model::UserKey& key) const;
  // Gives `key` a new secret and saves it whole; the old secret is refused
  // from then on.
  util::Result<void> ResetSecret(model::UserKey& key) const;
  // The user's pairs, a page at a time.
  util::Result<db::Page<model::UserKey>> List(std::int64_t uid, const db::QueryPage& page) const;
  // The user's pair of that name; "userKey not exist" (kNotFound) when none.
  util::Result<model::UserKey> Find(std::int64_t uid, const std::string& name) const;
  // The user's pair of that name with a new secret.
  util::Result<model::UserKey> ResetSecret(std::int64_t uid, const std::string& name) const;
  // Deletes the user's pair of that name.
  util::Result<void> Delete(std::int64_t uid, const std::string& name) const;
  // At start, once installed: checks that the key pairs can be read, and
  // logs the failure when they cannot.
  void LoadExistClient(const cli::Config& config) const;
  const KeyClientStore& ClientStore() const { return clients_; }

  // A session token for the client's owner, with the owner's role and
  // expiring `data.lifetime` seconds after `data.created`; a refresh token
  // too when `with_refresh`. Fails with "userKey not exist", "user not
  // exist", "account is not activated" or a database error.
  util::Result<IssuedTokens> Token(const TokenGenerateData& data, bool with_refresh) const;

 private:
  std::shared_ptr<const auth::SessionTokens> tokens_;
  util::Clock clock_;
  dao::UserKeyDao keys_;
  dao::UserDao users_;
  KeyClientStore clients_;
};

// The version-5 (SHA-1) UUID of `access_token` in the namespace `seed`, as
// its 36-character text in URL-safe base64 without "=", upper case.
std::string DeriveRefreshToken(const boost::uuids::uuid& seed, std::string_view access_token);

}  // namespace moku::service
