// The contract of every REST resource: it adds its routes to the /api group.
#pragma once

#include "http/router.h"

namespace moku::api {

class Resource {
 public:
  virtual ~Resource() = default;
  // Routes reachable before the system is installed and without a token:
  // added before the installation gate and the access rules.
  virtual void RegisterUngated(http::RouterGroup& /*api*/) {}
  virtual void Register(http::RouterGroup& api) = 0;
};

}  // namespace moku::api
