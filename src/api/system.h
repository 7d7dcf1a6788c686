// The installation wizard's two steps (reachable on an uninstalled system,
// without a token) and the site settings: storage providers, object-key
// template variables, and the named site options. Holds references only;
// safe from any thread.
#pragma once

#include "api/resource.h"
#include "service/installation.h"
#include "service/option.h"

namespace moku::api {

class SystemResource : public Resource {
 public:
  SystemResource(service::Installation& installation, service::Option& option_service)
      : installation_(installation), option_service_(option_service) {}

  void RegisterUngated(http::RouterGroup& api) override;
  void Register(http::RouterGroup& api) override;

 private:
  void InstallDatabase(http::Context& ctx) const;
  void InstallAdministrator(http::Context& ctx) const;
  void Providers(http::Context& ctx) const;
  void MatterPathEnvs(http::Context& ctx) const;
  void GetOption(http::Context& ctx) const;
  void SetOption(http::Context& ctx) const;

  service::Installation& installation_;
  service::Option& option_service_;
};

}  // namespace moku::api
