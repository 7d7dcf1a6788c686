/*
 * Resolves a setting by asking several layers of YAML nodes in turn, and loads or saves those
 * layers. DiscoverConfig picks a path and hands it to ReadFile, which parses the text, flattens it
 * into dotted keys and swaps the result in as the file layer. GetString and IsSet go through
 * Sources::Lookup under the shared lock, while GetBool and GetInt parse the text that GetString
 * returns. WriteFile goes the other way, from dotted keys back to nested tables. Keys are
 * lower-cased both when stored and when looked up, and the maps depend on that.
 */
#include "cli/config.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace moku::cli {
namespace {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A list, a table or a null reads as an empty string, so text getters cannot tell these from an
// absent key; IsSet can.
std::string ScalarText(const YAML::Node& node) {
  return node.IsScalar() ? node.Scalar() : std::string();
}

// Rebuilds JSON recursively as YAML nodes so that Flatten and Lookup handle a single node type.
YAML::Node JsonToYaml(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, member] : value.items()) map[key] = JsonToYaml(member);
      return map;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& item : value) seq.push_back(JsonToYaml(item));
      return seq;
    }
    case nlohmann::json::value_t::null:
      return YAML::Node(YAML::NodeType::Null);
    case nlohmann::json::value_t::string:
      return YAML::Node(value.get<std::string>());
    default:
      // Numbers and booleans keep their JSON spelling as scalar text: 8000 becomes "8000" and true
      // becomes "true", which the typed getters then parse.
      return YAML::Node(value.dump());
  }
}

