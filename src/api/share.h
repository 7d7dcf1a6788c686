// The share routes: owners create, list, protect and delete their shares;
// visitors read a share, trade its secret for the share-token cookie, then
// read, list and fetch inside the shared matter. The operations are
// usecase::ShareLinks. Holds references only; safe from any thread.
#pragma once

#include <utility>

#include "api/resource.h"
#include "auth/limits.h"
#include "usecase/share_links.h"

namespace moku::api {

inline constexpr const char* kShareCookie = "share-token";

class ShareResource : public Resource {
 public:
  ShareResource(usecase::ShareLinks links, auth::Limits& limits)
      : links_(std::move(links)), limits_(limits) {}

  void Register(http::RouterGroup& api) override;

 private:
  void Get(http::Context& ctx) const;
  void List(http::Context& ctx) const;
  void Create(http::Context& ctx) const;
  void Update(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;
  void Token(http::Context& ctx) const;
  void Matter(http::Context& ctx) const;
  void Matters(http::Context& ctx) const;
  void MatterIn(http::Context& ctx) const;

  const usecase::ShareLinks links_;
  auth::Limits& limits_;  // wrong secrets per share and per address
};

}  // namespace moku::api
