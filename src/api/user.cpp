/*
 * Serves the account routes: sign-up and its confirmation, listings, changes to an account named
 * in the path, and the signed-in user's own account under /user. A handler binds its input, calls
 * accounts_, and answers with the envelope or a refusal whose status comes from kStatuses. The
 * /user handlers take the uid from the caller and not from the request, so they cannot be pointed
 * at another account. Create is the one handler that works under limits: it takes from the budgets
 * before the sign-up and gives back afterwards according to the outcome.
 */
#include "api/user.h"

#include <cstdint>
#include <string>

#include "api/bind.h"
#include "api/paging.h"
#include "api/respond.h"
#include "api/token.h"
#include "auth/access.h"
#include "http/envelope.h"

namespace moku::api {
namespace {

// Bound alike for visitors and administrators; roles, phone and storage_max are dropped later, in
// CreationOption, when the sender is not an administrator.
struct BodyUserCreation {
  std::string email;
  std::string username;  // accepted, not used: names are generated
  std::string password;
  std::string ticket;
  std::string roles;
  std::string phone;
  std::uint64_t storage_max = 0;
};

// The strings are the names clients send, "Phone" with its capital included. A struct member can
// be renamed freely; a string here cannot.
const Binder<BodyUserCreation> kCreationBinder({
    Field("email", &BodyUserCreation::email, kRequired),
    Field("username", &BodyUserCreation::username),
    Field("password", &BodyUserCreation::password, kRequired),
    Field("ticket", &BodyUserCreation::ticket),
    Field("roles", &BodyUserCreation::roles),
    Field("Phone", &BodyUserCreation::phone),
    Field("storage_max", &BodyUserCreation::storage_max),
});

struct BodyUserPatch {
  std::string token;
  std::string password;
  bool activated = false;
};

// Just the token is required. A missing password reaches Confirm as an empty string and a missing
// activated as false.
const Binder<BodyUserPatch> kPatchBinder({
    Field("token", &BodyUserPatch::token, kRequired),
    Field("password", &BodyUserPatch::password),
    Field("activated", &BodyUserPatch::activated),
});

// A request without offset or limit keeps the values of kDefaultPage.
struct QueryUser {
  db::QueryPage page = kDefaultPage;
  std::string email;  // part of the e-mail or user name
};

const Binder<QueryUser> kQueryBinder({
    OffsetField<QueryUser>(),
    LimitField<QueryUser>(),
    Field("email", &QueryUser::email),
});

struct BodyUserStorage {
  std::uint64_t max = 0;
};

// Not required: a body without max is accepted and passes 0 on.
const Binder<BodyUserStorage> kStorageBinder({Field("max", &BodyUserStorage::max)});

struct BodyUserStatus {
  std::uint8_t status = 0;
};

// Required, so a body that leaves the status out is refused instead of passing the default 0 on.
const Binder<BodyUserStatus> kStatusBinder({Field("status", &BodyUserStatus::status, kRequired)});

// The stored flag is a signed byte: 0 to 127.
struct BodyUserPublic {
  std::int8_t is_public = 0;
};

// The type alone would let -1 through; kNotNegative refuses it. A body without the field means 0.
const Binder<BodyUserPublic> kPublicBinder({
    Field("is_public", &BodyUserPublic::is_public, kNotNegative),
});

// Holds no old password, unlike BodyUserPassword: this one is for setting the password of the
// account named in the path.
struct BodyUserPasswordReset {
  std::string password;
};

const Binder<BodyUserPasswordReset> kPasswordResetBinder({
    Field("password", &BodyUserPasswordReset::password, kRequired),
});

// Binds straight into the model, so this list is what bounds the fields a client can set. A field
// added to UserProfile stays out of reach until it is named here.
const Binder<model::UserProfile> kProfileBinder({
    Field("avatar", &model::UserProfile::avatar),
    Field("nickname", &model::UserProfile::nickname),
    Field("bio", &model::UserProfile::bio),
    Field("url", &model::UserProfile::url),
    Field("company", &model::UserProfile::company),
    Field("location", &model::UserProfile::location),
    Field("locale", &model::UserProfile::locale),
});

struct BodyUserPassword {
  std::string old_password;
  std::string new_password;
};

const Binder<BodyUserPassword> kPasswordBinder({
    Field("old_password", &BodyUserPassword::old_password, kRequired),
    Field("new_password", &BodyUserPassword::new_password, kRequired),
});

// Shows the ticket as stored. Use it just where the account belongs to the caller or was made by
// the request; elsewhere use ShownUserJSON.
util::Json UserJSON(const model::User& user) { return model::User::Describe().ToJSON(user); }

// A ticket lets its holder sign up where tickets are required, so others'
// tickets are not shown on the routes open to everyone.
util::Json ShownUserJSON(model::User user, const model::Caller& caller) {
  // The user is a copy, so clearing the ticket affects this answer and not the stored account.
  if (!caller.IsAdmin() && !caller.Owns(user.id)) user.ticket.clear();
  return UserJSON(user);
}

// Self sign-up makes a member awaiting activation whatever else is asked;
// an administrator chooses roles, phone and quota and gets an active account.
service::UserCreateOption CreationOption(const BodyUserCreation& body, bool by_admin) {
  service::UserCreateOption option{.Roles = model::kRoleMember, .Ticket = body.ticket};
  // This return is what keeps a self sign-up from choosing its rights: a body with roles "admin"
  // and storage_max 1000 still yields the member role, and its phone and quota are not copied.
  if (!by_admin) return option;
  // Empty roles keep the member role set above, so an administrator may leave them out.
  if (!body.roles.empty()) option.Roles = body.roles;
  option.Phone = body.phone;
  option.Status = 1;
  option.StorageMax = body.storage_max;
  return option;
}

// Requests that do not bind are bad input; so is every failed sign-up and
// token, and a user the administrator's change names that does not exist.
// Other failures are the server's.
const StatusTable kStatuses{
    {.stage = Stage::kRequest, .status = 400},
    {.route = "POST /api/users", .status = 400},
    {.route = "POST /api/users/token/:username", .status = 400},
    {.kind = util::ErrorKind::kNotFound,
     .route = "PUT /api/users/:username/storage",
     .status = 400},
    {.kind = util::ErrorKind::kNotFound, .route = "PUT /api/users/:username/status", .status = 400},
    {.kind = util::ErrorKind::kNotFound, .route = "PUT /api/users/public/:uid", .status = 400},
    {.kind = util::ErrorKind::kNotFound,
     .route = "PUT /api/users/:username/password",
     .status = 400},
    {.kind = util::ErrorKind::kNotFound, .route = "DELETE /api/users/:username", .status = 400},
};

std::string Username(const http::Context& ctx) { return std::string(ctx.Param("username")); }

// A path uid that does not read as a number counts as 0, which no user has.
std::int64_t PathUid(const http::Context& ctx) { return PathInt64(ctx, "uid").value_or(0); }

}  // namespace

// The patterns recur in kStatuses with the /api prefix and the method in front. Change both
// together, or the route loses its rows there and its failures fall back to the default status.
void UserResource::Register(http::RouterGroup& api) {
  // Turns a member function into a handler. The result captures this, so the resource must outlive
  // the router.
  auto route = [this](void (UserResource::*handler)(http::Context&) const) {
    return [this, handler](http::Context& ctx) { (this->*handler)(ctx); };
  };
  api.POST("/users", "UserResource.Create", route(&UserResource::Create));
  api.PATCH("/users/:email", "UserResource.Patch", route(&UserResource::Patch));
  api.POST("/users/token/:username", "UserResource.IssueToken", route(&UserResource::IssueToken));
  api.GET("/users", "UserResource.List", route(&UserResource::List));
  api.GET("/spaces", "UserResource.Spaces", route(&UserResource::Spaces));
  api.GET("/users/:username", "UserResource.Profile", route(&UserResource::Profile));
  api.GET("/users/public/:uid", "UserResource.Public", route(&UserResource::Public));
  api.PUT("/users/:username/storage", "UserResource.SetStorage", route(&UserResource::SetStorage));
  api.PUT("/users/:username/status", "UserResource.SetStatus", route(&UserResource::SetStatus));
  api.PUT("/users/public/:uid", "UserResource.SetPublic", route(&UserResource::SetPublic));
  api.PUT("/users/:username/password", "UserResource.SetPassword",
          route(&UserResource::SetPassword));
  api.DELETE("/users/:username", "UserResource.Delete", route(&UserResource::Delete));
  api.GET("/user", "UserResource.Own", route(&UserResource::Own));
  api.PUT("/user/profile", "UserResource.UpdateOwnProfile", route(&UserResource::UpdateOwnProfile));
  // Profile changes are taken by POST as well as PUT, with the same handler and the same name.
  api.POST("/user/profile", "UserResource.UpdateOwnProfile",
           route(&UserResource::UpdateOwnProfile));
  api.PUT("/user/password", "UserResource.UpdateOwnPassword",
          route(&UserResource::UpdateOwnPassword));
}

void UserResource::Create(http::Context& ctx) const {
  auto body = kCreationBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  bool by_admin = auth::CallerOf(ctx).IsAdmin();
  // Comes before the limits, so a sign-up refused for lack of a ticket costs no budget. The order
  // of the conditions also means InviteRequired is asked just when its answer matters.
  if (!by_admin && body->ticket.empty() && accounts_.InviteRequired()) {
    return http::JSONError(ctx, 400, kTicketRequired);
  }
  std::string client = limits_.ClientOf(ctx);
  // Starts empty and gets budgets for self sign-ups alone: the mail budget for each, and the
  // ticket budget when a ticket was sent, since that is when one could be guessed. An
  // administrator's attempt has none.
  auth::Attempt attempt;
  if (!by_admin) attempt.Add(limits_.mail_address, client);
  if (!by_admin && !body->ticket.empty()) attempt.Add(limits_.ticket_address, client);
  // The budgets are taken before the sign-up runs, because its outcome is known too late to refuse
  // it; the refunds below correct the count.
  if (auto wait = attempt.Begin()) return auth::TooMany(ctx, "sign-ups", *wait);
  auto created = accounts_.Signup(body->email, body->password, CreationOption(*body, by_admin));
  // A sign-up that made no account mailed nothing; a ticket that let its
  // holder in does not count, nor does a fault of the server.
  if (!created) attempt.Refund(limits_.mail_address);
  // Three outcomes follow. A created account keeps the mail charge and gets the ticket charge
  // back; a failure that counts, such as a wrong guess, does the reverse; a fault of the server
  // gets both back. These calls also run for attempts that took no such budget.
  if (created || !auth::Attempt::Counts(created.error())) attempt.Refund(limits_.ticket_address);
  if (!created) return Refuse(ctx, created.error(), kStatuses);
  // The whole record, ticket included, since it goes to whoever made the account.
  http::JSONResponse(ctx, UserJSON(*created));
}

void UserResource::Patch(http::Context& ctx) const {
  auto body = kPatchBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  // The token picks the account; the :email in the path is not read.
  if (auto confirmed = accounts_.Confirm(body->token, body->activated, body->password);
      !confirmed) {
    return Refuse(ctx, confirmed.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

void UserResource::IssueToken(http::Context& ctx) const {
  // The role is checked in the handler itself, and the refusal is a 400 with an empty message.
  if (!auth::CallerOf(ctx).IsAdmin()) return http::JSONError(ctx, 400, "");
  // The token lasts as long as a sign-in session, 604800 / 86400 = 7 days. It goes back in the
  // body and no cookie is set, so the administrator's own session cookies stay as they are.
  auto user = accounts_.Token(Username(ctx), kSessionLifetime);
  if (!user) return Refuse(ctx, user.error(), kStatuses);
  http::JSONResponse(ctx, user->token);
}

void UserResource::List(http::Context& ctx) const { ListUsers(ctx, false); }

void UserResource::Spaces(http::Context& ctx) const { ListUsers(ctx, true); }

// Shared by /users and /spaces, which differ just in public_only. Both bind the same query, so
// paging and the e-mail filter work on either.
void UserResource::ListUsers(http::Context& ctx, bool public_only) const {
  auto query = kQueryBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  auto users =
      accounts_.List({.page = query->page, .email = query->email, .public_only = public_only});
  if (!users) return Refuse(ctx, users.error(), kStatuses);
  util::Json list = util::Json::array();
  for (model::User& user : users->rows) {
    // Tickets are hidden row by row: in one list a member can see the ticket on their own row and
    // none on the others. The row is moved from, so it must not be used after this.
    list.push_back(ShownUserJSON(std::move(user), auth::CallerOf(ctx)));
  }
  http::JSONList(ctx, std::move(list), users->total);
}

void UserResource::Profile(http::Context& ctx) const {
  auto profile = accounts_.ProfileOf(Username(ctx));
  if (!profile) return Refuse(ctx, profile.error(), kStatuses);
  // Answers with the profile and not the account record, so there is no ticket to hide.
  http::JSONResponse(ctx, model::UserProfile::Describe().ToJSON(*profile));
}

void UserResource::Public(http::Context& ctx) const {
  const model::Caller& caller = auth::CallerOf(ctx);
  // The caller goes along, so the service can decide by who is asking; the same caller then
  // decides whether the ticket is shown.
  auto user = accounts_.PublicUser(caller, PathUid(ctx));
  if (!user) return Refuse(ctx, user.error(), kStatuses);
  http::JSONResponse(ctx, ShownUserJSON(std::move(*user), caller));
}

void UserResource::SetStorage(http::Context& ctx) const {
  auto body = kStorageBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  // An unknown user name comes back as kNotFound, which the table turns into 400 for this route.
  Answer(ctx, accounts_.StorageSetOf(Username(ctx), body->max));
}

void UserResource::SetStatus(http::Context& ctx) const {
  auto body = kStatusBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  Answer(ctx, accounts_.StatusSetOf(Username(ctx), body->status));
}

void UserResource::SetPublic(http::Context& ctx) const {
  auto body = kPublicBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  // Names the user by uid where the neighbouring setters use the user name; a uid that is not a
  // number goes on as 0 and finds nobody.
  Answer(ctx, accounts_.PublicSet(PathUid(ctx), body->is_public));
}

void UserResource::SetPassword(http::Context& ctx) const {
  auto body = kPasswordResetBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  Answer(ctx, accounts_.PasswordSetOf(Username(ctx), body->password));
}

void UserResource::Delete(http::Context& ctx) const {
  Answer(ctx, accounts_.DeleteOf(Username(ctx)));
}

void UserResource::Own(http::Context& ctx) const {
  // A user reading their own account sees their ticket, hence UserJSON below.
  auto user = accounts_.Get(auth::CallerOf(ctx).uid);
  if (!user) return Refuse(ctx, user.error(), kStatuses);
  http::JSONResponse(ctx, UserJSON(*user));
}

void UserResource::UpdateOwnProfile(http::Context& ctx) const {
  auto profile = kProfileBinder.Body(ctx);
  if (!profile) return Refuse(ctx, profile.error(), kStatuses);
  // The service receives a whole profile: a field the client left out arrives empty, so it cannot
  // be told from one that was cleared on purpose.
  Answer(ctx, accounts_.ProfileUpdate(auth::CallerOf(ctx).uid, *profile));
}

void UserResource::UpdateOwnPassword(http::Context& ctx) const {
  auto body = kPasswordBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  // Both passwords go to the service, and this handler compares nothing itself. A wrong old
  // password therefore comes back as an ordinary error and takes its status from kStatuses.
  Answer(ctx,
         accounts_.PasswordUpdate(auth::CallerOf(ctx).uid, body->old_password, body->new_password));
}

// The common ending of handlers whose operation returns no value: an error becomes a refusal,
// success an envelope without data. Handlers that return a record build their own answer.
void UserResource::Answer(http::Context& ctx, const util::Result<void>& done) const {
  if (!done) return Refuse(ctx, done.error(), kStatuses);
  http::JSONResponse(ctx);
}

}  // namespace moku::api
