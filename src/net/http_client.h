// Outgoing HTTP over libcurl, used for every call the server makes to another
// service: connect and total timeouts, TLS verified, redirects not followed.
// Thread-safe: an HttpClient only holds options; each thread reuses its own
// curl handle, so connections stay open between calls of the same thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace moku::net {

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  // The first value of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// What a caller reports when `service` gave no answer (a kUnavailable
// failure of Send): "<service> did not answer in time: <detail>", kind
// kUnavailable.
util::Error NoAnswer(std::string_view service, std::string_view detail);

struct Request {
  std::string method = "GET";
  std::string url;
  // Content-Length is always that of `body`; a field of that name is not sent.
  Headers headers{};
  std::string body{};
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};
};

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, connecting included.
  std::chrono::milliseconds timeout{100'000};
  // Larger answers fail instead of filling memory.
  std::size_t max_body_bytes = 64u << 20;
};

class HttpClient {
 public:
  explicit HttpClient(Options options = {}) : options_(options) {}

  // Any answer with a status is a Response, whatever the status; only a
  // transport failure (name, connect, TLS, timeout, size limit) is an error,
  // carrying curl's text. A peer that could not be reached or did not answer
  // within the time bounds fails with kind kUnavailable (worth trying later).
  util::Result<Response> Send(const Request& request) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace moku::net
