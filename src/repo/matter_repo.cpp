#include "repo/matter_repo.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "db/substring_index.h"
#include "db/work.h"
#include "model/folder_counts.h"
#include "repo/path.h"
#include "repo/user_repo.h"
#include "util/random.h"

namespace moku::repo {
namespace {

using db::Session;
using db::Values;
using db::Where;
using model::Matter;

constexpr const char* kById = "id = ?";
constexpr const char* kByAlias = "alias = ?";
constexpr const char* kUidIs = "uid = ?";
constexpr const char* kSidIs = "sid = ?";
constexpr const char* kOwnerIs = "uid = ? AND sid = ?";
constexpr const char* kParentIs = "parent = ?";
constexpr const char* kPublicIs = "is_public = ?";
// Searches ignore the case of ASCII letters on every engine: SQLite's LIKE
// does so by itself, PostgreSQL's and MariaDB's binary collation do not.
constexpr const char* kNameLike = "LOWER(name) LIKE LOWER(?)";
constexpr const char* kTypeIn = "type IN (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kTypeLike = "LOWER(type) LIKE LOWER(?)";
constexpr const char* kConfirmed = "uploaded_at IS NOT NULL";
constexpr const char* kUnconfirmed = "uploaded_at IS NULL";
constexpr const char* kIsFolder = "dirtype > 0";
constexpr const char* kLive = "deleted_at IS NULL";
constexpr const char* kUnconfirmedById = "id = ? AND uploaded_at IS NULL";
// One statement that writes the count alone: concurrent visits all count,
// and a rename stored meanwhile is not written back.
constexpr const char* kCountVisit =
    "UPDATE moku_matter SET v_click = v_click + 1 WHERE id = ? AND deleted_at IS NULL";
constexpr const char* kVisitsOf = "SELECT v_click FROM moku_matter WHERE id = ?";
// Binds: now, id.
constexpr const char* kToggleOpenness =
    "UPDATE moku_matter SET is_public = CASE WHEN is_public = 1 THEN 0 ELSE 1 END, "
    "updated_at = ? WHERE id = ? AND deleted_at IS NULL";
// Unconfirmed files of one owner that may still be confirmed: live ones, and
// trashed ones whose recycle-bin item is still there (recovery brings them
// back). Rows trashed by the stale cleanup have no item and are left out.
// Binds: uid, uid.
constexpr const char* kPendingUploads =
    "SELECT COUNT(*) AS uploads, COALESCE(SUM(size), 0) AS bytes FROM moku_matter WHERE uid = ? "
    "AND uploaded_at IS NULL AND (deleted_at IS NULL OR trashed_by IN (SELECT t.trashed_by FROM "
    "moku_recycle r JOIN moku_matter t ON t.id = r.mid WHERE r.uid = ? AND r.deleted_at IS NULL "
    "AND t.trashed_by <> ''))";
// The owner's live quota rows, each with the pending uploads and a new
// file's destination tests ({} are the tests' columns, then kPendingUploads).
// Binds: the tests' values, uid, uid, uid.
constexpr const char* kProspectOf =
    "SELECT q.used, q.max, p.uploads, p.bytes, {} FROM moku_storage_quota q CROSS JOIN ({}) p "
    "WHERE q.uid = ? AND q.deleted IS NULL";
// How often a creation starts over when the quota changes under its check.
constexpr int kRoomAttempts = 3;
// A marker belongs to one deletion; the owner terms only guard. Their unary
// "+" keeps SQLite, which has no statistics, on the marker's index rather
// than the owner's prefix of the path index.
constexpr const char* kMarkerIs = "trashed_by = ? AND +uid = ? AND +sid = ?";
// Binds: marker, uid, sid, "".
constexpr const char* kUnfinishedUploadsByMarker =
    "trashed_by = ? AND +uid = ? AND +sid = ? AND upload_id <> ? AND uploaded_at IS NULL";
constexpr const char* kListOrder = "dirtype DESC, id DESC";
constexpr const char* kCursorIs = "id = ?";
// The rows after a cursor in the listing order, as two ranges of the
// listing's index: its own kind (folder or file) below its id, then the
// kinds listed after it. Binds: dirtype, id; dirtype. A single condition
// such as "(dirtype, id) < (?, ?)" leaves SQLite a range on dirtype alone,
// which steps over every row before the cursor.
constexpr const char* kSameKindBelow = "dirtype = ? AND id < ?";
constexpr const char* kLaterKinds = "dirtype < ?";
constexpr const char* kCopyOrder = "id";
constexpr const char* kObjectsByMarker =
    "SELECT object FROM moku_matter WHERE trashed_by = ? AND +uid = ? AND +sid = ? AND "
    "object <> ?";
// Keys of one deletion that no other row still holds: a live one, or one of
// another deletion whose matter still has its recycle-bin item. Each key is
// looked up in the object index, so the cost follows the deletion's size and
// not the table's. Binds: marker, uid, sid, "", marker, "".
constexpr const char* kUnsharedObjectsByMarker =
    "SELECT DISTINCT m.object FROM moku_matter m WHERE m.trashed_by = ? AND +m.uid = ? AND "
    "+m.sid = ? AND m.object <> ? AND NOT EXISTS (SELECT 1 FROM moku_matter o WHERE "
    "o.object = m.object AND o.trashed_by <> ? AND (o.deleted_at IS NULL OR o.trashed_by IN "
    "(SELECT t.trashed_by FROM moku_recycle r JOIN moku_matter t ON t.id = r.mid WHERE "
    "r.deleted_at IS NULL AND t.trashed_by <> ?)))";
// Whether a matter of another owner still holds the key: a live one, or one
// of a deletion whose matter still has its recycle-bin item. Copies share
// keys, but only within one owner. Binds: object, uid, "".
constexpr const char* kObjectHeldByOthers =
    "SELECT COUNT(*) FROM moku_matter o WHERE o.object = ? AND o.uid <> ? AND (o.deleted_at IS "
    "NULL OR o.trashed_by IN (SELECT t.trashed_by FROM moku_recycle r JOIN moku_matter t ON "
    "t.id = r.mid WHERE r.deleted_at IS NULL AND t.trashed_by <> ?))";
// {parent expression}, {subtree condition}.
constexpr const char* kRebaseSubtree =
    "UPDATE moku_matter SET parent = {}, updated_at = ? WHERE {} AND deleted_at IS NULL";
constexpr const char* kDocType = "doc";
constexpr const char* kNoPrefixBound = "matter path has no prefix bound";

// Statement parts that differ between engines: an exact name test, the
// literal-prefix test on `parent` (a half-open range the (uid, sid, parent)
// index serves), and the parent rewritten from a new prefix and a position.
struct EngineSql {
  const char* name_is;
  const char* subtree;
  const char* rebased_parent;
};

constexpr EngineSql kSqliteSql{
    "name = ?",
    "uid = ? AND sid = ? AND parent >= ? AND parent < ?",
    "? || SUBSTR(parent, ?)",
};
// The database's collation may not be byte order (under en-US "A/" sorts
// between "a/" and "a0"); "C" is, whatever the locale. The range then leaves
// the index to (uid, sid).
constexpr EngineSql kPostgresSql{
    "name = ?",
    "uid = ? AND sid = ? AND parent COLLATE \"C\" >= ? AND parent COLLATE \"C\" < ?",
    "? || SUBSTR(parent, ?)",
};
// A server without a no-pad binary collation keeps utf8mb4_bin, which pads
// with spaces: "x" equals "x " and "a/" sorts after "a/\tx". The first range is an index-friendly
// superset under that collation (its lower bound drops the prefix's last character); the binary
// comparison then keeps exactly the prefixed rows.
constexpr EngineSql kMysqlSql{
    "CAST(name AS BINARY) = ?",
    "uid = ? AND sid = ? AND parent >= ? AND parent < ? AND CAST(parent AS BINARY) >= ? AND "
    "CAST(parent AS BINARY) < ?",
    "CONCAT(?, SUBSTR(parent, ?))",
};
// SQL Server (no test peer yet): its default collations ignore case and
// trailing blanks, and NVARCHAR(MAX) columns cannot be index keys anyway, so
// the prefix is compared whole. A prefix ends with "/", never a blank.
constexpr EngineSql kSqlServerSql{
    "name COLLATE Latin1_General_100_BIN2 = ?",
    "uid = ? AND sid = ? AND LEFT(parent, ?) COLLATE Latin1_General_100_BIN2 = ?",
    "? + SUBSTRING(parent, ?, 1073741823)",
};

// SQL Server limits a statement to 2100 parameters; a matter binds 16.
constexpr std::size_t kInsertBatch = 100;

const EngineSql& SqlFor(const db::Dialect& dialect) {
  switch (dialect.engine()) {
    case db::Engine::kPostgres:
      return kPostgresSql;
    case db::Engine::kMysql:
      return kMysqlSql;
    case db::Engine::kSqlServer:
      return kSqlServerSql;
    case db::Engine::kSqlite:
      break;
  }
  return kSqliteSql;
}

const db::Table<Matter>& Matters() {
  static const db::Table<Matter> table(Matter::Describe());
  return table;
}

// Joins conditions with AND, keeping the values in step.
void And(Where& where, const std::string& sql, const Values& values = {}) {
  if (!where.sql.empty()) where.sql += " AND ";
  where.sql += sql;
  where.values.insert(where.values.end(), values.begin(), values.end());
}

// Where the engine has a substring index that its planner does not use for
// the name test by itself, the index narrows the rows first; the test stays
// and decides, so the rows are the same with or without it.
void NarrowNameSearch(const db::Dialect& dialect, const std::string& pattern, Where& where) {
  std::string narrowing =
      db::SubstringNarrowing(dialect, Matter::Describe().table(), "name", pattern);
  if (!narrowing.empty()) And(where, narrowing, {pattern});
}

// The live rows of one owner and storage whose parent begins with `prefix`,
// a folder's full path.
util::Result<Where> Subtree(const db::Dialect& dialect, std::int64_t uid, std::int64_t sid,
                            const std::string& prefix) {
  auto upper = PrefixUpperBound(prefix);
  if (!upper) return util::Fail(kNoPrefixBound);
  Where where{SqlFor(dialect).subtree, {uid, sid}};
  switch (dialect.engine()) {
    case db::Engine::kMysql: {
      auto last = static_cast<unsigned char>(prefix.back());
      std::string below = last > ' ' && last < 0x80 ? prefix.substr(0, prefix.size() - 1) : "";
      where.values.insert(where.values.end(), {below, *upper, prefix, *upper});
      break;
    }
    case db::Engine::kSqlServer:
      where.values.insert(where.values.end(),
                          {static_cast<std::int64_t>(Utf16Units(prefix)), prefix});
      break;
    default:
      where.values.insert(where.values.end(), {prefix, *upper});
  }
  return where;
}

std::int64_t Characters(const db::Dialect& dialect, const std::string& text) {
  return static_cast<std::int64_t>(dialect.engine() == db::Engine::kSqlServer ? Utf16Units(text)
                                                                              : CodePoints(text));
}

// The condition of the existence test of a non-empty path (live rows not
// yet required).
Where PathIs(const db::Dialect& dialect, std::int64_t uid, std::int64_t sid,
             const std::string& path, bool folders_only = false) {
  PathParts parts = SplitPath(path);
  Where where{kOwnerIs, {uid, sid}};
  if (parts.folder != parts.name) {
    And(where, kParentIs, {parts.folder.starts_with('/') ? parts.folder.substr(1) : parts.folder});
  }
  And(where, SqlFor(dialect).name_is, {parts.name});
  if (folders_only) And(where, kIsFolder);
  return where;
}

util::Result<bool> PathExistIn(Session& session, std::int64_t uid, std::int64_t sid,
                               const std::string& path, bool folders_only = false) {
  if (path.empty()) return true;
  auto found = Matters().Find(session, PathIs(session.dialect(), uid, sid, path, folders_only),
                              {.page = {.limit = 1}});
  if (!found) return std::unexpected(found.error());
  return !found->empty();
}

bool IsOne(const db::Value& value) {
  const auto* number = std::get_if<std::int64_t>(&value);
  return number != nullptr && *number == 1;
}

// "CASE WHEN EXISTS (a live row where `where`) THEN 1 ELSE 0 END", a value on
// every engine (SQL Server has no boolean values); its values go to `values`.
std::string LiveRowExists(const Where& where, Values& values) {
  values.insert(values.end(), where.values.begin(), where.values.end());
  return fmt::format(
      "CASE WHEN EXISTS (SELECT 1 FROM moku_matter WHERE ({}) AND {}) THEN 1 ELSE 0 END", where.sql,
      kLive);
}

// Where a new matter would go: whether its parent is a live folder (the top
// level always is) and whether its path is taken.
struct Destination {
  bool base = false;
  bool taken = false;
};

// The destination's two tests as select-list columns, with their values.
struct DestinationTests {
  std::string columns;
  Values values;
};

DestinationTests DestinationTestsOf(const db::Dialect& dialect, const Matter& matter) {
  DestinationTests tests;
  std::string base =
      matter.parent.empty()
          ? "1"
          : LiveRowExists(PathIs(dialect, matter.uid, matter.sid, matter.parent, true),
                          tests.values);
  std::string taken =
      LiveRowExists(PathIs(dialect, matter.uid, matter.sid, matter.FullPath()), tests.values);
  tests.columns = base + ", " + taken;
  return tests;
}

Destination DestinationIn(const db::Row& row, std::size_t first) {
  return {.base = IsOne(row[first]), .taken = IsOne(row[first + 1])};
}

util::Result<Destination> DestinationOf(Session& session, const Matter& matter) {
  DestinationTests tests = DestinationTestsOf(session.dialect(), matter);
  Destination destination;
  auto done = session.Query("SELECT " + tests.columns, tests.values,
                            {db::ColumnKind::kInt, db::ColumnKind::kInt},
                            [&destination](db::Row& row) -> util::Result<void> {
                              destination = DestinationIn(row, 0);
                              return {};
                            });
  if (!done) return std::unexpected(done.error());
  return destination;
}

// The first column of every row, a non-null object key.
util::Result<std::vector<std::string>> Keys(Session& session, const char* sql,
                                            const Values& values) {
  std::vector<std::string> keys;
  auto done = session.Query(sql, values, {db::ColumnKind::kText},
                            [&keys](db::Row& row) -> util::Result<void> {
                              if (const auto* key = std::get_if<std::string>(&row[0])) {
                                keys.push_back(*key);
                              }
                              return {};
                            });
  if (!done) return std::unexpected(done.error());
  return keys;
}

// "report.pdf" at 09:30:05 on 15 March 2024, local time:
// "report_20240315_093005.pdf".
std::string ClashName(const std::string& name, util::Time now) {
  std::string extension = model::NameExtension(name);
  std::time_t seconds = now.Unix();
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}{}",
                     name.substr(0, name.size() - extension.size()), local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     extension);
}

