// The application object: everything built once at start (use cases,
// repositories, API resources) and the router set-up that serves them.
// Built and run on the main thread; handlers then share it read-only.
#pragma once

#include <memory>
#include <vector>

#include "api/resource.h"
#include "cli/config.h"
#include "db/handle.h"
#include "http/router.h"

namespace moku::app {

// Use cases (storage, uploader, virtual file system) join this set as they
// are built.
struct UseCases {};

// The repositories (storage, matter, recycle bin) over the one query factory.
struct Repositories {
  db::QueryFactory factory;
};

// The API resources, in the order they register their routes.
struct ApiResources {
  std::vector<std::unique_ptr<api::Resource>> in_order;
};

class Server {
 public:
  Server(cli::Config& config, UseCases uc, Repositories rp, ApiResources ap)
      : config_(config), uc_(std::move(uc)), rp_(std::move(rp)), ap_(std::move(ap)) {}

  // Sets up the routes, serves until a stop signal and stops in order.
  // Returns the process exit status.
  int Run(bool debug);

 private:
  cli::Config& config_;
  UseCases uc_;
  Repositories rp_;
  ApiResources ap_;
};

// Opens and migrates the database when the system is installed (a failure is
// logged, start-up goes on) and returns the factory every repository shares.
db::QueryFactory NewDBQueryFactory(const cli::Config& config);

Server InitializeServer(cli::Config& config);

// The /api group, with the answer policy first, and every resource's routes.
void SetupRoutes(http::Router& router, ApiResources& ap, bool debug);

}  // namespace moku::app
