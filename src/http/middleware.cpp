#include "http/middleware.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>

#include "util/duration.h"
#include "util/line_writer.h"
#include "util/log.h"
#include "util/text.h"
#include "util/url.h"

namespace moku::http {
namespace {

// "2006/01/02 - 15:04:05", formatted once per second per thread.
const std::string& AccessTimestamp() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::string stamp = util::LogTimestamp();
    // Index 10, the separator between date and time, is dropped in favour of " - ".
    text = stamp.substr(0, 10) + " - " + stamp.substr(11);
    cached_second = now;
  }
  return text;
}

enum Align { kLeft, kRight };

// Pads with blanks to `width` characters, counting UTF-8 code points (bytes
// that do not continue a sequence); longer text is kept whole.
void AppendPadded(std::string& line, std::string_view text, std::size_t width, Align align) {
  std::size_t characters = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "12.345µs" is 9 bytes but 8
  // characters, so a width of 13 adds 5 blanks.
  for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::size_t padding = characters < width ? width - characters : 0;
  if (align == kRight) line.append(padding, ' ');
  line += text;
  if (align == kLeft) line.append(padding, ' ');
}

constexpr std::string_view kRedacted = "[redacted]";
// The browser application's pages for mailed links (activation, password
// reset): the rest of their path is the link's secret.
constexpr std::string_view kLinkPages[] = {"/u/signin/", "/u/password-reset/"};

void AppendRedactedPair(std::string& line, std::string_view pair) {
  std::size_t equals = pair.find('=');
  auto key = util::PercentDecode(pair.substr(0, equals), true);
  bool secret = key && (util::EqualFoldAscii(*key, "token") || util::EqualFoldAscii(*key, "code"));
  if (equals == std::string_view::npos || !secret) {
    line += pair;
    return;
  }
  line += pair.substr(0, equals + 1);
  line += kRedacted;
}

// The path and query as sent, with a mailed link's secret and every `token`
// and `code` (the installation code) parameter's value replaced: the log outlives what they open.
void AppendRedactedTarget(std::string& line, const Request& req) {
  std::string_view path = req.raw_path;
  for (std::string_view page : kLinkPages) {
    if (path.starts_with(page) || std::string_view(req.path).starts_with(page)) {
      path = page;
      break;
    }
  }
  line += path;
  if (path.size() != req.raw_path.size()) line += kRedacted;
  if (req.raw_query.empty()) return;
  line += '?';
  std::string_view query = req.raw_query;
  for (std::size_t start = 0;;) {
    std::size_t end = query.find('&', start);
    AppendRedactedPair(line, query.substr(start, end - start));
    if (end == std::string_view::npos) break;
    line += '&';
    start = end + 1;
  }
}

}  // namespace

void AppendAccessLine(std::string& line, const Context& ctx, std::chrono::nanoseconds latency) {
  const Request& req = ctx.Req();
  line += "[MOKU] ";
  line += AccessTimestamp();
  line += " | ";
  char status[16];
  auto status_end = std::to_chars(status, status + sizeof status, ctx.Resp().status).ptr;
  AppendPadded(line, std::string_view(status, status_end - status), 3, kRight);
  line += " | ";
  AppendPadded(line, util::GoDuration(latency), 13, kRight);
  line += " | ";
  AppendPadded(line, ctx.ClientIP(), 15, kRight);
  line += " | ";
  AppendPadded(line, req.method, 7, kLeft);
  line += " \"";
  AppendRedactedTarget(line, req);
  line += '"';
  for (const std::string& error : ctx.Errors()) {
    line += " | ";
    line += error;
  }
  line += '\n';
}

void AccessLog(Context& ctx) {
  auto start = std::chrono::steady_clock::now();
  ctx.Next();
  auto latency = std::chrono::steady_clock::now() - start;
  // Built in a reused per-thread buffer: this runs for every request.
  thread_local std::string line;
  line.clear();
  AppendAccessLine(line, ctx, latency);
  // The finished line goes to the shared writer in a single call.
  util::StdoutLines().Append(line);
}

void Recovery(Context& ctx) {
  std::string failure;
  try {
    ctx.Next();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  util::Log("[Recovery] panic recovered: {} {}: {}", ctx.Req().method, ctx.Req().raw_path, failure);
  Response& resp = ctx.Resp();
  // Headers and body set before the exception must not go out with the 500. Errors recorded on the
  // context are kept.
  resp.headers.clear();
  resp.body.clear();
  ctx.AbortWithStatus(500);
}

void NoStore(Context& ctx) {
  ctx.Next();
  if (FindHeader(ctx.Resp().headers, "Cache-Control").empty()) {
    ctx.SetHeader("Cache-Control", "no-store");
  }
}

}  // namespace moku::http