// Every stored column but the id, in descriptor order.
std::vector<std::string> InsertColumns() {
  std::vector<std::string> columns;
  for (const auto* field : Matter::Describe().Columns()) {
    if (field->column->role != db::ColumnRole::kId) columns.push_back(field->column->name);
  }
  return columns;
}

void AppendRow(const Matter& matter, Values& values) {
  for (const auto* field : Matter::Describe().Columns()) {
    if (field->column->role != db::ColumnRole::kId) values.push_back(field->to_db(matter));
  }
}

// Inserts copies exactly as they are: their times stay those of the source
// (the ordinary insert would stamp folders as uploaded now).
util::Result<void> InsertCopy(Session& session, Matter& copy) {
  Values values;
  AppendRow(copy, values);
  auto id = session.InsertId(Matter::Describe().table().name, InsertColumns(), values);
  if (!id) return std::unexpected(id.error());
  copy.id = *id;
  return {};
}

// Multi-row inserts, a bounded number of statements for any subtree.
util::Result<void> InsertCopies(Session& session, const std::vector<Matter>& copies) {
  const std::vector<std::string> columns = InsertColumns();
  std::string row = "(?";
  for (std::size_t i = 1; i < columns.size(); ++i) row += ", ?";
  row += ")";
  for (std::size_t start = 0; start < copies.size(); start += kInsertBatch) {
    std::size_t end = std::min(copies.size(), start + kInsertBatch);
    std::string sql = session.dialect().Insert(Matter::Describe().table().name, columns);
    Values values;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) sql += ", " + row;
      AppendRow(copies[i], values);
    }
    if (auto inserted = session.Exec(sql, values); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  return {};
}

