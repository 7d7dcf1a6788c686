// The recycle-bin resource: the caller's deleted items of one storage, their
// recovery and permanent deletion, and emptying the caller's bin of a
// storage. An item named by alias is acted on for its owner only; the
// recycle-bin use case checks that before any effect. Holds references only;
// safe from any thread.
#pragma once

#include "api/resource.h"
#include "usecase/recycle_bin.h"

namespace moku::api {

class RecycleBinResource : public Resource {
 public:
  explicit RecycleBinResource(const usecase::RecycleBinFs& bin) : bin_(bin) {}

  void Register(http::RouterGroup& api) override;

 private:
  void List(http::Context& ctx) const;
  void Recovery(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;
  void Clean(http::Context& ctx) const;

  const usecase::RecycleBinFs& bin_;
};

}  // namespace moku::api
