// The row POST /api/matters stores for a new file, as the bare insert loops
// of bench/run bind it: owner 1, storage 1, the default object key template,
// the values the table layer would bind, from the project's own record code.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "db/record.h"
#include "model/matter.h"
#include "model/object_key.h"

namespace moku::bench {

// The values of file number n; `columns` gets their column names, comma-separated.
inline db::Values NewFileRow(std::int64_t n, std::string& columns) {
  const auto& schema = model::Matter::Describe();
  model::Matter matter = model::NewMatter(1, 1, fmt::format("f{}.txt", n));
  matter.type = "text/plain";
  matter.size = 1;
  matter.BuildObject("", model::kDefaultFileTemplate);
  const util::Time now = util::Time::Now();
  schema.BeforeInsert(matter, now);
  db::Values values;
  columns.clear();
  for (const auto* field : schema.Columns()) {
    const db::ColumnSpec& column = *field->column;
    if (column.role == db::ColumnRole::kId) continue;
    if (field->apply_default && field->is_zero(matter)) field->apply_default(matter);
    if ((column.role == db::ColumnRole::kCreated || column.role == db::ColumnRole::kUpdated) &&
        field->is_zero(matter)) {
      field->set_time(matter, now);
    }
    columns += (columns.empty() ? "" : ", ") + column.name;
    values.push_back(field->to_db(matter));
  }
  return values;
}

}  // namespace moku::bench
