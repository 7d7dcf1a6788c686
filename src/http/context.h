// One HTTP exchange as handlers see it: the parsed request, the response being
// built, the route's handler chain with its position, path parameters, a
// small key/value store and the errors recorded on the way. A Context belongs
// to the worker serving the request; it is not shared.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/url.h"

namespace moku::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Value of the first header named `name` (case-insensitive); empty when absent.
std::string_view FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;     // the request URI as sent
  std::string path;       // decoded path, the one routes match
  std::string raw_path;   // path as sent
  std::string raw_query;  // after "?", as sent
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port"
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // a handler chose a status or wrote a body
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

class Context {
 public:
  explicit Context(Request request) : request_(std::move(request)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& Req() const { return request_; }
  Response& Resp() { return response_; }
  const Response& Resp() const { return response_; }

  // Runs the handlers that follow the current one; middleware calls it to
  // wrap the rest of the chain.
  void Next();
  // Stops the chain after the current handler.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int status);

  // Route pattern that matched ("/api/matters/:alias"); empty when none did.
  const std::string& FullPath() const { return full_path_; }
  std::string_view Param(std::string_view name) const;
  std::string Query(std::string_view name) const;  // first value, decoded
  std::string_view Header(std::string_view name) const {
    return FindHeader(request_.headers, name);
  }
  std::string ClientIP() const;

  void SetHeader(std::string_view name, std::string value);
  void Data(int status, std::string_view content_type, std::string body);

  void Set(const std::string& key, std::any value) { store_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Path parameters in route order: name and value.
  using Params = std::vector<std::pair<std::string_view, std::string>>;
  const Params& PathParams() const { return params_; }

  // Used by the router to start a chain.
  void Start(const HandlersChain& handlers, const std::string& full_path, Params params);

 private:
  Request request_;
  Response response_;
  const HandlersChain* handlers_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  std::string full_path_;
  Params params_;
  mutable std::optional<util::QueryValues> query_;
  std::map<std::string, std::any, std::less<>> store_;
  std::vector<std::string> errors_;
};

}  // namespace moku::http
