// S3 REST client signing with SigV4: presigned URLs (computed locally, no
// network) and the object and bucket calls the storage providers make.
// Thread-safe after construction: operations only read the client, provided
// the clock and the URL hook may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "provider/s3/sigv4.h"
#include "provider/s3/xml.h"
#include "util/result.h"

namespace moku::s3 {

// A request URL while it is being built: the hook may change any part.
struct Url {
  std::string scheme{};  // "http" or "https"
  std::string host{};    // host[:port], as the Host header carries it
  std::string path{};    // encoded, as sent
  Pairs query{};         // not yet encoded

  std::string String() const;
};

struct Config {
  // "host[:port]" (reached over HTTPS) or "http(s)://host[:port]".
  std::string endpoint{};
  std::string region{};  // empty means "auto"
  std::string access_key{};
  std::string secret_key{};
  std::string session_token{};
  std::string bucket{};
  // Bucket in the path instead of the host name. Buckets whose names cannot
  // be a host name (or, over HTTPS, contain a dot) always go in the path.
  bool path_style = false;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{100'000};
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Runs on the URL of every GET request (presigned or sent) once it is built
// and before it is signed, but for the multipart upload listings; other
// methods keep the endpoint.
using UrlHook = std::function<void(Url&)>;

// A failed call. `status` is the HTTP status, 0 when no answer came (or the
// client refused the call itself); `code` and `message` are the service's.
struct Error {
  int status = 0;
  std::string code{};
  std::string message{};
  std::string request_id{};
  // No answer came in time (or no connection): worth trying again later.
  bool no_answer = false;
  // The client refused the arguments and sent nothing (status 0).
  bool refused = false;

  bool NotFound() const { return status == 404; }
  // "NoSuchKey: The specified key does not exist. (status 404)"
  std::string Text() const;
  util::Error AsUtil() const {
    if (no_answer) return net::NoAnswer("storage", Text());
    return util::Error(Text(),
                       NotFound() ? util::ErrorKind::kNotFound : util::ErrorKind::kInternal);
  }
};

template <typename T = void>
using Result = std::expected<T, Error>;

struct PresignOptions {
  std::chrono::seconds expires{3600};
  // Signed into X-Amz-SignedHeaders: the caller must send exactly these.
  Pairs headers{};
  // Extra query parameters, e.g. response-content-disposition.
  Pairs query{};
};

struct Presigned {
  std::string url{};
  Pairs headers{};  // the signed headers to send with it, as given
};

struct ObjectInfo {
  std::string etag{};  // quotes kept
  std::string content_type{};
  std::int64_t size = 0;
  std::string last_modified{};
};

struct UploadsRequest {
  std::string prefix{};
  std::string key_marker{};
  std::string upload_id_marker{};
  int max_uploads = 0;  // 0: the service's default (1000)
};

struct ListRequest {
  std::string prefix{};
  std::string marker{};
  std::string delimiter{};
  int max_keys = 0;  // 0: the service's default (1000)
};

class Client {
 public:
  // Checks the endpoint; makes no network request.
  static util::Result<Client> Make(Config config, Clock clock = {}, UrlHook get_hook = {});

  // Unsigned URL of the object, as a GET would address it (hook applied).
  std::string ObjectUrl(std::string_view key) const;

  Result<Presigned> PresignGet(std::string_view key, const PresignOptions& options) const;
  Result<Presigned> PresignPut(std::string_view key, const PresignOptions& options) const;

  // A missing key fails with status 404 (NotFound()).
  Result<ObjectInfo> HeadObject(std::string_view key) const;
  Result<> PutObject(std::string_view key, std::string body, net::Headers headers = {}) const;

  Result<ListPage> ListObjectsPage(const ListRequest& request) const;
  // Every object under the prefix, page after page: a truncated page without
  // a NextMarker continues after its last key.
  Result<std::vector<ObjectSummary>> ListObjects(std::string_view prefix, int max_keys = 0) const;

  // Server-side copy within the bucket.
  Result<CopyResult> CopyObject(std::string_view source_key, std::string_view target_key) const;
  Result<> DeleteObject(std::string_view key) const;
  // One request with quiet mode off; keys that never existed count as deleted.
  Result<DeleteResult> DeleteObjects(const std::vector<std::string>& keys) const;

  // Multipart uploads. The upload calls never go through the URL hook: a
  // custom host serves downloads, and an upload's parts are read where they
  // are written. An upload the bucket does not know fails with status 404
  // (NoSuchUpload).
  //
  // Starts an upload; `headers` (Content-Type, X-Amz-Acl) are signed and
  // become the object's. Answers the upload id.
  Result<std::string> CreateMultipartUpload(std::string_view key, net::Headers headers = {}) const;
  // PUT of part `part_number` (1 to 10,000) with only the host signed.
  Result<Presigned> PresignUploadPart(std::string_view key, std::string_view upload_id,
                                      int part_number, std::chrono::seconds expires) const;
  // At most `max_parts` (1 to 1000) parts numbered above `part_number_marker`.
  // A truncated page always carries the marker to go on from.
  Result<PartsListing> ListParts(std::string_view key, std::string_view upload_id,
                                 int part_number_marker, int max_parts) const;
  // Parts in ascending number. A refusal sent inside a 200 answer fails
  // with the service's code like any other.
  Result<> CompleteMultipartUpload(std::string_view key, std::string_view upload_id,
                                   const std::vector<CompletedPart>& parts) const;
  Result<> AbortMultipartUpload(std::string_view key, std::string_view upload_id) const;
  Result<UploadsListing> ListMultipartUploadsPage(const UploadsRequest& request) const;
  // Every unfinished upload under the prefix, page after page.
  Result<std::vector<UploadSummary>> ListMultipartUploads(std::string_view prefix) const;

  // No configuration: status 404, code NoSuchCORSConfiguration.
  Result<std::vector<CorsRule>> GetBucketCors() const;
  Result<> PutBucketCors(const std::vector<CorsRule>& rules) const;

  const std::string& bucket() const { return bucket_; }
  const std::string& region() const { return region_; }
  bool path_style() const { return path_style_; }

 private:
  Client() = default;

  Url BucketUrl() const;
  Url KeyUrl(std::string_view key) const;
  Result<Presigned> Presign(std::string_view method, std::string_view key,
                            const PresignOptions& options) const;
  // Applies the URL hook to a GET, then signs and sends.
  Result<net::Response> Send(std::string_view method, Url url, net::Headers headers,
                             std::string body = {}) const;
  // Signs and sends to `url` as it is.
  Result<net::Response> SendAsIs(std::string_view method, Url url, net::Headers headers,
                                 std::string body = {}) const;
  Url UploadUrl(std::string_view key, std::string_view upload_id) const;

  std::string scheme_;
  std::string host_;
  std::string bucket_;
  std::string region_;
  bool path_style_ = false;
  Credentials credentials_;
  Clock clock_;
  UrlHook get_hook_;
  net::HttpClient http_;
};

}  // namespace moku::s3
