// moku: the cloud-drive server's command line.
#include <csignal>

#include "app/server.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "crontab/clean.h"
#include "crontab/sweep.h"
#include "http/lifecycle.h"

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  moku::cli::Config config;
  // The lambdas capture nothing and get the configuration by reference when called, so building
  // this table starts no work.
  moku::cli::Actions actions{
      .server =
          [](moku::cli::Config& cfg, bool debug) {
            moku::http::BlockStopSignals();  // before any thread exists
            return moku::app::InitializeServer(cfg)->Run(debug);
          },
      .clean = [](moku::cli::Config& cfg) { return moku::crontab::Clean(cfg); },
      .sweep = [](moku::cli::Config& cfg,
                  bool remove) { return moku::crontab::Sweep(cfg, remove); },
  };
  return moku::cli::Execute(argc, argv, config, actions);
}
