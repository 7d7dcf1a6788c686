#include "api/system.h"

#include "api/bind.h"
#include "api/respond.h"
#include "auth/access.h"
#include "http/envelope.h"
#include "http/request.h"
#include "model/object_key.h"
#include "provider/provider.h"

namespace moku::api {
namespace {

// Unlike the administrator's fields, these are not marked kRequired, so judging an empty driver or
// dsn is left to the installation service.
const Binder<service::DatabaseSettings> kDatabaseBinder({
    Field("driver", &service::DatabaseSettings::driver),
    Field("dsn", &service::DatabaseSettings::dsn),
});

struct BodyAdministrator {
  std::string email;
  std::string password;
};

const Binder<BodyAdministrator> kAdministratorBinder({
    Field("email", &BodyAdministrator::email, kRequired),
    Field("password", &BodyAdministrator::password, kRequired),
});

constexpr std::size_t kMaxOptionBytes = 64 * 1024;
constexpr const char* kOptionTooLarge = "option value is too large (at most 65536 bytes)";

// Installation: installed already is 400; the database, the file or the
// account failing is 500. Options: a secret one for a member is 403, any
// other failure to read one 400, to store one 500.
const StatusTable kStatuses{
    {.stage = Stage::kRequest, .status = 400},
    {.kind = util::ErrorKind::kForbidden, .route = "PUT /api/system/database", .status = 400},
    {.kind = util::ErrorKind::kForbidden, .route = "PUT /api/system/account", .status = 400},
    {.kind = util::ErrorKind::kForbidden, .route = "GET /api/system/options/:name", .status = 403},
    {.route = "GET /api/system/options/:name", .status = 400},
};

// The installation code a step came with: the X-Setup-Code header, else the
// code query parameter (the wizard's own address carries it).
std::string GivenSetupCode(const http::Context& ctx) {
  std::string_view header = ctx.Header("X-Setup-Code");
  return header.empty() ? ctx.Query("code") : std::string(header);
}

// Answers 403 and returns false when a step came without the right code.
bool Admitted(http::Context& ctx, const service::Installation& installation) {
  if (installation.Admits(GivenSetupCode(ctx))) return true;
  http::JSONError(ctx, 403, service::kSetupCodeRefused);
  return false;
}

}  // namespace

// These two must stay in the ungated pass: behind the gate they could not be reached on the very
// system they are meant to install.
void SystemResource::RegisterUngated(http::RouterGroup& api) {
  api.PUT("/system/database", "SystemResource.InstallDatabase",
          [this](http::Context& ctx) { InstallDatabase(ctx); });
  api.PUT("/system/account", "SystemResource.InstallAdministrator",
          [this](http::Context& ctx) { InstallAdministrator(ctx); });
}

void SystemResource::Register(http::RouterGroup& api) {
  api.GET("/system/providers", "SystemResource.Providers",
          [this](http::Context& ctx) { Providers(ctx); });
  api.GET("/system/matter-path-envs", "SystemResource.MatterPathEnvs",
          [this](http::Context& ctx) { MatterPathEnvs(ctx); });
  api.GET("/system/options/:name", "SystemResource.GetOption",
          [this](http::Context& ctx) { GetOption(ctx); });
  api.PUT("/system/options/:name", "SystemResource.SetOption",
          [this](http::Context& ctx) { SetOption(ctx); });
}

// The site's public address starts as the origin the administrator installs
// from; the site options show and change it.
void SystemResource::InstallDatabase(http::Context& ctx) const {
  if (!Admitted(ctx, installation_)) return;
  auto settings = kDatabaseBinder.Body(ctx);
  if (!settings) return Refuse(ctx, settings.error(), kStatuses);
  if (auto installed = installation_.InstallDatabase(*settings, http::GetOrigin(ctx)); !installed) {
    return Refuse(ctx, installed.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

void SystemResource::InstallAdministrator(http::Context& ctx) const {
  if (!Admitted(ctx, installation_)) return;
  auto body = kAdministratorBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  if (auto installed = installation_.InstallAdministrator(body->email, body->password);
      !installed) {
    return Refuse(ctx, installed.error(), kStatuses);
  }
  http::JSONResponse(ctx);
}

void SystemResource::Providers(http::Context& ctx) const {
  http::JSONResponse(ctx, util::Json(provider::Names()));
}

void SystemResource::MatterPathEnvs(http::Context& ctx) const {
  // Begun as an array, so the answer would be [] and not null if there were no variables.
  util::Json envs = util::Json::array();
  for (const model::MatterEnv& env : model::MatterEnvs()) envs.push_back(env.ToJSON());
  http::JSONResponse(ctx, envs);
}

void SystemResource::GetOption(http::Context& ctx) const {
  auto opts = option_service_.Get(auth::CallerOf(ctx), std::string(ctx.Param("name")));
  if (!opts) return Refuse(ctx, opts.error(), kStatuses);
  http::JSONResponse(ctx, opts->ToJSON());
}

void SystemResource::SetOption(http::Context& ctx) const {
  // An option is kept whole as a tree, at tens of bytes per byte of text:
  // bounded by its size, since site settings and mail templates are small.
  if (ctx.Req().body.size() > kMaxOptionBytes) return http::JSONError(ctx, 400, kOptionTooLarge);
  auto object = ObjectBody(ctx);
  if (!object) return Refuse(ctx, object.error(), kStatuses);
  auto updated =
      option_service_.Update(std::string(ctx.Param("name")), db::Opts(std::move(*object)));
  if (!updated) return Refuse(ctx, updated.error(), kStatuses);
  http::JSONResponse(ctx);
}

}  // namespace moku::api
