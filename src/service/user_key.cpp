/*
 * Turns stored key pairs into OAuth2 clients and issues session tokens to their owners. Lookups
 * and changes go straight to the key DAO. Token joins the parts: the client id finds the pair, the
 * pair's uid finds the owner, and the owner's id, role and token generation go into the access
 * token. Token compares no secret itself, so its caller must have matched it through VerifySecret
 * first.
 */
#include "service/user_key.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "service/user.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/text.h"

namespace moku::service {
namespace {

// The one status that Token refuses; 0 and 1 both pass its check.
constexpr std::uint8_t kStatusDisabled = 2;

}  // namespace

// The emptiness test is needed because two empty strings would otherwise compare equal.
bool Client::VerifySecret(std::string_view given) const {
  return !secret.empty() && util::SecretsEqual(given, secret);
}

util::Result<std::optional<Client>> KeyClientStore::GetByID(const std::string& id) const {
  auto key = keys_.FindByClientID(id);
  if (!key) {
    // A missing pair is an answer and becomes nullopt; other errors are handed on as errors.
    if (key.error().Kind() == util::ErrorKind::kNotFound) return std::nullopt;
    return std::unexpected(key.error());
  }
  // MariaDB compares this column without regard to case or trailing blanks.
  if (key->access_key != id) return std::nullopt;
  return Client{.id = key->access_key, .secret = key->secret_key};
}

UserKey::UserKey(std::shared_ptr<const auth::SessionTokens> tokens, util::Clock clock)
    : tokens_(std::move(tokens)), clock_(std::move(clock)) {}

util::Result<void> UserKey::Create(model::UserKey& key) const {
  auto created = keys_.Create(key);
  if (!created) return std::unexpected(created.error());
  key = std::move(*created);
  return {};
}

util::Result<void> UserKey::ResetSecret(model::UserKey& key) const {
  // The secret changes in the caller's object before the save, so after a failed Update that
  // object no longer matches the stored row.
  key.ResetSecret();
  return keys_.Update(key);
}

util::Result<db::Page<model::UserKey>> UserKey::List(std::int64_t uid,
                                                     const db::QueryPage& page) const {
  return keys_.FindAll(dao::Query().WithEq("uid", uid).SetOffset(page.offset).SetLimit(page.limit));
}

util::Result<model::UserKey> UserKey::Find(std::int64_t uid, const std::string& name) const {
  return keys_.Find(uid, name);
}

util::Result<model::UserKey> UserKey::ResetSecret(std::int64_t uid, const std::string& name) const {
  auto key = keys_.Find(uid, name);
  if (!key) return std::unexpected(key.error());
  if (auto reset = ResetSecret(*key); !reset) return std::unexpected(reset.error());
  return key;
}

util::Result<void> UserKey::Delete(std::int64_t uid, const std::string& name) const {
  auto key = keys_.Find(uid, name);
  if (!key) return std::unexpected(key.error());
  return keys_.Delete(*key);
}

void UserKey::LoadExistClient(const cli::Config& config) const {
  if (!config.IsSet("installed")) return;
  // Every lookup reads the database, so there is nothing to load; a limit of
  // 0 counts the live pairs without reading their secrets.
  auto pairs = keys_.FindAll(dao::Query());
  if (!pairs) util::LogLine(pairs.error().Message());
}

util::Result<IssuedTokens> UserKey::Token(const TokenGenerateData& data, bool with_refresh) const {
  auto key = keys_.FindByClientID(data.client.id);
  if (!key) return std::unexpected(key.error());
  auto owner = users_.Find(key->uid);
  if (!owner) return std::unexpected(owner.error());
  if (owner->status == kStatusDisabled) {
    return util::Fail(kNotActivated, util::ErrorKind::kForbidden);
  }

  // Session tokens count their lifetime from the clock's now.
  std::int64_t remaining = data.created.Unix() + data.lifetime - clock_().Unix();
  // With `created` at 1000, a lifetime of 7200 and the clock at 1003, `remaining` is 7197, so
  // expiry stays at 8200. The owner's generation goes in too, so a later password change ends this
  // token.
  auto access =
      tokens_->Create(owner->IDString(), remaining, {owner->roles}, owner->token_generation);
  if (!access) return std::unexpected(access.error());
  IssuedTokens issued{.access = std::move(*access), .refresh = {}};
  if (with_refresh) {
    // A new random seed each time, so the refresh token cannot be worked out from the access token
    // alone.
    issued.refresh = DeriveRefreshToken(boost::uuids::random_generator()(), issued.access);
  }
  return issued;
}

// The 36 characters encode to 48, with no remainder to pad. Upper-casing merges the two letter
// cases, so the result cannot be decoded back to the UUID.
std::string DeriveRefreshToken(const boost::uuids::uuid& seed, std::string_view access_token) {
  boost::uuids::name_generator_sha1 derive(seed);
  std::string text = boost::uuids::to_string(derive(access_token.data(), access_token.size()));
  return util::AsciiUpper(util::Base64UrlEncode(text, false));
}

}  // namespace moku::service
