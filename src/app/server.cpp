#include "app/server.h"

#include <fmt/format.h>

#include "http/lifecycle.h"
#include "http/middleware.h"
#include "http/server.h"
#include "model/account.h"
#include "usecase/authz.h"
#include "util/log.h"

namespace moku::app {

db::QueryFactory NewDBQueryFactory(const cli::Config& config) {
  // Only an installed system has a database to open; a failure is logged and
  // the server runs on without one.
  if (config.IsSet("installed")) {
    auto opened = db::Init(config.GetString("database.driver"), config.GetString("database.dsn"),
                           config.GetBool("debug"), model::Tables());
    if (!opened) util::Log("{}", opened.error().Message());
  }
  return db::QueryFactory();
}

Server InitializeServer(cli::Config& config) {
  db::QueryFactory factory = NewDBQueryFactory(config);
  Repositories rp{factory};
  return Server(config, UseCases{}, std::move(rp), ApiResources{});
}

void SetupRoutes(http::Router& router, ApiResources& ap, bool debug) {
  http::RouterGroup api = router.Group("/api", {usecase::AnswerPolicy(debug)});
  for (auto& resource : ap.in_order) resource->Register(api);
}

int Server::Run(bool debug) {
  http::Router router(debug);
  router.Use(http::AccessLog);
  router.Use(http::Recovery);
  SetupRoutes(router, ap_, debug);

  http::HttpServer server([&router](http::Context& ctx) { router.Serve(ctx); });
  std::thread listener = http::Startup(server, fmt::format(":{}", config_.GetInt("port")));
  int status = http::SetupGracefulStop(server);
  listener.join();
  return status;
}

}  // namespace moku::app
