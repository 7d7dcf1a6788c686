/*
 * Serves the routes of shares: callers create, list, change and delete them, and visitors open one
 * and read the matters in it. The matter routes take the share's alias from the path and a token
 * from a cookie. Token sets that cookie once a secret is accepted, so a visitor who needs a token
 * calls it first. Handlers bind their input, call the share links and send failures of either step
 * through one status table.
 */
#include "api/share.h"

#include "api/bind.h"
#include "api/paging.h"
#include "api/respond.h"
#include "auth/access.h"
#include "http/cookies.h"
#include "http/envelope.h"
#include "util/url.h"

namespace moku::api {
namespace {

// Requests that do not bind are bad input, and so is every failure to list
// the caller's shares. Elsewhere lookups that find nothing are bad input,
// refused ones 403.
const StatusTable kStatuses{
    {.stage = Stage::kRequest, .status = 400},
    {.route = "GET /api/shares", .status = 400},
    {.kind = util::ErrorKind::kInvalid, .status = 400},
    {.kind = util::ErrorKind::kNotFound, .status = 400},
    {.kind = util::ErrorKind::kForbidden, .status = 403},
};

// One body for two routes: Create uses matter, make_private and expire_sec, while Update uses id
// and make_private. A field made required for one route would be demanded by the other too.
struct BodyShare {
  std::int64_t id = 0;
  std::string matter;
  bool make_private = false;
  std::int64_t expire_sec = 0;
};

const Binder<BodyShare> kShareBinder({
    Field("id", &BodyShare::id, kNotNegative),
    Field("matter", &BodyShare::matter),
    Field("private", &BodyShare::make_private),
    Field("expire_sec", &BodyShare::expire_sec, kNotNegative),
});

struct BodyShareDraw {
  std::string secret;
};

// The secret is not required: a body without it binds as "" and Draw gives the verdict.
const Binder<BodyShareDraw> kDrawBinder({Field("secret", &BodyShareDraw::secret)});

struct QueryShareMatters {
  db::QueryPage page = kDefaultPage;
  std::int64_t after = 0;
  std::string dir;
};

const Binder<QueryShareMatters> kMattersBinder({
    OffsetField<QueryShareMatters>(),
    LimitField<QueryShareMatters>(),
    AfterField<QueryShareMatters>(),
    Field("dir", &QueryShareMatters::dir),
});

std::string Alias(const http::Context& ctx) { return std::string(ctx.Param("alias")); }

// A missing cookie, or one that does not decode, does not refuse the request: the visit goes on
// without a usable token, and the share links decide what it may see.
usecase::ShareVisit VisitOf(const http::Context& ctx) {
  usecase::ShareVisit visit{.alias = Alias(ctx)};
  if (auto cookie = http::CookieValue(ctx, kShareCookie)) {
    visit.token = util::PercentDecode(*cookie, true).value_or(std::string());
  }
  return visit;
}

util::Json ShareJSON(const model::Share& share) { return model::Share::Describe().ToJSON(share); }

util::Json MatterJSON(const model::Matter& matter) {
  return model::Matter::Describe().ToJSON(matter);
}

}  // namespace

void ShareResource::Register(http::RouterGroup& api) {
  // The handlers hold this, so the resource must outlive the router that calls them.
  api.GET("/shares/:alias", "ShareResource.Get", [this](http::Context& ctx) { Get(ctx); });
  api.GET("/shares", "ShareResource.List", [this](http::Context& ctx) { List(ctx); });
  api.POST("/shares", "ShareResource.Create", [this](http::Context& ctx) { Create(ctx); });
  api.PATCH("/shares/:alias", "ShareResource.Update", [this](http::Context& ctx) { Update(ctx); });
  api.DELETE("/shares/:alias", "ShareResource.Delete", [this](http::Context& ctx) { Delete(ctx); });
  api.POST("/shares/:alias/token", "ShareResource.Token",
           [this](http::Context& ctx) { Token(ctx); });
  api.GET("/shares/:alias/matter", "ShareResource.Matter",
          [this](http::Context& ctx) { Matter(ctx); });
  api.GET("/shares/:alias/matters", "ShareResource.Matters",
          [this](http::Context& ctx) { Matters(ctx); });
  api.GET("/shares/:alias/matters/:mAlias", "ShareResource.MatterIn",
          [this](http::Context& ctx) { MatterIn(ctx); });
}

void ShareResource::Get(http::Context& ctx) const {
  auto share = links_.Face(Alias(ctx));
  if (!share) return Refuse(ctx, share.error(), kStatuses);
  http::JSONResponse(ctx, ShareJSON(*share));
}

// The owner sees the secrets.
void ShareResource::List(http::Context& ctx) const {
  if (auto page = kPageBinder.Query(ctx); !page) return Refuse(ctx, page.error(), kStatuses);
  auto shares = links_.List(auth::CallerOf(ctx));
  // The route's own row stands before the kForbidden one, so even that kind answers 400 here and
  // not 403.
  if (!shares) return Refuse(ctx, shares.error(), kStatuses);
  util::Json list = util::Json::array();
  for (const model::Share& share : shares->rows) list.push_back(ShareJSON(share));
  http::JSONList(ctx, std::move(list), shares->total);
}

void ShareResource::Create(http::Context& ctx) const {
  auto body = kShareBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  auto share =
      links_.Create(auth::CallerOf(ctx), body->matter, body->make_private, body->expire_sec);
  if (!share) return Refuse(ctx, share.error(), kStatuses);
  http::JSONResponse(ctx, ShareJSON(*share));
}

// The share is the body's `id`; the alias of the path is not consulted.
void ShareResource::Update(http::Context& ctx) const {
  auto body = kShareBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  if (auto updated = links_.Update(auth::CallerOf(ctx), body->id, body->make_private); !updated) {
    return Refuse(ctx, updated.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

void ShareResource::Delete(http::Context& ctx) const {
  if (auto deleted = links_.Delete(auth::CallerOf(ctx), Alias(ctx)); !deleted) {
    return Refuse(ctx, deleted.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

void ShareResource::Token(http::Context& ctx) const {
  auto body = kDrawBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  // Two limits apply at once, one keyed by the share's alias and one by the client's address. The
  // body is bound before this, so a malformed request does not start an attempt.
  auth::Attempt attempt{{limits_.share_secret, Alias(ctx)},
                        {limits_.share_secret_address, limits_.ClientOf(ctx)}};
  // Asked before Draw, so a request over the limit learns nothing about its secret.
  if (auto wait = attempt.Begin()) return auth::TooMany(ctx, "wrong secrets", *wait);
  auto token = links_.Draw(Alias(ctx), body->secret);
  // Must stay above the error return, so that the attempt is told of a failure as well as of a
  // success.
  attempt.Settle(token);
  if (!token) return Refuse(ctx, token.error(), kStatuses);
  // Path "/" makes the browser send the cookie to the matter routes too, and http_only hides it
  // from scripts. The name is the same for every share, so a token for a second share replaces the
  // first one in the browser.
  http::SetCookie(ctx, {.name = kShareCookie,
                        .value = std::move(token->token),
                        .max_age = token->max_age,
                        .path = "/",
                        .http_only = true});
  http::JSONResponse(ctx);
}

void ShareResource::Matter(http::Context& ctx) const {
  auto matter = links_.SharedMatter(VisitOf(ctx));
  if (!matter) return Refuse(ctx, matter.error(), kStatuses);
  http::JSONResponse(ctx, MatterJSON(*matter));
}

void ShareResource::Matters(http::Context& ctx) const {
  auto query = kMattersBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  auto matters = links_.ListMatters(VisitOf(ctx), query->dir, query->page, query->after);
  if (!matters) return Refuse(ctx, matters.error(), kStatuses);
  http::JSONList(ctx, model::Matter::Describe().ListJSON(matters->rows), matters->total);
}

void ShareResource::MatterIn(http::Context& ctx) const {
  // Two aliases are in play: alias names the share and mAlias the matter wanted from it. A
  // kNotFound answers 400 and a kForbidden 403, whichever of the two it is about.
  auto matter = links_.FetchMatter(VisitOf(ctx), std::string(ctx.Param("mAlias")));
  if (!matter) return Refuse(ctx, matter.error(), kStatuses);
  http::JSONResponse(ctx, MatterJSON(*matter));
}

}  // namespace moku::api
