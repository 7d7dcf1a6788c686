// The caller's API key pairs: create, list, read, renew the secret, delete.
// Every route acts on the caller's own pairs only: a pair is found by the
// caller's id and its name. Holds references only; safe from any thread.
#pragma once

#include "api/resource.h"
#include "service/user_key.h"

namespace moku::api {

class UserKeyResource : public Resource {
 public:
  explicit UserKeyResource(const service::UserKey& keys) : keys_(keys) {}

  void Register(http::RouterGroup& api) override;

 private:
  void Create(http::Context& ctx) const;
  void List(http::Context& ctx) const;
  void Get(http::Context& ctx) const;
  void ResetSecret(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;

  const service::UserKey& keys_;
};

}  // namespace moku::api
