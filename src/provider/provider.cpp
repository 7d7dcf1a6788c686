#include "provider/provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "provider/s3_provider.h"
#include "provider/uss_provider.h"
#include "provider/vendor_providers.h"

namespace moku::provider {
namespace {

const std::map<std::string, Constructor, std::less<>>& Registry() {
  static const std::map<std::string, Constructor, std::less<>> registry = {
      {"COS", NewCos}, {"KODO", NewKodo}, {"MINIO", NewMinio}, {"NOS", NewNos}, {"OBS", NewObs},
      {"OSS", NewOss}, {"S3", NewS3},     {"US3", NewUs3},     {"USS", NewUss},
  };
  return registry;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// net/http's CanonicalHeaderKey: names with characters outside a token are
// left as they are.
std::string CanonicalName(std::string_view name) {
  constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenExtras.find(c) == std::string_view::npos) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace

std::chrono::milliseconds CallTimeoutOf(std::int64_t configured_seconds) {
  if (configured_seconds <= 0) return kDefaultCallTimeout;
  return std::chrono::seconds(std::min<std::int64_t>(configured_seconds, 86400));
}

net::Options CallOptions(const Config& config) {
  return net::Options{.connect_timeout = config.timeout, .timeout = config.timeout};
}

util::Result<ProviderPtr> New(Config config) {
  if (config.region.empty()) config.region = "auto";
  if (!config.custom_host.empty() && config.custom_host.find("://") == std::string::npos) {
    config.custom_host = "http://" + config.custom_host;
  }
  const auto& registry = Registry();
  auto found = registry.find(Upper(config.provider));
  if (found == registry.end())
    return util::Fail(fmt::format("provider {} not found", config.provider),
                      util::ErrorKind::kInvalid);
  return found->second(std::move(config));
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& [name, constructor] : Registry()) names.push_back(name);
  return names;
}

HeaderMap HeaderRebuild(const HeaderMap& headers) {
  HeaderMap out;
  for (const auto& [name, values] : headers) {
    auto& target = out[CanonicalName(name)];
    target.insert(target.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace moku::provider

namespace moku::provider {
namespace {

std::unexpected<util::Error> NoMultipart() {
  return util::Fail(kNoMultipart, util::ErrorKind::kInvalid);
}

}  // namespace

util::Result<ObjectPage> Provider::ListPage(std::string_view, std::string_view) const {
  return util::Fail("this storage's provider cannot list its objects", util::ErrorKind::kInvalid);
}

util::Result<std::string> Provider::CreateMultipartUpload(std::string_view, std::string_view,
                                                          bool) const {
  return NoMultipart();
}

util::Result<SignedPut> Provider::SignedPartURL(std::string_view, std::string_view, int) const {
  return NoMultipart();
}

util::Result<PartsPage> Provider::ListParts(std::string_view, std::string_view, int, int) const {
  return NoMultipart();
}

util::Result<> Provider::CompleteMultipartUpload(std::string_view, std::string_view,
                                                 const std::vector<UploadedPart>&) const {
  return NoMultipart();
}

util::Result<> Provider::AbortMultipartUpload(std::string_view, std::string_view) const {
  return NoMultipart();
}

util::Result<std::vector<MultipartUpload>> Provider::ListMultipartUploads(std::string_view) const {
  return NoMultipart();
}

}  // namespace moku::provider
