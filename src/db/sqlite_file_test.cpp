/*
 * Checks which file a data source name resolves to and which mode a new database file gets. The
 * first test runs a table of names through SqliteFileOf; the second calls CreatePrivateFile on
 * real paths in a temporary directory and reads the permission bits back with stat. The umask
 * belongs to the whole process, so that test restores it right after the call.
 */
#include "db/sqlite_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace moku::db {
namespace {

TEST(SqliteFile, NamesTheFileOfTheDataSource) {
  struct Case {
    std::string_view dsn;
    std::optional<std::string> path;
    bool created = true;
  };
  const Case cases[] = {
      {"moku.db", "moku.db"},
      {"/var/lib/moku/moku.db", "/var/lib/moku/moku.db"},
      {"file:moku.db?cache=shared", "moku.db"},
      {"file:///var/lib/a%20b.db", "/var/lib/a b.db"},
      {"file://localhost/var/lib/moku.db#x", "/var/lib/moku.db"},
      {"file:moku.db?mode=ro", "moku.db", false},
      {"file:moku.db?cache=shared&mode=rwc", "moku.db", true},
      {":memory:", std::nullopt},
      {"file::memory:?cache=shared", std::nullopt},
      {"file:shared?mode=memory&cache=shared", std::nullopt},
      {"file:", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto file = SqliteFileOf(c.dsn);
    ASSERT_EQ(file.has_value(), c.path.has_value()) << c.dsn;
    // Both sides are nullopt here, so there is no path to compare.
    if (!file) continue;
    EXPECT_EQ(file->path, *c.path) << c.dsn;
    EXPECT_EQ(file->created_if_missing, c.created) << c.dsn;
  }
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SqliteFile, NewFilesAreTheOwnersWhateverTheUmask) {
  auto dir = std::filesystem::temp_directory_path() /
             ("moku_sqlite_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Masking 0600 with 0277 leaves 0400, so the 0600 expected below can come only from the fchmod
  // after the open.
  mode_t saved = ::umask(0277);  // would leave the owner without write
  CreatePrivateFile(dir / "new.db");
  ::umask(saved);
  EXPECT_EQ(ModeOf(dir / "new.db"), 0600u);

  std::ofstream(dir / "old.db") << "x";
  std::filesystem::permissions(dir / "old.db", std::filesystem::perms(0640));
  CreatePrivateFile(dir / "old.db");
  EXPECT_EQ(ModeOf(dir / "old.db"), 0640u);  // an operator's choice stays
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace moku::db
