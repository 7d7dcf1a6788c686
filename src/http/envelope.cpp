/*
 * Builds the bodies of API answers and hands them to Context::Data. Successes carry code 0, while
 * errors repeat the HTTP status as their code. Lists go either through a Json tree or, when their
 * items are already serialized, through plain text assembly.
 */
#include "http/envelope.h"

namespace moku::http {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

util::Json Envelope(int code, std::string_view message) {
  util::Json body = util::Json::object();
  body["code"] = code;
  body["msg"] = message;
  return body;
}

}  // namespace

void JSONResponse(Context& ctx) { ctx.Data(200, kJsonType, util::DumpJSON(Envelope(0, "ok"))); }

void JSONResponse(Context& ctx, util::Json data) {
  util::Json body = Envelope(0, "ok");
  body["data"] = std::move(data);
  ctx.Data(200, kJsonType, util::DumpJSON(body));
}

void JSONList(Context& ctx, util::Json items, std::int64_t total) {
  util::Json data = util::Json::object();
  data["list"] = std::move(items);
  data["total"] = total;
  JSONResponse(ctx, std::move(data));
}

void JSONList(Context& ctx, const util::JsonText& items, std::int64_t total) {
  constexpr std::string_view kHead = R"({"code":0,"msg":"ok","data":{"list":)";
  std::string body;
  // The 40 spare bytes cover the 9 of the total key, up to 20 for the number and 2 closing braces.
  body.reserve(kHead.size() + items.text.size() + 40);
  body += kHead;
  body += items.text;
  body += ",\"total\":";
  body += std::to_string(total);
  body += "}}";
  ctx.Data(200, kJsonType, std::move(body));
}

void JSONError(Context& ctx, int status, std::string_view message) {
  ctx.AddError(std::string(message));
  ctx.Data(status, kJsonType, util::DumpJSON(Envelope(status, message)));
  // Abort only sets a flag, so the calling handler keeps running until it returns.
  ctx.Abort();
}

}  // namespace moku::http
