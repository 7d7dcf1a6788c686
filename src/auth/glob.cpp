/*
 * Compiles a pattern into token sequences once, then tests text against them by backtracking.
 * Compile cuts the pattern at "/", keeps a whole "**" component as a marker, and expands the
 * braces of the others into plain alternatives before tokenizing them. Match cuts the text the
 * same way, pairs components recursively and compares tokens inside each pair. Because cutting
 * comes first, no brace group, class or escape reaches across a slash. Literals compare as bytes,
 * while "?", classes and the steps of "*" go by code point.
 */
#include "auth/glob.h"

#include <cstdint>
#include <utility>

namespace moku::auth {

namespace {

using Token = Glob::Token;
using Sequence = Glob::Sequence;

// Decodes one UTF-8 code point at `pos` (a bad byte counts as itself).
char32_t NextRune(std::string_view text, std::size_t& pos) {
  // Plain char may be signed, which would turn bytes from 0x80 up negative and break the
  // comparisons below. The caller must pass a `pos` inside the text.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 1;
  // A sequence cut off by the end of the text counts as single bytes, so `pos` never passes the
  // end.
  if (pos + length > text.size()) length = 1;
  // The mask keeps the payload bits of the lead byte: for E6 97 A5 it gives 6, and the two
  // following bytes extend that to 0x65E5.
  char32_t rune = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) rune = (rune << 6) | (byte(pos + i) & 0x3F);
  pos += length;
  return rune;
}

// Splits at top-level "," inside a brace group that starts after `open`;
// returns the alternatives and sets `close` to the matching "}".
util::Result<std::vector<std::string>> BraceGroup(std::string_view text, std::size_t open,
                                                  std::size_t& close) {
  std::vector<std::string> alternatives{""};
  int depth = 0;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) break;
      // The backslash stays with its character, since the alternative is scanned again by
      // ExpandBraces and Tokenize, which must still see the escape.
      alternatives.back() += text.substr(i, 2);
      ++i;
      continue;
    }
    if (c == '{') ++depth;
    // At depth 0 this brace ends the group; otherwise the same test steps out of a nested one.
    // Nested text is copied whole, so "{a,b{c,d}}" yields "a" and "b{c,d}".
    if (c == '}' && depth-- == 0) {
      close = i;
      return alternatives;
    }
    if (c == ',' && depth == 0) {
      alternatives.emplace_back();
      continue;
    }
    alternatives.back() += c;
  }
  return util::Fail("syntax error in pattern: unclosed '{'");
}

// Expands the first top-level brace group (recursively) into plain patterns.
util::Result<std::vector<std::string>> ExpandBraces(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '[') {  // braces inside a class are literal
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != ']') j += text[j] == '\\' ? 2 : 1;
      // Leaves `i` on the "]" for the loop to step over. With no "]" the scan ends here and
      // Tokenize reports the unclosed class.
      i = j;
      continue;
    }
    if (text[i] != '{') continue;
    std::size_t close = 0;
    auto group = BraceGroup(text, i, close);
    if (!group) return std::unexpected(group.error());
    std::vector<std::string> out;
    for (const std::string& alternative : *group) {
      // The recursion expands nested groups and those further right, so results multiply:
      // "{a,b}{c,d}" becomes ac, ad, bc, bd.
      auto expanded = ExpandBraces(std::string(text.substr(0, i)) + alternative +
                                   std::string(text.substr(close + 1)));
      if (!expanded) return expanded;
      out.insert(out.end(), expanded->begin(), expanded->end());
    }
    return out;
  }
  return std::vector<std::string>{std::string(text)};
}

