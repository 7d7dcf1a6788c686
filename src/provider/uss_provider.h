// The Upyun USS provider: the Provider contract over Upyun's own REST
// conventions (no S3 interface). A plain value made per call; used by one
// thread at a time.
#pragma once

#include "provider/provider.h"
#include "provider/uss/client.h"
#include "provider/vendor/vendor.h"

namespace moku::provider {

inline constexpr std::string_view kImplementMe = "implement me";

class UssProvider : public Provider {
 public:
  UssProvider(Config config, uss::Client client, vendor::Clock clock = {})
      : config_(std::move(config)),
        client_(std::move(client)),
        clock_(vendor::OrSystemClock(std::move(clock))) {}

  // ETag is the MD5 digest the service reports.
  util::Result<Object> Head(std::string_view key) const override;
  // Not supported: "implement me".
  util::Result<std::vector<Object>> List(std::string_view prefix) const override;
  util::Result<> Move(std::string_view source_key, std::string_view target_key) const override;
  util::Result<> ObjectDelete(std::string_view key) const override;
  // One delete per key in order; the first failure stops the loop.
  util::Result<> ObjectsDelete(const std::vector<std::string>& keys) const override;
  // CustomHost (else Endpoint), "http://" when it has no scheme, "/", the key.
  std::string PublicURL(std::string_view key) const override;
  // Moku leaves the bucket's CORS alone.
  util::Result<> SetupCORS() const override { return {}; }
  // PublicURL with "?_upd=<name>&_upt=<token>", valid 24 hours.
  util::Result<std::string> SignedGetURL(std::string_view key,
                                         std::string_view file_name) const override;
  // The legacy signature over PUT, URI, date and size, for the REST host;
  // the uploader sends X-Date and Authorization.
  util::Result<SignedPut> SignedPutURL(std::string_view key, std::string_view content_type,
                                       std::int64_t size, bool is_public) const override;

  static constexpr std::chrono::seconds kGetLifetime{86400};

 private:
  Config config_;
  uss::Client client_;
  vendor::Clock clock_;
};

util::Result<ProviderPtr> NewUss(Config config);

}  // namespace moku::provider
