// The configuration reader: the input as a YAML or a JSON file (the first
// byte picks which), read into a store without environment, then every
// setting looked up and written out again; and the number and truth texts
// settings are read with.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/config.h"
#include "input.h"

namespace {

// One file per process and extension, rewritten for each input and removed
// when the process ends.
struct Scratch {
  explicit Scratch(const char* suffix)
      : path(std::filesystem::temp_directory_path() /
             ("moku-fuzz-config-" + std::to_string(::getpid()) + suffix)) {}
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch yaml(".yaml"), json(".json"), out("-out.yaml");
  auto [variant, input] = moku::fuzz::Variant(moku::fuzz::Text(data, size), 2);
  (void)moku::cli::ParseIntText(input);
  (void)moku::cli::ParseBoolText(input);

  const auto& path = variant == 0 ? yaml.path : json.path;
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  moku::cli::Config config([](const std::string&) { return std::optional<std::string>(); });
  if (config.ReadFile(path)) {
    for (const char* key : {"server.port", "database.driver", "database.dsn", "log.level",
                            "limits.max_body_bytes", "site.secure"}) {
      (void)config.GetString(key);
      (void)config.GetInt(key);
      (void)config.GetBool(key);
    }
    (void)config.WriteFile(out.path);
  }
  return 0;
}
