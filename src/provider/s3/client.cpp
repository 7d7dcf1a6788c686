#include "provider/s3/client.h"

#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "util/status_text.h"

namespace moku::s3 {
namespace {

// An answer without an error body (HEAD has none): the status names it.
Error StatusError(const net::Response& response) {
  Error error{.status = response.status};
  std::string_view reason = util::StatusText(response.status);
  if (reason.empty()) {
    error.code = fmt::format("Status{}", response.status);
    error.message = fmt::format("HTTP status {}", response.status);
  } else {
    for (char c : reason) {
      if (c != ' ') error.code += c;
    }
    error.message = std::string(reason);
  }
  return error;
}

Error ServiceError(const net::Response& response) {
  Error error = StatusError(response);
  if (auto body = ParseErrorBody(response.body); body && !body->code.empty()) {
    error.code = body->code;
    error.message = body->message;
    error.request_id = body->request_id;
  }
  if (error.request_id.empty()) {
    error.request_id = std::string(response.headers.Get("x-amz-request-id").value_or(""));
  }
  return error;
}

Error BadAnswer(const net::Response& response, const util::Error& parse_error) {
  return Error{.status = response.status,
               .code = "InvalidResponse",
               .message = parse_error.Message(),
               .request_id = {}};
}

Error Refused(std::string message) {
  return Error{
      .status = 0, .code = "InvalidArgument", .message = std::move(message), .request_id = {}};
}

bool DnsCompatible(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.find("..") != std::string_view::npos) return false;
  bool all_digits_and_dots = true;
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    char c = bucket[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && ((c != '-' && c != '.') || i == 0 || i + 1 == bucket.size())) return false;
    if (c != '.' && (c < '0' || c > '9')) all_digits_and_dots = false;
  }
  return !all_digits_and_dots;  // an IPv4 address is no bucket host
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string Url::String() const {
  std::string out;
  out.reserve(scheme.size() + host.size() + path.size() + 3 + query.size() * 24);
  out += scheme;
  out += "://";
  out += host;
  out += path;
  AppendQuery(out, query);
  return out;
}

std::string Error::Text() const {
  std::string out = code.empty() ? message : code + ": " + message;
  if (status != 0) out += fmt::format(" (status {})", status);
  return out;
}

util::Result<Client> Client::Make(Config config, Clock clock, UrlHook get_hook) {
  Client client;
  std::string_view endpoint = TrimSpace(config.endpoint);
  std::size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos) {
    client.scheme_ = "https";
  } else {
    for (char c : endpoint.substr(0, scheme_end)) {
      client.scheme_ += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    endpoint.remove_prefix(scheme_end + 3);
    if (client.scheme_ != "http" && client.scheme_ != "https") {
      return util::Fail(
          fmt::format("S3 endpoint \"{}\": scheme must be http or https", config.endpoint),
          util::ErrorKind::kInvalid);
    }
  }
  std::size_t host_end = endpoint.find_first_of("/?#");
  std::string_view rest = host_end == std::string_view::npos ? "" : endpoint.substr(host_end);
  endpoint = endpoint.substr(0, host_end);
  if (endpoint.empty() || endpoint.find_first_of(" @") != std::string_view::npos) {
    return util::Fail(fmt::format("S3 endpoint \"{}\": no host", config.endpoint),
                      util::ErrorKind::kInvalid);
  }
  if (!rest.empty() && rest != "/") {
    return util::Fail(
        fmt::format("S3 endpoint \"{}\": only scheme, host and port are allowed", config.endpoint),
        util::ErrorKind::kInvalid);
  }
  // The Host header leaves out the scheme's default port, so the signature must too.
  std::string_view default_port = client.scheme_ == "https" ? ":443" : ":80";
  if (endpoint.ends_with(default_port)) endpoint.remove_suffix(default_port.size());
  client.host_ = std::string(endpoint);

  if (config.bucket.empty()) return util::Fail("S3 client: no bucket", util::ErrorKind::kInvalid);
  client.bucket_ = std::move(config.bucket);
  client.region_ = config.region.empty() ? "auto" : std::move(config.region);
  client.path_style_ = config.path_style || !DnsCompatible(client.bucket_) ||
                       (client.scheme_ == "https" && client.bucket_.find('.') != std::string::npos);
  client.credentials_ = {std::move(config.access_key), std::move(config.secret_key),
                         std::move(config.session_token)};
  client.clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  client.get_hook_ = std::move(get_hook);
  client.http_ = net::HttpClient(
      net::Options{.connect_timeout = config.connect_timeout, .timeout = config.timeout});
  return client;
}

Url Client::BucketUrl() const {
  Url url{.scheme = scheme_, .host = {}, .path = "/", .query = {}};
  if (path_style_) {
    url.host = host_;
    AppendUriEncoded(url.path, bucket_);
  } else {
    url.host.reserve(bucket_.size() + 1 + host_.size());
    url.host += bucket_;
    url.host += '.';
    url.host += host_;
  }
  return url;
}

Url Client::KeyUrl(std::string_view key) const {
  Url url = BucketUrl();
  if (path_style_) url.path += '/';
  AppendUriEncoded(url.path, key, true);
  return url;
}

std::string Client::ObjectUrl(std::string_view key) const {
  Url url = KeyUrl(key);
  if (get_hook_) get_hook_(url);
  return url.String();
}

Result<Presigned> Client::Presign(std::string_view method, std::string_view key,
                                  const PresignOptions& options) const {
  if (key.empty()) return std::unexpected(Refused("object key is empty"));
  if (options.expires.count() < 1 || options.expires > kMaxPresignExpiry) {
    return std::unexpected(
        Refused(fmt::format("expiry of {} s is outside 1 to {} s", options.expires.count(),
                            kMaxPresignExpiry.count())));
  }
  Url url = KeyUrl(key);
  url.query = options.query;
  if (method == "GET" && get_hook_) get_hook_(url);
  Scope scope{&credentials_, region_, "s3", clock_()};
  Message message{.method = method,
                  .host = url.host,
                  .path = url.path,
                  .query = &url.query,
                  .headers = &options.headers};
  std::string query = PresignQuery(scope, message, options.expires);
  Presigned out;
  out.url.reserve(url.scheme.size() + url.host.size() + url.path.size() + query.size() + 4);
  out.url += url.scheme;
  out.url += "://";
  out.url += url.host;
  out.url += url.path;
  out.url += '?';
  out.url += query;
  out.headers = options.headers;
  return out;
}

Result<Presigned> Client::PresignGet(std::string_view key, const PresignOptions& options) const {
  return Presign("GET", key, options);
}

Result<Presigned> Client::PresignPut(std::string_view key, const PresignOptions& options) const {
  return Presign("PUT", key, options);
}

Result<net::Response> Client::Send(std::string_view method, Url url, net::Headers headers,
                                   std::string body) const {
  if (method == "GET" && get_hook_) get_hook_(url);
  std::string payload_hash = HexSha256(body);
  static const std::string kContentSha256 = "X-Amz-Content-Sha256";
  headers.Add(kContentSha256, payload_hash);
  Scope scope{&credentials_, region_, "s3", clock_()};
  Message message{.method = method,
                  .host = url.host,
                  .path = url.path,
                  .query = &url.query,
                  .headers = &headers.Fields()};
  for (auto& [name, value] : SignHeaders(scope, message, payload_hash)) {
    headers.Add(std::move(name), std::move(value));
  }
  net::Request request{.method = std::string(method),
                       .url = url.String(),
                       .headers = std::move(headers),
                       .body = std::move(body)};
  auto response = http_.Send(request);
  if (!response) {
    return std::unexpected(
        Error{.status = 0,
              .code = "RequestError",
              .message = response.error().Message(),
              .request_id = {},
              .no_answer = response.error().Kind() == util::ErrorKind::kUnavailable});
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ServiceError(*response));
  }
  return std::move(*response);
}

