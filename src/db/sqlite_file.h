// The file behind a SQLite data source name, and its creation readable by the
// owner only: it holds every account's password digest and the storages'
// keys. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace moku::db {

// The file a SQLite data source name opens: the name itself, or the path of a
// "file:" URI (percent escapes decoded), and whether SQLite may create it (a
// URI's mode=ro or mode=rw forbids it).
struct SqliteFile {
  std::string path;
  bool created_if_missing = true;
};
// nullopt for in-memory and temporary databases, which have no file.
std::optional<SqliteFile> SqliteFileOf(std::string_view dsn);

// Creates the database file with mode 0600, whatever the umask, when it does
// not exist yet; SQLite then gives its -wal and -shm files the same mode. An
// existing file, or one that cannot be made here, is left to SQLite.
void CreatePrivateFile(const std::string& path);

}  // namespace moku::db
