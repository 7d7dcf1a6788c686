// Glob patterns over "/"-separated text, as the access rules use them for
// hosts, paths and methods: "*" alone matches text without "/", "**" alone
// matches anything; otherwise per component "*", "?", "[...]" classes,
// "\" escapes and "{a,b}" alternatives, with "**" components spanning any
// number of components. Compiled once; matching is const and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace moku::auth {

class Glob {
 public:
  // Fails on a malformed pattern (an unclosed "[" or "{", a dangling "\").
  static util::Result<Glob> Compile(std::string_view pattern);

  bool Match(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

  struct Token {
    enum class Kind { kLiteral, kStar, kQuestion, kClass } kind;
    std::string literal;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  using Sequence = std::vector<Token>;
  // One "/"-separated component: alternatives expanded, each a token sequence.
  struct Component {
    bool any_components = false;  // "**"
    std::vector<Sequence> alternatives;
  };

 private:
  enum class Kind { kComponents, kAnyWithoutSlash, kAnything };

  std::string pattern_;
  Kind kind_ = Kind::kComponents;
  std::vector<Component> components_;
};

}  // namespace moku::auth
