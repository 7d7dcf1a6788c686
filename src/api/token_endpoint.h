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

namespace moku::api {

inline constexpr std::int64_t kAccessTokenLifetime = 7200;  // seconds

// Whether the request authenticates a client: an Authorization header of the
// Basic scheme that decodes to an id and a secret.
bool CarriesBasicCredentials(const http::Context& ctx);

class TokenEndpoint {
 public:
  // `clock` stamps the tokens' creation: the one the key service reads.
  explicit TokenEndpoint(std::shared_ptr<const service::UserKey> keys,
                         util::Clock clock = util::Time::Now)
      : keys_(std::move(keys)), clock_(std::move(clock)) {}

  void Handle(http::Context& ctx) const;

 private:
  std::shared_ptr<const service::UserKey> keys_;
  util::Clock clock_;
};

}  // namespace moku::api
