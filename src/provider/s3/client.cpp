/*
 * Talks to an S3-compatible service: it builds addresses, signs requests, sends them and turns the
 * answers into values or errors. Make checks the config once and settles scheme, host and
 * addressing style, on which all later calls rely. An operation builds its URL from BucketUrl or
 * KeyUrl and goes through Send or SendAsIs, while Presign only computes a signed URL for someone
 * else to use. Errors come from four places: arguments refused before sending, a transport
 * failure, a status outside 2xx, and a body that cannot be used. The listing loops follow markers
 * from page to page and stop with an error when a marker does not advance.
 */
#include "provider/s3/client.h"

#include <charconv>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/status_text.h"

namespace moku::s3 {
namespace {

// An answer without an error body (HEAD has none): the status names it.
Error StatusError(const net::Response& response) {
  Error error{.status = response.status};
  std::string_view reason = util::StatusText(response.status);
  // A status without a known text still yields a usable code, made of "Status" and the number.
  if (reason.empty()) {
    error.code = fmt::format("Status{}", response.status);
    error.message = fmt::format("HTTP status {}", response.status);
  } else {
    // Dropping the blanks turns the reason into the style of S3 codes: "Not Found" gives code
    // "NotFound", while the message keeps the blank.
    for (char c : reason) {
      if (c != ' ') error.code += c;
    }
    error.message = std::string(reason);
  }
  return error;
}

// Starts from the status alone and lets the body override it, so code and message are filled even
// when the body is empty or is no S3 error.
Error ServiceError(const net::Response& response) {
  Error error = StatusError(response);
  // A parsed body without a code is ignored as a whole; its message would otherwise stand beside a
  // code taken from the status.
  if (auto body = ParseErrorBody(response.body); body && !body->code.empty()) {
    error.code = body->code;
    error.message = body->message;
    error.request_id = body->request_id;
  }
  // The header is the fallback for answers whose body gave no request id, such as those to HEAD.
  if (error.request_id.empty()) {
    error.request_id = std::string(response.headers.Get("x-amz-request-id").value_or(""));
  }
  return error;
}

// The answer had a good status but an unreadable body. The status is kept, so an Error can carry a
// status such as 200; callers must not take a 2xx status in an Error for success.
Error BadAnswer(const net::Response& response, const util::Error& parse_error) {
  return Error{.status = response.status,
               .code = "InvalidResponse",
               .message = parse_error.Message(),
               .request_id = {}};
}

// For calls stopped before anything is sent. A transport failure has status 0 as well, so the
// refused flag is what tells the two apart.
Error Refused(std::string message) {
  return Error{.status = 0,
               .code = "InvalidArgument",
               .message = std::move(message),
               .request_id = {},
               .no_answer = false,
               .refused = true};
}

// An answer that cannot be followed further without looping.
Error Stuck(std::string message) {
  return Error{
      .status = 0, .code = "InvalidResponse", .message = std::move(message), .request_id = {}};
}

// What S3 allows for a part number and for one page of ListParts.
constexpr int kMaxPartNumber = 10'000;
constexpr int kMaxPartsPerPage = 1000;

// Returns the reason to refuse, or nullopt when both values are present. The calls on an existing
// upload run this before they build a URL.
std::optional<Error> RefusedUpload(std::string_view key, std::string_view upload_id) {
  if (key.empty()) return Refused("object key is empty");
  if (upload_id.empty()) return Refused("upload id is empty");
  return std::nullopt;
}

bool DnsCompatible(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.find("..") != std::string_view::npos) return false;
  bool all_digits_and_dots = true;
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    char c = bucket[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A "-" or "." is accepted only between other characters, never as the first or last one.
    if (!alnum && ((c != '-' && c != '.') || i == 0 || i + 1 == bucket.size())) return false;
    if (c != '.' && (c < '0' || c > '9')) all_digits_and_dots = false;
  }
  return !all_digits_and_dots;  // an IPv4 address is no bucket host
}

// Strips blanks only, not tabs or line ends. The result is a view into the caller's text and must
// not outlive it.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// Expects a path that is already encoded, as BucketUrl and KeyUrl leave it. The 24 bytes for a
// query pair are only a guess for the reservation; a longer query just makes the string grow.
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

// Leaves out what is not known: without a code only the message is given, and status 0 adds no
// status note.
std::string Error::Text() const {
  std::string out = code.empty() ? message : code + ": " + message;
  if (status != 0) out += fmt::format(" (status {})", status);
  return out;
}

// Checks the config and derives from it everything that stays fixed for the client's life. Each
// rejection is of kind kInvalid, and nothing is sent here, so a wrong key or an absent bucket
// shows up only with the first request.
util::Result<Client> Client::Make(Config config, Clock clock, UrlHook get_hook) {
  Client client;
  // A view into config.endpoint, which is therefore never moved from; the error messages below
  // also quote it in full.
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
  // Cuts the host off at the first path, query or fragment sign. "s3.example.com/" leaves the rest
  // "/", which is accepted, while "s3.example.com/files" is rejected further down.
  std::size_t host_end = endpoint.find_first_of("/?#");
  std::string_view rest = host_end == std::string_view::npos ? "" : endpoint.substr(host_end);
  endpoint = endpoint.substr(0, host_end);
  // An "@" would mean user info in front of the host, which would end up in the signed host name.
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
  // With https, "s3.example.com:443" becomes "s3.example.com"; with http the same port is not the
  // default and stays.
  if (endpoint.ends_with(default_port)) endpoint.remove_suffix(default_port.size());
  client.host_ = std::string(endpoint);

  if (config.bucket.empty()) return util::Fail("S3 client: no bucket", util::ErrorKind::kInvalid);
  client.bucket_ = std::move(config.bucket);
  client.region_ = config.region.empty() ? "auto" : std::move(config.region);
  // Reads client.bucket_, since config.bucket has been moved from by now. Besides the explicit
  // setting, two cases force the bucket into the path: a name that cannot be a host, and a dotted
  // name over https, because a wildcard certificate covers a single label and would not match
  // "a.b" in front of the endpoint.
  client.path_style_ = config.path_style || !DnsCompatible(client.bucket_) ||
                       (client.scheme_ == "https" && client.bucket_.find('.') != std::string::npos);
  client.credentials_ = {std::move(config.access_key), std::move(config.secret_key),
                         std::move(config.session_token)};
  // An injected clock fixes the signing time and so makes signatures repeatable. Signatures carry
  // calendar time, which is why the default is the system clock and not a steady one.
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
  // The host form already ends in "/". A second slash there would become part of the key.
  if (path_style_) url.path += '/';
  AppendUriEncoded(url.path, key, true);
  return url;
}

// An unsigned address. The hook is applied as it is for signed downloads, so both point to the
// same place.
std::string Client::ObjectUrl(std::string_view key) const {
  Url url = KeyUrl(key);
  if (get_hook_) get_hook_(url);
  return url.String();
}

// Computes the URL locally and contacts no service, so success does not mean that the object
// exists or that the credentials are accepted.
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
  // The hook has to run before signing: host and path are part of what is signed, and changing
  // them afterwards would make the signature invalid. Uploads skip it and stay on the endpoint.
  if (method == "GET" && get_hook_) get_hook_(url);
  Scope scope{&credentials_, region_, "s3", clock_()};
  // Holds views and pointers into url and options, so neither may change until PresignQuery has
  // run.
  Message message{.method = method,
                  .host = url.host,
                  .path = url.path,
                  .query = &url.query,
                  .headers = &options.headers};
  std::string query = PresignQuery(scope, message, options.expires);
  // The address is joined by hand because String() would append url.query, the query without the
  // signature, whereas the signed one is in the separate string.
  Presigned out;
  out.url.reserve(url.scheme.size() + url.host.size() + url.path.size() + query.size() + 4);
  out.url += url.scheme;
  out.url += "://";
  out.url += url.host;
  out.url += url.path;
  out.url += '?';
  out.url += query;
  // The signer was given these headers, so they travel with the URL for its user to send
  // unchanged.
  out.headers = options.headers;
  return out;
}