util::Result<YAML::Node> ParseFile(const std::filesystem::path& path) {
  std::string ext = util::AsciiLower(path.extension().string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail("cannot open " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  // Both parsers report bad syntax by throwing; the catch turns that into an ordinary failure
  // result.
  try {
    if (ext == ".yaml" || ext == ".yml") return YAML::Load(text.str());
    if (ext == ".json") return JsonToYaml(nlohmann::json::parse(text.str()));
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
  return util::Fail("unsupported config type " + ext);
}

// Flattens nested tables into dotted lower-case keys; tables keep an entry too.
void Flatten(const YAML::Node& map, const std::string& prefix,
             std::map<std::string, YAML::Node>& out) {
  for (const auto& member : map) {
    std::string key = prefix + util::AsciiLower(member.first.as<std::string>());
    // With "Database: {DSN: a.db}" this stores "database" as the table and "database.dsn" as
    // "a.db". Two keys that differ only in case share one entry, and the later one wins. A list
    // stays whole under its own key.
    out[key] = member.second;
    if (member.second.IsMap()) Flatten(member.second, key + ".", out);
  }
}

}  // namespace

// The layers behind Config. It has no lock of its own, so callers hold Config's mutex around any
// use of it.
struct Config::Sources {
  struct Flag {
    YAML::Node value;
    bool given = false;
    YAML::Node default_value;
  };
  std::map<std::string, YAML::Node> overrides;
  std::map<std::string, Flag> flags;
  std::map<std::string, YAML::Node> file;
  std::filesystem::path file_used;

  std::optional<YAML::Node> Lookup(const std::string& key, const EnvLookup& env,
                                   bool with_defaults) const {
    // An override wins even when it is an empty string, unlike an environment value, which is
    // skipped when empty.
    if (auto it = overrides.find(key); it != overrides.end()) return it->second;
    auto flag = flags.find(key);
    if (flag != flags.end() && flag->second.given) return flag->second.value;
    // The variable name is just the upper-cased key with its dots kept: "database.dsn" is looked
    // up as "DATABASE.DSN". The lookup runs on each read, so a changed variable shows at once.
    if (auto value = env(util::AsciiUpper(key)); value && !value->empty())
      return YAML::Node(*value);
    if (auto it = file.find(key); it != file.end()) return it->second;
    // Reached only when nothing else has the key. IsSet passes false here, so a bound flag that
    // was not given does not make its key look set.
    if (with_defaults && flag != flags.end()) return flag->second.default_value;
    return std::nullopt;
  }
};

Config::Config() : Config(ProcessEnv) {}

Config::Config(EnvLookup env) : env_(std::move(env)), sources_(std::make_unique<Sources>()) {}

// Defined here because unique_ptr needs the complete Sources type to destroy it, and the header
// only declares that type.
Config::~Config() = default;

void Config::Set(std::string_view key, std::string_view value) {
  std::unique_lock lock(mutex_);
  sources_->overrides[util::AsciiLower(key)] = YAML::Node(std::string(value));
}

void Config::Set(std::string_view key, bool value) {
  std::unique_lock lock(mutex_);
  sources_->overrides[util::AsciiLower(key)] = YAML::Node(value);
}

void Config::Set(std::string_view key, std::int64_t value) {
  std::unique_lock lock(mutex_);
  sources_->overrides[util::AsciiLower(key)] = YAML::Node(value);
}

void Config::BindFlag(std::string_view key, std::string_view value, bool given,
                      std::string_view default_value) {
  std::unique_lock lock(mutex_);
  // Binding the same key again replaces the value, the given mark and the default together.
  sources_->flags[util::AsciiLower(key)] = {YAML::Node(std::string(value)), given,
                                            YAML::Node(std::string(default_value))};
}

util::Result<void> Config::ReadFile(const std::filesystem::path& path) {
  {
    // Selected even when it cannot be read: the installation writes there.
    std::unique_lock lock(mutex_);
    sources_->file_used = path;
  }
  // File access and parsing happen without the lock, so other threads can keep reading the old
  // settings meanwhile.
  auto root = ParseFile(path);
  if (!root) return std::unexpected(root.error());
  // An empty file parses as null and is accepted; it leaves the file layer empty.
  if (!root->IsMap() && !root->IsNull()) return util::Fail("config file is not a table");
  std::map<std::string, YAML::Node> flat;
  try {
    // Built in a local map because a key that is not a scalar throws in the middle of flattening,
    // and the current layer must survive that.
    if (root->IsMap()) Flatten(*root, "", flat);
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
  std::unique_lock lock(mutex_);
  // The whole layer is replaced, not merged: keys that only the previous file had are gone.
  sources_->file = std::move(flat);
  return {};
}

std::string Config::GetString(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto value = sources_->Lookup(util::AsciiLower(key), env_, true);
  return value ? ScalarText(*value) : std::string();
}

bool Config::GetBool(std::string_view key) const { return ParseBoolText(GetString(key)); }

std::int64_t Config::GetInt(std::string_view key) const {
  // Takes no lock itself, since GetString does and the shared mutex must not be locked twice by
  // one thread.
  return ParseIntText(GetString(key)).value_or(0);
}

bool Config::IsSet(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return sources_->Lookup(util::AsciiLower(key), env_, false).has_value();
}

std::string Config::ConfigFileUsed() const {
  std::shared_lock lock(mutex_);
  return sources_->file_used.string();
}

util::Result<void> Config::WriteFile(const std::filesystem::path& path) const {
  std::string ext = path.extension().string();
  if (ext.empty()) return util::Fail("config type could not be determined for " + path.string());
  if (ext != ".yml" && ext != ".yaml") {
    return util::Fail(fmt::format("Unsupported Config Type \"{}\"", ext.substr(1)));
  }
  YAML::Node root(YAML::NodeType::Map);
  {
    // The lock covers only the building of the tree; emitting and disk work come after it is
    // released. An environment value is written only for a key that another layer already names.
    std::shared_lock lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, value] : sources_->overrides) keys.push_back(key);
    for (const auto& [key, flag] : sources_->flags) keys.push_back(key);
    for (const auto& [key, value] : sources_->file) {
      // Tables are left out because their members have entries of their own, and writing a whole
      // table here could wipe out an override placed inside it earlier.
      if (!value.IsMap()) keys.push_back(key);
    }
    for (const std::string& key : keys) {
      // Dereferencing is fine because each key came from a layer that Lookup consults, with
      // defaults included.
      YAML::Node value = *sources_->Lookup(key, env_, true);
      // Walk the dotted key down nested tables, replacing any scalar in the way.
      std::vector<YAML::Node> path{root};
      std::size_t start = 0;
      for (std::size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
        std::string part = key.substr(start, dot - start);
        YAML::Node child = path.back()[part];
        if (!child.IsMap()) {
          path.back()[part] = YAML::Node(YAML::NodeType::Map);
          child = path.back()[part];
        }
        // Pushed as a new handle instead of assigned to a cursor: assigning to a yaml-cpp node
        // changes the node in the tree itself.
        path.push_back(child);
      }
      // Nodes are shared handles, so the value is cloned to keep the output tree apart from the
      // stored settings.
      path.back()[key.substr(start)] = YAML::Clone(value);
    }
  }
  YAML::Emitter out;
  out << root;
  std::string text = std::string(out.c_str()) + "\n";

  // Written beside the target and renamed over it, so readers never see half a
  // file; owner-only because it holds database credentials and secrets. The
  // temporary name is fresh and created exclusively, so a file or link
  // planted in the folder beforehand is never written through.
  std::string temp = path.string() + ".XXXXXX";
  // mkostemp fills in the X's inside temp, so from here on temp is the real name used by the
  // rename and the removal.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return util::Fail("create " + temp + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  // A short count is treated as a failure, so a partly written file never replaces the target.
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Flushed before the rename, so that a crash does not leave the new name pointing at data that
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even after an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    // Taken before the removal, which may change errno.
    std::string reason = std::strerror(errno);
    std::filesystem::remove(temp);
    return util::Fail("write " + path.string() + ": " + reason);
  }
  return {};
}

