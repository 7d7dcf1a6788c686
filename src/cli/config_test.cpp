/*
 * Exercises the configuration store against real files and a fake environment. The fixture gives
 * each test an empty directory and a map that stands in for environment variables; tests write
 * files there, load them through ReadFile or DiscoverConfig, and check what the getters return.
 * Later tests save with WriteFile and inspect the result, either by reading it into a second
 * Config or by looking at the directory itself.
 */
#include "cli/config.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace moku::cli {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("moku-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since some tests
    // depend on exactly which files exist.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed
    // before the path is handed to the code under test.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  EnvLookup Env() {
    // Captures the fixture, not a copy of the map, so a test can change env_ after building its
    // Config and the next read sees it. The Config must not outlive the fixture.
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ConfigTest, PrecedenceSetFlagEnvFileDefault) {
  Config config(Env());
  config.BindFlag("port", "8222", false, "8222");
  EXPECT_EQ(config.GetInt("port"), 8222);
  EXPECT_FALSE(config.IsSet("port"));  // a flag default does not count as set

  // The flag was bound as not given, so the file's 8000 beats its 8222. The mixed-case keys in the
  // text show that file keys are lower-cased too.
  ASSERT_TRUE(config.ReadFile(Write("config.yml", "port: 8000\nDatabase:\n  DSN: a.db\n")));
  EXPECT_EQ(config.GetInt("port"), 8000);
  EXPECT_TRUE(config.IsSet("PORT"));
  EXPECT_EQ(config.GetString("database.dsn"), "a.db");  // keys are case-insensitive

  env_["PORT"] = "9000";
  env_["DATABASE.DSN"] = "";  // set but empty counts as absent
  EXPECT_EQ(config.GetInt("port"), 9000);
  EXPECT_EQ(config.GetString("database.dsn"), "a.db");

  // Binding again with given set to true lifts the same flag from the lowest layer to above the
  // environment's 9000.
  config.BindFlag("port", "7000", true, "8222");
  EXPECT_EQ(config.GetInt("port"), 7000);

  // The explicit type is needed: a plain int converts equally well to bool and to int64, so the
  // call would be ambiguous.
  config.Set("port", std::int64_t{6000});
  EXPECT_EQ(config.GetInt("Port"), 6000);
}

TEST_F(ConfigTest, TypedReadsFollowGoParseRules) {
  Config config(Env());
  const std::pair<const char*, bool> bools[] = {
      {"1", true},    {"t", true},    {"T", true},     {"true", true}, {"True", true},
      {"TRUE", true}, {"yes", false}, {"tRUE", false}, {"0", false},   {"", false}};
  for (auto [text, expected] : bools) {
    // Stored as text, so the check covers the parsing in GetBool and not the bool overload of Set.
    config.Set("debug", std::string_view(text));
    EXPECT_EQ(config.GetBool("debug"), expected) << text;
  }
  // GetInt gives 0 for anything it cannot parse, so the 0 rows stand for rejected text: trailing
  // letters, a non-zero fraction, or one past the largest int64. The smallest int64 has the same
  // digits as that last case and is accepted because of its sign.
  const std::pair<const char*, std::int64_t> ints[] = {{"42", 42},
                                                       {"-42", -42},
                                                       {"+7", 7},
                                                       {"abc", 0},
                                                       {"12abc", 0},
                                                       {"0x1F", 31},
                                                       {"010", 8},
                                                       {"0b101", 5},
                                                       {"1_000", 1000},
                                                       {"0x_1F", 31},
                                                       {"8000.0", 8000},
                                                       {"8000.5", 0},
                                                       {"9223372036854775807", INT64_MAX},
                                                       {"9223372036854775808", 0},
                                                       {"-9223372036854775808", INT64_MIN},
                                                       {"", 0}};
  for (auto [text, expected] : ints) {
    config.Set("port", std::string_view(text));
    EXPECT_EQ(config.GetInt("port"), expected) << text;
  }
  // A key that no layer knows reads as the empty string, which then parses as false and 0.
  EXPECT_FALSE(config.GetBool("missing"));
  EXPECT_EQ(config.GetInt("missing"), 0);
  EXPECT_EQ(config.GetString("missing"), "");
}

TEST_F(ConfigTest, InstalledIsPresenceNotTruth) {
  Config config(Env());
  EXPECT_FALSE(config.IsSet("installed"));
  ASSERT_TRUE(config.ReadFile(Write("config.yml", "installed: false\n")));
  // The value in the file is false, yet the key counts as set: IsSet looks only for an entry,
  // never at what it holds.
  EXPECT_TRUE(config.IsSet("installed"));
  EXPECT_FALSE(config.GetBool("installed"));
}

