// The command tree: `moku server|version|clean|sweep` (plus help and completion),
// configuration discovery before a command's action, and the exit status.
#pragma once

#include <functional>

#include "cli/config.h"

namespace moku::cli {

// The work behind the commands that do more than print; each returns the
// process exit status.
struct Actions {
  std::function<int(Config& config, bool debug)> server;
  std::function<int(Config& config)> clean;
  // `remove`: sweep --delete.
  std::function<int(Config& config, bool remove)> sweep;
};

// Parses the command line, discovers the configuration and runs the chosen
// command. Returns the process exit status.
int Execute(int argc, char** argv, Config& config, const Actions& actions);

}  // namespace moku::cli
