// The answers handlers give besides the envelope's success forms: a refusal
// whose status the resource's status table chooses, and masked secrets.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/bind.h"
#include "http/context.h"
#include "util/result.h"

namespace moku::api {

// Where a failure arose: reading the request (its body, query or path
// values), finding what the route acts on (a matter by its alias, an account
// by its credentials) where a route then acts on it, or carrying out what
// the route asked for.
enum class Stage { kRequest, kLookup, kOperation };

// One row of a resource's status table. Empty fields match everything.
struct StatusRule {
  Stage stage = Stage::kOperation;
  std::optional<util::ErrorKind> kind = std::nullopt;
  // "METHOD /api/pattern" as registered, e.g. "PATCH /api/matters/:alias/done".
  std::string_view route = {};
  int status = 500;
};

// The statuses of every route of one resource: a failure answers the status
// of the first row that matches it, 500 when none does; whatever the table,
// a busy server answers 503. Built once; read-only afterwards.
class StatusTable {
 public:
  StatusTable(std::initializer_list<StatusRule> rules) : rules_(rules) {}

  int StatusOf(const http::Context& ctx, const util::Error& error, Stage stage) const;

 private:
  std::vector<StatusRule> rules_;
};

// The error form of the envelope with the table's status for the failure:
// the first form for what the route does (or, at `stage`, finds), the
// second for a request that did not bind.
void Refuse(http::Context& ctx, const util::Error& error, const StatusTable& table,
            Stage stage = Stage::kOperation);
void Refuse(http::Context& ctx, const RequestError& error, const StatusTable& table);

// One "*" per character (not byte) of a UTF-8 secret.
std::string MaskSecret(std::string_view secret);

}  // namespace moku::api
