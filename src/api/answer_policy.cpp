#include "api/answer_policy.h"

#include <sstream>

#include "auth/access.h"
#include "util/log.h"

namespace moku::api {
namespace {

// Rego equality: numbers by value, everything else by type and value.
bool SameValue(const util::Json& a, const util::Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const util::Json& s = a.is_number_unsigned() ? b : a;
      const util::Json& u = a.is_number_unsigned() ? a : b;
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  return a == b;
}

}  // namespace

util::Json PolicyInput(const http::Context& ctx) {
  util::Json params = util::Json::array();
  for (const auto& [key, value] : ctx.PathParams()) {
    params.push_back({{"Key", std::string(key)}, {"Value", value}});
  }
  util::Json resource = nullptr;
  std::istringstream body(ctx.Resp().body);
  try {
    body >> resource;  // the first JSON value; anything after it is ignored
  } catch (const util::Json::exception& e) {
    resource = nullptr;
    util::Log("Resource {}", e.what());
  }
  return {{"uid", auth::UidGet(ctx)},
          {"path", ctx.FullPath()},
          {"path_params", params},
          {"resource", resource}};
}

bool Decision(const util::Json& input) {
  const util::Json& resource = input["resource"];
  if (!resource.is_object()) return true;
  auto data = resource.find("data");
  if (data == resource.end() || !data->is_object()) return true;
  auto uid = data->find("uid");
  if (uid == data->end()) return true;
  return SameValue(*uid, input["uid"]);
}

http::HandlerFunc AnswerPolicy() {
  return [](http::Context& ctx) {
    ctx.Next();
    util::Json input = PolicyInput(ctx);
    // Never the answer itself: it may hold session tokens, key secrets and
    // signed addresses. The route pattern is fixed text, safe to print
    // whatever the request path held.
    util::Log("authz uid={} path={} allow={}", input["uid"].get<std::int64_t>(), ctx.FullPath(),
              Decision(input));
  };
}

}  // namespace moku::api
