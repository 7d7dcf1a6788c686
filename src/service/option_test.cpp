/*
 * Runs the option registry with recording boot functions to pin down when a component is booted,
 * what is stored afterwards and what is logged. The fixture's tests repeat for each database
 * engine and look at the table with plain SQL as well as through the DAO, so stored text is
 * checked apart from the code that wrote it. The database handle is global: tests that need the
 * state before installation take it away and put it back.
 */
#include "service/option.h"

#include <regex>
#include <thread>
#include <vector>

#include "dao/testing.h"

namespace moku::service {
namespace {

using dao::testing::Message;

db::Opts Object(util::Json json) { return db::Opts(std::move(json)); }

// A component that records the values it was booted with, failing with
// `failure` when one is set.
struct Component {
  // The function holds a pointer to this component, so the component must outlive its last call
  // through the registry.
  BootFunc Boot() {
    return [this](const db::Opts& opts) -> util::Result<void> {
      // Recorded before the failure is returned, so refused boots count as well.
      booted.push_back(opts);
      if (!failure.empty()) return util::Fail(failure);
      return {};
    };
  }

  std::vector<db::Opts> booted;
  // Empty means that the boot succeeds.
  std::string failure;
};

// The process log lines written while `work` ran, without their time stamps.
template <class F>
std::vector<std::string> LoggedBy(F&& work) {
  ::testing::internal::CaptureStderr();
  work();
  std::string text = ::testing::internal::GetCapturedStderr();
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  // A final line feed adds no empty line, and a last line without one is still taken. For "a\nb"
  // the starts are 0, 2 and then 3, the size, which ends the loop.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    lines.push_back(std::regex_replace(line, kStamp, ""));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class OptionRegistryTest : public dao::testing::DaoTest {
 protected:
  // Inserts the text with SQL, which allows values that are not JSON.
  void Store(const std::string& name, const std::string& opts_text) {
    auto done = db_->Run([&](db::Session& s) -> util::Result<void> {
      auto n = s.Exec("INSERT INTO moku_option (name, opts, created, updated) VALUES (?, ?, ?, ?)",
                      {name, opts_text, s.Now().DbText(), s.Now().DbText()});
      if (!n) return std::unexpected(n.error());
      return {};
    });
    ASSERT_TRUE(done) << Message(done);
  }

  std::string StoredText(const std::string& name) {
    std::string text = "<none>";
    auto done = db_->Run([&](db::Session& s) {
      return s.Query("SELECT opts FROM moku_option WHERE name = ? AND deleted IS NULL", {name},
                     {db::ColumnKind::kText}, [&](db::Row& row) -> util::Result<void> {
                       text = std::get<std::string>(row[0]);
                       return {};
                     });
    });
    EXPECT_TRUE(done) << Message(done);
    return text;
  }

  // Declared before the registry, which is initialised with a copy of it.
  dao::OptionDao options_;
  OptionRegistry registry_{options_};
  Component mail_;
};

TEST_P(OptionRegistryTest, RegistrationBootsFromTheStoredValue) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // opts text; none: no record
    std::string failure;
    std::size_t boots;
    std::vector<std::string> log;
    // A failed boot leaves the stored text alone; a missing record becomes "{}".
    std::string stored_after;
  };
  const Case cases[] = {
      {"settings that boot",
       R"({"host":"smtp.example.com"})",
       "",
       1,
       {},
       R"({"host":"smtp.example.com"})"},
      {"settings of an unreachable server",
       R"({"host":"127.0.0.1","port":1})",
       "dial tcp 127.0.0.1:1: connect: connection refused",
       1,
       {"ERR: opt-core.email boot failed: dial tcp 127.0.0.1:1: connect: connection refused"},
       R"({"host":"127.0.0.1","port":1})"},
      {"an empty object", "{}", "", 0, {"WARN: skip boot for the component core.email"}, "{}"},
      {"no record", std::nullopt, "", 0, {}, "{}"},
  };
  for (const auto& c : cases) {
    // Clears the rows of the previous case, so that the count of one below holds for this case
    // alone.
    ASSERT_TRUE(db_->Run([](db::Session& s) -> util::Result<void> {
      if (auto n = s.Exec("DELETE FROM moku_option"); !n) return std::unexpected(n.error());
      return {};
    }));
    if (c.stored) Store("core.email", *c.stored);
    // Lives for one round only. The registry keeps its function, but the next registration
    // replaces it before it could be called again.
    Component mail{.failure = c.failure};
    auto log = LoggedBy([&] { registry_.Register("core.email", mail.Boot()); });
    EXPECT_EQ(log, c.log) << c.what;
    ASSERT_EQ(mail.booted.size(), c.boots) << c.what;
    if (c.boots > 0) {
      EXPECT_EQ(mail.booted[0].ToText(), c.stored) << c.what;
    }
    EXPECT_EQ(StoredText("core.email"), c.stored_after) << c.what;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_option"), 1) << c.what;
  }
}

