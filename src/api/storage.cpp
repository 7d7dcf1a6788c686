/*
 * Serves the /storages routes by translating between HTTP and the storage operations. A handler
 * binds the page or body, calls storages_, and answers with the JSON envelope or hands the error
 * to Refuse with the one status table. Bodies pass through Trimmed on the way in, and storages
 * pass through MaskedJSON on the way out.
 */
#include "api/storage.h"

#include "api/bind.h"
#include "api/paging.h"
#include "api/respond.h"
#include "http/envelope.h"
#include "util/text.h"

namespace moku::api {
namespace {

// Create and Update share this binder, so an update must send the required fields again, the
// secret key included; it is not a patch. There is no id field, so a body cannot name a storage.
const Binder<model::Storage> kStorageBinder({
    Field("mode", &model::Storage::mode, kRequired),
    Field("name", &model::Storage::name, kRequired),
    Field("bucket", &model::Storage::bucket, kRequired),
    Field("provider", &model::Storage::provider, kRequired),
    Field("endpoint", &model::Storage::endpoint, kRequired),
    Field("region", &model::Storage::region),
    Field("access_key", &model::Storage::access_key, kRequired),
    Field("secret_key", &model::Storage::secret_key, kRequired),
    Field("path_style", &model::Storage::path_style),
    Field("title", &model::Storage::title),
    Field("status", &model::Storage::status),
    Field("idirs", &model::Storage::idirs),
    Field("custom_host", &model::Storage::custom_host),
    Field("root_path", &model::Storage::root_path),
    Field("file_path", &model::Storage::file_path),
    Field("signed", &model::Storage::is_signed),
});

// Values are trimmed after the required check, so blanks pass it and are
// stored empty; the provider name stays as sent, and the title defaults to
// the name.
model::Storage Trimmed(model::Storage storage) {
  // Read before the trimming, so just a title that came empty takes the name. With name " a ", an
  // empty title becomes "a", while a title of blanks is trimmed to empty and stays so.
  const bool untitled = storage.title.empty();
  for (std::string* text :
       {&storage.name, &storage.title, &storage.idirs, &storage.bucket, &storage.endpoint,
        &storage.region, &storage.access_key, &storage.secret_key, &storage.custom_host,
        &storage.root_path, &storage.file_path}) {
    *text = std::string(util::TrimSpace(*text));
  }
  // Must follow the loop, so that the title gets the trimmed name.
  if (untitled) storage.title = storage.name;
  return storage;
}

// Requests that do not bind are bad input; every failure of the storages
// themselves, a missing one included, is the server's.
const StatusTable kStatuses{{.stage = Stage::kRequest, .status = 400}};

// A path id that does not read as a number counts as 0, which no storage has.
std::int64_t PathId(const http::Context& ctx) { return PathInt64(ctx, "id").value_or(0); }

// Works on its own copy, so masking does not touch a record the caller keeps. Any new route that
// answers with a storage has to go through here, or the secret key goes out in full.
util::Json MaskedJSON(model::Storage storage) {
  storage.secret_key = storage.SKAsterisk();
  return model::Storage::Describe().ToJSON(storage);
}

}  // namespace

// The handlers capture this, so the resource must outlive the router that holds them.
void StorageResource::Register(http::RouterGroup& api) {
  api.GET("/storages", "StorageResource.List", [this](http::Context& ctx) { List(ctx); });
  api.GET("/storages/:id", "StorageResource.Get", [this](http::Context& ctx) { Get(ctx); });
  api.POST("/storages", "StorageResource.Create", [this](http::Context& ctx) { Create(ctx); });
  api.PUT("/storages/:id", "StorageResource.Update", [this](http::Context& ctx) { Update(ctx); });
  api.DELETE("/storages/:id", "StorageResource.Delete",
             [this](http::Context& ctx) { Delete(ctx); });
}

void StorageResource::List(http::Context& ctx) const {
  auto query = kPageBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  auto page = storages_.List(query->page);
  if (!page) return Refuse(ctx, page.error(), kStatuses);
  util::Json list = util::Json::array();
  // The rows are moved from and must not be read again; total is a separate member and stays valid
  // for the answer.
  for (model::Storage& storage : page->rows) list.push_back(MaskedJSON(std::move(storage)));
  http::JSONList(ctx, std::move(list), page->total);
}

void StorageResource::Get(http::Context& ctx) const {
  // "/storages/abc" becomes id 0 and fails in the lookup like an unknown id, not as a request that
  // does not bind.
  auto storage = storages_.Get(PathId(ctx));
  if (!storage) return Refuse(ctx, storage.error(), kStatuses);
  http::JSONResponse(ctx, MaskedJSON(std::move(*storage)));
}

void StorageResource::Create(http::Context& ctx) const {
  auto body = kStorageBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  model::Storage storage = Trimmed(std::move(*body));
  if (auto created = storages_.Create(storage); !created)
    return Refuse(ctx, created.error(), kStatuses);
  // The answer carries no storage, so a client has to list or get to learn the new id.
  http::JSONResponse(ctx);
}

void StorageResource::Update(http::Context& ctx) const {
  auto body = kStorageBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  // The path alone decides which storage changes.
  if (auto updated = storages_.Update(PathId(ctx), Trimmed(std::move(*body))); !updated) {
    return Refuse(ctx, updated.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

void StorageResource::Delete(http::Context& ctx) const {
  if (auto deleted = storages_.Delete(PathId(ctx)); !deleted) {
    return Refuse(ctx, deleted.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

}  // namespace moku::api
