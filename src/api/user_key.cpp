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
  if (!body) return Refuse(ctx, body.error(), {.otherwise = 400});
  model::UserKey key = model::NewUserKey(auth::CallerOf(ctx).uid, body->name);
  if (auto created = service_.Create(key); !created) return Refuse(ctx, created.error());
  http::JSONResponse(ctx, KeyJSON(key));
}

// Beyond reading one pair by name: the secrets stay masked here, so that a
// list on a screen shows no secret.
void UserKeyResource::List(http::Context& ctx) const {
  auto query = kPageBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), {.otherwise = 400});
  auto keys = keys_.FindAll(dao::Query()
                                .WithEq("uid", auth::CallerOf(ctx).uid)
                                .SetOffset(query->page.offset)
                                .SetLimit(query->page.limit));
  if (!keys) return Refuse(ctx, keys.error());
  util::Json list = util::Json::array();
  for (model::UserKey& key : keys->rows) {
    key.secret_key = MaskSecret(key.secret_key);
    list.push_back(KeyJSON(key));
  }
  http::JSONList(ctx, std::move(list), keys->total);
}

void UserKeyResource::Get(http::Context& ctx) const {
  if (auto key = FindOwn(ctx)) http::JSONResponse(ctx, KeyJSON(*key));
}

void UserKeyResource::ResetSecret(http::Context& ctx) const {
  auto key = FindOwn(ctx);
  if (!key) return;
  if (auto reset = service_.ResetSecret(*key); !reset) return Refuse(ctx, reset.error());
  http::JSONResponse(ctx, KeyJSON(*key));
}

void UserKeyResource::Delete(http::Context& ctx) const {
  auto key = FindOwn(ctx);
  if (!key) return;
  if (auto deleted = keys_.Delete(*key); !deleted) return Refuse(ctx, deleted.error());
  http::JSONResponse(ctx);
}

std::optional<model::UserKey> UserKeyResource::FindOwn(http::Context& ctx) const {
  auto key = keys_.Find(auth::CallerOf(ctx).uid, std::string(ctx.Param("name")));
  if (!key) {
    Refuse(ctx, key.error(), {.otherwise = 400});
    return std::nullopt;
  }
  return std::move(*key);
}

}  // namespace moku::api
