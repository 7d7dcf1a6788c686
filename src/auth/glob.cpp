/*
 * Compiles glob patterns and matches text against them in two layers. Compile splits the pattern
 * at "/" and turns each part into a small automaton, or into a marker when the part is "**". Match
 * splits the text the same way; MatchComponents then pairs pattern parts with text parts, trying
 * the possible spans of each "**", and MatchComponent runs one automaton over one part. Matching
 * keeps its working state in locals, so a compiled Glob is not changed by it.
 */
#include "auth/glob.h"

#include <cstdint>
#include <utility>

namespace moku::auth {

namespace {

using Node = Glob::Node;

// Decodes one UTF-8 code point at `pos` (a bad byte counts as itself).
char32_t NextRune(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  // The high bits of the lead byte give the length; a stray continuation byte falls through to 1.
  // Callers make sure that pos is inside the text.
  std::size_t length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the reads
  // below in range.
  if (pos + length > text.size()) length = 1;
  // The mask keeps the lead's payload bits: for 日 (E6 97 A5) the length is 3, E6 & 0F is 6, and
  // the loop shifts in 17 and 25 (hex) to give U+65E5.
  char32_t rune = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) rune = (rune << 6) | (byte(pos + i) & 0x3F);
  pos += length;
  return rune;
}

// Reads one component's pattern into its automaton. A sequence is built from
// its end backwards, so that every node already knows its follower; a group's
// alternatives all end at the node that follows the group.
class ComponentCompiler {
 public:
  explicit ComponentCompiler(std::string_view text) : text_(text) {}

  util::Result<Glob::Component> Compile() {
    Glob::Component component;
    // The end node goes in first, so that index 0 can serve as the follower of the last item. An
    // empty part has no items and starts at the end node, matching only empty text.
    nodes_.push_back({Node::Kind::kEnd, {}, false, {}, {}});
    auto tokens = Sequence(false);
    if (!tokens) return std::unexpected(tokens.error());
    component.start = Emit(*tokens, 0);
    component.nodes = std::move(nodes_);
    return component;
  }

 private:
  // A token before compilation: a node without followers, or a group.
  struct Item {
    Node node;
    std::vector<std::vector<Item>> alternatives;  // a group's
  };

  // Items up to the end, or inside a group up to its next "," or "}" (left
  // unread).
  util::Result<std::vector<Item>> Sequence(bool in_group) {
    std::vector<Item> items;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // Outside a group "," and "}" are ordinary characters and become literals.
      if (in_group && (c == ',' || c == '}')) return items;
      util::Result<void> read;
      if (c == '{') {
        read = Group(items);
      } else if (c == '[') {
        read = Class(items);
      } else if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return util::Fail("syntax error in pattern: trailing '\\'");
        ++pos_;
        Literal(items);
      } else if (c == '*') {
        ++pos_;
        // Adjacent stars collapse into one, so "a**b" within a component means the same as "a*b".
        if (items.empty() || items.back().node.kind != Node::Kind::kStar) {
          items.push_back({{Node::Kind::kStar, {}, false, {}, {}}, {}});
        }
      } else if (c == '?') {
        ++pos_;
        items.push_back({{Node::Kind::kQuestion, {}, false, {}, {}}, {}});
      } else {
        Literal(items);
      }
      if (!read) return std::unexpected(read.error());
    }
    if (in_group) return util::Fail("syntax error in pattern: unclosed '{'");
    return items;
  }

  // One code point at pos_, joined to a literal just before it.
  void Literal(std::vector<Item>& items) {
    std::size_t start = pos_;
    NextRune(text_, pos_);
    if (items.empty() || items.back().node.kind != Node::Kind::kLiteral) {
      items.push_back({{Node::Kind::kLiteral, {}, false, {}, {}}, {}});
    }
    items.back().node.literal += text_.substr(start, pos_ - start);
  }

  util::Result<void> Group(std::vector<Item>& items) {
    Item group;
    group.node.kind = Node::Kind::kFork;
    do {
      // Sequence(true) succeeds only when it stops at "," or "}", so text_[pos_] in the loop
      // condition is in range.
      ++pos_;  // the "{" or ","
      auto alternative = Sequence(true);
      if (!alternative) return std::unexpected(alternative.error());
      group.alternatives.push_back(std::move(*alternative));
    } while (text_[pos_] == ',');
    ++pos_;  // the "}"
    items.push_back(std::move(group));
    return {};
  }

  util::Result<void> Class(std::vector<Item>& items) {
    Node node{Node::Kind::kClass, {}, false, {}, {}};
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '!' || text_[pos_] == '^')) {
      node.negated = true;
      ++pos_;
    }
    while (pos_ < text_.size()) {
      // A "]" closes the class only after a first member: "[]a]" holds "]" and "a", while "[]" is
      // unclosed.
      if (text_[pos_] == ']' && !node.ranges.empty()) {
        ++pos_;
        items.push_back({std::move(node), {}});
        return {};
      }
      if (text_[pos_] == '\\') ++pos_;
      if (pos_ >= text_.size()) break;
      char32_t low = NextRune(text_, pos_), high = low;
      // A "-" right before the closing "]" is a member itself: "[a-]" holds "a" and "-".
      if (pos_ + 1 < text_.size() && text_[pos_] == '-' && text_[pos_ + 1] != ']') {
        ++pos_;
        if (text_[pos_] == '\\') ++pos_;
        if (pos_ >= text_.size()) break;
        high = NextRune(text_, pos_);
      }
      node.ranges.emplace_back(low, high);
    }
    return util::Fail("syntax error in pattern: unclosed '['");
  }

  // The nodes of `items` followed by node `follow`; returns the first one.
  std::size_t Emit(std::vector<Item>& items, std::size_t follow) {
    // For "a{b,c}d" this stores d as node 1, b as 2, c as 3, the fork as 4 and a as 5, the start;
    // b and c both lead to 1. An empty alternative adds no node and returns `follow` itself.
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      Node node = std::move(item->node);
      if (node.kind == Node::Kind::kFork) {
        for (auto& alternative : item->alternatives) node.next.push_back(Emit(alternative, follow));
      } else {
        node.next = {follow};
      }
      nodes_.push_back(std::move(node));
      follow = nodes_.size() - 1;
    }
    return follow;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
};

