// The contract of every REST resource: it adds its routes to the /api group.
#pragma once

#include "http/router.h"

namespace moku::api {

class Resource {
 public:
  virtual ~Resource() = default;
  virtual void Register(http::RouterGroup& api) = 0;
};

}  // namespace moku::api