TEST_F(ConfigTest, DiscoveryOrderAndSilentFailures) {
  Config config(Env());
  Write("config.yml", "port: 1\n");
  Write("config.toml", "port = 2\n");
  // The missing directory is skipped, and config.toml is passed over although toml comes before
  // yml in the extension order.
  EXPECT_EQ(DiscoverConfig(config, "", {dir_ / "missing", dir_}), dir_ / "config.yml");
  EXPECT_EQ(config.GetInt("port"), 1);

  Write("config.json", R"({"port": 3, "database": {"driver": "sqlite3"}})");
  EXPECT_EQ(DiscoverConfig(config, "", {dir_}), dir_ / "config.json");  // json wins over yml
  EXPECT_EQ(config.GetInt("port"), 3);
  // JSON objects flatten into the same dotted keys as YAML tables.
  EXPECT_EQ(config.GetString("database.driver"), "sqlite3");

  Config fresh(Env());
  // dir_ holds a valid config.json at this point, so nullopt shows that a failed explicit path
  // does not fall back to the search.
  EXPECT_EQ(DiscoverConfig(fresh, (dir_ / "nope.yml").string(), {dir_}), std::nullopt);
  // The unclosed list makes the YAML parser throw, which must come back as nullopt and not as an
  // exception.
  EXPECT_EQ(DiscoverConfig(fresh, Write("bad.yml", "port: [1,\n").string(), {}), std::nullopt);
  EXPECT_EQ(DiscoverConfig(fresh, Write("x.ini", "port=1\n").string(), {}), std::nullopt);
  EXPECT_EQ(fresh.ConfigFileUsed(), dir_ / "x.ini");  // the last one selected, for the installation
  EXPECT_FALSE(fresh.IsSet("port"));
}

TEST_F(ConfigTest, WriteFileRoundTripsNestedSettings) {
  Config config(Env());
  // Neither flag is given, so only their defaults can reach the written file; the reread port
  // below depends on that.
  config.BindFlag("port", "8222", false, "8222");
  config.BindFlag("debug", "false", false, "false");
  ASSERT_TRUE(config.ReadFile(Write("old.yml", "extra:\n  list: [a, b]\n")));
  // A literal picks the const char* overload. Without it the pointer would convert to bool in
  // preference to string_view, and true would be stored.
  config.Set("database.driver", "sqlite3");
  // The colon and space would start a mapping in unquoted YAML, so this value survives only if the
  // emitter quotes it.
  config.Set("database.dsn", "moku.db?x=1: y");
  config.Set("installed", true);
  auto path = dir_ / "config.yml";
  ASSERT_TRUE(config.WriteFile(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // No flags or overrides are bound here, so what it returns can come only from the written file.
  Config reread(Env());
  ASSERT_TRUE(reread.ReadFile(path));
  EXPECT_EQ(reread.GetString("database.dsn"), "moku.db?x=1: y");
  EXPECT_EQ(reread.GetString("database.driver"), "sqlite3");
  EXPECT_TRUE(reread.GetBool("installed"));
  EXPECT_EQ(reread.GetInt("port"), 8222);
  // A list has no scalar text, so its survival is checked by presence instead of by GetString.
  EXPECT_TRUE(reread.IsSet("extra.list"));
}

// The format follows the extension: only YAML is written.
TEST_F(ConfigTest, WriteFileRefusesPathsItCannotWriteYAMLTo) {
  Config config(Env());
  config.Set("database.dsn", "moku.db");
  for (auto [name, error] : {std::pair{"config", "config type could not be determined for "},
                             std::pair{"config.json", "Unsupported Config Type \"json\""}}) {
    auto written = config.WriteFile(dir_ / name);
    ASSERT_FALSE(written);
    // Only the start is compared, because the first message ends with the path, which differs from
    // run to run.
    EXPECT_TRUE(written.error().Message().starts_with(error)) << written.error().Message();
    // The extension is checked before anything is created, so a refusal leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / name));
  }
  EXPECT_TRUE(config.WriteFile(dir_ / "config.yaml"));
}

// A link planted where a predictable temporary file would go is never
// followed, and nothing but the file itself is left behind.
TEST_F(ConfigTest, WriteFileNeverWritesThroughAPlantedLink) {
  Config config(Env());
  config.Set("database.dsn", "secret-dsn");
  auto victim = Write("victim.txt", "keep me\n");
  auto path = dir_ / "config.yml";
  // The link has a fixed, guessable name next to the target; writing through it would change
  // victim.txt.
  std::filesystem::create_symlink(victim, dir_ / "config.yml.tmp");
  ASSERT_TRUE(config.WriteFile(path));

  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me\n");
  // symlink_status does not follow links, so this fails if the target itself had become a link.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3u);  // victim, planted link, config
}

}  // namespace
}  // namespace moku::cli
