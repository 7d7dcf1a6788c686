/*
 * Turns the YAML rule table into compiled patterns and picks the rule that decides a request.
 * Parse compiles the three patterns of an entry, refuses the whole table on the first bad entry,
 * and sorts by id so that Decide can stop at the first match. Decide names a rule without looking
 * at roles; Grants on that rule then tells whether they suffice.
 */
#include "auth/rules.h"

#include <algorithm>

#include <yaml-cpp/yaml.h>

namespace moku::auth {
namespace {

// Ids set the precedence, not the position in the text. Rule 0 is the fallback: a PUT under
// /api/storages fits both it and rule 102, and 102 wins, so a member is not granted it.
constexpr std::string_view kBuiltInRules = R"yaml(
# 默认注册用户才能访问
- id: 0
  host: "*"
  path: "**"
  method: "*"
  authorized_roles: ["admin", "member"]
# 站点信息允许匿名访问
- id: 10
  host: "*"
  path: "/api/system/options/core.site"
  method: "GET"
  allow_anyone: true
# 登录接口允许任何人访问
- id: 11
  host: "*"
  path: "/api/tokens"
  method: "{POST,DELETE}"
  allow_anyone: true
# 注册接口允许任何人访问
- id: 12
  host: "*"
  path: "/api/users"
  method: "POST"
  allow_anyone: true
# 注册接口允许任何人访问
- id: 12
  host: "*"
  path: "/api/users/*"
  method: "PATCH"
  allow_anyone: true
# 分享接口允许匿名访问
- id: 13
  host: "*"
  path: "/api/shares/**"
  method: "GET"
  allow_anyone: true
# 分享提取接口允许匿名访问
- id: 14
  host: "*"
  path: "/api/shares/*/token"
  method: "POST"
  allow_anyone: true
# 搜索公开资源
- id: 20
  host: "*"
  path: "/api/search"
  method: "GET"
  allow_anyone: true
# 获取公开资源
- id: 21
  host: "*"
  path: "/api/pub/matters/**"
  method: "GET"
  allow_anyone: true
# 获取公开用户
- id: 22
  host: "*"
  path: "/api/spaces"
  method: "GET"
  allow_anyone: true
# 获取公开用户信息
- id: 23
  host: "*"
  path: "/api/users/public/**"
  method: "GET"
  allow_anyone: true
# 下载接口允许匿名访问
- id: 15
  host: "*"
  path: "/api/matters/*/link"
  method: "GET"
  allow_anyone: true
# 以下规则限制只能由管理员请求
- id: 101
  host: "*"
  path: "/api/storages"
  method: "POST"
  authorized_roles: ["admin"]
- id: 102
  host: "*"
  path: "/api/storages/**"
  method: "{PUT,PATCH,DELETE}"
  authorized_roles: ["admin"]
- id: 103
  host: "*"
  path: "/api/users"
  method: "GET"
  authorized_roles: ["admin"]
- id: 104
  host: "*"
  path: "/api/users/**"
  method: "{PUT,DELETE}"
  authorized_roles: ["admin"]
- id: 105
  host: "*"
  path: "/api/system/options/*"
  method: "PUT"
  authorized_roles: ["admin"]
- id: 106
  host: "*"
  path: "/api/system/options/core.email"
  method: "GET"
  authorized_roles: ["admin"]
)yaml";

// The existence test comes first because yaml-cpp throws when a missing node is asked for its
// type.
util::Result<Glob> Pattern(const YAML::Node& entry, const char* key) {
  if (!entry[key] || !entry[key].IsScalar()) return util::Fail(std::string("rule without ") + key);
  return Glob::Compile(entry[key].as<std::string>());
}

}  // namespace

// One shared role is enough; an empty list passes only through allow_anyone.
bool Rule::Grants(const std::vector<std::string>& roles) const {
  if (allow_anyone) return true;
  for (const auto& role : roles) {
    if (std::find(authorized_roles.begin(), authorized_roles.end(), role) !=
        authorized_roles.end()) {
      return true;
    }
  }
  return false;
}

std::string_view RuleSet::BuiltIn() { return kBuiltInRules; }

util::Result<RuleSet> RuleSet::Parse(std::string_view yaml) {
  RuleSet set;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsSequence()) return util::Fail("rules: not a sequence");
    for (const auto& entry : root) {
      Rule rule;
      // A missing or non-numeric id throws and ends in the catch below.
      rule.id = entry["id"].as<std::int64_t>();
      auto host = Pattern(entry, "host");
      auto path = Pattern(entry, "path");
      auto method = Pattern(entry, "method");
      // Checked before any of them is dereferenced; with several bad patterns the first in this
      // order is reported.
      for (auto* compiled : {&host, &path, &method}) {
        if (!*compiled) return std::unexpected(compiled->error());
      }
      rule.host = std::move(*host);
      rule.path = std::move(*path);
      rule.method = std::move(*method);
      if (entry["authorized_roles"]) {
        rule.authorized_roles = entry["authorized_roles"].as<std::vector<std::string>>();
      }
      // Absent means false; testing for the key first keeps the conversion from throwing.
      rule.allow_anyone = entry["allow_anyone"] && entry["allow_anyone"].as<bool>();
      if (!rule.allow_anyone && rule.authorized_roles.empty()) {
        return util::Fail("rules: rule " + std::to_string(rule.id) + " grants nobody");
      }
      set.rules_.push_back(std::move(rule));
    }
  } catch (const YAML::Exception& e) {
    return util::Fail(e.what());
  }
  // Decide relies on this order. Two built-in rules share id 12, and the stable sort keeps them as
  // written.
  std::stable_sort(set.rules_.begin(), set.rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.id > b.id; });
  return set;
}

const Rule* RuleSet::Decide(std::string_view host, std::string_view path,
                            std::string_view method) const {
  for (const Rule& rule : rules_) {
    // The pointer refers into rules_, so it is good only while this set lives.
    if (rule.method.Match(method) && rule.path.Match(path) && rule.host.Match(host)) return &rule;
  }
  return nullptr;
}

}  // namespace moku::auth
