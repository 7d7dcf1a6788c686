// Router-wide middleware: the access log (one line per request on standard
// output) and crash recovery (500 with an empty body). Stateless; safe from
// any thread.
#pragma once

#include "http/context.h"

namespace moku::http {

void AccessLog(Context& ctx);
void Recovery(Context& ctx);

}  // namespace moku::http
