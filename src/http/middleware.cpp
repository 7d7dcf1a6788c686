#include "http/middleware.h"

#include <chrono>
#include <ctime>
#include <exception>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "util/duration.h"
#include "util/line_writer.h"
#include "util/log.h"

namespace moku::http {
namespace {

// "2006/01/02 - 15:04:05", formatted once per second per thread.
const std::string& AccessTimestamp() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::string stamp = util::LogTimestamp();
    text = stamp.substr(0, 10) + " - " + stamp.substr(11);
    cached_second = now;
  }
  return text;
}

}  // namespace

void AccessLog(Context& ctx) {
  auto start = std::chrono::steady_clock::now();
  ctx.Next();
  auto latency = std::chrono::steady_clock::now() - start;

  const Request& req = ctx.Req();
  // Built in a reused per-thread buffer: this runs for every request.
  thread_local fmt::memory_buffer line;
  line.clear();
  fmt::format_to(std::back_inserter(line),
                 FMT_COMPILE("[MOKU] {} | {:3} | {:>13} | {:>15} | {:<7} \"{}"), AccessTimestamp(),
                 ctx.Resp().status, util::GoDuration(latency), ctx.ClientIP(), req.method,
                 req.raw_path);
  if (!req.raw_query.empty())
    fmt::format_to(std::back_inserter(line), FMT_COMPILE("?{}"), req.raw_query);
  line.push_back('"');
  for (const std::string& error : ctx.Errors()) {
    fmt::format_to(std::back_inserter(line), FMT_COMPILE(" | {}"), error);
  }
  line.push_back('\n');
  util::StdoutLines().Append(std::string_view(line.data(), line.size()));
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
  resp.headers.clear();
  resp.body.clear();
  ctx.AbortWithStatus(500);
}

}  // namespace moku::http
