/*
 * Checks a NOS configuration and fills in its defaults before wrapping it in a Client. Checks run
 * in a fixed order and the first failure is returned, so an empty endpoint with a negative timeout
 * reports 420.
 */
#include "provider/nos.h"

#include <fmt/format.h>

namespace moku::nos {
namespace {

// Resource stays blank because no request is involved.
util::Error ConfigError(int status, std::string_view message) {
  return util::Error(fmt::format("StatusCode = {}, Resource = , Message = {}", status, message),
                     util::ErrorKind::kInvalid);
}

}  // namespace

util::Result<Client> Client::Make(Config config) {
  if (config.endpoint.empty()) return std::unexpected(ConfigError(420, "Config: InvalidEndpoint"));
  if (config.connection_timeout.count() < 0) {
    return std::unexpected(ConfigError(421, "Config: InvalidConnectionTimeout"));
  }
  if (config.read_write_timeout.count() < 0) {
    return std::unexpected(ConfigError(422, "Config: InvalidReadWriteTimeout"));
  }
  if (config.max_idle_connections < 0) {
    return std::unexpected(ConfigError(423, "Config: InvalidMaxIdleConnect"));
  }
  // Defaults come after the checks, so zero means "unset" while negatives have already been
  // refused.
  if (config.connection_timeout.count() == 0) config.connection_timeout = std::chrono::seconds(30);
  if (config.read_write_timeout.count() == 0) config.read_write_timeout = std::chrono::seconds(60);
  if (config.max_idle_connections == 0) config.max_idle_connections = 60;
  return Client(std::move(config));
}

}  // namespace moku::nos