bool InClass(const Node& node, char32_t rune) {
  bool inside = false;
  for (auto [low, high] : node.ranges) inside = inside || (low <= rune && rune <= high);
  return inside != node.negated;
}

// Walks the automaton over one component's text. Each (node, position) is
// tried at most once, so a match costs at most nodes × (length + 1) steps
// however the stars and groups combine.
bool MatchComponent(const Glob::Component& component, std::string_view text) {
  // Positions run from 0 to text.size() inclusive, since the end node is tried behind the last
  // byte.
  const std::size_t width = text.size() + 1;
  std::vector<bool> seen(component.nodes.size() * width);
  std::vector<std::pair<std::size_t, std::size_t>> pending{{component.start, 0}};
  while (!pending.empty()) {
    auto [index, pos] = pending.back();
    pending.pop_back();
    if (seen[index * width + pos]) continue;
    seen[index * width + pos] = true;
    const Node& node = component.nodes[index];
    std::size_t after = pos;
    switch (node.kind) {
      case Node::Kind::kEnd:
        if (pos == text.size()) return true;
        break;
      case Node::Kind::kLiteral:
        if (text.compare(pos, node.literal.size(), node.literal) == 0) {
          pending.emplace_back(node.next[0], pos + node.literal.size());
        }
        break;
      case Node::Kind::kStar:
        // Either the star is done, or it takes one code point and stays on the same node.
        pending.emplace_back(node.next[0], pos);
        if (pos < text.size()) {
          NextRune(text, after);
          pending.emplace_back(index, after);
        }
        break;
      case Node::Kind::kQuestion:
      case Node::Kind::kClass:
        if (pos < text.size()) {
          char32_t rune = NextRune(text, after);
          if (node.kind == Node::Kind::kQuestion || InClass(node, rune)) {
            pending.emplace_back(node.next[0], after);
          }
        }
        break;
      case Node::Kind::kFork:
        for (std::size_t next : node.next) pending.emplace_back(next, pos);
        break;
    }
  }
  return false;
}

std::vector<std::string_view> SplitComponents(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = text.find('/', start);
    // A count of npos takes the rest of the text. Empty parts are kept: "/a/" gives "", "a" and
    // "", and empty text gives one empty part.
    parts.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool MatchComponents(const std::vector<Glob::Component>& pattern, std::size_t pi,
                     const std::vector<std::string_view>& text, std::size_t ti) {
  if (pi == pattern.size()) return ti == text.size();
  const Glob::Component& component = pattern[pi];
  if (component.any_components) {
    // As the last component "**" needs at least one (possibly empty) component.
    if (pi + 1 == pattern.size()) return ti < text.size();
    for (std::size_t k = ti; k <= text.size(); ++k) {
      if (MatchComponents(pattern, pi + 1, text, k)) return true;
    }
    return false;
  }
  // Must come before text[ti] is read below.
  if (ti == text.size()) return false;
  return MatchComponent(component, text[ti]) && MatchComponents(pattern, pi + 1, text, ti + 1);
}

}  // namespace

util::Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  if (pattern == "*") {
    glob.kind_ = Kind::kAnyWithoutSlash;
    return glob;
  }
  if (pattern == "**") {
    glob.kind_ = Kind::kAnything;
    return glob;
  }
  // The split comes before groups are read, so a group cannot span a "/": "{a/b,c}" yields "{a",
  // which fails as unclosed.
  for (std::string_view part : SplitComponents(pattern)) {
    Component component;
    if (part == "**") {
      // Such a component has no nodes, which is why MatchComponents looks at this flag before it
      // runs an automaton.
      component.any_components = true;
    } else {
      auto compiled = ComponentCompiler(part).Compile();
      if (!compiled) return std::unexpected(compiled.error());
      component = std::move(*compiled);
    }
    glob.components_.push_back(std::move(component));
  }
  return glob;
}

bool Glob::Match(std::string_view text) const {
  switch (kind_) {
    case Kind::kAnyWithoutSlash:
      return text.find('/') == std::string_view::npos;
    case Kind::kAnything:
      return true;
    case Kind::kComponents:
      break;
  }
  return MatchComponents(components_, 0, SplitComponents(text), 0);
}

}  // namespace moku::auth
