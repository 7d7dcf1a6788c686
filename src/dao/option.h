// OptionDao: named site options on the current database handle; live (not
// soft-deleted) rows only. Holds no state beyond the query factory; safe to
// share between threads.
#pragma once

#include <optional>
#include <string>

#include "db/handle.h"
#include "db/opts.h"
#include "util/result.h"

namespace moku::dao {

class OptionDao {
 public:
  explicit OptionDao(db::QueryFactory factory = {}) : factory_(factory) {}

  // The option's settings; a missing option is "record not found" (kNotFound).
  util::Result<db::Opts> Get(const std::string& name) const;
  // Saves the option, replacing its settings when `opts` is given and
  // keeping the stored ones otherwise. A new option needs settings: its
  // column refuses NULL, so saving one without fails.
  util::Result<void> Set(const std::string& name,
                         std::optional<db::Opts> opts = std::nullopt) const;
  // Writes the default core.site (with the site's public address) and
  // core.email settings over any stored ones. Failures are ignored: the
  // installation goes on without them.
  void Init(const std::string& site_url = "") const;

 private:
  db::QueryFactory factory_;
};

}  // namespace moku::dao
