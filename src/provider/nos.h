// NetEase NOS client configuration, checked as the vendor's SDK checks it.
// Moku makes the client only for that check (every object call goes through
// the S3-compatible interface). A plain value, safe to copy between threads.
#pragma once

#include <chrono>
#include <string>

#include "util/result.h"

namespace moku::nos {

struct Config {
  std::string endpoint{};
  std::string access_key{};
  std::string secret_key{};
  // Zero takes the default (30 s, 60 s, 60); negative is refused.
  std::chrono::seconds connection_timeout{0};
  std::chrono::seconds read_write_timeout{0};
  int max_idle_connections = 0;
};

class Client {
 public:
  // Fails with the SDK's text, e.g. "StatusCode = 420, Resource = , Message =
  // Config: InvalidEndpoint" for an empty endpoint. Makes no request.
  static util::Result<Client> Make(Config config);

  const Config& config() const { return config_; }

 private:
  explicit Client(Config config) : config_(std::move(config)) {}
  Config config_;
};

}  // namespace moku::nos
