// The answer policy of the /api group: after the rest of the chain has built
// the (always buffered) answer, the decoded body is checked against the rule
// "an answer whose data.uid differs from the caller's id is not allowed".
// The decision is only reported, so the server installs the policy in debug
// mode only; the answer leaves unchanged. Stateless; safe from any thread.
#pragma once

#include "http/context.h"
#include "util/json.h"

namespace moku::api {

// The policy input: caller id, route pattern, path parameters, decoded answer
// (null when the body is not JSON; the reason is logged).
util::Json PolicyInput(const http::Context& ctx);

// data.authz.allow over the input: false only when input.resource.data.uid
// is present and differs (by value) from input.uid.
bool Decision(const util::Json& input);

// Logs each answer's decision.
http::HandlerFunc AnswerPolicy();

}  // namespace moku::api