// Whether the listing is a folder's plain one, which the folder counts count.
bool PlainFolder(const MatterListOption& o) {
  return o.uid != 0 && o.sid != 0 && o.keyword.empty() && o.type.empty() && o.is_public == 0 &&
         !o.draft;
}

// A listing's cursor: its place in the listing order, read even when the
// matter has been trashed or moved since.
struct Cursor {
  std::int64_t dirtype = 0;
  std::int64_t id = 0;
};

util::Result<Cursor> FindCursor(Session& session, const MatterListOption& option) {
  if (option.page.offset > 0) return util::Fail(kAfterWithOffset, util::ErrorKind::kInvalid);
  Where cursor{.sql = kCursorIs, .values = {option.after}, .unscoped = true};
  if (option.uid != 0) And(cursor, kUidIs, {option.uid});
  if (option.sid != 0) And(cursor, kSidIs, {option.sid});
  auto found = Matters().First(session, cursor);
  if (!found && found.error().Kind() == util::ErrorKind::kNotFound) {
    return util::Fail(kAfterNotFound, util::ErrorKind::kInvalid);
  }
  if (!found) return std::unexpected(found.error());
  return Cursor{found->dir_type, found->id};
}

// The rows of `where` after the cursor, `limit` at most (0: every one).
util::Result<std::vector<Matter>> RowsAfter(Session& session, const Where& where,
                                            const Cursor& cursor, std::int64_t limit) {
  Where same = where;
  And(same, kSameKindBelow, {cursor.dirtype, cursor.id});
  db::FindOptions find{.order_by = kListOrder, .page = {.limit = limit == 0 ? -1 : limit}};
  auto rows = Matters().Find(session, same, find);
  if (!rows) return std::unexpected(rows.error());
  const auto given = static_cast<std::int64_t>(rows->size());
  if (limit > 0 && given >= limit) return rows;
  Where later = where;
  And(later, kLaterKinds, {cursor.dirtype});
  if (limit > 0) find.page.limit = limit - given;
  auto more = Matters().Find(session, later, find);
  if (!more) return std::unexpected(more.error());
  rows->insert(rows->end(), std::make_move_iterator(more->begin()),
               std::make_move_iterator(more->end()));
  return rows;
}

