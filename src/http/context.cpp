/*
 * Runs a request through its chain of handlers and collects the response they build. Start
 * launches the first handler; each may call Next to run the rest inside its own call, or simply
 * return and let the loop go on.
 */
#include "http/context.h"

#include <strings.h>

namespace moku::http {

// The first match wins. A missing header and an empty one look the same, and the view points into
// `headers`.
std::string_view FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name.size() == name.size() &&
        ::strncasecmp(header.name.data(), name.data(), name.size()) == 0) {
      return header.value;
    }
  }
  return {};
}

void Context::Start(const HandlersChain& handlers, const std::string& full_path, Params params) {
  // Only the address is kept, so the chain must outlive the run.
  handlers_ = &handlers;
  index_ = 0;
  aborted_ = false;
  full_path_ = full_path;
  params_ = std::move(params);
  if (!handlers.empty()) handlers.front()(*this);
  Next();
}

void Context::Next() {
  // index_ is the handler now running; run those after it until one aborts.
  while (!aborted_ && handlers_ != nullptr && index_ + 1 < handlers_->size()) {
    // Advanced before the call, so a nested Next carries on from there. If handler 0 of three
    // calls Next, 1 and 2 run inside it and the outer loop finds nothing left.
    ++index_;
    (*handlers_)[index_](*this);
  }
}

void Context::AbortWithStatus(int status) {
  response_.status = status;
  response_.written = true;
  Abort();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::string Context::Query(std::string_view name) const {
  // Parsed at the first lookup and reused after that; for a repeated key the first value is
  // returned.
  if (!query_) query_ = util::ParseQuery(request_.raw_query);
  for (const auto& [key, value] : *query_) {
    if (key == name) return value;
  }
  return {};
}

std::string Context::ClientIP() const {
  std::string_view addr = request_.remote_addr;
  // The last colon precedes the port, since IPv6 has its own: "[::1]:80" becomes "[::1]", then
  // "::1".
  std::size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos) addr = addr.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  return std::string(addr);
}

void Context::SetHeader(std::string_view name, std::string value) {
  for (auto& header : response_.headers) {
    if (header.name.size() == name.size() &&
        ::strncasecmp(header.name.data(), name.data(), name.size()) == 0) {
      header.value = std::move(value);
      return;
    }
  }
  response_.headers.push_back({std::string(name), std::move(value)});
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  SetHeader("Content-Type", std::string(content_type));
  response_.body = std::move(body);
  response_.written = true;
}

const std::any* Context::Get(const std::string& key) const {
  auto it = store_.find(key);
  return it == store_.end() ? nullptr : &it->second;
}

}  // namespace moku::http
