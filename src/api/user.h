// Accounts over HTTP: sign-up, activation and reset confirmation, the
// administrator's user management, public user spaces, and the caller's own
// record, profile and password. The caller's routes act on the caller alone;
// the administrator's are guarded by the access rules and, for tokens issued
// on a user's behalf, by a role check here. Holds references only; safe from
// any thread.
#pragma once

#include "api/resource.h"
#include "auth/limits.h"
#include "service/user.h"

namespace moku::api {

inline constexpr const char* kTicketRequired = "ticket required";

class UserResource : public Resource {
 public:
  UserResource(const service::User& accounts, auth::Limits& limits)
      : accounts_(accounts), limits_(limits) {}

  void Register(http::RouterGroup& api) override;

 private:
  void Create(http::Context& ctx) const;
  void Patch(http::Context& ctx) const;
  void IssueToken(http::Context& ctx) const;
  void List(http::Context& ctx) const;
  void Spaces(http::Context& ctx) const;
  void Profile(http::Context& ctx) const;
  void Public(http::Context& ctx) const;
  void SetStorage(http::Context& ctx) const;
  void SetStatus(http::Context& ctx) const;
  void SetPublic(http::Context& ctx) const;
  void SetPassword(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;
  void Own(http::Context& ctx) const;
  void UpdateOwnProfile(http::Context& ctx) const;
  void UpdateOwnPassword(http::Context& ctx) const;

  // Everyone (the administrator's list) or the public users (spaces).
  void ListUsers(http::Context& ctx, bool public_only) const;
  // The empty success, or the refusal of what failed.
  void Answer(http::Context& ctx, const util::Result<void>& done) const;

  const service::User& accounts_;
  // Self sign-ups per address (each may mail an activation link) and
  // failed ones that offered a ticket.
  auth::Limits& limits_;
};

}  // namespace moku::api
