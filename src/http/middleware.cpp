/*
 * Two handlers wrap the rest of the chain by calling Next: one times it and prints a line
 * afterwards, the other turns exceptions into a 500. An exception that passes through AccessLog
 * skips its logging, so Recovery has to sit inside it for failed requests to be logged.
 */
#include "http/middleware.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>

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

}  // namespace

void AppendAccessLine(std::string& line, const Context& ctx, std::chrono::nanoseconds latency) {
  const Request& req = ctx.Req();
  line += "[MOKU] ";
  line += AccessTimestamp();
  line += " | ";
  char status[16];
  // to_chars writes no terminating null, so the length comes from the end pointer; 16 bytes are
  // enough for a 32-bit int with its sign.
  auto status_end = std::to_chars(status, status + sizeof status, ctx.Resp().status).ptr;
  AppendPadded(line, std::string_view(status, status_end - status), 3, kRight);
  line += " | ";
  AppendPadded(line, util::GoDuration(latency), 13, kRight);
  line += " | ";
  AppendPadded(line, ctx.ClientIP(), 15, kRight);
  line += " | ";
  AppendPadded(line, req.method, 7, kLeft);
  line += " \"";
  line += req.raw_path;
  if (!req.raw_query.empty()) {
    line += '?';
    line += req.raw_query;
  }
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

}  // namespace moku::http
