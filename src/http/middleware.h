// Middleware of the frame: the access log (one line per request on standard
// output, secrets in the address left out), crash recovery (500 with an
// empty body) and the API's no-store rule. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "http/context.h"

namespace moku::http {

void AccessLog(Context& ctx);
// The access-log line of a served request, line break included:
// [MOKU] 2006/01/02 - 15:04:05 | 404 |      12.345µs |       127.0.0.1 | GET     "/api/x?y=1" |
// error
void AppendAccessLine(std::string& line, const Context& ctx, std::chrono::nanoseconds latency);
void Recovery(Context& ctx);
// Answers of an API carry what is the caller's own (tokens, secrets, key
// pairs): `Cache-Control: no-store` unless the handler chose its caching.
void NoStore(Context& ctx);

}  // namespace moku::http
