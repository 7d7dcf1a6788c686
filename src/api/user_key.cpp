#include "api/user_key.h"

#include "api/bind.h"
#include "api/paging.h"
#include "api/respond.h"
#include "auth/access.h"
#include "http/envelope.h"

namespace moku::api {
namespace {

struct BodyUserKeyCreation {
  std::string name;
};

const Binder<BodyUserKeyCreation> kCreationBinder({
    Field("name", &BodyUserKeyCreation::name, kRequired),
});

// Requests that do not bind are bad input, and so is a name the caller has no
// pair of; other failures are the server's.
const StatusTable kStatuses{
    {.stage = Stage::kRequest, .status = 400},
    {.route = "GET /api/user/keys/:name", .status = 400},
    {.kind = util::ErrorKind::kNotFound,
     .route = "PATCH /api/user/keys/:name/secret",
     .status = 400},
    {.kind = util::ErrorKind::kNotFound, .route = "DELETE /api/user/keys/:name", .status = 400},
};

std::string KeyName(const http::Context& ctx) { return std::string(ctx.Param("name")); }

util::Json KeyJSON(const model::UserKey& key) { return model::UserKey::Describe().ToJSON(key); }

}  // namespace

void UserKeyResource::Register(http::RouterGroup& api) {
  api.POST("/user/keys", "UserKeyResource.Create", [this](http::Context& ctx) { Create(ctx); });
  api.GET("/user/keys", "UserKeyResource.List", [this](http::Context& ctx) { List(ctx); });
  api.GET("/user/keys/:name", "UserKeyResource.Get", [this](http::Context& ctx) { Get(ctx); });
  api.PATCH("/user/keys/:name/secret", "UserKeyResource.ResetSecret",
            [this](http::Context& ctx) { ResetSecret(ctx); });
  api.DELETE("/user/keys/:name", "UserKeyResource.Delete",
             [this](http::Context& ctx) { Delete(ctx); });
}

void UserKeyResource::Create(http::Context& ctx) const {
  auto body = kCreationBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  model::UserKey key = model::NewUserKey(auth::CallerOf(ctx).uid, body->name);
  if (auto created = keys_.Create(key); !created) return Refuse(ctx, created.error(), kStatuses);
  http::JSONResponse(ctx, KeyJSON(key));
}

// Beyond reading one pair by name: the secrets stay masked here, so that a
// list on a screen shows no secret.
void UserKeyResource::List(http::Context& ctx) const {
  auto query = kPageBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  auto keys = keys_.List(auth::CallerOf(ctx).uid, query->page);
  if (!keys) return Refuse(ctx, keys.error(), kStatuses);
  util::Json list = util::Json::array();
  for (model::UserKey& key : keys->rows) {
    key.secret_key = MaskSecret(key.secret_key);
    list.push_back(KeyJSON(key));
  }
  http::JSONList(ctx, std::move(list), keys->total);
}

void UserKeyResource::Get(http::Context& ctx) const {
  auto key = keys_.Find(auth::CallerOf(ctx).uid, KeyName(ctx));
  if (!key) return Refuse(ctx, key.error(), kStatuses);
  http::JSONResponse(ctx, KeyJSON(*key));
}

void UserKeyResource::ResetSecret(http::Context& ctx) const {
  auto key = keys_.ResetSecret(auth::CallerOf(ctx).uid, KeyName(ctx));
  if (!key) return Refuse(ctx, key.error(), kStatuses);
  http::JSONResponse(ctx, KeyJSON(*key));
}

void UserKeyResource::Delete(http::Context& ctx) const {
  if (auto deleted = keys_.Delete(auth::CallerOf(ctx).uid, KeyName(ctx)); !deleted) {
    return Refuse(ctx, deleted.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

}  // namespace moku::api
