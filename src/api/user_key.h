// The caller's API key pairs: create, list, read, renew the secret, delete.
// Every route acts on the caller's own pairs only: a pair is found by the
// caller's id and its name. Holds references only; safe from any thread.
#pragma once

#include "api/resource.h"
#include "dao/user_key.h"
#include "service/user_key.h"

namespace moku::api {

class UserKeyResource : public Resource {
 public:
  UserKeyResource(const dao::UserKeyDao& keys, const service::UserKey& service)
      : keys_(keys), service_(service) {}

  void Register(http::RouterGroup& api) override;

 private:
  void Create(http::Context& ctx) const;
  void List(http::Context& ctx) const;
  void Get(http::Context& ctx) const;
  void ResetSecret(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;
  // The caller's pair named by the path; answers the refusal when none is.
  std::optional<model::UserKey> FindOwn(http::Context& ctx) const;

  const dao::UserKeyDao& keys_;
  const service::UserKey& service_;
};

}  // namespace moku::api
