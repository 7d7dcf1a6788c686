// The XML bodies of the S3 calls we make: the error body, ListObjects (v1),
// CopyObject, multi-object delete, bucket CORS and the multipart upload
// calls, read and written with pugixml. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace moku::s3 {

struct ErrorBody {
  std::string code{};
  std::string message{};
  std::string request_id{};
};

// The <Error> document S3 answers failures with; nullopt for anything else.
std::optional<ErrorBody> ParseErrorBody(std::string_view body);

struct ObjectSummary {
  std::string key{};
  std::string last_modified{};
  std::string etag{};  // as the service sent it, quotes included
  std::int64_t size = 0;
  std::string storage_class{};

  bool operator==(const ObjectSummary&) const = default;
};

struct ListPage {
  std::string prefix{};
  std::string marker{};
  std::string next_marker{};  // only sent when the request had a delimiter
  bool truncated = false;
  std::vector<ObjectSummary> objects{};
  std::vector<std::string> common_prefixes{};
};

util::Result<ListPage> ParseListBucketResult(std::string_view body);

struct CopyResult {
  std::string etag{};
  std::string last_modified{};
};

util::Result<CopyResult> ParseCopyObjectResult(std::string_view body);

// Fails when a key holds a character that XML cannot carry: written short or
// altered, the key could name another object.
util::Result<std::string> BuildDeleteBody(const std::vector<std::string>& keys, bool quiet);

struct DeleteError {
  std::string key{};
  std::string code{};
  std::string message{};

  bool operator==(const DeleteError&) const = default;
};

struct DeleteResult {
  std::vector<std::string> deleted{};
  std::vector<DeleteError> errors{};
};

util::Result<DeleteResult> ParseDeleteResult(std::string_view body);

struct CorsRule {
  std::string id{};  // empty: none
  std::vector<std::string> allowed_headers{};
  std::vector<std::string> allowed_methods{};
  std::vector<std::string> allowed_origins{};
  std::vector<std::string> expose_headers{};
  std::optional<int> max_age_seconds{};

  bool operator==(const CorsRule&) const = default;
};

// How a service writes a CORS configuration: its namespace (nullptr: none)
// and the order of a rule's elements in its schema.
enum class CorsElement {
  kId,
  kAllowedOrigin,
  kAllowedMethod,
  kAllowedHeader,
  kExposeHeader,
  kMaxAge
};
struct CorsStyle {
  const char* xmlns;
  std::vector<CorsElement> order;
};
const CorsStyle& S3CorsStyle();

std::string BuildCorsConfiguration(const std::vector<CorsRule>& rules,
                                   const CorsStyle& style = S3CorsStyle());
// Reads any element order, with or without a namespace.
util::Result<std::vector<CorsRule>> ParseCorsConfiguration(std::string_view body);

// ---- Multipart uploads ----

// The UploadId of an InitiateMultipartUploadResult; a document without one
// fails.
util::Result<std::string> ParseInitiateMultipartUploadResult(std::string_view body);

struct PartSummary {
  int number = 0;
  std::string etag{};  // as the service sent it, quotes included
  std::int64_t size = 0;
  std::string last_modified{};

  bool operator==(const PartSummary&) const = default;
};

struct PartsListing {
  std::vector<PartSummary> parts{};
  bool truncated = false;
  int next_marker = 0;  // NextPartNumberMarker; 0 when the service sent none
};

util::Result<PartsListing> ParseListPartsResult(std::string_view body);

struct CompletedPart {
  int number = 0;
  std::string etag{};  // as ListParts or UploadPart gave it, quotes included
};

// Fails when an ETag holds a character XML cannot carry.
util::Result<std::string> BuildCompleteMultipartUpload(const std::vector<CompletedPart>& parts);

struct CompleteResult {
  std::string key{};
  std::string etag{};
};

util::Result<CompleteResult> ParseCompleteMultipartUploadResult(std::string_view body);

struct UploadSummary {
  std::string key{};
  std::string upload_id{};
  std::string initiated{};  // "2010-11-10T20:48:33.000Z", as the service sent it

  bool operator==(const UploadSummary&) const = default;
};

struct UploadsListing {
  std::vector<UploadSummary> uploads{};
  bool truncated = false;
  std::string next_key_marker{};
  std::string next_upload_id_marker{};
};

util::Result<UploadsListing> ParseListMultipartUploadsResult(std::string_view body);

}  // namespace moku::s3
