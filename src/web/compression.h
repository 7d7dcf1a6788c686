// gzip compression of answers, as middleware. A request may get a compressed
// answer when its Accept-Encoding names gzip, unless it asks for a .png,
// .gif, .jpeg or .jpg file (already compressed), upgrades the connection or
// waits for an event stream. Handlers that hold compressed bytes already ask
// GzipAccepted and send those; other 200 answers are compressed here. Every
// answer whose form depends on the request's Accept-Encoding says so in Vary.
// Stateless; safe from any thread.
#pragma once

#include "http/context.h"

namespace moku::web {

void GzipCompression(http::Context& ctx);

// True inside GzipCompression's chain when the answer may be sent compressed.
bool GzipAccepted(const http::Context& ctx);

}  // namespace moku::web
