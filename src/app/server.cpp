#include "app/server.h"

#include <fmt/format.h>

#include "http/lifecycle.h"
#include "http/middleware.h"
#include "http/server.h"

namespace moku::app {

Server InitializeServer(cli::Config& config) {
  return Server(config, UseCases{}, Repositories{}, ApiResources{});
}

void SetupRoutes(http::Router& router, ApiResources& ap) {
  http::RouterGroup api = router.Group("/api");
  for (auto& resource : ap.in_order) resource->Register(api);
}

int Server::Run(bool debug) {
  http::Router router(debug);
  router.Use(http::AccessLog);
  router.Use(http::Recovery);
  SetupRoutes(router, ap_);

  http::HttpServer server([&router](http::Context& ctx) { router.Serve(ctx); });
  std::thread listener = http::Startup(server, fmt::format(":{}", config_.GetInt("port")));
  int status = http::SetupGracefulStop(server);
  listener.join();
  return status;
}

}  // namespace moku::app
