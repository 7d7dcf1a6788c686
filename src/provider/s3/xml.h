// The XML bodies of the S3 calls we make: the error body, ListObjects (v1),
// CopyObject, multi-object delete and bucket CORS, read and written with
// pugixml. Pure functions; safe from any thread.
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

}  // namespace moku::s3
