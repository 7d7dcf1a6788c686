/*
 * Picks and builds a storage provider from its configuration, and holds the helpers and default
 * answers that providers share. New fills in defaults, looks the upper-cased name up in a fixed
 * table and passes the configuration on to the constructor found there. The base class answers
 * page listing and the multipart calls with an error, so a provider overrides just what its
 * service can do.
 */
#include "provider/provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "provider/s3_provider.h"
#include "provider/uss_provider.h"
#include "provider/vendor_providers.h"

namespace moku::provider {
namespace {

// Keys must be upper case, since New upper-cases the name before looking it up; a key with a small
// letter would never be found.
const std::map<std::string, Constructor, std::less<>>& Registry() {
  static const std::map<std::string, Constructor, std::less<>> registry = {
      {"COS", NewCos}, {"KODO", NewKodo}, {"MINIO", NewMinio}, {"NOS", NewNos}, {"OBS", NewObs},
      {"OSS", NewOss}, {"S3", NewS3},     {"US3", NewUs3},     {"USS", NewUss},
  };
  return registry;
}

// Changes ASCII letters only and ignores the locale, so the lookup gives the same result in every
// environment.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// net/http's CanonicalHeaderKey: names with characters outside a token are
// left as they are.
std::string CanonicalName(std::string_view name) {
  constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenExtras.find(c) == std::string_view::npos) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each hyphen, where a letter is raised; other letters are lowered.
  // "CONTENT-md5" becomes "Content-Md5".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace

std::chrono::milliseconds CallTimeoutOf(std::int64_t configured_seconds) {
  if (configured_seconds <= 0) return kDefaultCallTimeout;
  // Capped while still in seconds, so that the conversion to milliseconds cannot overflow: 100000
  // gives 86,400,000 ms.
  return std::chrono::seconds(std::min<std::int64_t>(configured_seconds, 86400));
}

net::Options CallOptions(const Config& config) {
  // Both limits get the same value, so a slow connection can use up the whole time but not extend
  // it.
  return net::Options{.connect_timeout = config.timeout, .timeout = config.timeout};
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Printable ASCII but the quote and the backslash, which a quoted string
// would have to escape and not every client unescapes; one "_" for every
// other character (a UTF-8 sequence counts once).
std::string AsciiFallback(std::string_view name) {
  std::string out;
  // Read as unsigned, because bytes from 0x80 up could be negative as plain char and would upset
  // the range tests.
  for (unsigned char c : name) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte of the sequence just replaced
    const bool kept = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    out += kept ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string PercentEncoded(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte, so a two-byte character gives two escapes: "é" becomes "%C3%A9". A
      // space becomes "%20".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string AttachmentDisposition(std::string_view file_name) {
  // For "é 1.txt" this gives filename="_ 1.txt" and filename*=UTF-8''%C3%A9%201.txt.
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", AsciiFallback(file_name),
                     PercentEncoded(file_name));
}

util::Result<ProviderPtr> New(Config config) {
  if (config.region.empty()) config.region = "auto";
  // Constructors can thus rely on a custom host that is either empty or contains "://".
  if (!config.custom_host.empty() && config.custom_host.find("://") == std::string::npos) {
    config.custom_host = "http://" + config.custom_host;
  }
  const auto& registry = Registry();
  auto found = registry.find(Upper(config.provider));
  if (found == registry.end())
    return util::Fail(fmt::format("provider {} not found", config.provider),
                      util::ErrorKind::kInvalid);
  // The configuration is given away only here, after the error text above has had its chance to
  // use the name.
  return found->second(std::move(config));
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& [name, constructor] : Registry()) names.push_back(name);
  return names;
}

HeaderMap HeaderRebuild(const HeaderMap& headers) {
  HeaderMap out;
  for (const auto& [name, values] : headers) {
    // Names that differ only in case meet under one key, and their values are appended. The input
    // map is in byte order, so the values of "X-Amz-Acl" come before those of "x-amz-acl".
    auto& target = out[CanonicalName(name)];
    target.insert(target.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace moku::provider

namespace moku::provider {
namespace {

// Returns the bare error, which converts to a Result of whatever type the calling method returns.
std::unexpected<util::Error> NoMultipart() {
  return util::Fail(kNoMultipart, util::ErrorKind::kInvalid);
}

}  // namespace

util::Result<ObjectPage> Provider::ListPage(std::string_view, std::string_view) const {
  return util::Fail("this storage's provider cannot list its objects", util::ErrorKind::kInvalid);
}

// This and the multipart defaults below go with SpeaksMultipart answering false; a provider that
// answers true has to override them all.
util::Result<std::string> Provider::CreateMultipartUpload(std::string_view, std::string_view,
                                                          bool) const {
  return NoMultipart();
}

util::Result<SignedPut> Provider::SignedPartURL(std::string_view, std::string_view, int) const {
  return NoMultipart();
}

util::Result<PartsPage> Provider::ListParts(std::string_view, std::string_view, int, int) const {
  return NoMultipart();
}

util::Result<> Provider::CompleteMultipartUpload(std::string_view, std::string_view,
                                                 const std::vector<UploadedPart>&) const {
  return NoMultipart();
}

util::Result<> Provider::AbortMultipartUpload(std::string_view, std::string_view) const {
  return NoMultipart();
}

util::Result<std::vector<MultipartUpload>> Provider::ListMultipartUploads(std::string_view) const {
  return NoMultipart();
}

}  // namespace moku::provider
