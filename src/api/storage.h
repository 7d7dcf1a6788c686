// Storages: administrators register, change and remove buckets; every
// signed-in user lists them. Secrets leave the server masked. Holds
// references only; safe from any thread.
#pragma once

#include "api/resource.h"
#include "usecase/storage.h"

namespace moku::api {

class StorageResource : public Resource {
 public:
  explicit StorageResource(const usecase::Storage& storages) : storages_(storages) {}

  void Register(http::RouterGroup& api) override;

 private:
  void List(http::Context& ctx) const;
  void Get(http::Context& ctx) const;
  void Create(http::Context& ctx) const;
  void Update(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;

  const usecase::Storage& storages_;
};

}  // namespace moku::api
