#include "repo/sweep_repo.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/work.h"

namespace moku::repo {
namespace {

// {placeholders} twice, each list bound with the same values. Both tables
// are read whatever their rows' deletion time: a trashed matter comes back
// with its object, and a row on its way out may still be read by the server.
constexpr const char* kHeldObjects =
    "SELECT object FROM moku_matter WHERE object IN ({0}) UNION ALL "
    "SELECT object FROM moku_recycle WHERE object IN ({0})";
// {placeholders}. Only a live file still waiting for its parts can complete
// its upload; a trashed one had its upload aborted when it was deleted.
constexpr const char* kHeldUploads =
    "SELECT upload_id FROM moku_matter WHERE upload_id IN ({}) AND deleted_at IS NULL AND "
    "uploaded_at IS NULL";

std::string Placeholders(std::size_t count) {
  std::string marks = "?";
  for (std::size_t i = 1; i < count; ++i) marks += ", ?";
  return marks;
}

// Runs `sql` (one list of kSweepBatch placeholders, given `lists` times) for
// each batch of `wanted`, and answers the values of `wanted` among the text
// of its rows' first column. Every batch binds a full list, the last one
// padded with a value it already holds, so that every batch runs the very
// same statement (kept prepared where the engine keeps them). The engine's
// comparison may fold case or trailing blanks; the answer is exact.
util::Result<KeySet> Held(const db::QueryFactory& factory, const std::string& sql,
                          std::size_t lists, const std::vector<std::string>& wanted) {
  const KeySet asked(wanted.begin(), wanted.end());
  KeySet held;
  if (wanted.empty()) return held;
  auto read = db::WithSession(factory, [&](db::Session& session) -> util::Result<void> {
    for (std::size_t first = 0; first < wanted.size(); first += kSweepBatch) {
      const std::size_t last = std::min(wanted.size(), first + kSweepBatch);
      db::Values list(wanted.begin() + static_cast<std::ptrdiff_t>(first),
                      wanted.begin() + static_cast<std::ptrdiff_t>(last));
      list.resize(kSweepBatch, list.front());
      db::Values values;
      values.reserve(lists * kSweepBatch);
      for (std::size_t i = 0; i < lists; ++i) values.insert(values.end(), list.begin(), list.end());
      auto rows = session.Query(sql, values, {db::ColumnKind::kString},
                                [&](db::Row& row) -> util::Result<void> {
                                  const auto* text = std::get_if<std::string>(&row[0]);
                                  if (text != nullptr && asked.contains(*text)) held.insert(*text);
                                  return {};
                                });
      if (!rows) return rows;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return held;
}

}  // namespace

util::Result<KeySet> SweepDBQuery::HeldObjects(const std::vector<std::string>& keys) const {
  static const std::string sql = fmt::format(kHeldObjects, Placeholders(kSweepBatch));
  return Held(factory_, sql, 2, keys);
}

util::Result<KeySet> SweepDBQuery::HeldUploads(const std::vector<std::string>& upload_ids) const {
  static const std::string sql = fmt::format(kHeldUploads, Placeholders(kSweepBatch));
  return Held(factory_, sql, 1, upload_ids);
}

}  // namespace moku::repo
