#include "app/server.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "api/answer_policy.h"
#include "api/matter.h"
#include "api/recycle_bin.h"
#include "api/share.h"
#include "api/storage.h"
#include "api/system.h"
#include "api/token.h"
#include "api/user.h"
#include "api/user_key.h"
#include "auth/access.h"
#include "auth/secrets.h"
#include "http/lifecycle.h"
#include "http/middleware.h"
#include "http/server.h"
#include "model/account.h"
#include "model/folder_counts.h"
#include "service/mail.h"
#include "util/line_writer.h"
#include "util/log.h"
#include "util/text.h"
#include "web/routes.h"
#include "web/swagger.h"

namespace moku::app {

db::QueryFactory NewDBQueryFactory(const cli::Config& config) {
  // Only an installed system has a database to open; a failure is logged and
  // the server runs on without one.
  if (config.IsSet("installed")) {
    auto opened = db::Init(config.GetString("database.driver"), config.GetString("database.dsn"),
                           config.GetBool("debug"), model::Tables(),
                           db::TimeoutOf(config.GetInt(db::kTimeoutKey)));
    if (opened) opened = model::EnsureFolderCounts(*db::CurrentHandle());
    if (!opened) util::Log("{}", opened.error().Message());
  }
  return db::QueryFactory();
}

constexpr const char* kHttpWorkersKey = "http.workers";
constexpr const char* kMultipartThresholdKey = "upload.multipart_threshold";
constexpr const char* kPartSizeKey = "upload.part_size";
constexpr std::int64_t kMaxHttpWorkers = 1024;

// Workers kept free to serve: a positive http.workers; unset, empty or 0:
// 0, for the server to size them from the CPUs. Other values are ignored
// with a log line.
std::size_t HttpWorkers(const cli::Config& config) {
  std::string text = config.GetString(kHttpWorkersKey);
  if (text.empty()) return 0;
  auto workers = cli::ParseIntText(text);
  if (!workers || *workers < 0 || *workers > kMaxHttpWorkers) {
    util::Log("{} ignored: {} is not a number of workers from 0 to {}", kHttpWorkersKey,
              util::Quote(text), kMaxHttpWorkers);
    return 0;
  }
  return static_cast<std::size_t>(*workers);
}

// A byte count setting of at least `least` (and at most `most`, when
// given); unset or empty: the default. Other values are ignored with a log
// line.
std::int64_t ByteSetting(const cli::Config& config, const char* key, std::int64_t fallback,
                         std::int64_t least, std::optional<std::int64_t> most = std::nullopt) {
  std::string text = config.GetString(key);
  if (text.empty()) return fallback;
  auto bytes = cli::ParseIntText(text);
  if (!bytes || *bytes < least || (most && *bytes > *most)) {
    std::string range =
        most ? fmt::format("from {} to {}", least, *most) : fmt::format("of at least {}", least);
    util::Log("{} ignored: {} is not a number of bytes {}; the default {} stays", key,
              util::Quote(text), range, fallback);
    return fallback;
  }
  return *bytes;
}

// Files of upload.multipart_threshold bytes or more go in parts of
// upload.part_size bytes (at least what S3 takes for a part that is not
// the last, at most what it takes for any part).
usecase::MultipartOptions MultipartSettings(const cli::Config& config) {
  return {.threshold =
              ByteSetting(config, kMultipartThresholdKey, usecase::kDefaultMultipartThreshold, 1),
          .part_size = ByteSetting(config, kPartSizeKey, usecase::kDefaultPartSize,
                                   provider::kMinPartSize, provider::kMaxPartSize)};
}

UseCases NewUseCases(const cli::Config& config, const Repositories& rp) {
  UseCases uc;
  uc.storage = std::make_unique<usecase::CloudStorage>(
      rp.storages, provider::CallTimeoutOf(config.GetInt(provider::kCallTimeoutKey)));
  uc.uploader = std::make_unique<usecase::CloudUploader>(*uc.storage, rp.matters, util::Time::Now,
                                                         MultipartSettings(config));
  uc.vfs = usecase::NewVfs(rp.matters, rp.recycle_bins, *uc.uploader);
  // Polls live in memory: the uploads a previous run left unconfirmed are
  // polled again, as far as a database is open.
  if (rp.factory.Q()) {
    if (auto resumed = uc.vfs->ResumePolls(); !resumed) {
      util::Log("error resuming the upload polls: {}", resumed.error().Message());
    }
  }
  uc.recycle_bin = std::make_unique<usecase::RecycleBin>(rp.recycle_bins, rp.matters, *uc.storage);
  return uc;
}

// The operator of an uninstalled server opens the wizard with this code;
// standard output, beside the access log, is where they look.
void AnnounceSetupCode(const cli::Config& config, const std::string& code) {
  util::StdoutLines().Append(fmt::format("installation code: {}\n", code));
  util::StdoutLines().Append(
      fmt::format("open http://localhost:{}/install?code={}\n", config.GetInt("port"), code));
  util::StdoutLines().Flush();
}

Services NewServices(cli::Config& config, const Repositories& rp) {
  auth::SigningSecrets secrets = auth::LoadSigningSecrets(config);
  Services sv;
  sv.session_tokens = std::make_shared<const auth::SessionTokens>(secrets.session);
  sv.share_tokens = std::make_shared<const auth::JWTUtil>(secrets.share);

  sv.mail = std::make_unique<service::Mail>();
  sv.option_registry = std::make_unique<service::OptionRegistry>();
  sv.option_registry->Register(
      "core.email", [&mail = *sv.mail](const db::Opts& opts) { return mail.Boot(opts); });
  sv.site_origin =
      std::make_shared<auth::SiteOrigin>([&options = rp.options]() -> util::Result<std::string> {
        auto site = options.Get(model::kOptionSite);
        if (!site) return std::unexpected(site.error());
        return site->GetString(model::kSiteUrlKey);
      });
  sv.option_registry->Register(model::kOptionSite, [site = sv.site_origin](const db::Opts& opts) {
    site->Set(opts.GetString(model::kSiteUrlKey));
    return util::Result<void>();
  });
  sv.limits = std::make_unique<auth::Limits>(config);
  service::SetupCode setup = service::ChooseSetupCode(config);
  if (!config.IsSet("installed") && setup.made) AnnounceSetupCode(config, setup.code);
  sv.installation =
      std::make_unique<service::Installation>(config, rp.options, rp.users, std::move(setup.code));
  sv.options = std::make_unique<service::Option>(*sv.option_registry);
  sv.users = std::make_unique<service::User>(rp.users, rp.options, *sv.session_tokens, *sv.mail);

  auto user_keys = std::make_shared<const service::UserKey>(sv.session_tokens);
  user_keys->LoadExistClient(config);
  sv.user_keys = user_keys;
  return sv;
}

ApiResources NewApiResources(const Repositories& rp, const UseCases& uc, const Services& sv) {
  ApiResources ap;
  ap.in_order.push_back(std::make_unique<api::SystemResource>(*sv.installation, *sv.options));
  ap.in_order.push_back(std::make_unique<api::FileResource>(*uc.vfs));
  ap.in_order.push_back(std::make_unique<api::StorageResource>(*uc.storage));
  ap.in_order.push_back(std::make_unique<api::ShareResource>(
      usecase::ShareLinks(rp.shares, rp.matters, *uc.vfs, *sv.share_tokens), *sv.limits));
  ap.in_order.push_back(std::make_unique<api::TokenResource>(*sv.users, sv.user_keys, *sv.limits));
  ap.in_order.push_back(std::make_unique<api::UserResource>(*sv.users, *sv.limits));
  ap.in_order.push_back(std::make_unique<api::UserKeyResource>(*sv.user_keys));
  ap.in_order.push_back(std::make_unique<api::RecycleBinResource>(*uc.recycle_bin));
  return ap;
}

std::unique_ptr<Server> InitializeServer(cli::Config& config) {
  auto rp = std::make_unique<Repositories>(NewDBQueryFactory(config));
  UseCases uc = NewUseCases(config, *rp);
  Services sv = NewServices(config, *rp);
  ApiResources ap = NewApiResources(*rp, uc, sv);
  return std::make_unique<Server>(config, std::move(rp), std::move(uc), std::move(sv),
                                  std::move(ap));
}

void SetupRoutes(http::Router& router, const cli::Config& config, const Services& sv,
                 ApiResources& ap, bool debug) {
  web::SetupSwagger(router);
  // The answer policy only reports, so it costs nothing outside debug mode.
  http::HandlersChain first{http::NoStore};
  if (debug) first.push_back(api::AnswerPolicy());
  http::RouterGroup api = router.Group("/api", std::move(first));
  for (auto& resource : ap.in_order) resource->RegisterUngated(api);
  api.Use(auth::Installer(config));
  // Sessions end within seconds of a sign-out, a password change, a status
  // change or a deletion: the access check asks the accounts, a few seconds
  // cached.
  api.Use(auth::LoginAuthWithRoles(sv.session_tokens, sv.users->Standings()));
  // After the access rules, so that a stale session still answers 401.
  api.Use(auth::CrossSiteGuard(sv.site_origin));
  for (auto& resource : ap.in_order) resource->Register(api);
  web::SetupRoutes(router);
}

int Server::Run(bool debug) {
  http::Router router(debug);
  router.Use(http::AccessLog);
  router.Use(http::Recovery);
  SetupRoutes(router, config_, sv_, ap_, debug);

  http::ServerLimits limits;
  // Unset or 0: sized from the descriptor limit.
  limits.max_connections =
      static_cast<std::size_t>(std::max<std::int64_t>(0, config_.GetInt("http.max_connections")));
  limits.workers = HttpWorkers(config_);
  http::HttpServer server([&router](http::Context& ctx) { router.Serve(ctx); }, limits);
  if (debug) {
    const http::ServerLimits& sized = server.Limits();
    util::Log("[http workers {}, at most {}; usable CPUs {}]", sized.workers, sized.max_workers,
              sized.cpus);
  }
  std::thread listener = http::Startup(server, fmt::format(":{}", config_.GetInt("port")));
  int status = http::SetupGracefulStop(server);
  listener.join();
  return status;
}

}  // namespace moku::app