// Every row of the listing `where`, whatever its page.
util::Result<std::int64_t> CountListed(Session& session, const MatterListOption& option,
                                       const Where& where) {
  const std::string counted = model::FolderCountQuery(session.dialect());
  if (counted.empty() || !PlainFolder(option)) return Matters().Count(session, where);
  return session.QueryInt(counted, {option.uid, option.sid, option.dir});
}

// Only a folder is a base: a matter under a file's path would be listed
// nowhere. A taken path renames the matter once, with the time of `clock`.
util::Result<void> InsertAt(Session& session, const Destination& destination, Matter& matter,
                            const util::Clock& clock) {
  if (!destination.base) return util::Fail(kBaseDirNotExist, util::ErrorKind::kNotFound);
  if (destination.taken) matter.name = ClashName(matter.name, clock());
  return Matters().Insert(session, matter);
}

// A new file's room and destination.
struct Prospect {
  Room room;
  Destination destination;
};

// A row of kProspectOf.
Prospect ProspectIn(const db::Row& row, std::int64_t uid) {
  auto number = [&row](std::size_t i) {
    const auto* value = std::get_if<std::int64_t>(&row[i]);
    return value != nullptr ? *value : 0;
  };
  return {.room = {.quota = model::UserStorage{.uid = uid,
                                               .max = static_cast<std::uint64_t>(number(1)),
                                               .used = static_cast<std::uint64_t>(number(0))},
                   .pending = {.count = number(2), .bytes = number(3)}},
          .destination = DestinationIn(row, 4)};
}