TEST_P(OptionRegistryTest, UnreadableStoredValueIsLoggedAndKept) {
  // The read fails for a reason other than a missing record, so the registry must log it and must
  // not put an empty object over the text.
  Store("core.email", "not json");
  auto log = LoggedBy([&] { registry_.Register("core.email", mail_.Boot()); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("ERR: opt-core.email boot failed: ")) << log[0];
  EXPECT_TRUE(mail_.booted.empty());
  EXPECT_EQ(StoredText("core.email"), "not json");
}

TEST_P(OptionRegistryTest, NotInstalledWaitsForTheFirstUpdate) {
  // With no handle, registration returns before it reads, writes or logs.
  db::InstallHandle(nullptr);
  auto log = LoggedBy([&] { registry_.Register("core.email", mail_.Boot()); });
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(mail_.booted.empty());
  // Without a database an update boots but cannot store.
  db::Opts settings = Object({{"host", "smtp.example.com"}, {"port", 587}});
  EXPECT_EQ(Message(registry_.Update("core.email", settings)), "database not initialized");

  db::InstallHandle(db_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_option"), 0);
  ASSERT_TRUE(registry_.Update("core.email", settings));
  // Two boots: the update that could not store had already booted the component, as the boot comes
  // first.
  ASSERT_EQ(mail_.booted.size(), 2u);
  EXPECT_EQ(mail_.booted[1], settings);
  EXPECT_EQ(options_.Get("core.email").value(), settings);
}

TEST_P(OptionRegistryTest, UpdateBootsThenReplacesTheWholeValue) {
  registry_.Register("core.email", mail_.Boot());
  ASSERT_TRUE(
      registry_.Update("core.site", Object({{"name", "Drive"}, {"invite_required", true}})));
  ASSERT_TRUE(registry_.Update("core.site", Object({{"name", "Moku"}})));
  EXPECT_EQ(StoredText("core.site"), R"({"name":"Moku"})");  // no merge
  ASSERT_TRUE(registry_.Update("anything", Object(util::Json::object())));
  EXPECT_EQ(StoredText("anything"), "{}");
  EXPECT_TRUE(mail_.booted.empty());  // neither has a boot function

  // Both updates reach the boot function, but only the accepted value is stored.
  db::Opts good = Object({{"host", "smtp.example.com"}, {"username", "ops"}});
  ASSERT_TRUE(registry_.Update("core.email", good));
  mail_.failure = "invalid port: x";
  auto refused = registry_.Update("core.email", Object({{"host", "smtp.example.com:x"}}));
  EXPECT_EQ(Message(refused), "invalid port: x");
  EXPECT_EQ(mail_.booted.size(), 2u);
  EXPECT_EQ(options_.Get("core.email").value(), good);  // nothing stored
}

TEST_P(OptionRegistryTest, SecondRegistrationReplacesTheFirst) {
  Component first, second;
  registry_.Register("core.email", first.Boot());  // creates the empty option
  // Finds the empty object left by the first registration, hence the warning and no boot.
  auto log = LoggedBy([&] { registry_.Register("core.email", second.Boot()); });
  EXPECT_EQ(log, std::vector<std::string>{"WARN: skip boot for the component core.email"});
  ASSERT_TRUE(registry_.Update("core.email", Object({{"host", "h"}})));
  EXPECT_TRUE(first.booted.empty());
  EXPECT_EQ(second.booted.size(), 1u);
}

// Each boot must see the value the previous update stored: no other update
// may run between an update's boot and its store.
TEST_P(OptionRegistryTest, UpdatesApplyOneAtATime) {
  // Stored before a boot function exists, so the boot at registration already has a value to
  // compare with.
  ASSERT_TRUE(registry_.Update("core.email", Object({{"n", -1}})));
  // Needs no lock of its own: boots run under the registry's mutex, and the last read follows the
  // joins.
  db::Opts configured = options_.Get("core.email").value();
  std::atomic<int> mismatches{0};
  registry_.Register("core.email", [&](const db::Opts& opts) -> util::Result<void> {
    // If another update ran between a boot and its store, the table would still hold an older
    // value than the last one booted. The boot may read through the DAO, but calling the registry
    // here would deadlock on its mutex.
    if (options_.Get("core.email").value() != configured) ++mismatches;
    configured = opts;
    return {};
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 8; ++i) {
        // The writers use 0 to 7, 100 to 107 and 200 to 207, so no two updates store equal values
        // and a stale one cannot pass unnoticed.
        EXPECT_TRUE(registry_.Update("core.email", Object({{"n", w * 100 + i}})));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(options_.Get("core.email").value(), configured);
}

TEST(OptionRegistry, TheOptionServiceUpdatesThroughItsRegistry) {
  auto previous = db::CurrentHandle();
  // Without a database the update fails at the store, after the boot, which is enough to show that
  // the call went through the registry.
  db::InstallHandle(nullptr);
  Component component;
  OptionRegistry registry;
  registry.Register("test.service", component.Boot());
  Option option(registry);
  EXPECT_EQ(Message(option.Update("test.service", Object({{"on", true}}))),
            "database not initialized");
  ASSERT_EQ(component.booted.size(), 1u);
  EXPECT_TRUE(component.booted[0].GetBool("on"));
  db::InstallHandle(previous);
}

INSTANTIATE_TEST_SUITE_P(Engines, OptionRegistryTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::service
