/*
 * Answers a request for a path in an embedded tree. ServeFile sends a 301 until the URL has its
 * one proper form, then picks the file, a folder's index page or a listing. ServeContent sends the
 * chosen file whole, as its gzip copy or in byte ranges, and decides about ranges first. Nothing
 * is kept between requests.
 */
#include "web/static_files.h"

#include <fmt/format.h>

#include "util/random.h"
#include "util/text.h"
#include "web/byte_ranges.h"
#include "web/compression.h"

namespace moku::web {
namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The last segment of the path as the client sent it, trailing "/" aside.
std::string_view RawBaseName(std::string_view raw_path) {
  if (raw_path.size() > 1 && raw_path.back() == '/') raw_path.remove_suffix(1);
  // With no "/" left, rfind gives npos and adding 1 wraps to 0, so the whole text is the name.
  // "/img/" gives "img", and "/" gives an empty name.
  return raw_path.substr(raw_path.rfind('/') + 1);
}

// A redirect relative to the request's own URL, which the client resolves.
void LocalRedirect(http::Context& ctx, std::string location) {
  if (!ctx.Req().raw_query.empty()) location += "?" + ctx.Req().raw_query;
  ctx.SetHeader("Location", std::move(location));
  ctx.AbortWithStatus(301);
}

// The frame marks every answer nosniff, these too.
void PlainError(http::Context& ctx, int status, std::string_view text) {
  ctx.Data(status, kPlainText, std::string(text) + "\n");
}

void ServeListing(http::Context& ctx, const Entry& dir) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : dir.children) {
    std::string escaped = util::HtmlEscape(name);
    body += fmt::format("<a href=\"{}\">{}</a>\n", escaped, escaped);
  }
  body += "</pre>\n";
  ctx.Data(200, "text/html; charset=utf-8", std::move(body));
}

std::string NewBoundary() {
  // 30 random bytes make 60 hex digits, within the 70 characters a multipart boundary may have,
  // and are most unlikely to occur in a file.
  unsigned char bytes[30];
  util::RandomBytes(bytes, sizeof bytes);
  std::string boundary;
  for (unsigned char b : bytes) boundary += fmt::format("{:02x}", b);
  return boundary;
}

void ServePartial(http::Context& ctx, const Entry& file, std::string_view content_type,
                  const std::vector<ByteRange>& ranges) {
  std::size_t size = file.data.size();
  if (ranges.size() == 1) {
    const ByteRange& range = ranges.front();
    ctx.SetHeader("Content-Range", range.ContentRange(size));
    ctx.Data(206, content_type, std::string(file.data.substr(range.start, range.length)));
    return;
  }
  std::string boundary = NewBoundary();
  std::string body;
  for (const ByteRange& range : ranges) {
    // From the second part on, the delimiter starts with a line break that belongs to it and not
    // to the bytes before it, so each part's data stays exact.
    body +=
        fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                    body.empty() ? "" : "\r\n", boundary, range.ContentRange(size), content_type);
    body += file.data.substr(range.start, range.length);
  }
  body += fmt::format("\r\n--{}--\r\n", boundary);
  ctx.Data(206, "multipart/byteranges; boundary=" + boundary, std::move(body));
}

void ServeContent(http::Context& ctx, const Entry& file, std::string_view content_type) {
  if (content_type.empty()) content_type = file.content_type;
  // Set before the outcome is known, so the 416 and the partial answers carry the file's headers
  // too.
  for (const http::Header& header : file.headers) ctx.SetHeader(header.name, header.value);
  ctx.SetHeader("Accept-Ranges", "bytes");
  // The files carry no validators, so an If-Range never matches: whole file.
  std::string_view range_header = ctx.Header("If-Range").empty() ? ctx.Header("Range") : "";
  RangePlan plan = PlanRanges(range_header, file.data.size());
  if (plan.kind == RangePlan::kUnsatisfiable) {
    ctx.SetHeader("Content-Range", fmt::format("bytes */{}", file.data.size()));
    PlainError(ctx, 416, "invalid range: failed to overlap");
  } else if (plan.kind == RangePlan::kPartial) {
    ServePartial(ctx, file, content_type, plan.ranges);
  } else if (GzipAccepted(ctx) && !file.gzipped.empty()) {
    // Reached for whole answers only, as a range holds plain bytes and must not be labelled gzip.
    // A file without a gzip copy takes the plain branch.
    ctx.SetHeader("Content-Encoding", "gzip");
    ctx.Data(200, content_type, std::string(file.gzipped));
  } else {
    ctx.Data(200, content_type, std::string(file.data));
  }
}

}  // namespace

void ServeFile(http::Context& ctx, const FileSystem& fs, std::string_view path,
               std::string_view content_type) {
  // Tested before the file is looked up, so it redirects even when the folder has no index page.
  if (path.ends_with("/index.html")) return LocalRedirect(ctx, "./");
  const Entry* entry = fs.Open(path);
  if (entry == nullptr) return ctx.Data(404, "text/plain", "404 page not found");
  // A folder's path ends with "/" and a file's does not, as links within
  // them are resolved against it.
  bool slash = path.ends_with('/');
  // Taken from the raw path so that escapes survive: a folder asked for as "/a%20b" is sent to
  // "a%20b/".
  std::string_view base = RawBaseName(ctx.Req().raw_path);
  if (entry->is_dir && !slash) return LocalRedirect(ctx, fmt::format("{}/", base));
  if (!entry->is_dir && slash) return LocalRedirect(ctx, fmt::format("../{}", base));
  if (entry->is_dir) {
    // The path ends with "/" here, so "/docs/" gives "/docs/index.html". An index.html that is
    // itself a folder counts as none.
    const Entry* index = fs.Open(fmt::format("{}{}", path, kIndexPage));
    if (index == nullptr || index->is_dir) return ServeListing(ctx, *entry);
    entry = index;
  }
  ServeContent(ctx, *entry, content_type);
}

}  // namespace moku::web