// The owner's quota, their pending uploads and the file's destination, in
// one statement; without a live quota row, no room and no destination.
util::Result<Prospect> ProspectOf(Session& session, const Matter& matter) {
  DestinationTests tests = DestinationTestsOf(session.dialect(), matter);
  Values values = std::move(tests.values);
  values.insert(values.end(), {matter.uid, matter.uid, matter.uid});
  const std::vector<db::ColumnKind> kinds(6, db::ColumnKind::kInt);
  Prospect prospect;
  auto done = session.Query(fmt::format(kProspectOf, tests.columns, kPendingUploads), values, kinds,
                            [&](db::Row& row) -> util::Result<void> {
                              // The first live quota row, as a lookup takes it.
                              if (!prospect.room.quota) prospect = ProspectIn(row, matter.uid);
                              return {};
                            });
  if (!done) return std::unexpected(done.error());
  return prospect;
}

}  // namespace

MatterDBQuery::MatterDBQuery(db::QueryFactory factory, util::Clock clock)
    : factory_(factory), clock_(std::move(clock)) {}

util::Result<Matter> MatterDBQuery::Find(std::int64_t id) const {
  return db::WithSession(factory_, [&](Session& s) { return Matters().First(s, {kById, {id}}); });
}

util::Result<Matter> MatterDBQuery::FindByAlias(const std::string& alias) const {
  return db::WithSession(factory_, [&](Session& s) {
    return Matters().First(s, {kByAlias, {alias}});
  });
}

util::Result<Matter> MatterDBQuery::FindWith(const MatterFindWithOption& option) const {
  Where where{.unscoped = option.deleted};
  if (option.id != 0) And(where, kById, {option.id});
  if (!option.alias.empty()) And(where, kByAlias, {option.alias});
  return db::WithSession(factory_, [&](Session& s) { return Matters().First(s, where); });
}

util::Result<bool> MatterDBQuery::PathExist(std::int64_t uid, std::int64_t sid,
                                            const std::string& path) const {
  return db::WithSession(factory_, [&](Session& s) { return PathExistIn(s, uid, sid, path); });
}

util::Result<bool> MatterDBQuery::FolderExist(std::int64_t uid, std::int64_t sid,
                                              const std::string& path) const {
  return db::WithSession(factory_,
                         [&](Session& s) { return PathExistIn(s, uid, sid, path, true); });
}

