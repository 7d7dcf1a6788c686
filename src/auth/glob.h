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

  // A component compiled to a small automaton: each node consumes what it
  // matches and names the nodes that may follow; a "{a,b}" group is one
  // fork to its alternatives, which all lead on to what follows the group,
  // so the automaton grows with the pattern, never with the product of its
  // groups.
  struct Node {
    enum class Kind { kEnd, kLiteral, kStar, kQuestion, kClass, kFork } kind;
    std::string literal;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<std::size_t> next;  // the follower; a fork's every alternative
  };
  struct Component {
    bool any_components = false;  // "**"
    std::vector<Node> nodes;      // nodes[0] is the end
    std::size_t start = 0;
  };

 private:
  enum class Kind { kComponents, kAnyWithoutSlash, kAnything };

  std::string pattern_;
  Kind kind_ = Kind::kComponents;
  std::vector<Component> components_;
};

}  // namespace moku::auth