Result<Presigned> Client::PresignGet(std::string_view key, const PresignOptions& options) const {
  return Presign("GET", key, options);
}

Result<Presigned> Client::PresignPut(std::string_view key, const PresignOptions& options) const {
  return Presign("PUT", key, options);
}

// Takes the URL by value, so the hook edits a copy. It touches GET requests only; writes go to the
// endpoint as built.
Result<net::Response> Client::Send(std::string_view method, Url url, net::Headers headers,
                                   std::string body) const {
  if (method == "GET" && get_hook_) get_hook_(url);
  return SendAsIs(method, std::move(url), std::move(headers), std::move(body));
}

// The common path of all requests, and the direct one for multipart calls, whose GET listings must
// not pass through the hook. Callers get a response only for a 2xx status; everything else arrives
// as an Error.
Result<net::Response> Client::SendAsIs(std::string_view method, Url url, net::Headers headers,
                                       std::string body) const {
  // Has to be computed before the body is moved into the request further down.
  std::string payload_hash = HexSha256(body);
  static const std::string kContentSha256 = "X-Amz-Content-Sha256";
  // Added before the message is built, so that the signer sees the hash among the headers.
  headers.Add(kContentSha256, payload_hash);
  Scope scope{&credentials_, region_, "s3", clock_()};
  Message message{.method = method,
                  .host = url.host,
                  .path = url.path,
                  .query = &url.query,
                  .headers = &headers.Fields()};
  // SignHeaders runs once, before the first Add, so it works on the headers as they stood until
  // here. Its own results are then added to the request.
  for (auto& [name, value] : SignHeaders(scope, message, payload_hash)) {
    headers.Add(std::move(name), std::move(value));
  }
  net::Request request{.method = std::string(method),
                       .url = url.String(),
                       .headers = std::move(headers),
                       .body = std::move(body)};
  auto response = http_.Send(request);
  // No HTTP status was received. no_answer is set only when the transport reports kUnavailable, so
  // other transport failures can be told from it.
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

// Reads everything from the headers, as HEAD has no body. A missing header gives an empty string,
// or size 0 for the length, and not an error.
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

// Empty fields are left out of the query, and max_keys of 0 or less leaves the page size to the
// service.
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

// Collects all pages. max_keys limits one page and not the total, and a page that fails discards
// what was gathered before it.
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
    // S3 sends a next marker only for listings with a delimiter, and this request has none, so the
    // last key usually takes its place. After a truncated page ending in "b" the listing goes on
    // from "b"; if nothing was listed at all, the marker is empty and the check below ends the
    // loop.
    std::string next = !page->next_marker.empty() ? page->next_marker
                       : objects.empty()          ? std::string()
                                                  : objects.back().key;
    // Keys come in ascending order; a marker that does not move on would loop.
    if (next <= request.marker) {
      return std::unexpected(Stuck("truncated listing without a marker to go on from"));
    }
    request.marker = std::move(next);
  }
}