util::Result<bool> MatterDBQuery::ObjectHeldByOthers(std::int64_t uid,
                                                     const std::string& object) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<bool> {
    auto count = s.QueryInt(kObjectHeldByOthers, {object, uid, std::string()});
    if (!count) return std::unexpected(count.error());
    return *count > 0;
  });
}

util::Result<db::Page<Matter>> MatterDBQuery::FindAll(const MatterListOption& option) const {
  Where where;
  if (option.uid != 0) And(where, kUidIs, {option.uid});
  if (option.sid != 0) And(where, kSidIs, {option.sid});
  if (option.is_public == 1) And(where, kPublicIs, {std::int64_t{1}});
  const std::string name_pattern = "%" + option.keyword + "%";  // its "%" and "_" stay wildcards
  if (!option.keyword.empty()) {
    And(where, kNameLike, {name_pattern});
  } else if (!option.draft) {
    And(where, kParentIs, {option.dir});
  }
  if (option.type == kDocType) {
    Values types(std::begin(kOfficeTypes), std::end(kOfficeTypes));
    And(where, kTypeIn, types);
  } else if (!option.type.empty()) {
    And(where, kTypeLike, {"%" + option.type + "%"});
  }
  And(where, option.draft ? kUnconfirmed : kConfirmed);

  return db::WithSession(factory_, [&](Session& s) -> util::Result<db::Page<Matter>> {
    if (!option.keyword.empty()) NarrowNameSearch(s.dialect(), name_pattern, where);
    const bool every_row = option.page.limit == 0;
    util::Result<std::vector<Matter>> rows;
    if (option.after != 0) {
      auto cursor = FindCursor(s, option);
      if (!cursor) return std::unexpected(cursor.error());
      rows = RowsAfter(s, where, *cursor, option.page.limit);
    } else {
      rows = Matters().Find(
          s, where, {.order_by = kListOrder, .page = every_row ? db::kEveryRow : option.page});
    }
    if (!rows) return std::unexpected(rows.error());
    db::Page<Matter> page{std::move(*rows)};
    const auto given = static_cast<std::int64_t>(page.rows.size());
    std::optional<std::int64_t> total;
    if (option.after == 0) total = every_row ? given : db::ShortPageTotal(option.page, given);
    if (!total) {
      auto counted = CountListed(s, option, where);
      if (!counted) return std::unexpected(counted.error());
      total = *counted;
    }
    page.total = *total;
    return page;
  });
}

namespace {

// Every field of the option; texts with their lengths, so that no two
// options share a key.
std::string ListingKey(const MatterListOption& o) {
  return fmt::format("{}/{}/{}/{}/{}/{}/{}/{}:{}/{}:{}/{}:{}", o.page.offset, o.page.limit, o.after,
                     o.sid, o.uid, o.is_public, o.draft, o.dir.size(), o.dir, o.type.size(), o.type,
                     o.keyword.size(), o.keyword);
}

}  // namespace

util::Result<std::shared_ptr<const db::PageText>> MatterDBQuery::ListText(
    const MatterListOption& option) const {
  auto database = factory_.Q();
  if (!database) return std::unexpected(database.error());
  const bool kept = (*database)->dialect().engine() == db::Engine::kSqlite;
  const std::uint64_t writes = (*database)->Writes();  // before reading: see ListingCache
  std::string key = kept ? ListingKey(option) : std::string();
  if (kept) {
    if (auto page = listings_->Find(key, writes)) return page;
  }
  auto page = FindAll(option);
  if (!page) return std::unexpected(page.error());
  auto text = std::make_shared<const db::PageText>(
      db::PageText{Matter::Describe().ListJSON(page->rows), page->total});
  if (kept) listings_->Keep(std::move(key), writes, text);
  return text;
}

// The test and the insert share a transaction; on SQLite it holds the write
// lock from the start, so two creations of one path cannot interleave.
util::Result<void> MatterDBQuery::Create(Matter& matter) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<void> {
    auto destination = DestinationOf(s, matter);
    if (!destination) return std::unexpected(destination.error());
    return InsertAt(s, *destination, matter, clock_);
  });
}

