/*
 * Builds the providers of the S3-compatible vendors from one Config and sets up bucket CORS for
 * those with a client of their own. A builder makes its parts in order, returns the first error
 * unchanged and moves the parts into the provider, so a provider exists only once everything it
 * needs was made. On COS, OSS and OBS, SetupCORS hands AppendUploadRule a read and a write of the
 * vendor client; object calls stay with the S3Provider base.
 */
#include "provider/vendor_providers.h"

#include <fmt/format.h>

#include "provider/nos.h"
#include "provider/upload_rule.h"

namespace moku::provider {

util::Result<> CosProvider::SetupCORS() const {
  // No bucket is passed because NewCos put it into the client's URL; the OSS and OBS clients take
  // bucket_ with each call.
  return AppendUploadRule<cos::CorsRule>(
      [this] { return cos_.GetBucketCors(); },
      [this](const std::vector<cos::CorsRule>& rules) { return cos_.PutBucketCors(rules); });
}

util::Result<> OssProvider::SetupCORS() const {
  return AppendUploadRule<oss::CorsRule>([this] { return oss_.GetBucketCors(bucket_); },
                                         [this](const std::vector<oss::CorsRule>& rules) {
                                           return oss_.PutBucketCors(bucket_, rules);
                                         });
}

util::Result<> ObsProvider::SetupCORS() const {
  return AppendUploadRule<obs::CorsRule>([this] { return obs_.GetBucketCors(bucket_); },
                                         [this](const std::vector<obs::CorsRule>& rules) {
                                           return obs_.PutBucketCors(bucket_, rules);
                                         });
}

util::Result<ProviderPtr> NewCos(Config config) {
  auto s3 = S3Provider::Make(config);
  if (!s3) return std::unexpected(s3.error());
  auto cos = cos::Client::Make(fmt::format("https://{}.{}", config.bucket, config.endpoint),
                               config.access_key, config.access_secret, CallOptions(config));
  if (!cos) return std::unexpected(cos.error());
  return std::make_unique<CosProvider>(std::move(*s3), std::move(*cos));
}

util::Result<ProviderPtr> NewKodo(Config config) { return NewS3(std::move(config)); }

util::Result<ProviderPtr> NewMinio(Config config) {
  auto s3 = S3Provider::Make(config);
  if (!s3) return std::unexpected(s3.error());
  return std::make_unique<UntouchedCorsProvider>(std::move(*s3));
}

util::Result<ProviderPtr> NewNos(Config config) {
  // Made for its configuration check only, then dropped.
  auto nos = nos::Client::Make({.endpoint = config.endpoint,
                                .access_key = config.access_key,
                                .secret_key = config.access_secret,
                                .connection_timeout = std::chrono::seconds(3),
                                .read_write_timeout = std::chrono::seconds(10),
                                .max_idle_connections = 100});
  if (!nos) return std::unexpected(nos.error());
  // The NOS client saw only lvalues, so config is still whole here. The result leaves CORS alone,
  // as for MINIO.
  return NewMinio(std::move(config));
}

util::Result<ProviderPtr> NewObs(Config config) {
  // Made before the S3 client so that a blank endpoint is reported in this client's words,
  // "endpoint is not set".
  auto obs = obs::Client::Make(config.access_key, config.access_secret, config.endpoint, {},
                               CallOptions(config));
  if (!obs) return std::unexpected(obs.error());
  auto s3 = S3Provider::Make(config);
  if (!s3) return std::unexpected(s3.error());
  return std::make_unique<ObsProvider>(std::move(*s3), std::move(*obs), config.bucket);
}

util::Result<ProviderPtr> NewOss(Config config) {
  auto oss = oss::Client::Make(config.endpoint, config.access_key, config.access_secret,
                               config.region, {}, CallOptions(config));
  if (!oss) return std::unexpected(oss.error());
  auto s3 = S3Provider::Make(config);
  if (!s3) return std::unexpected(s3.error());
  return std::make_unique<OssProvider>(std::move(*s3), std::move(*oss), config.bucket);
}

util::Result<ProviderPtr> NewUs3(Config config) { return NewMinio(std::move(config)); }

}  // namespace moku::provider
