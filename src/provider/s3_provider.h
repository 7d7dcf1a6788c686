// The S3-compatible provider: the Provider contract over one s3::Client
// (SigV4), and the base of every S3-compatible vendor provider. A plain value
// made per call; used by one thread at a time.
#pragma once

#include "provider/provider.h"
#include "provider/s3/client.h"

namespace moku::provider {

class S3Provider : public Provider {
 public:
  // Static credentials, path-style when config.path_style is 1, Region and
  // Endpoint as given; a custom host takes over scheme and host of every
  // GET (presigned downloads, public URLs, listings, CORS reads). A custom
  // host that does not parse as a URL fails. No network traffic.
  static util::Result<S3Provider> Make(const Config& config, s3::Clock clock = {});

  util::Result<Object> Head(std::string_view key) const override;
  util::Result<std::vector<Object>> List(std::string_view prefix) const override;
  util::Result<> Move(std::string_view source_key, std::string_view target_key) const override;
  util::Result<> ObjectDelete(std::string_view key) const override;
  // One multi-object delete per 1000 keys (the service's limit); the per-key
  // outcomes are not examined.
  util::Result<> ObjectsDelete(const std::vector<std::string>& keys) const override;
  std::string PublicURL(std::string_view key) const override;
  // Keeps the bucket's rules and appends the upload rule.
  util::Result<> SetupCORS() const override;
  // Valid 24 hours; downloads as an attachment named `file_name`.
  util::Result<std::string> SignedGetURL(std::string_view key,
                                         std::string_view file_name) const override;
  // Valid one hour; Content-Type, X-Amz-Acl and Content-Length are signed,
  // and the returned headers are Content-Type and X-Amz-Acl (every HTTP
  // client sends the length of its body by itself).
  util::Result<SignedPut> SignedPutURL(std::string_view key, std::string_view content_type,
                                       std::int64_t size, bool is_public) const override;

  // One ListObjects page of up to 1000 keys; the marker to go on from is
  // the service's NextMarker, else the page's last key.
  util::Result<ObjectPage> ListPage(std::string_view prefix,
                                    std::string_view marker) const override;

  // Multipart uploads over the S3 calls, inherited by every S3-compatible
  // vendor. The upload gets the content type and ACL a single PUT signs.
  bool SpeaksMultipart() const override { return true; }
  util::Result<std::string> CreateMultipartUpload(std::string_view key,
                                                  std::string_view content_type,
                                                  bool is_public) const override;
  util::Result<SignedPut> SignedPartURL(std::string_view key, std::string_view upload_id,
                                        int part_number) const override;
  util::Result<PartsPage> ListParts(std::string_view key, std::string_view upload_id,
                                    int after_part, int max_parts) const override;
  // The service's refusal of the list (InvalidPart, InvalidPartOrder,
  // EntityTooSmall, any 400) is kInvalid with its text.
  util::Result<> CompleteMultipartUpload(std::string_view key, std::string_view upload_id,
                                         const std::vector<UploadedPart>& parts) const override;
  util::Result<> AbortMultipartUpload(std::string_view key,
                                      std::string_view upload_id) const override;
  util::Result<std::vector<MultipartUpload>> ListMultipartUploads(
      std::string_view prefix) const override;

  const s3::Client& client() const { return client_; }

  static constexpr std::chrono::seconds kPutLifetime{3600};
  static constexpr std::chrono::seconds kGetLifetime{86400};
  static constexpr std::size_t kDeleteBatch = 1000;
  static constexpr int kListPageSize = 1000;

 protected:
  explicit S3Provider(s3::Client client) : client_(std::move(client)) {}

 private:
  s3::Client client_;
};

util::Result<ProviderPtr> NewS3(Config config);

}  // namespace moku::provider