// Four statements between BEGIN and COMMIT: the lock, one read of the room
// and the destination, the insert. The lock comes first, before any plain
// read: on MySQL the transaction's snapshot is taken by its first consistent
// read, and the room must be read after the lock so that it holds every
// creation committed before it (on PostgreSQL each statement reads afresh
// anyway); the destination, read under the lock too, is exclusive as well
// among the owner's files. A row not taken was not locked, so the refusal is
// told from the room read afterwards; when that room would fit after all,
// the usage fell in between and the creation starts over.
util::Result<void> MatterDBQuery::CreateFile(Matter& matter, const RoomRule& fits) const {
  for (int attempt = 1;; ++attempt) {
    bool raced = false;
    auto created = db::InTransaction(factory_, [&](Session& s) -> util::Result<void> {
      auto taken = internal::LockQuotaWithRoom(s, matter.uid, matter.size);
      if (!taken) return std::unexpected(taken.error());
      auto prospect = ProspectOf(s, matter);
      if (!prospect) return std::unexpected(prospect.error());
      if (auto fit = fits(prospect->room); !fit) return fit;
      if (*taken == 0) {
        raced = true;
        return {};
      }
      return InsertAt(s, prospect->destination, matter, clock_);
    });
    if (!created || !raced) return created;
    if (attempt == kRoomAttempts) return util::Fail(kQuotaChanging, util::ErrorKind::kUnavailable);
  }
}

util::Result<Matter> MatterDBQuery::Copy(std::int64_t id, const std::string& destination) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<Matter> {
    auto source = Matters().First(s, {kById, {id}});
    if (!source) return std::unexpected(source.error());
    Matter copy = source->Clone();
    copy.parent = destination;
    auto taken = PathExistIn(s, source->uid, source->sid, copy.FullPath());
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return util::Fail(kSameNameExists, util::ErrorKind::kConflict);

    // Read before writing, so a copy into the source's own subtree is not
    // copied again.
    std::vector<Matter> descendants;
    if (source->IsDir()) {
      const std::string from = source->FullPath(), to = copy.FullPath();
      auto subtree = Subtree(s.dialect(), source->uid, source->sid, from);
      if (!subtree) return std::unexpected(subtree.error());
      auto rows = Matters().Find(s, *subtree, {.order_by = kCopyOrder});
      if (!rows) return std::unexpected(rows.error());
      for (const Matter& row : *rows) {
        Matter descendant = row.Clone();
        descendant.parent = to + row.parent.substr(from.size());
        descendants.push_back(std::move(descendant));
      }
    }
    if (auto inserted = InsertCopy(s, copy); !inserted) return std::unexpected(inserted.error());
    if (auto inserted = InsertCopies(s, descendants); !inserted) {
      return std::unexpected(inserted.error());
    }
    return copy;
  });
}

util::Result<void> MatterDBQuery::Update(std::int64_t id, const Matter& matter) const {
  return Place(id, matter, {{"is_public", std::int64_t{matter.is_public}}});
}

util::Result<void> MatterDBQuery::Relocate(std::int64_t id, const Matter& matter) const {
  return Place(id, matter, {});
}

// The upload time is ConfirmUpload's alone and the visit count CountVisit's:
// a copy read before either would otherwise take it back (and a second
// confirmation would charge again).
util::Result<void> MatterDBQuery::Place(std::int64_t id, const Matter& matter,
                                        std::vector<db::Assignment> more) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<void> {
    auto old = Matters().First(s, {kById, {id}});
    if (!old) return std::unexpected(old.error());
    // A file has no subtree; its path is no folder prefix.
    if (matter.IsDir() && old->IsDir()) {
      const std::string from = old->FullPath();
      auto subtree = Subtree(s.dialect(), old->uid, old->sid, from);
      if (!subtree) return std::unexpected(subtree.error());
      Values values{matter.FullPath(), Characters(s.dialect(), from) + 1, s.Now().DbText()};
      values.insert(values.end(), subtree->values.begin(), subtree->values.end());
      auto sql = fmt::format(kRebaseSubtree, SqlFor(s.dialect()).rebased_parent, subtree->sql);
      if (auto moved = s.Exec(sql, values); !moved) return std::unexpected(moved.error());
    }
    std::vector<db::Assignment> columns{{"name", matter.name}, {"parent", matter.parent}};
    columns.insert(columns.end(), more.begin(), more.end());
    auto written = Matters().Update(s, std::move(columns), {kById, {matter.id}});
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

util::Result<void> MatterDBQuery::SetOpenness(std::int64_t id, std::int8_t is_public) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto written = Matters().Update(s, {{"is_public", std::int64_t{is_public}}}, {kById, {id}});
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

util::Result<void> MatterDBQuery::ToggleOpenness(std::int64_t id) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto toggled = s.Exec(kToggleOpenness, {s.Now().DbText(), id});
    if (!toggled) return std::unexpected(toggled.error());
    return {};
  });
}

