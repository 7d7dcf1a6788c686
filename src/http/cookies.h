// Request cookies: the first value of a named cookie in the Cookie headers,
// surrounding double quotes removed. Pure function of the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace moku::http {

std::optional<std::string> CookieValue(const Context& ctx, std::string_view name);

}  // namespace moku::http
