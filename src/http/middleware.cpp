#include "http/middleware.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "util/duration.h"
#include "util/log.h"

namespace moku::http {
namespace {

void WriteStdout(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void AccessLog(Context& ctx) {
  auto start = std::chrono::steady_clock::now();
  ctx.Next();
  auto latency = std::chrono::steady_clock::now() - start;

  const Request& req = ctx.Req();
  std::string path = req.raw_path;
  if (!req.raw_query.empty()) path += "?" + req.raw_query;
  std::string stamp = util::LogTimestamp();
  stamp[10] = ' ';  // "2006/01/02 - 15:04:05"
  std::string line = fmt::format("[MOKU] {} - {} | {:3} | {:>13} | {:>15} | {:<7} \"{}\"",
                                 stamp.substr(0, 10), stamp.substr(11), ctx.Resp().status,
                                 util::GoDuration(latency), ctx.ClientIP(), req.method, path);
  for (const std::string& error : ctx.Errors()) line += " | " + error;
  line += '\n';
  WriteStdout(line);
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
