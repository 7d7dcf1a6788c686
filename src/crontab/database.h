// The database a crontab command works on: the configured one, opened on a
// handle of its own, migrated, with the line that tells the operator whether
// it could be reached. Runs on the calling thread.
#pragma once

#include <memory>

#include "cli/config.h"
#include "db/database.h"

namespace moku::crontab {

// Opens and migrates the configured database, then writes "connect <driver>
// ok" on standard output; on failure writes "open database failed, <why>"
// and answers null.
std::shared_ptr<db::Database> ConnectDatabase(const cli::Config& config);

}  // namespace moku::crontab
