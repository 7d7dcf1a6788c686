// The CORS rule every provider that sets up bucket CORS adds, in any
// vendor's rule record, and the read-keep-append-write step they share.
// Pure templates; safe from any thread.
#pragma once

#include <utility>
#include <vector>

#include "util/result.h"

namespace moku::provider {

// Origins "*", methods GET and PUT, the three headers an upload sends, 300 s
// of preflight caching; no identifier, no exposed headers.
template <typename Rule>
Rule UploadRule() {
  Rule rule{};
  rule.allowed_origins = {"*"};
  rule.allowed_methods = {"GET", "PUT"};
  rule.allowed_headers = {"content-type", "content-disposition", "x-amz-acl"};
  rule.max_age_seconds = 300;
  return rule;
}

// A failed read counts as no rules, unless the service did not answer: the
// write would then replace rules that may well be there. Equal rules are not
// looked for.
template <typename Rule, typename Read, typename Write>
util::Result<> AppendUploadRule(Read read, Write write) {
  std::vector<Rule> rules;
  if (auto current = read()) {
    rules = std::move(*current);
  } else if (current.error().no_answer) {
    return std::unexpected(current.error().AsUtil());
  }
  rules.push_back(UploadRule<Rule>());
  auto written = write(rules);
  if (!written) return std::unexpected(written.error().AsUtil());
  return {};
}

}  // namespace moku::provider
