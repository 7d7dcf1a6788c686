/*
 * Chooses the HTTP status of a failed request from a resource's table and writes the error
 * envelope with it.
 */
#include "api/respond.h"

#include "http/envelope.h"
#include "util/text.h"

namespace moku::api {
namespace {

// The route as the table's rows name it.
bool OnRoute(const http::Context& ctx, std::string_view route) {
  if (route.empty()) return true;
  std::string_view method = ctx.Req().method;
  // Equal length is tested first: it keeps route[method.size()] in range and makes method, space
  // and pattern cover the row's whole text, as 3 + 1 + 15 characters do for "GET /api/things/:id".
  return route.size() == method.size() + 1 + ctx.FullPath().size() && route.starts_with(method) &&
         route[method.size()] == ' ' && route.ends_with(ctx.FullPath());
}

}  // namespace

int StatusTable::StatusOf(const http::Context& ctx, const util::Error& error, Stage stage) const {
  if (error.Kind() == util::ErrorKind::kUnavailable) return 503;
  // Order decides: a narrow row must stand before a general one that would also match.
  for (const StatusRule& rule : rules_) {
    if (rule.stage == stage && (!rule.kind || *rule.kind == error.Kind()) &&
        OnRoute(ctx, rule.route)) {
      return rule.status;
    }
  }
  return 500;
}

void Refuse(http::Context& ctx, const util::Error& error, const StatusTable& table, Stage stage) {
  http::JSONError(ctx, table.StatusOf(ctx, error, stage), error);
}

void Refuse(http::Context& ctx, const RequestError& error, const StatusTable& table) {
  http::JSONError(ctx, table.StatusOf(ctx, error, Stage::kRequest), error);
}

std::string MaskSecret(std::string_view secret) { return util::Asterisks(secret); }

}  // namespace moku::api