Result<ObjectInfo> Client::HeadObject(std::string_view key) const {
  if (key.empty()) return std::unexpected(Refused("object key is empty"));
  auto response = Send("HEAD", KeyUrl(key), {});
  if (!response) return std::unexpected(response.error());
  ObjectInfo info;
  info.etag = std::string(response->headers.Get("ETag").value_or(""));
  info.content_type = std::string(response->headers.Get("Content-Type").value_or(""));
  info.last_modified = std::string(response->headers.Get("Last-Modified").value_or(""));
  std::string_view length = response->headers.Get("Content-Length").value_or("0");
  std::from_chars(length.data(), length.data() + length.size(), info.size);
  return info;
}

Result<> Client::PutObject(std::string_view key, std::string body, net::Headers headers) const {
  if (key.empty()) return std::unexpected(Refused("object key is empty"));
  auto response = Send("PUT", KeyUrl(key), std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  return {};
}

Result<ListPage> Client::ListObjectsPage(const ListRequest& request) const {
  Url url = BucketUrl();
  if (!request.delimiter.empty()) url.query.emplace_back("delimiter", request.delimiter);
  if (!request.marker.empty()) url.query.emplace_back("marker", request.marker);
  if (request.max_keys > 0) url.query.emplace_back("max-keys", std::to_string(request.max_keys));
  if (!request.prefix.empty()) url.query.emplace_back("prefix", request.prefix);
  auto response = Send("GET", std::move(url), {});
  if (!response) return std::unexpected(response.error());
  auto page = ParseListBucketResult(response->body);
  if (!page) return std::unexpected(BadAnswer(*response, page.error()));
  return std::move(*page);
}

Result<std::vector<ObjectSummary>> Client::ListObjects(std::string_view prefix,
                                                       int max_keys) const {
  std::vector<ObjectSummary> objects;
  ListRequest request{
      .prefix = std::string(prefix), .marker = {}, .delimiter = {}, .max_keys = max_keys};
  for (;;) {
    auto page = ListObjectsPage(request);
    if (!page) return std::unexpected(page.error());
    std::move(page->objects.begin(), page->objects.end(), std::back_inserter(objects));
    if (!page->truncated) return objects;
    std::string next = !page->next_marker.empty() ? page->next_marker
                       : objects.empty()          ? std::string()
                                                  : objects.back().key;
    // Keys come in ascending order; a marker that does not move on would loop.
    if (next <= request.marker) {
      return std::unexpected(Error{.status = 0,
                                   .code = "InvalidResponse",
                                   .message = "truncated listing without a marker to go on from",
                                   .request_id = {}});
    }
    request.marker = std::move(next);
  }
}

Result<CopyResult> Client::CopyObject(std::string_view source_key,
                                      std::string_view target_key) const {
  if (source_key.empty() || target_key.empty()) {
    return std::unexpected(Refused("object key is empty"));
  }
  std::string source = bucket_;
  source += '/';
  source += source_key;
  net::Headers headers{{"X-Amz-Copy-Source", UriEncode(source, true)}};
  auto response = Send("PUT", KeyUrl(target_key), std::move(headers));
  if (!response) return std::unexpected(response.error());
  // A copy can fail after its 200 has been sent: the body then is an <Error>.
  if (auto failure = ParseErrorBody(response->body))
    return std::unexpected(ServiceError(*response));
  auto result = ParseCopyObjectResult(response->body);
  if (!result) return std::unexpected(BadAnswer(*response, result.error()));
  return std::move(*result);
}

Result<> Client::DeleteObject(std::string_view key) const {
  if (key.empty()) return std::unexpected(Refused("object key is empty"));
  auto response = Send("DELETE", KeyUrl(key), {});
  if (!response) return std::unexpected(response.error());
  return {};
}

Result<DeleteResult> Client::DeleteObjects(const std::vector<std::string>& keys) const {
  if (keys.empty()) return DeleteResult{};
  auto built = BuildDeleteBody(keys, false);
  if (!built) return std::unexpected(Refused(built.error().Message()));
  std::string body = std::move(*built);
  Url url = BucketUrl();
  url.query.emplace_back("delete", "");
  net::Headers headers{{"Content-Type", "application/xml"}, {"Content-MD5", Base64Md5(body)}};
  auto response = Send("POST", std::move(url), std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  auto result = ParseDeleteResult(response->body);
  if (!result) return std::unexpected(BadAnswer(*response, result.error()));
  return std::move(*result);
}

Result<std::vector<CorsRule>> Client::GetBucketCors() const {
  Url url = BucketUrl();
  url.query.emplace_back("cors", "");
  auto response = Send("GET", std::move(url), {});
  if (!response) return std::unexpected(response.error());
  auto rules = ParseCorsConfiguration(response->body);
  if (!rules) return std::unexpected(BadAnswer(*response, rules.error()));
  return std::move(*rules);
}

Result<> Client::PutBucketCors(const std::vector<CorsRule>& rules) const {
  std::string body = BuildCorsConfiguration(rules);
  Url url = BucketUrl();
  url.query.emplace_back("cors", "");
  net::Headers headers{{"Content-Type", "application/xml"}, {"Content-MD5", Base64Md5(body)}};
  auto response = Send("PUT", std::move(url), std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace moku::s3
