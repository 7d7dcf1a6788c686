/*
 * Sends one HTTP request over libcurl and turns the outcome into a Response or an error with a
 * kind. Send takes the calling thread's curl handle, sets it up from the request and the client's
 * options, and blocks in curl_easy_perform. During that call curl passes the answer to OnHeader
 * and OnBody, which fill a Response on Send's stack. Afterwards the size limit is checked before
 * curl's own result code, and the status is read last.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace moku::net {
namespace {

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged, which suits
// header names.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are cut at the back only, because curl delivers each header line with its CRLF. The
  // result is a view into the input, so the input must outlive it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must have run before the first handle is made, and threads may get here
  // together; call_once makes the others wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One handle per thread: curl_easy_reset keeps its connection cache, so calls
// from the same thread to the same host reuse the connection.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  // If curl_easy_init failed, the pointer is still null, so the thread's next call tries again.
  if (!handle) {
    GlobalInit();
    handle.reset(curl_easy_init());
  } else {
    // Clears the options of the previous call; otherwise the NOBODY of a HEAD would carry over
    // into the next GET.
    curl_easy_reset(handle.get());
  }
  return handle.get();
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  // curl_slist_append returns the head of the same list, so ownership is given up first: reset
  // alone would free the nodes that next points to. On failure the old list is untouched and still
  // owned.
  list.release();
  list.reset(next);
  return true;
}

struct Sink {
  Response* response;
  std::size_t limit;
  // Tells Send that the transfer was stopped by the limit and not by a fault of the connection.
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // A body of exactly the limit still passes. Returning fewer bytes than were offered makes curl
  // abort the transfer.
  if (sink->response->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->response->body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say) starts a new header block.
    response->headers = Headers();
    return n;
  }
  std::size_t colon = line.find(':');
  // The blank line that ends a header block has no colon and is skipped here; returning n lets the
  // transfer go on.
  if (colon == std::string_view::npos || colon == 0) return n;
  response->headers.Add(std::string(line.substr(0, colon)),
                        std::string(Trim(line.substr(colon + 1))));
  return n;
}

// Failures where the peer never gave a whole answer: nothing in the request
// was wrong, so a later try may succeed.
bool NoAnswer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    // A failed certificate check or an unsupported scheme ends up here, and Send reports it as
    // kInternal.
    default:
      return false;
  }
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

util::Error NoAnswer(std::string_view service, std::string_view detail) {
  return util::Error(fmt::format("{} did not answer in time: {}", service, detail),
                     util::ErrorKind::kUnavailable);
}

void Headers::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const Field& field) { return EqualsIgnoreCase(field.first, name); });
  // The new field goes to the end, not to the place of the one it replaces.
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    // The view points into the stored string and is valid only until the fields change or the
    // Headers object goes away.
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

util::Result<Response> HttpClient::Send(const Request& request) const {
  CURL* curl = ThreadHandle();
  if (curl == nullptr) return util::Fail("curl: cannot create a handle");

  Response response;
  Sink sink{&response, options_.max_body_bytes};
  char error[CURL_ERROR_SIZE] = {};

  Slist headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers.Fields()) {
    // curl works out the length from the body size set below; a caller's differing value would
    // contradict the bytes sent.
    if (EqualsIgnoreCase(name, "Content-Length")) continue;
    if (EqualsIgnoreCase(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!Append(headers, line)) return util::Fail("curl: out of memory");
  }
  // Without these curl adds a form Content-Type and, for large bodies, an
  // "Expect: 100-continue" round trip.
  if (!has_content_type && !Append(headers, "Content-Type:")) {
    return util::Fail("curl: out of memory");
  }
  // A name with a colon and nothing after it removes curl's own field, unlike the semicolon form
  // above, which sends an empty one.
  if (!Append(headers, "Expect:")) return util::Fail("curl: out of memory");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for its timeouts, which does not work in a process with many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host; the option before it only checks the
  // chain of trust.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // curl keeps the pointer and does not copy the list, so headers must live until the transfer is
  // over.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Without NOBODY curl would wait for a body that the answer to a HEAD never carries.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // PUT and POST come here even with an empty body, so that "Content-Length: 0" is sent. The
  // explicit size lets the body hold zero bytes, and curl reads it in place without a copy.
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode code = curl_easy_perform(curl);
  // The handle outlives this call: leave no pointer to this frame in it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // The query is left out of messages: it may hold a signature.
  std::string_view where = std::string_view(request.url).substr(0, request.url.find('?'));
  // Must come before the check of code: the abort in OnBody also makes curl report a write error,
  // whose text would not mention the limit.
  if (sink.too_large) {
    return util::Fail(fmt::format("{} {}: answer larger than {} bytes", request.method, where,
                                  options_.max_body_bytes));
  }
  if (code != CURLE_OK) {
    std::string_view detail = Trim(error);
    return util::Fail(fmt::format("{} {}: {}{}{}", request.method, where, curl_easy_strerror(code),
                                  detail.empty() ? "" : ": ", detail),
                      NoAnswer(code) ? util::ErrorKind::kUnavailable : util::ErrorKind::kInternal);
  }
  // curl writes a long through this pointer, so it cannot be the int field of the Response.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace moku::net
