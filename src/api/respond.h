// The answers handlers give besides the envelope's success forms: a refusal
// whose status the route chooses by the error's kind, and masked secrets.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"
#include "util/result.h"

namespace moku::api {

// The status a route answers for each kind of error; 0 takes `otherwise`.
// Whatever the route, a busy server answers 503.
struct Statuses {
  int otherwise = 500;
  int invalid = 0;
  int not_found = 0;
  int conflict = 0;
  int forbidden = 0;
};

int StatusOf(const util::Error& error, const Statuses& statuses);

// The error form of the envelope with the route's status for the error.
void Refuse(http::Context& ctx, const util::Error& error, const Statuses& statuses = {});

// One "*" per character (not byte) of a UTF-8 secret.
std::string MaskSecret(std::string_view secret);

}  // namespace moku::api
