/*
 * Carries out the provider's storage operations through an s3::Client, turning its answers into
 * the provider's types and its s3::Error values into util::Error. Make checks the settings and
 * builds the client, which the methods then share as client_. Plain object calls translate errors
 * with AsUtil, and multipart calls go through MultipartError, which sets apart arguments refused
 * before sending. A multipart upload starts with CreateMultipartUpload, whose id goes into
 * SignedPartURL and ListParts, and ends with CompleteMultipartUpload or AbortMultipartUpload. Both
 * listing methods strip the quotes from ETags, while the multipart path keeps them.
 */
#include "provider/s3_provider.h"

#include <fmt/format.h>

#include "provider/upload_rule.h"
#include "provider/vendor/vendor.h"
#include "util/time.h"

namespace moku::provider {
namespace {

// Strips every quote at either end, not just one pair: "abc" in quotes gives abc, and text made
// only of quotes gives an empty view. The result points into the argument, so callers copy it into
// a std::string.
std::string_view TrimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// A failed multipart call as the caller reads it: as every call (no answer
// is kUnavailable, 404 kNotFound), and arguments the client refused before
// sending anything are kInvalid.
util::Error MultipartError(const s3::Error& error) {
  if (error.refused) return util::Error(error.Text(), util::ErrorKind::kInvalid);
  return error.AsUtil();
}

// The codes S3 refuses a completion's part list with, whatever the status
// (a refusal can come inside a 200 answer).
bool RefusesThePartList(const s3::Error& error) {
  // Status 400 counts whatever the code is, and the codes catch a refusal inside a 200 answer:
  // status 200 with InvalidPart is true, status 404 with NoSuchUpload is false.
  return error.status == 400 || error.code == "InvalidPart" || error.code == "InvalidPartOrder" ||
         error.code == "EntityTooSmall";
}

// The error names the upload and its key, since the caller gives up the whole listing over one bad
// time.
util::Result<std::chrono::system_clock::time_point> InitiatedAt(const s3::UploadSummary& upload) {
  auto time = util::Time::ParseDb(upload.initiated);
  if (!time) {
    return util::Fail(fmt::format("upload {} of \"{}\": bad Initiated \"{}\"", upload.upload_id,
                                  upload.key, upload.initiated));
  }
  // The cast brings the parsed time to the system clock's own tick, dropping anything finer.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(time->point());
}

}  // namespace

util::Result<S3Provider> S3Provider::Make(const Config& config, s3::Clock clock) {
  s3::UrlHook hook;
  if (!config.custom_host.empty()) {
    auto custom = vendor::ParseUrl(config.custom_host);
    if (!custom) return std::unexpected(custom.error());
    // A URL without a host would send every download nowhere.
    if (custom->host.empty()) {
      return util::Fail(fmt::format("custom host \"{}\" names no host", config.custom_host),
                        util::ErrorKind::kInvalid);
    }
    // Scheme and host are copied into the hook because custom ends with this block while the hook
    // goes on to the client. Only these two parts of a URL are replaced. Without a custom host the
    // hook stays empty.
    hook = [scheme = custom->scheme, host = custom->host](s3::Url& url) {
      url.scheme = scheme;
      url.host = host;
    };
  }
  // Only the value 1 turns path style on; any other number means off. The one configured timeout
  // serves both for connecting and for the whole call.
  auto client = s3::Client::Make({.endpoint = config.endpoint,
                                  .region = config.region,
                                  .access_key = config.access_key,
                                  .secret_key = config.access_secret,
                                  .session_token = {},
                                  .bucket = config.bucket,
                                  .path_style = config.path_style == 1,
                                  .connect_timeout = config.timeout,
                                  .timeout = config.timeout},
                                 std::move(clock), std::move(hook));
  if (!client) return std::unexpected(client.error());
  return S3Provider(std::move(*client));
}

util::Result<Object> S3Provider::Head(std::string_view key) const {
  auto info = client_.HeadObject(key);
  if (!info) return std::unexpected(info.error().AsUtil());
  return Object{.key = std::string(key),
                .etag = std::move(info->etag),
                .file_path = {},
                .type = std::move(info->content_type),
                .size = info->size};
}

// Collects the keys and ETags under the prefix into one vector, with no marker for the caller to
// handle. Size is not filled in here; ListPage does that.
util::Result<std::vector<Object>> S3Provider::List(std::string_view prefix) const {
  auto listed = client_.ListObjects(prefix);
  if (!listed) return std::unexpected(listed.error().AsUtil());
  std::vector<Object> objects;
  objects.reserve(listed->size());
  for (auto& summary : *listed) {
    objects.push_back({.key = std::move(summary.key),
                       .etag = std::string(TrimQuotes(summary.etag)),
                       .file_path = {},
                       .type = {}});
  }
  return objects;
}

// The copy must succeed before the source is deleted, so a failed copy leaves the source in place.
// If only the delete fails, the error is returned and both objects exist.
util::Result<> S3Provider::Move(std::string_view source_key, std::string_view target_key) const {
  auto copied = client_.CopyObject(source_key, target_key);
  if (!copied) return std::unexpected(copied.error().AsUtil());
  return ObjectDelete(source_key);
}

util::Result<> S3Provider::ObjectDelete(std::string_view key) const {
  auto deleted = client_.DeleteObject(key);
  if (!deleted) return std::unexpected(deleted.error().AsUtil());
  return {};
}

util::Result<> S3Provider::ObjectsDelete(const std::vector<std::string>& keys) const {
  for (std::size_t first = 0; first < keys.size(); first += kDeleteBatch) {
    // The last batch is cut to what is left: with 2 * kDeleteBatch + 1 keys, the third batch holds
    // one key. No keys means no request. A failed batch ends the loop, and the keys of earlier
    // batches stay deleted.
    std::size_t last = std::min(keys.size(), first + kDeleteBatch);
    std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(first),
                                   keys.begin() + static_cast<std::ptrdiff_t>(last));
    auto deleted = client_.DeleteObjects(batch);
    if (!deleted) return std::unexpected(deleted.error().AsUtil());
  }
  return {};
}

