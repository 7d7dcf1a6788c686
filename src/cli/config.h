// The process-wide configuration store: dotted, case-insensitive keys read
// from five sources (in-memory sets, explicit flags, environment, the
// configuration file, flag defaults). Thread-safe: reads share a lock, sets
// and file loads take it exclusively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace moku::cli {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class Config {
 public:
  Config();  // the process environment
  explicit Config(EnvLookup env);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Highest priority: values the program sets while it runs.
  void Set(std::string_view key, std::string_view value);
  void Set(std::string_view key, const char* value) { Set(key, std::string_view(value)); }
  void Set(std::string_view key, bool value);
  void Set(std::string_view key, std::int64_t value);

  // A command-line flag bound to `key`: its value counts only when it was
  // given on the command line; otherwise its default is the lowest source.
  void BindFlag(std::string_view key, std::string_view value, bool given,
                std::string_view default_value);

  // Reads a YAML or JSON file by its extension. Failures leave the settings
  // as they were (the error says why); the path is the file used either way.
  util::Result<void> ReadFile(const std::filesystem::path& path);

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;         // 1 t T true True TRUE
  std::int64_t GetInt(std::string_view key) const;  // 0 when not a number
  bool IsSet(std::string_view key) const;           // any source but a flag default
  std::string ConfigFileUsed() const;

  // Writes every known setting, resolved through the sources, as nested YAML.
  util::Result<void> WriteFile(const std::filesystem::path& path) const;

 private:
  struct Sources;
  mutable std::shared_mutex mutex_;
  EnvLookup env_;
  std::unique_ptr<Sources> sources_;
};

// True for "1", "t", "T", "true", "True" and "TRUE"; false for anything else.
bool ParseBoolText(std::string_view text);
// An optional sign, then an integer in decimal, hexadecimal ("0x"), octal
// ("0o", or a leading "0") or binary ("0b"), with "_" allowed between digits
// and after a prefix, and a fraction of zeros ignored ("8000.0"); nullopt
// when it is not such a number or is beyond the int64 range.
std::optional<std::int64_t> ParseIntText(std::string_view text);

// Finds the configuration file (an explicit path, or "config.<ext>" in the
// search directories, extensions in their fixed order) and reads it. Returns
// the path read, or nullopt when there was none or it could not be read.
std::optional<std::filesystem::path> DiscoverConfig(
    Config& config, std::string_view explicit_path,
    const std::vector<std::filesystem::path>& search_dirs);

}  // namespace moku::cli
