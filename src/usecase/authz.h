// The answer policy of the /api group: after the rest of the chain has built
// the (always buffered) answer, the decoded body is checked against the rule
// "an answer whose data.uid differs from the caller's id is not allowed".
// The decision is only reported (in debug mode); the answer leaves unchanged.
// Stateless apart from the debug flag; safe from any thread.
#pragma once

#include "http/context.h"
#include "util/json.h"
#include "util/result.h"

namespace moku::usecase {

// The policy input: caller id, route pattern, path parameters, decoded answer
// (null when the body is not JSON; the reason is logged in debug mode).
util::Json PolicyInput(const http::Context& ctx, bool debug);

// data.authz.allow over the input: false only when input.resource.data.uid
// is present and differs (by value) from input.uid.
util::Result<bool> Decision(const util::Json& input);

http::HandlerFunc AnswerPolicy(bool debug);

}  // namespace moku::usecase