// Copies within the client's own bucket, without the data passing through here. A failure reported
// inside a 200 answer keeps status 200 in its Error, with code and message from the body where it
// has them.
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
  // With an empty key the URL would be the bucket's own, and DELETE on that address asks the
  // service to delete the bucket.
  if (key.empty()) return std::unexpected(Refused("object key is empty"));
  auto response = Send("DELETE", KeyUrl(key), {});
  if (!response) return std::unexpected(response.error());
  return {};
}

// An empty list succeeds without a request. A returned value means that the service handled the
// request, not that each key is gone: S3 reports failures of single keys inside the result.
Result<DeleteResult> Client::DeleteObjects(const std::vector<std::string>& keys) const {
  if (keys.empty()) return DeleteResult{};
  auto built = BuildDeleteBody(keys, false);
  if (!built) return std::unexpected(Refused(built.error().Message()));
  std::string body = std::move(*built);
  Url url = BucketUrl();
  url.query.emplace_back("delete", "");
  // The checksum is taken here because the body is moved away in the Send call below. S3 wants an
  // integrity header on this request.
  net::Headers headers{{"Content-Type", "application/xml"}, {"Content-MD5", Base64Md5(body)}};
  auto response = Send("POST", std::move(url), std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  auto result = ParseDeleteResult(response->body);
  if (!result) return std::unexpected(BadAnswer(*response, result.error()));
  return std::move(*result);
}

Url Client::UploadUrl(std::string_view key, std::string_view upload_id) const {
  Url url = KeyUrl(key);
  url.query.emplace_back("uploadId", std::string(upload_id));
  return url;
}

// Headers such as the content type belong here, since S3 takes the finished object's metadata from
// this call and not from the parts. The id returned is needed by every later call on the upload.
Result<std::string> Client::CreateMultipartUpload(std::string_view key,
                                                  net::Headers headers) const {
  if (key.empty()) return std::unexpected(Refused("object key is empty"));
  Url url = KeyUrl(key);
  url.query.emplace_back("uploads", "");
  auto response = SendAsIs("POST", std::move(url), std::move(headers));
  if (!response) return std::unexpected(response.error());
  auto id = ParseInitiateMultipartUploadResult(response->body);
  if (!id) return std::unexpected(BadAnswer(*response, id.error()));
  return std::move(*id);
}

// Lets someone without credentials upload one part. Part number and upload id are in the signed
// query, so the URL cannot be turned to another part or upload.
Result<Presigned> Client::PresignUploadPart(std::string_view key, std::string_view upload_id,
                                            int part_number, std::chrono::seconds expires) const {
  if (auto refused = RefusedUpload(key, upload_id)) return std::unexpected(std::move(*refused));
  if (part_number < 1 || part_number > kMaxPartNumber) {
    return std::unexpected(
        Refused(fmt::format("part number {} is outside 1 to {}", part_number, kMaxPartNumber)));
  }
  PresignOptions options{
      .expires = expires,
      .headers = {},
      .query = {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}}};
  return Presign("PUT", key, options);
}

