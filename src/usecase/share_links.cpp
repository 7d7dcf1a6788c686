/*
 * Publishes a matter under a random alias and lets visitors read what lies behind it. The owner's
 * calls look a record up first and compare its owner with the caller before they change anything.
 * A visitor trades the secret for a token in Draw; later reads pass through Enter, which loads the
 * share afresh and checks its expiry and that token, and only then is the shared matter looked up.
 * Draw and CheckToken must build the digest of the secret the same way, so both use SecretMac.
 */
#include "usecase/share_links.h"

#include <chrono>

#include "util/random.h"
#include "util/text.h"

namespace moku::usecase {
namespace {

using util::ErrorKind;

// A missing record answers `text`; any other failure stays as it is.
std::unexpected<util::Error> Missing(const util::Error& error, const char* text) {
  if (error.Kind() == ErrorKind::kNotFound) return util::Fail(text, ErrorKind::kNotFound);
  return std::unexpected(error);
}

// Whether a visitor of the share of `shared` may see `matter`: the shared
// matter itself, or one of the same owner and storage below the shared
// folder (parents are stored cleaned, so a prefix test is exact).
bool Contains(const model::Matter& shared, const model::Matter& matter) {
  // A shared file is matched only here, since the test below requires a folder.
  if (matter.id == shared.id) return true;
  // Paths are plain strings, and two users, or two storages of one user, can each hold a docs/
  // folder, so the prefix alone would not tell them apart.
  return shared.IsDir() && matter.uid == shared.uid && matter.sid == shared.sid &&
         matter.parent.starts_with(shared.FullPath());
}

}  // namespace

util::Result<model::Share> ShareLinks::Create(const model::Caller& caller,
                                              const std::string& matter, bool make_private,
                                              std::int64_t expire_sec) const {
  // Checked before the addition to the clock below; the bound comes to 3,162,240,000 seconds, and
  // that value itself still passes.
  if (expire_sec > kMaxShareSeconds) return util::Fail(kExpiryTooFar, ErrorKind::kInvalid);
  auto shared = matters_.FindByAlias(matter);
  if (!shared) return std::unexpected(shared.error());
  // Someone else's matter is answered as if it did not exist.
  if (!caller.Owns(shared->uid)) return util::Fail(db::kRecordNotFound, ErrorKind::kNotFound);

  model::Share share;
  share.alias = util::RandomText(kShareAliasLength);
  share.uid = caller.uid;
  // The link to the matter is its alias, resolved again at each visit. Name and type are copied
  // into the share, so Face can answer without reading the matter.
  share.matter = shared->alias;
  share.name = shared->name;
  share.type = shared->type;
  share.expire_at = util::Time(clock_().point() + std::chrono::seconds(expire_sec));
  // The returned share still carries this secret, which is how the owner learns it; Face blanks it
  // for visitors.
  if (make_private) share.secret = util::RandomText(kShareSecretLength);
  share.is_protected = !share.secret.empty();
  if (auto created = shares_.Create(share); !created) return std::unexpected(created.error());
  return share;
}

util::Result<db::Page<model::Share>> ShareLinks::List(const model::Caller& caller) const {
  return shares_.FindAll(caller.uid);
}

util::Result<void> ShareLinks::Update(const model::Caller& caller, std::int64_t id,
                                      bool make_private) const {
  auto share = shares_.Find(id);
  if (!share) return Missing(share.error(), dao::kShareNotFound);
  if (!caller.Owns(share->uid)) return util::Fail(dao::kShareNotFound, ErrorKind::kNotFound);
  // An existing secret is kept, so tokens already drawn with it stay valid. A new one changes the
  // digest, and tokens drawn while the share was open stop matching.
  if (make_private && share->secret.empty()) share->secret = util::RandomText(kShareSecretLength);
  return shares_.Update(id, *share);
}

util::Result<void> ShareLinks::Delete(const model::Caller& caller, const std::string& alias) const {
  auto share = shares_.FindByAlias(alias);
  if (!share) return Missing(share.error(), kShareNotExist);
  // The same answer as for an unknown alias, so a caller cannot find out that someone else's share
  // exists.
  if (!caller.Owns(share->uid)) return util::Fail(kShareNotExist, ErrorKind::kNotFound);
  return shares_.Delete(share->id);
}

util::Result<model::Share> ShareLinks::Face(const std::string& alias) const {
  auto share = shares_.FindByAlias(alias);
  if (!share) return Missing(share.error(), dao::kShareNotFound);
  if (Expired(*share)) return util::Fail(kShareExpired, ErrorKind::kForbidden);
  // Blanks only the copy being returned; the stored share keeps its secret.
  share->secret.clear();
  return share;
}

// The expiry is not consulted: the token of an expired share is born expired.
util::Result<ShareToken> ShareLinks::Draw(const std::string& alias, std::string_view secret) const {
  auto share = shares_.FindByAlias(alias);
  if (!share) return Missing(share.error(), kShareNotExist);
  // An open share has an empty secret, so only an empty `secret` draws a token for it.
  if (!util::SecretsEqual(secret, share->secret))
    return util::Fail(kInvalidSecret, ErrorKind::kForbidden);

  // Read once, so that the token's issue time and the max_age below count from the same instant.
  const util::Time now = clock_();
  auth::RoleClaims claims;
  claims.registered_only = true;
  claims.subject = share->alias;
  claims.expires_at = share->expire_at.Unix();
  claims.issued_at = claims.not_before = now.Unix();
  auto mac = SecretMac(*share);
  if (!mac) return std::unexpected(mac.error());
  claims.secret_mac = std::move(*mac);
  auto token = signer_.Issue(claims);
  if (!token) return std::unexpected(token.error());
  // The cast drops fractions: 90.7 seconds left give 90. For an expired share the result is zero
  // or negative.
  auto left =
      std::chrono::duration_cast<std::chrono::seconds>(share->expire_at.point() - now.point());
  return ShareToken{.token = std::move(*token), .max_age = left.count()};
}

util::Result<model::Matter> ShareLinks::SharedMatter(const ShareVisit& visit) const {
  auto share = Enter(visit);
  if (!share) return std::unexpected(share.error());
  return FindSharedMatter(*share);
}

util::Result<db::Page<model::Matter>> ShareLinks::ListMatters(const ShareVisit& visit,
                                                              const std::string& dir,
                                                              db::QueryPage page,
                                                              std::int64_t after) const {
  auto share = Enter(visit);
  if (!share) return std::unexpected(share.error());
  auto shared = FindSharedMatter(*share);
  if (!shared) return std::unexpected(shared.error());
  // A file has nothing below it; its path followed by `dir` could name a
  // sibling folder.
  if (!shared->IsDir()) return db::Page<model::Matter>{};
  // Owner and storage come from the shared matter, not from the visitor. With a shared path of
  // "docs/" and `dir` "sub/", the folder listed is "docs/sub/".
  return matters_.FindAll({.page = page,
                           .sid = shared->sid,
                           .uid = shared->uid,
                           .dir = shared->FullPath() + dir,
                           .after = after});
}

util::Result<model::Matter> ShareLinks::FetchMatter(const ShareVisit& visit,
                                                    const std::string& matter) const {
  auto share = Enter(visit);
  if (!share) return std::unexpected(share.error());
  auto shared = FindSharedMatter(*share);
  if (!shared) return std::unexpected(shared.error());
  auto wanted = matters_.FindByAlias(matter);
  if (!wanted) return Missing(wanted.error(), kSharedMatterNotFound);
  // Must come before Open, which counts a visit and makes the download address. A matter outside
  // the share gets the same answer as one that does not exist.
  if (!Contains(*shared, *wanted)) {
    return util::Fail(kSharedMatterNotFound, ErrorKind::kNotFound);
  }
  usecase::Fetched fetched = vfs_.Open(std::move(*wanted));
  if (fetched.error) return std::unexpected(*fetched.error);
  return std::move(*fetched.matter);
}

util::Result<model::Share> ShareLinks::Enter(const ShareVisit& visit) const {
  auto share = shares_.FindByAlias(visit.alias);
  if (!share) return Missing(share.error(), kShareNotExist);
  // Tested before the token, so a visitor with an expired token for an expired share is told that
  // the share expired.
  if (Expired(*share)) return util::Fail(kShareExpired, ErrorKind::kForbidden);
  if (auto checked = CheckToken(*share, visit.token); !checked) {
    return std::unexpected(checked.error());
  }
  return share;
}

util::Result<void> ShareLinks::CheckToken(const model::Share& share,
                                          const std::optional<std::string>& token) const {
  // An open share ignores the token altogether, even a malformed or outdated one.
  if (share.secret.empty()) return {};
  if (!token) return util::Fail(kShareTokenMissing, ErrorKind::kInvalid);
  auto claims = signer_.Parse(*token);
  if (!claims) return util::Fail(claims.error().Message(), ErrorKind::kInvalid);
  // A token drawn for one share does not open another, even when both are validly signed.
  if (claims->subject != share.alias) return util::Fail(kUnmatchedToken, ErrorKind::kInvalid);
  auto mac = SecretMac(share);
  if (!mac) return std::unexpected(mac.error());
  // Recomputed from the share as it is stored now. A token drawn while the secret was empty
  // carries the digest of an empty secret and fails here once Update has set one.
  if (!util::SecretsEqual(claims->secret_mac, *mac)) {
    return util::Fail(kShareTokenStale, ErrorKind::kInvalid);
  }
  return {};
}

util::Result<std::string> ShareLinks::SecretMac(const model::Share& share) const {
  // The alias too, so that no two shares' tokens carry the same digest.
  return signer_.Mac("share-secret\n" + share.alias + "\n" + share.secret);
}

util::Result<model::Matter> ShareLinks::FindSharedMatter(const model::Share& share) const {
  auto matter = matters_.FindByAlias(share.matter);
  if (!matter) return Missing(matter.error(), kSharedMatterNotFound);
  return matter;
}

}  // namespace moku::usecase
