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
// The setting that bounds each call to a bucket, in seconds.
inline constexpr const char* kCallTimeoutKey = "storage.timeout";

// The bound of the setting's value: kDefaultCallTimeout when it is not
// positive, at most a day.
std::chrono::milliseconds CallTimeoutOf(std::int64_t configured_seconds);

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

// One part of a multipart upload as the bucket holds it.
struct UploadedPart {
  int number = 0;      // 1 to kMaxParts
  std::string etag{};  // as the service returned it, quotes kept
  std::int64_t size = 0;

  bool operator==(const UploadedPart&) const = default;
};

// Parts of one upload in ascending number, after the marker asked for.
struct PartsPage {
  std::vector<UploadedPart> parts{};
  bool truncated = false;
  int next_marker = 0;  // the number to continue after when truncated
};

// An unfinished multipart upload in a bucket.
struct MultipartUpload {
  std::string key{};
  std::string upload_id{};
  std::chrono::system_clock::time_point initiated{};
};

// A page of an object listing; `next_marker` is empty after the last page.
struct ObjectPage {
  std::vector<Object> objects{};
  std::string next_marker{};
};

// What S3 multipart allows: 1 to 10,000 parts of 5 MiB to 5 GiB (the last
// may be smaller), an object of at most 5 TiB; a single PUT takes 5 GiB.
inline constexpr int kMaxParts = 10'000;
inline constexpr std::int64_t kMinPartSize = std::int64_t{5} << 20;
inline constexpr std::int64_t kMaxPartSize = std::int64_t{5} << 30;
inline constexpr std::int64_t kMaxObjectSize = std::int64_t{5} << 40;
inline constexpr std::int64_t kMaxSinglePutSize = std::int64_t{5} << 30;
inline constexpr std::chrono::seconds kPartUrlLifetime{3600};

// The message of a multipart call on a provider that does not speak it.
inline constexpr const char* kNoMultipart =
    "this storage's provider does not support multipart uploads";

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

  // One page of the objects under the prefix, after `marker` (the first
  // page when empty); sizes filled. Fails with kInvalid where the provider
  // cannot list.
  virtual util::Result<ObjectPage> ListPage(std::string_view prefix, std::string_view marker) const;

  // Multipart uploads (S3's calls). A provider that speaks them answers
  // true; the others fail every call with kNoMultipart (kInvalid).
  virtual bool SpeaksMultipart() const { return false; }
  // Starts an upload whose object gets the content type and the ACL a
  // single PUT would sign ("public-read" or "private"); answers its id.
  virtual util::Result<std::string> CreateMultipartUpload(std::string_view key,
                                                          std::string_view content_type,
                                                          bool is_public) const;
  // A presigned UploadPart address valid kPartUrlLifetime; no header needs
  // sending with it beyond what any HTTP client sends by itself.
  virtual util::Result<SignedPut> SignedPartURL(std::string_view key, std::string_view upload_id,
                                                int part_number) const;
  // At most `max_parts` (1 to 1000) parts numbered above `after_part`. An
  // upload the bucket does not know (never made, completed or aborted)
  // fails with kNotFound.
  virtual util::Result<PartsPage> ListParts(std::string_view key, std::string_view upload_id,
                                            int after_part, int max_parts) const;
  // Joins the parts, given in ascending number with their ETags, into the
  // object. A service that refuses the list fails with kInvalid; an unknown
  // upload with kNotFound.
  virtual util::Result<> CompleteMultipartUpload(std::string_view key, std::string_view upload_id,
                                                 const std::vector<UploadedPart>& parts) const;
  // Drops the upload and its parts; an upload already gone counts as done.
  virtual util::Result<> AbortMultipartUpload(std::string_view key,
                                              std::string_view upload_id) const;
  // Every unfinished upload under the prefix, page after page.
  virtual util::Result<std::vector<MultipartUpload>> ListMultipartUploads(
      std::string_view prefix) const;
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

// The Content-Disposition that downloads an object as an attachment named
// `file_name`, in the form of RFC 6266: an ASCII `filename="…"` for old
// clients (each character it cannot carry becomes "_") and the exact name as
// `filename*=UTF-8''<percent-encoded bytes>`.
std::string AttachmentDisposition(std::string_view file_name);

// Every value under the canonical form of its name ("x-amz-acl" becomes
// "X-Amz-Acl"), values of a name kept in order.
HeaderMap HeaderRebuild(const HeaderMap& headers);

}  // namespace moku::provider
