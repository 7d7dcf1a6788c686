#include "model/object_key.h"

#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "util/path.h"
#include "util/random.h"

namespace moku::model {
namespace {

// Uses localtime_r because localtime shares one buffer between threads. In the result tm_year
// counts from 1900 and tm_mon from 0, which the builders correct.
std::tm LocalNow(const util::Clock& clock) {
  std::time_t seconds = clock().Unix();
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A variable's value cleaned on its own, so that its ".." elements cannot
// climb out of the place the variable holds in the key. Its leading and
// trailing separators stay, since the template may rely on them
// ("$RAW_PATH$RAW_NAME").
std::string ConfinedValue(std::string_view value) {
  // Both slashes separate elements, so "..\8\x" becomes "8/x".
  std::vector<std::string> parts;
  util::AppendCleanElements(value, "/\\", parts);
  std::string inner = util::JoinElements(parts);
  bool leading = !value.empty() && IsSeparator(value.front());
  bool trailing = !value.empty() && IsSeparator(value.back());
  // A value such as "../" has no elements left but still ends with a separator, so it becomes a
  // single "/".
  if (inner.empty()) return leading || trailing ? "/" : "";
  return (leading ? "/" : "") + inner + (trailing ? "/" : "");
}

// The name without its extension, so that "$RAW_NAME.$RAW_EXT" does not
// repeat it.
std::string NameStem(const std::string& name) {
  return name.substr(0, name.size() - NameExtension(name).size());
}

// The variables whose values are drawn at random for each file: a key that
// holds one of them belongs to that file alone.
bool IsUnique(const MatterEnv& env) {
  return env.name == "$UUID" || env.name == "$RAND_8KEY" || env.name == "$RAND_16KEY";
}

struct Rendered {
  std::vector<std::string> parts;  // the key's elements
  std::size_t root_parts = 0;      // how many of them are the root path's
  bool rooted = false;             // the root path starts with a separator
  std::vector<std::string> unique_values;
};

Rendered Render(const Matter& matter, const std::string& root_path,
                const std::string& file_template, const util::Clock& clock) {
  const std::string& pattern =
      file_template.empty() ? std::string(kDefaultFileTemplate) : file_template;
  const auto& envs = MatterEnvs();
  std::vector<std::string> values;
  values.reserve(envs.size());
  for (const auto& env : envs) values.push_back(ConfinedValue(env.builder(matter, clock)));

  Rendered out;
  std::string rendered;
  for (std::size_t pos = 0; pos < pattern.size();) {
    bool replaced = false;
    if (pattern[pos] == '$') {
      for (std::size_t i = 0; i < envs.size(); ++i) {
        if (pattern.compare(pos, envs[i].name.size(), envs[i].name) == 0) {
          rendered += values[i];
          if (IsUnique(envs[i])) out.unique_values.push_back(values[i]);
          pos += envs[i].name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) rendered += pattern[pos++];
  }

  // The template's own text may hold ".." too: it never removes any of the
  // root path.
  util::AppendCleanElements(root_path, "/\\", out.parts);
  out.root_parts = out.parts.size();
  util::AppendCleanElements(rendered, "/\\", out.parts, out.root_parts);
  out.rooted = !root_path.empty() && (root_path[0] == '/' || root_path[0] == '\\');
  return out;
}

std::string Joined(const Rendered& rendered) {
  std::string joined = util::JoinElements(rendered.parts);
  return rendered.rooted ? "/" + joined : joined;
}

// Whether a random value of the template survived into the key (a ".." of
// the file's name may have removed the element that held it).
bool HoldsUniquePart(const Rendered& rendered, const std::string& key) {
  for (const std::string& value : rendered.unique_values) {
    if (!value.empty() && key.find(value) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

const std::vector<MatterEnv>& MatterEnvs() {
  using M = const Matter&;
  using C = const util::Clock&;
  static const std::vector<MatterEnv> envs{
      {"$UID", "用户ID", "10001", [](M m, C) { return std::to_string(m.uid); }},
      {"$UUID", "UUID", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       [](M, C) { return util::NewUUID(); }},
      {"$RAW_PATH", "初始上传路径", "文稿/简历", [](M m, C) { return m.parent; }},
      {"$RAW_NAME", "初始文件名", "张三-简历", [](M m, C) { return NameStem(m.name); }},
      {"$RAW_EXT", "初始文件后缀", "pdf",
       [](M m, C) {
         std::string ext = NameExtension(m.name);
         return ext.empty() ? ext : ext.substr(1);
       }},
      {"$RAND_8KEY", "8位随机字符", "mCUoR35r", [](M, C) { return util::RandomText(8); }},
      {"$RAND_16KEY", "16位随机字符", "e1CbDUNfyVP3sScJ",
       [](M, C) { return util::RandomText(16); }},
      {"$NOW_DATE", "当前时间-日期", "20210101",
       [](M, C c) {
         std::tm t = LocalNow(c);
         return fmt::format("{:04}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
       }},
      {"$NOW_YEAR", "当前时间-年", "2021",
       [](M, C c) { return std::to_string(LocalNow(c).tm_year + 1900); }},
      {"$NOW_MONTH", "当前时间-月", "01",
       [](M, C c) { return std::to_string(LocalNow(c).tm_mon + 1); }},
      {"$NOW_DAY", "当前时间-日", "01", [](M, C c) { return std::to_string(LocalNow(c).tm_mday); }},
      {"$NOW_HOUR", "当前时间-时", "12",
       [](M, C c) { return std::to_string(LocalNow(c).tm_hour); }},
      {"$NOW_MIN", "当前时间-分", "30", [](M, C c) { return std::to_string(LocalNow(c).tm_min); }},
      {"$NOW_SEC", "当前时间-秒", "10", [](M, C c) { return std::to_string(LocalNow(c).tm_sec); }},
      {"$NOW_UNIX", "当前时间-时间戳", "1612631185",
       [](M, C c) { return std::to_string(c().Unix()); }},
  };
  return envs;
}

std::string RenderObjectKey(const Matter& matter, const std::string& root_path,
                            const std::string& file_template, const util::Clock& clock) {
  return Joined(Render(matter, root_path, file_template, clock));
}

std::string UniqueObjectKey(const Matter& matter, const std::string& root_path,
                            const std::string& file_template, const util::Clock& clock) {
  Rendered rendered = Render(matter, root_path, file_template, clock);
  if (HoldsUniquePart(rendered, Joined(rendered))) return Joined(rendered);
  // The random element goes just above the file's own last element, below
  // the root path, where nothing of the rendered text can remove it.
  const std::size_t size = rendered.parts.size();
  const std::size_t at = size > rendered.root_parts ? size - 1 : size;
  rendered.parts.insert(rendered.parts.begin() + static_cast<std::ptrdiff_t>(at),
                        util::RandomText(kUniquePartLength));
  return Joined(rendered);
}

void Matter::BuildObject(const std::string& root_path, const std::string& file_template,
                         const util::Clock& clock) {
  if (IsDir()) return;
  object = UniqueObjectKey(*this, root_path, file_template, clock);
}

}  // namespace moku::model
