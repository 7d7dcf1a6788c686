// Upyun USS: its REST signatures (legacy "UpYun" MD5, current "UPYUN"
// HMAC-SHA1, the _upt anti-leech token) and the file calls Moku makes (file
// information, delete), over net::HttpClient. Thread-safe after
// construction: calls only read the client, provided the clock may be called
// concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "provider/vendor/vendor.h"

namespace moku::uss {

// The REST service's host name, reached with automatic routing.
inline constexpr std::string_view kRestHost = "v0.api.upyun.com";

// "UpYun <operator>:<md5hex(part&part&...&md5hex(password))>"; the parts are
// METHOD, URI, date and content length.
std::string LegacyAuthorization(std::string_view operator_name, std::string_view password,
                                const std::vector<std::string>& parts);
// "UPYUN <operator>:<base64(HMAC-SHA1(md5hex(password), METHOD&URI&date[&content_md5]))>"
std::string Authorization(std::string_view operator_name, std::string_view password,
                          std::string_view method, std::string_view uri, std::string_view date,
                          std::string_view content_md5 = {});
// md5hex(secret&etime&uri)[12:20] followed by etime.
std::string Token(std::string_view secret, std::int64_t etime, std::string_view uri);

struct Config {
  std::string bucket{};
  std::string operator_name{};
  std::string password{};
  // Where the REST calls go: "https://" + kRestHost unless a test says otherwise.
  std::string rest_base{};
  net::Options http{};
};

struct FileInfo {
  std::string type{};  // "file" or "folder"
  std::int64_t size = 0;
  std::string date{};
  std::string md5{};
  std::string content_type{};
};

class Client {
 public:
  // Makes no request and cannot fail.
  explicit Client(Config config, vendor::Clock clock = {});

  // A missing path fails with status 404 (NotFound()).
  vendor::Result<FileInfo> GetInfo(std::string_view path) const;
  // A plain delete: not asynchronous, not a folder.
  vendor::Result<> Delete(std::string_view path) const;

  const std::string& bucket() const { return config_.bucket; }
  const std::string& operator_name() const { return config_.operator_name; }
  const std::string& password() const { return config_.password; }
  const std::string& rest_base() const { return config_.rest_base; }

 private:
  vendor::Result<net::Response> Send(std::string_view method, std::string_view path) const;

  Config config_;
  vendor::Clock clock_;
  net::HttpClient http_;
};

}  // namespace moku::uss
