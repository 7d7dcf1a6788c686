/*
 * Serves the HTTP routes on files and folders by turning requests into calls of the virtual file
 * system, and its results into JSON answers or redirects. Input from a body, query or path number
 * is bound and checked first, and bad input is refused before the file system is called. The
 * caller comes from the request's authentication, not from that input. Failures go through one
 * constant status table, which weighs the stage, the kind of error and the registered route.
 * Handlers keep no state between requests.
 */
#include "api/matter.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "api/bind.h"
#include "api/paging.h"
#include "api/respond.h"
#include "auth/access.h"
#include "http/envelope.h"
#include "util/text.h"

namespace moku::api {
namespace {

// ToMatter puts this in dir_type for a folder; a file keeps the value NewMatter gave it.
constexpr std::int8_t kFolderDirType = 2;
constexpr const char* kDefaultMediaType = "application/octet-stream";

// Media types of the extensions people mostly keep in a drive.
const std::unordered_map<std::string_view, std::string_view>& MediaTypes() {
  // Built on the first call, which C++ runs once even when threads race, and read-only afterwards.
  // The keys are views of string literals, so they stay valid for the whole run. They must be in
  // lower case with their dot, as MediaTypeOf lowers the extension before the lookup; a key such
  // as ".JPG" would not be found.
  static const std::unordered_map<std::string_view, std::string_view> types{
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".apk", "application/vnd.android.package-archive"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".epub", "application/epub+zip"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown"},
      {".mjs", "text/javascript"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rar", "application/vnd.rar"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml"},
      {".zip", "application/zip"},
  };
  return types;
}

// By the name's extension, whatever its letter case.
std::string MediaTypeOf(const std::string& name) {
  const auto& types = MediaTypes();
  // The lowered extension is a temporary that lives until the end of this statement. That is long
  // enough, because the iterator points into the table and not into the temporary. "Photo.JPG" is
  // looked up as ".jpg" and gives image/jpeg.
  auto found = types.find(util::AsciiLower(model::NameExtension(name)));
  return std::string(found == types.end() ? kDefaultMediaType : found->second);
}

// The body of POST /matters. Only sid and name must be sent; a field left out keeps the default
// written here, so a body without is_dir makes a file.
struct BodyMatter {
  std::int64_t sid = 0;
  std::string name;
  bool is_dir = false;
  std::string dir;
  std::string type;
  std::int64_t size = 0;
  std::int64_t is_public = 0;  // accepted, not used
};

// Ties the JSON names to the members. A member added to the record needs a row here as well, or it
// keeps its default whatever the client sends.
const Binder<BodyMatter> kMatterBinder({
    Field("sid", &BodyMatter::sid, kRequired),
    Field("name", &BodyMatter::name, kRequired),
    Field("is_dir", &BodyMatter::is_dir),
    Field("dir", &BodyMatter::dir),
    Field("type", &BodyMatter::type),
    Field("size", &BodyMatter::size, kNotNegative),
    Field("is_public", &BodyMatter::is_public),
});

// The caller's new file or folder; a file without a type takes its name's.
model::Matter ToMatter(const BodyMatter& body, std::int64_t uid) {
  model::Matter matter = model::NewMatter(uid, body.sid, body.name);
  matter.type = body.type;
  matter.size = body.size;
  matter.parent = body.dir;
  // A folder keeps the body's type as sent, even empty; only a file without a type gets one from
  // its name. For a file "a.csv" an empty type becomes text/csv, while a sent "text/plain" stays.
  if (body.is_dir) {
    matter.dir_type = kFolderDirType;
  } else if (matter.type.empty()) {
    matter.type = MediaTypeOf(matter.name);
  }
  return matter;
}

// The query of GET /matters. The members page and after must keep these names, because the shared
// field helpers bind to R::page and R::after.
struct QueryFiles {
  db::QueryPage page = kDefaultPage;
  std::int64_t after = 0;
  std::int64_t sid = 0;
  std::string dir;
  std::string type;
  std::string kw;
};

const Binder<QueryFiles> kFilesBinder({
    OffsetField<QueryFiles>(),
    LimitField<QueryFiles>(),
    AfterField<QueryFiles>(),
    Field("sid", &QueryFiles::sid, kRequired),
    Field("dir", &QueryFiles::dir),
    Field("type", &QueryFiles::type),
    Field("kw", &QueryFiles::kw),
});

// The query of GET /search. It has no sid and no cursor, so a client pages through the results by
// offset and limit alone.
struct SearchFiles {
  db::QueryPage page = kDefaultPage;
  std::int64_t uid = 0;  // 0: every user
  std::string dir;
  std::string type;
  std::string kw;
};

const Binder<SearchFiles> kSearchBinder({
    OffsetField<SearchFiles>(),
    LimitField<SearchFiles>(),
    Field("uid", &SearchFiles::uid),
    Field("dir", &SearchFiles::dir),
    Field("type", &SearchFiles::type),
    Field("kw", &SearchFiles::kw),
});

struct BodyFileRename {
  std::string name;
};

const Binder<BodyFileRename> kRenameBinder({
    Field("name", &BodyFileRename::name, kRequired),
});

struct BodyFileMove {
  std::string dir;  // "": the top level
};

// The field is not required: a body without it binds as "", which asks for a move to the top
// level.
const Binder<BodyFileMove> kMoveBinder({
    Field("dir", &BodyFileMove::dir),
});

struct BodyFileCopy {
  std::string path;
};

const Binder<BodyFileCopy> kCopyBinder({
    Field("path", &BodyFileCopy::path, kRequired),
});

// A window of a file's parts: "from" (a part number, default 1) and
// "count" (default 100), checked after binding.
struct QueryParts {
  std::int64_t from = 1;
  std::int64_t count = 100;
};

constexpr std::int64_t kMaxPartsPerCall = 1000;
// The limits are written out in these two texts, so they must change together with
// provider::kMaxParts and kMaxPartsPerCall.
constexpr const char* kFromRange = "from must be a part number from 1 to 10000";
constexpr const char* kCountRange = "count must be from 1 to 1000";

const Binder<QueryParts> kPartsBinder({
    Field("from", &QueryParts::from),
    Field("count", &QueryParts::count),
});

// Binds the window, then checks both numbers; a failure of either step has the same error type and
// answers 400. The numbers are checked apart, not their sum: from=9990 with count=100 passes, and
// whether the file has those parts is left to the file system. A count of 0 is refused.
Bound<QueryParts> PartsQuery(const http::Context& ctx) {
  auto query = kPartsBinder.Query(ctx);
  if (!query) return query;
  if (query->from < 1 || query->from > provider::kMaxParts) {
    return std::unexpected(util::Error(kFromRange, util::ErrorKind::kInvalid));
  }
  if (query->count < 1 || query->count > kMaxPartsPerCall) {
    return std::unexpected(util::Error(kCountRange, util::ErrorKind::kInvalid));
  }
  return query;
}

util::Json PartsJSON(const usecase::PartsWindow& window) {
  // Made an array at the start, so a window without parts answers [] and not null.
  util::Json parts = util::Json::array();
  for (const usecase::PartAddress& part : window.parts) {
    parts.push_back(
        {{"number", part.number}, {"url", part.put.url}, {"headers", part.put.headers}});
  }
  return {{"parts", std::move(parts)}, {"uploaded", window.uploaded}};
}

// Requests that do not bind are bad input, but for an openness that is no
// number, refused as the operation's failure. A confirmation's file that
// cannot be found is bad input too, unlike another owner's, and so is a
// parts window the file does not have; every other failure is the
// server's.
const StatusTable kStatuses{
    {.stage = Stage::kRequest,
     .route = "PATCH /api/matters/:alias/openness/:openness",
     .status = 500},
    {.stage = Stage::kRequest, .status = 400},
    {.stage = Stage::kLookup,
     .kind = util::ErrorKind::kForbidden,
     .route = "PATCH /api/matters/:alias/done",
     .status = 500},
    {.stage = Stage::kLookup, .route = "PATCH /api/matters/:alias/done", .status = 400},
    // A listing's cursor that names no matter of the folder's storage.
    {.kind = util::ErrorKind::kInvalid, .route = "GET /api/matters", .status = 400},
    // Part addresses of a file that is no unfinished upload in parts, or
    // past its last part.
    {.kind = util::ErrorKind::kInvalid, .route = "GET /api/matters/:alias/parts", .status = 400},
};

util::Json MatterJSON(const model::Matter& matter) {
  return model::Matter::Describe().ToJSON(matter);
}

// "/api/matter/abc" gives "/api/matter".
std::string ParentPath(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  // Without a slash, or with only the leading one as in "/abc", there is no parent to cut out; "/"
  // keeps the Location from being empty.
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Signed addresses expire: no cache may keep the redirect.
void Found(http::Context& ctx, const std::string& location) {
  ctx.SetHeader("Location", location);
  ctx.SetHeader("Cache-Control", "no-store");
  // The address also goes into an HTML attribute, so it is escaped there; the Location header
  // carries it as it is.
  ctx.Data(302, "text/html; charset=utf-8",
           "<a href=\"" + util::HtmlEscape(location) + "\">Found</a>.\n\n");
}

std::string Alias(const http::Context& ctx) { return std::string(ctx.Param("alias")); }

// The fetched matter, or its error answered.
std::optional<model::Matter> Answered(http::Context& ctx, usecase::Fetched fetched) {
  // On an error the response is already written when nullopt comes back, so a handler must return
  // without answering again. Passing kLookup picks the lookup rows: on the done route a kNotFound
  // answers 400 and a kForbidden 500, while on GET /matters/:alias no row matches and both answer
  // 500.
  if (fetched.error) {
    Refuse(ctx, *fetched.error, kStatuses, Stage::kLookup);
    return std::nullopt;
  }
  return std::move(fetched.matter);
}

}  // namespace

// The paths here are relative to the /api group, while kStatuses names routes with the method and
// the full path. A path changed here must be changed there too, or its rows stop matching and the
// failure falls to a later row or to 500.
void FileResource::Register(http::RouterGroup& api) {
  // Wraps a member function as a route handler. The closure holds this, so the resource must stay
  // at its address for as long as the router serves.
  auto route = [this](void (FileResource::*handler)(http::Context&) const) {
    return [this, handler](http::Context& ctx) { (this->*handler)(ctx); };
  };
  api.POST("/matters", "FileResource.Create", route(&FileResource::Create));
  api.GET("/matters", "FileResource.List", route(&FileResource::List));
  api.GET("/search", "FileResource.Search", route(&FileResource::Search));
  api.GET("/pub/matters/:alias", "FileResource.GetPublic", route(&FileResource::GetPublic));
  api.GET("/matters/:alias", "FileResource.Get", route(&FileResource::Get));
  api.GET("/matter/:alias", "FileResource.Download", route(&FileResource::Download));
  api.GET("/matters/:alias/parts", "FileResource.Parts", route(&FileResource::Parts));
  api.PATCH("/matters/:alias/done", "FileResource.UploadDone", route(&FileResource::UploadDone));
  api.PATCH("/matters/:alias/name", "FileResource.Rename", route(&FileResource::Rename));
  api.PATCH("/matters/:alias/openness/:openness", "FileResource.Openness",
            route(&FileResource::Openness));
  api.PATCH("/matters/:alias/location", "FileResource.Move", route(&FileResource::Move));
  api.PATCH("/matters/:alias/duplicate", "FileResource.Copy", route(&FileResource::Copy));
  api.DELETE("/matters/:alias", "FileResource.Delete", route(&FileResource::Delete));
}

void FileResource::Create(http::Context& ctx) const {
  auto body = kMatterBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  model::Matter matter = ToMatter(*body, auth::CallerOf(ctx).uid);
  if (auto created = vfs_.Create(matter); !created) return Refuse(ctx, created.error(), kStatuses);
  http::JSONResponse(ctx, MatterJSON(matter));
}

void FileResource::List(http::Context& ctx) const {
  auto query = kFilesBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  // The uid is the caller's, as the query has no field for one. An error of kind kInvalid answers
  // 400 on this route; other kinds answer 500, or 503 when the server is busy.
  auto page = vfs_.ListText({.page = query->page,
                             .sid = query->sid,
                             .uid = auth::CallerOf(ctx).uid,
                             .dir = query->dir,
                             .type = query->type,
                             .keyword = query->kw,
                             .after = query->after});
  if (!page) return Refuse(ctx, page.error(), kStatuses);
  http::JSONList(ctx, (*page)->list, (*page)->total);
}

void FileResource::Search(http::Context& ctx) const {
  auto query = kSearchBinder.Query(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  // Here uid is the query's and not the caller's, so a client may name any user. The fixed
  // is_public = 1 is the only condition this handler sets on its own and must stay.
  auto page = vfs_.ListText({.page = query->page,
                             .uid = query->uid,
                             .dir = query->dir,
                             .type = query->type,
                             .keyword = query->kw,
                             .is_public = 1});
  if (!page) return Refuse(ctx, page.error(), kStatuses);
  http::JSONList(ctx, (*page)->list, (*page)->total);
}

// The one lookup by alias that passes no caller; whether the matter may be shown is decided by the
// file system's GetPublic alone.
void FileResource::GetPublic(http::Context& ctx) const {
  if (auto matter = Answered(ctx, vfs_.GetPublic(Alias(ctx)))) {
    http::JSONResponse(ctx, MatterJSON(*matter));
  }
}

void FileResource::Get(http::Context& ctx) const {
  if (auto matter = Answered(ctx, vfs_.Get(auth::CallerOf(ctx), Alias(ctx)))) {
    http::JSONResponse(ctx, MatterJSON(*matter));
  }
}

// A folder has no address of its own: back to where the request came from.
void FileResource::Download(http::Context& ctx) const {
  auto matter = Answered(ctx, vfs_.Get(auth::CallerOf(ctx), Alias(ctx)));
  if (!matter) return;
  Found(ctx, matter->IsDir() ? ParentPath(ctx.Req().raw_path) : matter->url);
}

void FileResource::Parts(http::Context& ctx) const {
  auto query = PartsQuery(ctx);
  if (!query) return Refuse(ctx, query.error(), kStatuses);
  // The casts lose nothing, because PartsQuery has already limited both numbers.
  auto window = vfs_.Parts(auth::CallerOf(ctx), Alias(ctx), static_cast<int>(query->from),
                           static_cast<int>(query->count));
  if (!window) return Refuse(ctx, window.error(), kStatuses);
  http::JSONResponse(ctx, PartsJSON(*window));
}

// Whether the bytes arrived is the bucket's to say: its refusal, a not-found
// one included, is a failure of the confirmation, unlike a bad alias. Another
// owner's file is refused as on every other route of a matter.
void FileResource::UploadDone(http::Context& ctx) const {
  const model::Caller& caller = auth::CallerOf(ctx);
  auto matter = Answered(ctx, vfs_.Get(caller, Alias(ctx)));
  if (!matter) return;
  // No stage is passed, so the failure counts as an operation's. The table has no such row for
  // this route, and even a kNotFound answers 500, where the lookup above would have given 400.
  if (auto done = vfs_.UploadDone(caller, *matter); !done) {
    return Refuse(ctx, done.error(), kStatuses);
  }
  http::JSONResponse(ctx, MatterJSON(*matter));
}

void FileResource::Rename(http::Context& ctx) const {
  auto body = kRenameBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  // Lookup and change are one call here, so a missing matter counts as an operation's failure and
  // answers 500.
  auto renamed = vfs_.Rename(auth::CallerOf(ctx), Alias(ctx), body->name);
  if (!renamed) return Refuse(ctx, renamed.error(), kStatuses);
  http::JSONResponse(ctx);
}

void FileResource::Openness(http::Context& ctx) const {
  auto openness = PathInt64(ctx, "openness");
  if (!openness) return Refuse(ctx, openness.error(), kStatuses);
  auto changed = vfs_.Openness(auth::CallerOf(ctx), Alias(ctx), *openness);
  if (!changed) return Refuse(ctx, changed.error(), kStatuses);
  http::JSONResponse(ctx);
}

void FileResource::Move(http::Context& ctx) const {
  auto body = kMoveBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  auto moved = vfs_.Move(auth::CallerOf(ctx), Alias(ctx), body->dir);
  if (!moved) return Refuse(ctx, moved.error(), kStatuses);
  http::JSONResponse(ctx);
}

void FileResource::Copy(http::Context& ctx) const {
  auto body = kCopyBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  auto copy = vfs_.Copy(auth::CallerOf(ctx), Alias(ctx), body->path);
  if (!copy) return Refuse(ctx, copy.error(), kStatuses);
  http::JSONResponse(ctx, MatterJSON(*copy));
}

void FileResource::Delete(http::Context& ctx) const {
  if (auto deleted = vfs_.Delete(auth::CallerOf(ctx), Alias(ctx)); !deleted) {
    return Refuse(ctx, deleted.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

}  // namespace moku::api
