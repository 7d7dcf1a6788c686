// The OAuth2 token endpoint (RFC 6749): the client-credentials grant for API
// key pairs, with HTTP Basic client authentication. Answers are the RFC's
// JSON objects, not the API envelope. Built once at start; Handle is const
// and safe from many request threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "http/context.h"
#include "service/user_key.h"
#include "util/time.h"

namespace moku::service {

inline constexpr std::int64_t kAccessTokenLifetime = 7200;  // seconds

class TokenEndpoint {
 public:
  // `clock` stamps the tokens' creation: the one the key service reads.
  explicit TokenEndpoint(std::shared_ptr<const UserKey> keys, util::Clock clock = util::Time::Now)
      : keys_(std::move(keys)), clock_(std::move(clock)) {}

  void Handle(http::Context& ctx) const;

  // A route handler sharing the endpoint.
  static http::HandlerFunc Handler(std::shared_ptr<const TokenEndpoint> endpoint);

 private:
  std::shared_ptr<const UserKey> keys_;
  util::Clock clock_;
};

}  // namespace moku::service
