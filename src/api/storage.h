// Storages: administrators register, change and remove buckets; every
// signed-in user lists them. Secrets leave the server masked. Holds
// references only; safe from any thread.
#pragma once

#include "api/resource.h"
#include "repo/storage_repo.h"
#include "usecase/storage.h"

namespace moku::api {

class StorageResource : public Resource {
 public:
  StorageResource(const repo::StorageDBQuery& storages, const usecase::Storage& use_case)
      : storages_(storages), use_case_(use_case) {}

  void Register(http::RouterGroup& api) override;

 private:
  void List(http::Context& ctx) const;
  void Get(http::Context& ctx) const;
  void Create(http::Context& ctx) const;
  void Update(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;

  const repo::StorageDBQuery& storages_;
  const usecase::Storage& use_case_;
};

}  // namespace moku::api
