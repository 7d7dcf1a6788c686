// The `clean` command: purges for good the rows the server no longer sees
// (soft-deleted accounts, their profiles and keys, deleted storages, deleted
// or expired shares, and trashed matters whose recycle-bin item is gone),
// with a progress bar per step. It touches the database only, never a
// bucket. Runs on the calling thread.
#pragma once

#include "cli/config.h"

namespace moku::crontab {

// Opens the configured database on a handle of its own and purges; failures
// are reported on standard output. Answers the exit status, always 0.
int Clean(const cli::Config& config);

}  // namespace moku::crontab