std::string S3Provider::PublicURL(std::string_view key) const { return client_.ObjectUrl(key); }

util::Result<> S3Provider::SetupCORS() const {
  // Storing a CORS configuration at S3 replaces the whole of it, so the helper gets a way to read
  // the present rules as well as one to write, and rules set by others can be kept.
  return AppendUploadRule<s3::CorsRule>(
      [this] { return client_.GetBucketCors(); },
      [this](const std::vector<s3::CorsRule>& rules) { return client_.PutBucketCors(rules); });
}

util::Result<std::string> S3Provider::SignedGetURL(std::string_view key,
                                                   std::string_view file_name) const {
  // S3 sends this query value back as the Content-Disposition header of the download, so the file
  // is saved under file_name whatever the key is. It is part of the signed URL, and changing it
  // there breaks the signature.
  s3::PresignOptions options{
      .expires = kGetLifetime,
      .headers = {},
      .query = {{"response-content-disposition", AttachmentDisposition(file_name)}}};
  auto presigned = client_.PresignGet(key, options);
  if (!presigned) return std::unexpected(presigned.error().AsUtil());
  return std::move(presigned->url);
}

util::Result<SignedPut> S3Provider::SignedPutURL(std::string_view key,
                                                 std::string_view content_type, std::int64_t size,
                                                 bool is_public) const {
  std::string acl = is_public ? "public-read" : "private";
  // These headers are covered by the signature, so the uploader must send the type and ACL with
  // the same values; that is why they are returned with the URL. acl is copied here and moved from
  // further down, so the order matters.
  s3::PresignOptions options{.expires = kPutLifetime,
                             .headers = {{"Content-Type", std::string(content_type)},
                                         {"X-Amz-Acl", acl},
                                         {"Content-Length", std::to_string(size)}},
                             .query = {}};
  auto presigned = client_.PresignPut(key, options);
  if (!presigned) return std::unexpected(presigned.error().AsUtil());
  // The length is signed but not handed out: the uploader's HTTP client
  // sends the true length of its body, which must equal the signed one.
  HeaderMap signed_headers{{"content-type", {std::string(content_type)}},
                           {"x-amz-acl", {std::move(acl)}}};
  return SignedPut{.url = std::move(presigned->url), .headers = HeaderRebuild(signed_headers)};
}

util::Result<ObjectPage> S3Provider::ListPage(std::string_view prefix,
                                              std::string_view marker) const {
  // No delimiter is sent, so S3 leaves out NextMarker and the fallback to the last key below is
  // the usual path.
  auto listed = client_.ListObjectsPage({.prefix = std::string(prefix),
                                         .marker = std::string(marker),
                                         .delimiter = {},
                                         .max_keys = kListPageSize});
  if (!listed) return std::unexpected(listed.error().AsUtil());
  ObjectPage page;
  if (listed->truncated) {
    // A page ending in key "d" with no NextMarker goes on from "d". A truncated page without
    // objects gives "", which is not above any marker, even the empty one of a first call, and so
    // fails the check below. The last key must be copied before the loop moves the keys away. When
    // the listing is not truncated next_marker stays empty.
    page.next_marker = !listed->next_marker.empty() ? std::move(listed->next_marker)
                       : listed->objects.empty()    ? std::string()
                                                    : listed->objects.back().key;
    // Keys come in ascending order; a marker that does not move on would loop.
    if (page.next_marker <= marker) {
      return util::Fail("InvalidResponse: truncated listing without a marker to go on from");
    }
  }
  page.objects.reserve(listed->objects.size());
  for (auto& summary : listed->objects) {
    page.objects.push_back({.key = std::move(summary.key),
                            .etag = std::string(TrimQuotes(summary.etag)),
                            .file_path = {},
                            .type = {},
                            .size = summary.size});
  }
  return page;
}