bool ParseBoolText(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "True", "TRUE"};
  return std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end();
}

std::optional<std::int64_t> ParseIntText(std::string_view text) {
  // A decimal part made only of zeros is dropped ("8000.0" reads as 8000).
  if (auto dot = text.rfind('.'); dot != std::string_view::npos && dot + 1 < text.size() &&
                                  text.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    // For "8000." nothing follows the dot, so it stays and fails later as a non-digit; "8000.5"
    // fails the same way.
    text = text.substr(0, dot);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (text.size() >= 2 && text[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      text.remove_prefix(2);
      prefixed = true;
    } else {
      // The leading zero stays in the text and counts as a digit: "010" gives 0, 1, then 8. "08"
      // is rejected, and a lone "0" never gets here.
      base = 8;
    }
  }
  if (text.empty()) return std::nullopt;
  constexpr unsigned long long kMax = std::numeric_limits<std::int64_t>::max();
  // The magnitude is gathered unsigned, and a negative number may reach one more than a positive
  // one.
  unsigned long long limit = negative ? kMax + 1 : kMax;
  unsigned long long value = 0;
  bool any_digit = false;
  bool last_underscore = false;  // "_" only between digits or right after a base prefix
  for (char c : text) {
    if (c == '_') {
      if ((!any_digit && !prefixed) || last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // Letters a to f map to 10 to 15 and anything else to 99, which is beyond each base, so one
    // comparison rejects both stray characters and digits too large for the base.
    int digit = std::isdigit(u) ? c - '0' : std::isxdigit(u) ? std::tolower(u) - 'a' + 10 : 99;
    if (digit >= base) return std::nullopt;
    unsigned long long d = static_cast<unsigned>(digit);
    // Tests for overflow before multiplying. For 9223372036854775808 the last step has value
    // 922337203685477580 and d 8; (limit - 8) / 10 is 922337203685477579, so it is refused. With a
    // minus sign the limit is one higher and the same digits pass.
    if (value > (limit - d) / static_cast<unsigned>(base)) return std::nullopt;
    value = value * static_cast<unsigned>(base) + d;
    any_digit = true;
    last_underscore = false;
  }
  if (!any_digit || last_underscore) return std::nullopt;
  // The magnitude of the smallest int64 does not fit in a positive int64, so that case is returned
  // directly instead of being negated.
  if (negative)
    return value == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

std::optional<std::filesystem::path> DiscoverConfig(
    Config& config, std::string_view explicit_path,
    const std::vector<std::filesystem::path>& search_dirs) {
  if (!explicit_path.empty()) {
    std::filesystem::path path(explicit_path);
    // An explicit path is final: when it cannot be read, the search directories are not tried.
    return config.ReadFile(path) ? std::optional(path) : std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kExtensions = {
      "json", "toml", "yaml",   "yml",    "properties", "props",
      "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  static constexpr std::array<std::string_view, 3> kReadable = {"json", "yaml", "yml"};
  for (const auto& dir : search_dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (std::string_view ext : kExtensions) {
      // Formats that ReadFile cannot parse are passed over, so a config.toml does not hide a
      // config.yml beside it.
      if (std::find(kReadable.begin(), kReadable.end(), ext) == kReadable.end()) continue;
      std::filesystem::path path = dir / ("config." + std::string(ext));
      if (!std::filesystem::exists(path, ec)) continue;
      // The first existing file ends the search even if reading it fails; later extensions and
      // directories are not tried.
      return config.ReadFile(path) ? std::optional(path) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace moku::cli
