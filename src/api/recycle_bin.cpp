/*
 * Maps the recycle bin's routes onto calls of its use case and answers with JSON. List binds its
 * query and refuses a bad one with 400; the other handlers go straight to the use case with the
 * caller and an alias or a storage id. A failure there answers 500, or 503 when the server is
 * busy.
 */
#include "api/recycle_bin.h"

#include "api/bind.h"
#include "api/paging.h"
#include "api/respond.h"
#include "auth/access.h"
#include "http/envelope.h"
#include "http/request.h"

namespace moku::api {
namespace {

struct QueryRecycle {
  db::QueryPage page = kDefaultPage;
  std::int64_t sid = 0;
};

// The storage id is required, so a listing without sid answers 400 and does not reach the bin.
const Binder<QueryRecycle> kRecycleBinder({
    OffsetField<QueryRecycle>(),
    LimitField<QueryRecycle>(),
    Field("sid", &QueryRecycle::sid, kRequired),
});

// Requests that do not bind are bad input; every failure of the bin, a
// missing or another user's item included, is the server's.
const StatusTable kStatuses{{.stage = Stage::kRequest, .status = 400}};

std::string Alias(const http::Context& ctx) { return std::string(ctx.Param("alias")); }

}  // namespace

void RecycleBinResource::Register(http::RouterGroup& api) {
  // The handlers hold this, so the resource must outlive the router that calls them.
  api.GET("/recycles", "RecycleBinResource.List", [this](http::Context& ctx) { List(ctx); });
  api.PUT("/recycles/:alias", "RecycleBinResource.Recovery",
          [this](http::Context& ctx) { Recovery(ctx); });
  api.DELETE("/recycles/:alias", "RecycleBinResource.Delete",
             [this](http::Context& ctx) { Delete(ctx); });
  api.DELETE("/recycles", "RecycleBinResource.Clean", [this](http::Context& ctx) { Clean(ctx); });
}

void RecycleBinResource::List(http::Context& ctx) const {
  auto query = kRecycleBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  auto items = bin_.List({.page = query->page, .sid = query->sid, .uid = auth::CallerOf(ctx).uid});
  if (!items) return Refuse(ctx, items.error(), kStatuses);
  http::JSONList(ctx, model::RecycleBin::Describe().ListJSON(items->rows), items->total);
}

void RecycleBinResource::Recovery(http::Context& ctx) const {
  if (auto recovered = bin_.Recovery(auth::CallerOf(ctx), Alias(ctx)); !recovered) {
    return Refuse(ctx, recovered.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

void RecycleBinResource::Delete(http::Context& ctx) const {
  if (auto deleted = bin_.Delete(auth::CallerOf(ctx), Alias(ctx)); !deleted) {
    return Refuse(ctx, deleted.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

// A missing or unreadable storage id is 0, which matches no item.
void RecycleBinResource::Clean(http::Context& ctx) const {
  // Read without a binder, so this route does not answer 400 for its query: sid=abc reaches Clean
  // as 0. The caller's uid goes along to say whose bin is meant.
  if (auto cleaned = bin_.Clean(http::QueryInt64(ctx, "sid"), auth::CallerOf(ctx).uid); !cleaned) {
    return Refuse(ctx, cleaned.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

}  // namespace moku::api