util::Result<std::string> S3Provider::CreateMultipartUpload(std::string_view key,
                                                            std::string_view content_type,
                                                            bool is_public) const {
  // Type and ACL are set here because S3 takes them for the finished object when the upload is
  // started, not from its parts or its completion.
  auto id =
      client_.CreateMultipartUpload(key, {{"Content-Type", std::string(content_type)},
                                          {"X-Amz-Acl", is_public ? "public-read" : "private"}});
  if (!id) return std::unexpected(MultipartError(id.error()));
  return std::move(*id);
}

util::Result<SignedPut> S3Provider::SignedPartURL(std::string_view key, std::string_view upload_id,
                                                  int part_number) const {
  auto presigned = client_.PresignUploadPart(key, upload_id, part_number, kPartUrlLifetime);
  if (!presigned) return std::unexpected(MultipartError(presigned.error()));
  // No headers are handed out, unlike in SignedPutURL: the type and ACL were already given when
  // the upload was created.
  return SignedPut{.url = std::move(presigned->url), .headers = {}};
}

util::Result<PartsPage> S3Provider::ListParts(std::string_view key, std::string_view upload_id,
                                              int after_part, int max_parts) const {
  auto listed = client_.ListParts(key, upload_id, after_part, max_parts);
  if (!listed) return std::unexpected(MultipartError(listed.error()));
  // To go on, the caller passes next_marker back as after_part: parts 2 and 3 with next_marker 3
  // lead to a call with after_part 3.
  PartsPage page{.parts = {}, .truncated = listed->truncated, .next_marker = listed->next_marker};
  page.parts.reserve(listed->parts.size());
  for (auto& part : listed->parts) {
    // The ETag keeps its quotes, as CompleteMultipartUpload sends it back unchanged.
    page.parts.push_back({.number = part.number, .etag = std::move(part.etag), .size = part.size});
  }
  return page;
}

util::Result<> S3Provider::CompleteMultipartUpload(std::string_view key, std::string_view upload_id,
                                                   const std::vector<UploadedPart>& parts) const {
  std::vector<s3::CompletedPart> completed;
  completed.reserve(parts.size());
  // Parts are passed on in the order given, without sorting. S3 wants ascending part numbers and
  // answers InvalidPartOrder otherwise.
  for (const auto& part : parts) completed.push_back({.number = part.number, .etag = part.etag});
  auto done = client_.CompleteMultipartUpload(key, upload_id, completed);
  if (!done) {
    const s3::Error& error = done.error();
    // Without an answer the completion may still have gone through, so that case must not be
    // reported as a bad part list. It falls to MultipartError.
    if (!error.no_answer && RefusesThePartList(error)) {
      return util::Fail(error.Text(), util::ErrorKind::kInvalid);
    }
    return std::unexpected(MultipartError(error));
  }
  return {};
}

util::Result<> S3Provider::AbortMultipartUpload(std::string_view key,
                                                std::string_view upload_id) const {
  auto aborted = client_.AbortMultipartUpload(key, upload_id);
  // An upload the bucket no longer knows is as good as aborted.
  if (!aborted && !aborted.error().NotFound()) {
    return std::unexpected(MultipartError(aborted.error()));
  }
  return {};
}

util::Result<std::vector<MultipartUpload>> S3Provider::ListMultipartUploads(
    std::string_view prefix) const {
  auto listed = client_.ListMultipartUploads(prefix);
  if (!listed) return std::unexpected(MultipartError(listed.error()));
  std::vector<MultipartUpload> uploads;
  uploads.reserve(listed->size());
  for (auto& upload : *listed) {
    // The time is read before the key and id are moved out, because the error message needs both.
    // One unreadable time fails the whole listing and returns no partial result.
    auto initiated = InitiatedAt(upload);
    if (!initiated) return std::unexpected(initiated.error());
    uploads.push_back({.key = std::move(upload.key),
                       .upload_id = std::move(upload.upload_id),
                       .initiated = *initiated});
  }
  return uploads;
}

util::Result<ProviderPtr> NewS3(Config config) {
  // No clock is passed, so Make's default one is used.
  auto made = S3Provider::Make(config);
  if (!made) return std::unexpected(made.error());
  return std::make_unique<S3Provider>(std::move(*made));
}

}  // namespace moku::provider
