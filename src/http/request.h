// Small readers of request values used by the API handlers. Pure functions of
// the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.h"

namespace moku::http {

// Integer text as util::ParseInt64 reads it, out-of-range text giving the
// nearest limit and text that is no integer 0.
std::int64_t ParseInt64Saturating(std::string_view text);

// The named query parameter as a saturating int64.
std::int64_t QueryInt64(const Context& ctx, std::string_view name);

// "scheme://host" of the request as the client sees it behind a proxy.
std::string GetOrigin(const Context& ctx);

}  // namespace moku::http
