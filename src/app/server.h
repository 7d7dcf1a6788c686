// The application object: everything built once at start (repositories, use
// cases, services, API resources) and the router set-up that serves them.
// Built and run on the main thread; handlers then share it read-only.
#pragma once

#include <memory>
#include <vector>

#include "api/resource.h"
#include "auth/csrf.h"
#include "auth/jwt.h"
#include "auth/limits.h"
#include "cli/config.h"
#include "dao/option.h"
#include "dao/share.h"
#include "dao/user.h"
#include "dao/user_key.h"
#include "db/handle.h"
#include "http/router.h"
#include "repo/matter_repo.h"
#include "repo/recycle_bin_repo.h"
#include "repo/storage_repo.h"
#include "repo/user_repo.h"
#include "service/installation.h"
#include "service/mail.h"
#include "service/option.h"
#include "service/user.h"
#include "service/user_key.h"
#include "usecase/recycle_bin.h"
#include "usecase/storage.h"
#include "usecase/vfs.h"

namespace moku::app {

// The repositories and DAOs, all over the one query factory. Held at a fixed
// address: use cases and services keep references to them.
struct Repositories {
  explicit Repositories(db::QueryFactory f)
      : factory(f),
        matters(f),
        recycle_bins(f),
        storages(f),
        quotas(f),
        users(f),
        options(f),
        user_keys(f),
        shares(f) {}

  db::QueryFactory factory;
  repo::MatterDBQuery matters;
  repo::RecycleBinDBQuery recycle_bins;
  repo::StorageDBQuery storages;
  repo::UserDBQuery quotas;
  dao::UserDao users;
  dao::OptionDao options;
  dao::UserKeyDao user_keys;
  dao::ShareDao shares;
};

struct UseCases {
  std::unique_ptr<usecase::CloudStorage> storage;
  std::unique_ptr<usecase::CloudUploader> uploader;
  std::unique_ptr<usecase::Vfs> vfs;  // its event worker and cleanup run from the start
  std::unique_ptr<usecase::RecycleBin> recycle_bin;
};

struct Services {
  // First, so that they outlive the services that hold them.
  std::unique_ptr<service::Mail> mail;
  std::unique_ptr<service::OptionRegistry> option_registry;
  std::shared_ptr<const auth::SessionTokens> session_tokens;
  std::shared_ptr<const auth::JWTUtil> share_tokens;
  std::unique_ptr<service::Installation> installation;
  std::unique_ptr<service::Option> options;
  std::unique_ptr<service::User> users;
  std::shared_ptr<const service::UserKey> user_keys;
  std::unique_ptr<auth::Limits> limits;
  std::shared_ptr<auth::SiteOrigin> site_origin;  // kept current through core.site's boot
};

// The API resources, in the order they register their routes.
struct ApiResources {
  std::vector<std::unique_ptr<api::Resource>> in_order;
};

class Server {
 public:
  Server(cli::Config& config, std::unique_ptr<Repositories> rp, UseCases uc, Services sv,
         ApiResources ap)
      : config_(config),
        rp_(std::move(rp)),
        uc_(std::move(uc)),
        sv_(std::move(sv)),
        ap_(std::move(ap)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets up the routes, serves until a stop signal and stops in order.
  // Returns the process exit status.
  int Run(bool debug);

 private:
  cli::Config& config_;
  std::unique_ptr<Repositories> rp_;
  UseCases uc_;
  Services sv_;
  ApiResources ap_;
};

// Opens and migrates the database when the system is installed (a failure is
// logged, start-up goes on) and returns the factory every repository shares.
db::QueryFactory NewDBQueryFactory(const cli::Config& config);

UseCases NewUseCases(const cli::Config& config, const Repositories& rp);
// Reads the signing secrets, boots mail from its stored option and builds the
// account services.
Services NewServices(cli::Config& config, const Repositories& rp);

// The resources in the order they register their routes; they keep
// references into `rp`, `uc` and `sv`.
ApiResources NewApiResources(const Repositories& rp, const UseCases& uc, const Services& sv);

std::unique_ptr<Server> InitializeServer(cli::Config& config);

// The /api group: the answer policy first, then (for every route after the
// installation's) the installation gate and the access rules, then every
// resource's routes.
void SetupRoutes(http::Router& router, const cli::Config& config, const Services& sv,
                 ApiResources& ap, bool debug);

}  // namespace moku::app