// Fetches a single page; the caller goes on by passing next_marker back while truncated is set.
// The marker is exclusive, so 0 starts at part 1 and is left out of the query.
Result<PartsListing> Client::ListParts(std::string_view key, std::string_view upload_id,
                                       int part_number_marker, int max_parts) const {
  if (auto refused = RefusedUpload(key, upload_id)) return std::unexpected(std::move(*refused));
  if (part_number_marker < 0 || part_number_marker > kMaxPartNumber) {
    return std::unexpected(Refused(fmt::format("part number marker {} is outside 0 to {}",
                                               part_number_marker, kMaxPartNumber)));
  }
  if (max_parts < 1 || max_parts > kMaxPartsPerPage) {
    return std::unexpected(
        Refused(fmt::format("max parts {} is outside 1 to {}", max_parts, kMaxPartsPerPage)));
  }
  Url url = UploadUrl(key, upload_id);
  if (part_number_marker > 0) {
    url.query.emplace_back("part-number-marker", std::to_string(part_number_marker));
  }
  url.query.emplace_back("max-parts", std::to_string(max_parts));
  auto response = SendAsIs("GET", std::move(url), {});
  if (!response) return std::unexpected(response.error());
  auto page = ParseListPartsResult(response->body);
  if (!page) return std::unexpected(BadAnswer(*response, page.error()));
  if (page->truncated) {
    // Without a NextPartNumberMarker the page goes on after its last part.
    if (page->next_marker == 0 && !page->parts.empty()) {
      page->next_marker = page->parts.back().number;
    }
    // With marker 5 and a truncated page of parts 6 and 7, the next marker becomes 7 and is
    // accepted. A truncated page without parts or marker leaves 0, which would send the caller
    // round again.
    if (page->next_marker <= part_number_marker) {
      return std::unexpected(Stuck("truncated part list without a marker to go on from"));
    }
  }
  return std::move(*page);
}

