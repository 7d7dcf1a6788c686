#include "db/sqlite_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/url.h"

namespace moku::db {

namespace {

// The value of `name` among a URI's "&"-separated parameters; empty when absent.
std::string_view UriParameter(std::string_view query, std::string_view name) {
  for (std::size_t start = 0; start < query.size();) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view pair = query.substr(start, end - start);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::optional<SqliteFile> SqliteFileOf(std::string_view dsn) {
  if (dsn.empty() || dsn == ":memory:") return std::nullopt;
  if (!dsn.starts_with("file:")) return SqliteFile{.path = std::string(dsn)};
  std::string_view uri = dsn.substr(5);
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  std::string_view query;
  if (std::size_t mark = uri.find('?'); mark != std::string_view::npos) {
    query = uri.substr(mark + 1, uri.find('#', mark) - mark - 1);
  }
  std::string_view mode = UriParameter(query, "mode");
  if (mode == "memory") return std::nullopt;
  // "file:///data/moku.db" and "file://localhost/data/moku.db" name
  // /data/moku.db; "file:moku.db" is relative.
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    path.remove_prefix(std::min(path.find('/'), path.size()));
  }
  auto decoded = util::PercentDecode(path, false);
  if (!decoded || decoded->empty() || *decoded == ":memory:") return std::nullopt;
  return SqliteFile{.path = std::move(*decoded),
                    .created_if_missing = mode.empty() || mode == "rwc"};
}

void CreatePrivateFile(const std::string& path) {
  // Exclusive creation also refuses a link planted under the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // the umask may have taken bits the owner needs
  ::close(fd);
}

}  // namespace moku::db
