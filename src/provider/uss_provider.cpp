/*
 * Maps the Provider contract onto UpYun. Head and the deletes make REST calls through client_ and
 * convert its vendor::Error with AsUtil, while the URL methods only compute strings from the
 * configuration, the credentials and the clock. List and Move fail at once without a request.
 */
#include "provider/uss_provider.h"

#include <fmt/format.h>

#include "provider/s3/sigv4.h"
#include "util/url.h"

namespace moku::provider {

util::Result<Object> UssProvider::Head(std::string_view key) const {
  auto info = client_.GetInfo(key);
  if (!info) return std::unexpected(info.error().AsUtil());
  return Object{.key = std::string(key),
                .etag = std::move(info->md5),
                .file_path = {},
                .type = std::move(info->content_type),
                .size = info->size};
}

util::Result<std::vector<Object>> UssProvider::List(std::string_view) const {
  return util::Fail(std::string(kImplementMe));
}

util::Result<> UssProvider::Move(std::string_view, std::string_view) const {
  return util::Fail(std::string(kImplementMe));
}

util::Result<> UssProvider::ObjectDelete(std::string_view key) const {
  auto deleted = client_.Delete(key);
  if (!deleted) return std::unexpected(deleted.error().AsUtil());
  return {};
}

// Keys deleted before a failure stay deleted, and an empty list succeeds without a request.
util::Result<> UssProvider::ObjectsDelete(const std::vector<std::string>& keys) const {
  for (const auto& key : keys) {
    if (auto deleted = ObjectDelete(key); !deleted) return deleted;
  }
  return {};
}

std::string UssProvider::PublicURL(std::string_view key) const {
  std::string base = config_.custom_host.empty() ? config_.endpoint : config_.custom_host;
  if (base.find("://") == std::string::npos) base = "http://" + base;
  return fmt::format("{}/{}", base, key);
}

util::Result<std::string> UssProvider::SignedGetURL(std::string_view key,
                                                    std::string_view file_name) const {
  // The token carries whole seconds, so the fraction is dropped: an expiry of 1370000600.3 signs
  // as 1370000600.
  auto expiry = std::chrono::floor<std::chrono::seconds>(clock_() + kGetLifetime);
  std::int64_t etime = expiry.time_since_epoch().count();
  // The token covers "/" and the key as given, without the bucket, which is also the path
  // PublicURL appends to the base.
  std::string token = uss::Token(client_.password(), etime, fmt::format("/{}", key));
  return fmt::format("{}?_upd={}&_upt={}", PublicURL(key), util::QueryEscape(file_name), token);
}

util::Result<SignedPut> UssProvider::SignedPutURL(std::string_view key, std::string_view,
                                                  std::int64_t size, bool) const {
  std::string date = vendor::HttpDate(clock_());
  // QueryEscape also escapes slashes, so "dir/a b.txt" becomes "dir%2Fa+b.txt". The signature and
  // the URL must both use this one string.
  std::string uri = fmt::format("/{}/{}", client_.bucket(), util::QueryEscape(key));
  // The size is part of the signed text, so the result holds for an upload of that length only;
  // content type and visibility are ignored.
  std::string authorization = uss::LegacyAuthorization(client_.operator_name(), client_.password(),
                                                       {"PUT", uri, date, std::to_string(size)});
  return SignedPut{
      .url = client_.rest_base() + uri,
      .headers = {{"X-Date", {std::move(date)}}, {"Authorization", {std::move(authorization)}}}};
}

util::Result<ProviderPtr> NewUss(Config config) {
  // The client gets copies of the fields, and this must come before config is moved into the
  // provider below. The empty rest_base selects the default REST host.
  uss::Client client({.bucket = config.bucket,
                      .operator_name = config.access_key,
                      .password = config.access_secret,
                      .rest_base = {},
                      .http = CallOptions(config)});
  return std::make_unique<UssProvider>(std::move(config), std::move(client));
}

}  // namespace moku::provider
