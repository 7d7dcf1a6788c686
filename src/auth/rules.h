// The role rules of the API: a YAML table built into the program, compiled
// once into glob matchers. Deciding a request reads the compiled table only;
// a RuleSet is immutable and safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/glob.h"
#include "util/result.h"

namespace moku::auth {

struct Rule {
  std::int64_t id = 0;
  Glob host;
  Glob path;
  Glob method;
  std::vector<std::string> authorized_roles;
  bool allow_anyone = false;

  bool Grants(const std::vector<std::string>& roles) const;
};

class RuleSet {
 public:
  // Parses a YAML sequence of rules (id, host, path, method, and either
  // authorized_roles or allow_anyone).
  static util::Result<RuleSet> Parse(std::string_view yaml);
  // The built-in table.
  static std::string_view BuiltIn();

  // The matching rule with the largest id; nullptr when none matches.
  const Rule* Decide(std::string_view host, std::string_view path, std::string_view method) const;
  std::size_t size() const { return rules_.size(); }

 private:
  std::vector<Rule> rules_;  // largest id first; equal ids keep table order
};

}  // namespace moku::auth