// Joins the uploaded parts into the object. A part list that cannot be turned into a body is
// refused like a bad argument, before anything is sent.
Result<> Client::CompleteMultipartUpload(std::string_view key, std::string_view upload_id,
                                         const std::vector<CompletedPart>& parts) const {
  if (auto refused = RefusedUpload(key, upload_id)) return std::unexpected(std::move(*refused));
  if (parts.empty())
    return std::unexpected(Refused("an upload is completed with one part at least"));
  auto built = BuildCompleteMultipartUpload(parts);
  if (!built) return std::unexpected(Refused(built.error().Message()));
  net::Headers headers{{"Content-Type", "application/xml"}};
  auto response =
      SendAsIs("POST", UploadUrl(key, upload_id), std::move(headers), std::move(*built));
  if (!response) return std::unexpected(response.error());
  // The service answers 200 before it has joined the parts; a failure
  // after that comes as an <Error> body.
  if (ParseErrorBody(response->body)) return std::unexpected(ServiceError(*response));
  // Parsed only to make sure that the body really confirms the completion; its contents are not
  // handed on.
  auto result = ParseCompleteMultipartUploadResult(response->body);
  if (!result) return std::unexpected(BadAnswer(*response, result.error()));
  return {};
}

// S3 keeps the parts of an unfinished upload stored until it is completed or aborted, so an upload
// given up should end here.
Result<> Client::AbortMultipartUpload(std::string_view key, std::string_view upload_id) const {
  if (auto refused = RefusedUpload(key, upload_id)) return std::unexpected(std::move(*refused));
  auto response = SendAsIs("DELETE", UploadUrl(key, upload_id), {});
  if (!response) return std::unexpected(response.error());
  return {};
}

// The two markers belong together: S3 ignores an upload id marker that comes without a key marker.
Result<UploadsListing> Client::ListMultipartUploadsPage(const UploadsRequest& request) const {
  Url url = BucketUrl();
  url.query.emplace_back("uploads", "");
  if (!request.prefix.empty()) url.query.emplace_back("prefix", request.prefix);
  if (!request.key_marker.empty()) url.query.emplace_back("key-marker", request.key_marker);
  if (!request.upload_id_marker.empty()) {
    url.query.emplace_back("upload-id-marker", request.upload_id_marker);
  }
  if (request.max_uploads > 0) {
    url.query.emplace_back("max-uploads", std::to_string(request.max_uploads));
  }
  auto response = SendAsIs("GET", std::move(url), {});
  if (!response) return std::unexpected(response.error());
  auto page = ParseListMultipartUploadsResult(response->body);
  if (!page) return std::unexpected(BadAnswer(*response, page.error()));
  return std::move(*page);
}

// Gathers the unfinished uploads over all pages, and like ListObjects returns either the full list
// or an error.
Result<std::vector<UploadSummary>> Client::ListMultipartUploads(std::string_view prefix) const {
  std::vector<UploadSummary> uploads;
  UploadsRequest request{.prefix = std::string(prefix)};
  for (;;) {
    auto page = ListMultipartUploadsPage(request);
    if (!page) return std::unexpected(page.error());
    std::move(page->uploads.begin(), page->uploads.end(), std::back_inserter(uploads));
    if (!page->truncated) return uploads;
    // One key can have several unfinished uploads, so the position is a pair compared by key
    // first: ("a", "2") comes after ("a", "1") and counts as progress although the key is the
    // same.
    std::pair<std::string, std::string> next{std::move(page->next_key_marker),
                                             std::move(page->next_upload_id_marker)};
    // When the service names no key marker, the last upload seen gives both halves of the
    // position.
    if (next.first.empty() && !uploads.empty())
      next = {uploads.back().key, uploads.back().upload_id};
    // Uploads come ordered by key, then by upload id: markers that do not
    // move on would loop.
    if (next <= std::pair(request.key_marker, request.upload_id_marker)) {
      return std::unexpected(Stuck("truncated upload list without a marker to go on from"));
    }
    request.key_marker = std::move(next.first);
    request.upload_id_marker = std::move(next.second);
  }
}

// S3 answers 404 for a bucket that has no CORS configuration, so that case comes back as an Error
// and not as an empty list.
Result<std::vector<CorsRule>> Client::GetBucketCors() const {
  Url url = BucketUrl();
  url.query.emplace_back("cors", "");
  auto response = Send("GET", std::move(url), {});
  if (!response) return std::unexpected(response.error());
  auto rules = ParseCorsConfiguration(response->body);
  if (!rules) return std::unexpected(BadAnswer(*response, rules.error()));
  return std::move(*rules);
}

// Replaces the bucket's whole configuration. To add one rule, read the present ones with
// GetBucketCors first and pass them along, or they are lost.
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
