#include "api/storage.h"

#include <charconv>

#include "api/bind.h"
#include "api/respond.h"
#include "http/envelope.h"
#include "util/text.h"

namespace moku::api {
namespace {

std::string Trim(const std::string& text) { return std::string(util::TrimSpace(text)); }

struct StorageBody {
  std::int8_t mode = 0;
  std::string name;
  std::string bucket;
  std::string provider;
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::int8_t path_style = 0;
  std::string title;
  std::int8_t status = 0;
  std::string idirs;
  std::string custom_host;
  std::string root_path;
  std::string file_path;
  std::int8_t is_signed = 0;

  // Values are trimmed after the required check, so blanks pass it and are
  // stored empty; the provider name stays as sent.
  model::Storage Model() const {
    model::Storage storage;
    storage.mode = mode;
    storage.name = Trim(name);
    storage.title = title.empty() ? storage.name : Trim(title);
    storage.idirs = Trim(idirs);
    storage.bucket = Trim(bucket);
    storage.provider = provider;
    storage.endpoint = Trim(endpoint);
    storage.region = Trim(region);
    storage.access_key = Trim(access_key);
    storage.secret_key = Trim(secret_key);
    storage.custom_host = Trim(custom_host);
    storage.path_style = path_style;
    storage.root_path = Trim(root_path);
    storage.file_path = Trim(file_path);
    storage.status = status;
    storage.is_signed = is_signed;
    return storage;
  }
};

const Binder<StorageBody> kStorageBinder({
    Field("mode", &StorageBody::mode, kRequired),
    Field("name", &StorageBody::name, kRequired),
    Field("bucket", &StorageBody::bucket, kRequired),
    Field("provider", &StorageBody::provider, kRequired),
    Field("endpoint", &StorageBody::endpoint, kRequired),
    Field("region", &StorageBody::region),
    Field("access_key", &StorageBody::access_key, kRequired),
    Field("secret_key", &StorageBody::secret_key, kRequired),
    Field("path_style", &StorageBody::path_style),
    Field("title", &StorageBody::title),
    Field("status", &StorageBody::status),
    Field("idirs", &StorageBody::idirs),
    Field("custom_host", &StorageBody::custom_host),
    Field("root_path", &StorageBody::root_path),
    Field("file_path", &StorageBody::file_path),
    Field("signed", &StorageBody::is_signed),
});

struct StorageQuery {
  std::int64_t offset = 0;
  std::int64_t limit = 500;
};

const Binder<StorageQuery> kQueryBinder({
    Field("offset", &StorageQuery::offset, kNotNegative),
    Field("limit", &StorageQuery::limit, kNotNegative),
});

// A path id that does not parse counts as 0, which no storage has.
std::int64_t PathId(const http::Context& ctx) {
  std::string_view text = ctx.Param("id");
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return error == std::errc() && end == text.data() + text.size() ? id : 0;
}

util::Json MaskedJSON(model::Storage storage) {
  storage.secret_key = storage.SKAsterisk();
  return model::Storage::Describe().ToJSON(storage);
}

}  // namespace

void StorageResource::Register(http::RouterGroup& api) {
  api.GET("/storages", "StorageResource.List", [this](http::Context& ctx) { List(ctx); });
  api.GET("/storages/:id", "StorageResource.Get", [this](http::Context& ctx) { Get(ctx); });
  api.POST("/storages", "StorageResource.Create", [this](http::Context& ctx) { Create(ctx); });
  api.PUT("/storages/:id", "StorageResource.Update", [this](http::Context& ctx) { Update(ctx); });
  api.DELETE("/storages/:id", "StorageResource.Delete",
             [this](http::Context& ctx) { Delete(ctx); });
}

void StorageResource::List(http::Context& ctx) const {
  auto query = kQueryBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), {.otherwise = 400});
  auto page = storages_.FindAll({.offset = query->offset, .limit = query->limit});
  if (!page) return Refuse(ctx, page.error());
  util::Json list = util::Json::array();
  for (model::Storage& storage : page->rows) list.push_back(MaskedJSON(std::move(storage)));
  http::JSONList(ctx, std::move(list), page->total);
}

void StorageResource::Get(http::Context& ctx) const {
  auto storage = storages_.Find(PathId(ctx));
  if (!storage) return Refuse(ctx, storage.error());
  http::JSONResponse(ctx, MaskedJSON(std::move(*storage)));
}

void StorageResource::Create(http::Context& ctx) const {
  auto body = kStorageBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), {.otherwise = 400});
  model::Storage storage = body->Model();
  if (auto created = use_case_.Create(storage); !created) return Refuse(ctx, created.error());
  http::JSONResponse(ctx);
}

void StorageResource::Update(http::Context& ctx) const {
  auto body = kStorageBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), {.otherwise = 400});
  if (auto updated = storages_.Update(PathId(ctx), body->Model()); !updated) {
    return Refuse(ctx, updated.error());
  }
  http::JSONResponse(ctx);
}

void StorageResource::Delete(http::Context& ctx) const {
  if (auto deleted = storages_.Delete(PathId(ctx)); !deleted) return Refuse(ctx, deleted.error());
  http::JSONResponse(ctx);
}

}  // namespace moku::api
