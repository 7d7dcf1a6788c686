// Share links: an owner publishes one file or folder under a short alias,
// optionally behind a 5-character extraction secret, until a fixed expiry.
// Visitors read the share, trade the secret for a share token (the cookie
// share-token) and then read the shared matter, list the folders below it
// and fetch its files. Holds references only; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/jwt.h"
#include "dao/share.h"
#include "model/account.h"
#include "model/caller.h"
#include "model/matter.h"
#include "repo/matter_repo.h"
#include "usecase/vfs.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::usecase {

inline constexpr const char* kShareNotExist = "share not exist";
inline constexpr const char* kShareExpired = "share expired";
inline constexpr const char* kInvalidSecret = "invalid secret";
inline constexpr const char* kUnmatchedToken = "unmatched token";
inline constexpr const char* kShareTokenMissing = "share token cookie not present";
// The share's secret changed since the token was drawn (it became protected,
// or got another secret).
inline constexpr const char* kShareTokenStale = "share token is out of date";
inline constexpr const char* kSharedMatterNotFound = "matter not found";
// Worded as the request binding words a number out of range (kind invalid).
inline constexpr const char* kExpiryTooFar = "expire_sec is out of range";

inline constexpr std::size_t kShareAliasLength = 12;
inline constexpr std::size_t kShareSecretLength = 5;
// Far enough for any share, near enough that the expiry stays a valid time
// on every engine.
inline constexpr std::int64_t kMaxShareSeconds = std::int64_t{100} * 366 * 24 * 3600;

// What a visitor presents: the share's alias and the share-token cookie.
struct ShareVisit {
  std::string alias;
  std::optional<std::string> token;
};

struct ShareToken {
  std::string token;
  std::int64_t max_age = 0;  // whole seconds from issue to the share's expiry
};

class ShareLinks {
 public:
  // `signer` holds the share-token secret; `clock` gives issue and expiry
  // times (the signer checks tokens with its own clock).
  ShareLinks(const dao::ShareDao& shares, const repo::MatterDBQuery& matters, const VirtualFs& vfs,
             const auth::JWTUtil& signer, util::Clock clock = util::Time::Now)
      : shares_(shares), matters_(matters), vfs_(vfs), signer_(signer), clock_(std::move(clock)) {}

  // The owner's side: only the caller's own matters and shares.
  util::Result<model::Share> Create(const model::Caller& caller, const std::string& matter,
                                    bool make_private, std::int64_t expire_sec) const;
  util::Result<db::Page<model::Share>> List(const model::Caller& caller) const;
  // With `make_private`, gives the share a secret unless it has one; a
  // secret is never removed, and nothing else changes.
  util::Result<void> Update(const model::Caller& caller, std::int64_t id, bool make_private) const;
  util::Result<void> Delete(const model::Caller& caller, const std::string& alias) const;

  // The visitor's side.
  // The share without its secret, while it has not expired.
  util::Result<model::Share> Face(const std::string& alias) const;
  // A token for the share when `secret` is its secret (empty for an open
  // share). It opens the share only while the share keeps that secret.
  util::Result<ShareToken> Draw(const std::string& alias, std::string_view secret) const;
  util::Result<model::Matter> SharedMatter(const ShareVisit& visit) const;
  // The confirmed matters of one folder below the shared folder: its path
  // followed by `dir` as written (compared literally, so "../" finds nothing).
  // `after`: the keyset cursor of repo::MatterListOption (0: none).
  util::Result<db::Page<model::Matter>> ListMatters(const ShareVisit& visit, const std::string& dir,
                                                    db::QueryPage page,
                                                    std::int64_t after = 0) const;
  // The shared matter or one below it; a file counts a visit and gets its
  // download address.
  util::Result<model::Matter> FetchMatter(const ShareVisit& visit, const std::string& matter) const;

 private:
  // The share when it has not expired and the visit's token opens it.
  util::Result<model::Share> Enter(const ShareVisit& visit) const;
  util::Result<void> CheckToken(const model::Share& share,
                                const std::optional<std::string>& token) const;
  util::Result<model::Matter> FindSharedMatter(const model::Share& share) const;
  bool Expired(const model::Share& share) const { return clock_() > share.expire_at; }
  // What a share token carries of the share's secret: a keyed digest.
  util::Result<std::string> SecretMac(const model::Share& share) const;

  const dao::ShareDao& shares_;
  const repo::MatterDBQuery& matters_;
  const VirtualFs& vfs_;
  const auth::JWTUtil& signer_;
  util::Clock clock_;
};

}  // namespace moku::usecase
