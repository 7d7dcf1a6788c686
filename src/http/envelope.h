// The JSON response envelope of every API answer: {"code","msg","data"} in
// that order, with HTML-safe escapes, as application/json; charset=utf-8.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/context.h"
#include "util/json.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace moku::http {

// 200, code 0, "ok", no data member.
void JSONResponse(Context& ctx);
// 200, code 0, "ok", data = payload (written even when empty).
void JSONResponse(Context& ctx, util::Json data);
// 200 with data {"list": items (null when absent), "total": total}.
void JSONList(Context& ctx, util::Json items, std::int64_t total);
// The same with the items already written as a JSON array.
void JSONList(Context& ctx, const util::JsonText& items, std::int64_t total);
// Status S with code S and the error's text; stops the chain and records the
// text for the access log.
void JSONError(Context& ctx, int status, std::string_view message);
inline void JSONError(Context& ctx, int status, const util::Error& error) {
  JSONError(ctx, status, error.Message());
}

}  // namespace moku::http