util::Result<Sequence> Tokenize(std::string_view text) {
  Sequence tokens;
  auto literal = [&tokens](std::string_view piece) {
    // Adjacent literal pieces share one token, so "a\*b" becomes the single literal "a*b".
    if (tokens.empty() || tokens.back().kind != Token::Kind::kLiteral) {
      tokens.push_back({Token::Kind::kLiteral, {}, false, {}});
    }
    tokens.back().literal += piece;
  };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return util::Fail("syntax error in pattern: trailing '\\'");
      std::size_t start = i + 1, end = start;
      NextRune(text, end);
      literal(text.substr(start, end - start));
      i = end;
    } else if (c == '*') {
      // A run of stars matches the same as one star, and collapsing it spares MatchSequence
      // needless backtracking.
      if (tokens.empty() || tokens.back().kind != Token::Kind::kStar) {
        tokens.push_back({Token::Kind::kStar, {}, false, {}});
      }
      ++i;
    } else if (c == '?') {
      tokens.push_back({Token::Kind::kQuestion, {}, false, {}});
      ++i;
    } else if (c == '[') {
      Token token{Token::Kind::kClass, {}, false, {}};
      ++i;
      if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
        token.negated = true;
        ++i;
      }
      bool closed = false;
      while (i < text.size()) {
        // A "]" before any range is an ordinary member, so "[]a]" holds "]" and "a", while "[]"
        // never closes.
        if (text[i] == ']' && !token.ranges.empty()) {
          closed = true;
          ++i;
          break;
        }
        if (text[i] == '\\') ++i;
        if (i >= text.size()) break;
        char32_t low = NextRune(text, i), high = low;
        // A "-" right before "]" is a member, not a range. A single character is stored as a range
        // with equal ends.
        if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
          ++i;
          if (text[i] == '\\') ++i;
          if (i >= text.size()) break;
          high = NextRune(text, i);
        }
        token.ranges.emplace_back(low, high);
      }
      if (!closed) return util::Fail("syntax error in pattern: unclosed '['");
      tokens.push_back(std::move(token));
    } else {
      std::size_t end = i;
      NextRune(text, end);
      literal(text.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

bool MatchSequence(const Sequence& tokens, std::size_t index, std::string_view text,
                   std::size_t pos) {
  if (index == tokens.size()) return pos == text.size();
  const Token& token = tokens[index];
  switch (token.kind) {
    case Token::Kind::kLiteral:
      // `pos` never exceeds the text size, which compare would answer with an exception. Text
      // shorter than the literal simply compares unequal.
      return text.compare(pos, token.literal.size(), token.literal) == 0 &&
             MatchSequence(tokens, index + 1, text, pos + token.literal.size());
    case Token::Kind::kStar:
      // Tries the shortest span first. The rest is tested before the end check, so a star can
      // match nothing and can also reach the end of the text.
      for (std::size_t at = pos;; NextRune(text, at)) {
        if (MatchSequence(tokens, index + 1, text, at)) return true;
        if (at >= text.size()) return false;
      }
    case Token::Kind::kQuestion:
      if (pos >= text.size()) return false;
      NextRune(text, pos);
      return MatchSequence(tokens, index + 1, text, pos);
    case Token::Kind::kClass: {
      if (pos >= text.size()) return false;
      char32_t rune = NextRune(text, pos);
      bool inside = false;
      for (auto [low, high] : token.ranges) inside = inside || (low <= rune && rune <= high);
      return inside != token.negated && MatchSequence(tokens, index + 1, text, pos);
    }
  }
  return false;
}

// Gives at least one part, even for empty text, and keeps empty ones: "/a/" yields "", "a", "".
// The views point into `text`, which must outlive them.
std::vector<std::string_view> SplitComponents(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = text.find('/', start);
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
  if (ti == text.size()) return false;
  for (const Sequence& alternative : component.alternatives) {
    // The first matching alternative decides. Each one consumes exactly one component, so trying
    // another could not change the outcome for the rest.
    if (MatchSequence(alternative, 0, text[ti], 0))
      return MatchComponents(pattern, pi + 1, text, ti + 1);
  }
  return false;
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
  for (std::string_view part : SplitComponents(pattern)) {
    Component component;
    // Tested before brace expansion, so only a bare "**" spans components; "a**" or "{**,b}" gets
    // ordinary stars that stay within one.
    if (part == "**") {
      component.any_components = true;
    } else {
      auto expanded = ExpandBraces(part);
      if (!expanded) return std::unexpected(expanded.error());
      // An empty part still yields one empty sequence, which matches only an empty component. That
      // is how a leading "/" in the pattern requires one in the text.
      for (const std::string& plain : *expanded) {
        auto tokens = Tokenize(plain);
        if (!tokens) return std::unexpected(tokens.error());
        component.alternatives.push_back(std::move(*tokens));
      }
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
  // A default-constructed Glob has no components and matches nothing, since the split text has at
  // least one.
  return MatchComponents(components_, 0, SplitComponents(text), 0);
}

}  // namespace moku::auth