util::Result<bool> MatterDBQuery::ConfirmUpload(std::int64_t id, util::Time at) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<bool> {
    auto matter = Matters().First(s, {kById, {id}});
    if (!matter) return std::unexpected(matter.error());
    const std::int64_t charge = std::max<std::int64_t>(matter->size, 0);
    // The row is the gate: of concurrent confirmations (a poll, the
    // completion call, another process) only the one that changes it charges.
    auto confirmed = Matters().Update(s, {{"uploaded_at", at.DbText()}, {"charged", charge}},
                                      {kUnconfirmedById, {id}});
    if (!confirmed) return std::unexpected(confirmed.error());
    if (*confirmed == 0) return false;
    if (auto added = internal::AddUsed(s, matter->uid, charge); !added) {
      return std::unexpected(added.error());
    }
    return true;
  });
}

// The count is read back in the same transaction, which holds the row.
util::Result<std::int64_t> MatterDBQuery::CountVisit(std::int64_t id) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<std::int64_t> {
    auto counted = s.Exec(kCountVisit, {id});
    if (!counted) return std::unexpected(counted.error());
    if (*counted == 0) return db::RecordNotFound();
    return s.QueryInt(kVisitsOf, {id});
  });
}

util::Result<void> MatterDBQuery::Delete(std::int64_t id) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<void> {
    auto matter = Matters().First(s, {kById, {id}});
    if (!matter) return std::unexpected(matter.error());
    const std::string marker = util::NewUUID();
    const std::vector<db::Assignment> trash{{"trashed_by", marker},
                                            {"deleted_at", s.Now().DbText()}};
    if (matter->IsDir()) {
      auto subtree = Subtree(s.dialect(), matter->uid, matter->sid, matter->FullPath());
      if (!subtree) return std::unexpected(subtree.error());
      if (auto trashed = Matters().Update(s, trash, *subtree); !trashed) {
        return std::unexpected(trashed.error());
      }
    }
    if (auto trashed = Matters().Update(s, trash, {kById, {matter->id}}); !trashed) {
      return std::unexpected(trashed.error());
    }
    return {};
  });
}

util::Result<void> MatterDBQuery::Recovery(std::int64_t id) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<void> {
    auto matter = Matters().First(s, {kById, {id}, true});
    if (!matter) return std::unexpected(matter.error());
    auto parent = PathExistIn(s, matter->uid, matter->sid, matter->parent);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) {
      return util::Fail(fmt::format(kRecoveryParentNotFound, matter->parent),
                        util::ErrorKind::kNotFound);
    }
    // A live matter has no marker; the empty one would select every live row.
    if (matter->trashed_by.empty()) return {};
    // A raw restore: update times stay as they were.
    auto restored =
        Matters().Update(s, {{"trashed_by", std::string()}, {"deleted_at", db::Null{}}},
                         {kMarkerIs, {matter->trashed_by, matter->uid, matter->sid}, true}, false);
    if (!restored) return std::unexpected(restored.error());
    return {};
  });
}

util::Result<std::vector<std::string>> MatterDBQuery::GetObjects(std::int64_t id) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<std::vector<std::string>> {
    auto matter = Matters().First(s, {kById, {id}, true});
    if (!matter) return std::unexpected(matter.error());
    if (!matter->IsDir()) return std::vector<std::string>{matter->object};
    // A live folder carries no marker, and nothing of it is to purge.
    if (matter->trashed_by.empty()) return std::vector<std::string>{};
    return Keys(s, kObjectsByMarker, {matter->trashed_by, matter->uid, matter->sid, std::string()});
  });
}

util::Result<std::vector<Matter>> MatterDBQuery::TrashedUnfinishedUploads(std::int64_t id) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<std::vector<Matter>> {
    auto matter = Matters().First(s, {kById, {id}, true});
    if (!matter) return std::unexpected(matter.error());
    if (matter->trashed_by.empty()) return std::vector<Matter>{};
    return Matters().Find(s, {kUnfinishedUploadsByMarker,
                              {matter->trashed_by, matter->uid, matter->sid, std::string()},
                              true});
  });
}

util::Result<std::vector<std::string>> MatterDBQuery::GetUnsharedObjects(std::int64_t id) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<std::vector<std::string>> {
    auto matter = Matters().First(s, {kById, {id}, true});
    if (!matter) return std::unexpected(matter.error());
    // Without a marker the matter lives (or was never trashed by a deletion).
    if (matter->trashed_by.empty()) return std::vector<std::string>{};
    return Keys(s, kUnsharedObjectsByMarker,
                {matter->trashed_by, matter->uid, matter->sid, std::string(), matter->trashed_by,
                 std::string()});
  });
}

}  // namespace moku::repo
