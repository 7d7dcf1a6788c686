/*
 * Runs around the handlers: it decides whether the client takes gzip, lets the chain build the
 * answer, then adds Vary and compresses the body if nobody has encoded it yet. The decision
 * travels to the handlers as a flag on the request context.
 */
#include "web/compression.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/text.h"
#include "web/gzip.h"

namespace moku::web {
namespace {

const std::string kAcceptedKey = "web.gzip";

bool ContainsFold(std::string_view text, std::string_view word) {
  auto same = [](char a, char b) {
    // tolower is defined only for unsigned char values and EOF, hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
}

bool IsCompressedImage(std::string_view path) {
  constexpr std::array<std::string_view, 4> kExtensions = {".png", ".gif", ".jpeg", ".jpg"};
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  std::string_view extension = path.substr(dot);
  return std::any_of(kExtensions.begin(), kExtensions.end(), [&](std::string_view known) {
    return util::EqualFoldAscii(known, extension);
  });
}

bool MayCompress(const http::Context& ctx) {
  return !IsCompressedImage(ctx.Req().path) && !ContainsFold(ctx.Header("Connection"), "Upgrade") &&
         !ContainsFold(ctx.Header("Accept"), "text/event-stream");
}

void AddVary(http::Context& ctx) {
  std::string_view vary = http::FindHeader(ctx.Resp().headers, "Vary");
  if (ContainsFold(vary, "Accept-Encoding")) return;
  // The new value is a complete string before SetHeader runs, so the view into the old header is
  // no longer needed.
  ctx.SetHeader("Vary", vary.empty() ? "Accept-Encoding" : std::string(vary) + ", Accept-Encoding");
}

}  // namespace

bool GzipAccepted(const http::Context& ctx) { return ctx.Get(kAcceptedKey) != nullptr; }

void GzipCompression(http::Context& ctx) {
  if (!MayCompress(ctx)) return;
  bool accepted = ContainsFold(ctx.Header("Accept-Encoding"), "gzip");
  // Must come before Next, as handlers ask GzipAccepted while the chain runs; only the key's
  // presence counts.
  if (accepted) ctx.Set(kAcceptedKey, true);
  ctx.Next();
  // Added even when this client does not accept gzip, so a cache does not hand its plain copy to
  // everyone.
  AddVary(ctx);
  http::Response& resp = ctx.Resp();
  // A Content-Encoding already set means the handler sent encoded bytes, which must not be wrapped
  // twice.
  if (!accepted || resp.status != 200 || resp.body.empty() ||
      !http::FindHeader(resp.headers, "Content-Encoding").empty()) {
    return;
  }
  resp.body = Gzip(resp.body);
  ctx.SetHeader("Content-Encoding", "gzip");
}

}  // namespace moku::web
