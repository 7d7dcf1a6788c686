// The S3-compatible vendor providers: COS, KODO, MINIO, NOS, OBS, OSS and
// US3. Each is an S3Provider for every object call; they differ in how they
// are made and how they set up bucket CORS. Plain values made per call; used
// by one thread at a time.
#pragma once

#include "provider/cos/client.h"
#include "provider/obs/client.h"
#include "provider/oss/client.h"
#include "provider/s3_provider.h"

namespace moku::provider {

// Sets up CORS through the COS client on "https://<bucket>.<endpoint>".
class CosProvider : public S3Provider {
 public:
  CosProvider(S3Provider s3, cos::Client cos) : S3Provider(std::move(s3)), cos_(std::move(cos)) {}
  util::Result<> SetupCORS() const override;
  const cos::Client& cos() const { return cos_; }

 private:
  cos::Client cos_;
};

class OssProvider : public S3Provider {
 public:
  OssProvider(S3Provider s3, oss::Client oss, std::string bucket)
      : S3Provider(std::move(s3)), oss_(std::move(oss)), bucket_(std::move(bucket)) {}
  util::Result<> SetupCORS() const override;

 private:
  oss::Client oss_;
  std::string bucket_;
};

class ObsProvider : public S3Provider {
 public:
  ObsProvider(S3Provider s3, obs::Client obs, std::string bucket)
      : S3Provider(std::move(s3)), obs_(std::move(obs)), bucket_(std::move(bucket)) {}
  util::Result<> SetupCORS() const override;

 private:
  obs::Client obs_;
  std::string bucket_;
};

// MINIO, NOS and US3: Moku leaves their bucket CORS alone.
class UntouchedCorsProvider : public S3Provider {
 public:
  explicit UntouchedCorsProvider(S3Provider s3) : S3Provider(std::move(s3)) {}
  util::Result<> SetupCORS() const override { return {}; }
};

util::Result<ProviderPtr> NewCos(Config config);
util::Result<ProviderPtr> NewKodo(Config config);
util::Result<ProviderPtr> NewMinio(Config config);
util::Result<ProviderPtr> NewNos(Config config);
util::Result<ProviderPtr> NewObs(Config config);
util::Result<ProviderPtr> NewOss(Config config);
util::Result<ProviderPtr> NewUs3(Config config);

}  // namespace moku::provider
