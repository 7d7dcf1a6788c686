// The one interface through which the system reaches any of the nine object
// storage services, its configuration record and the registry of
// constructors. The registry is built once and only read afterwards (safe
// from any thread); a Provider belongs to the one call that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "util/result.h"

namespace moku::provider {

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10'000};

struct Config {
  std::string provider{};  // matched without regard to case
  std::string bucket{};
  std::string endpoint{};
  std::string region{};       // empty: "auto"
  std::string custom_host{};  // with or without scheme; downloads go through it
  std::string access_key{};
  std::string access_secret{};
  std::int8_t path_style = 0;  // 1: bucket in the path; else in the host name
  // Bound of each call to the service, connecting included; a service that
  // does not answer within it fails with kind kUnavailable.
  std::chrono::milliseconds timeout = kDefaultCallTimeout;
};

// The HTTP client options of a provider's calls.
net::Options CallOptions(const Config& config);

struct Object {
  std::string key{};
  std::string etag{};
  std::string file_path{};  // never filled by a provider
  std::string type{};       // content type
  std::int64_t size = -1;   // bytes, as Head reports them; -1 when unknown

  bool operator==(const Object&) const = default;
};

// Header name to its values, as the uploader must send them.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct SignedPut {
  std::string url{};
  HeaderMap headers{};
};

class Provider {
 public:
  virtual ~Provider() = default;

  virtual util::Result<Object> Head(std::string_view key) const = 0;
  virtual util::Result<std::vector<Object>> List(std::string_view prefix) const = 0;
  virtual util::Result<> Move(std::string_view source_key, std::string_view target_key) const = 0;
  virtual util::Result<> ObjectDelete(std::string_view key) const = 0;
  virtual util::Result<> ObjectsDelete(const std::vector<std::string>& keys) const = 0;
  virtual std::string PublicURL(std::string_view key) const = 0;
  virtual util::Result<> SetupCORS() const = 0;
  virtual util::Result<std::string> SignedGetURL(std::string_view key,
                                                 std::string_view file_name) const = 0;
  // The bucket accepts exactly `size` bytes under the returned URL and headers.
  virtual util::Result<SignedPut> SignedPutURL(std::string_view key, std::string_view content_type,
                                               std::int64_t size, bool is_public) const = 0;
};

using ProviderPtr = std::unique_ptr<Provider>;
using Constructor = util::Result<ProviderPtr> (*)(Config config);

// Region "" becomes "auto", a custom host without "://" gets "http://", then
// the upper-cased name picks the constructor. Unknown names fail with
// "provider <name as given> not found" (kInvalid, as does a configuration
// its constructor refuses). A call the service answers 404 (a Head of a
// missing object, say) fails with kind kNotFound.
util::Result<ProviderPtr> New(Config config);

// The registry's names, in no fixed order.
std::vector<std::string> Names();

// Every value under the canonical form of its name ("x-amz-acl" becomes
// "X-Amz-Acl"), values of a name kept in order.
HeaderMap HeaderRebuild(const HeaderMap& headers);

}  // namespace moku::provider
