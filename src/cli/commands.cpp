/*
 * Turns the command line into one action or a piece of printed text, and into an exit status.
 * Execute declares the sub-commands and options, parses, binds the server's two flags to the
 * configuration, reads the configuration file and only then dispatches, so an action sees flags
 * and file settings together. `clean` and `sweep` go through a second discovery before their
 * action. The parser writes into local variables of Execute, which therefore have to be declared
 * before the parse and stay alive after it.
 */
#include "cli/commands.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/version.h"

namespace moku::cli {
namespace {

constexpr const char* kRootShort = "Moku is a cloud disk base on the cloud service.";
constexpr const char* kRootLong = "Moku is a cloud disk server";
constexpr const char* kDefaultConfigDir = "/etc/moku";
constexpr int kDefaultPort = 8222;

// The working directory goes in ahead of the default one, and is left out when it cannot be
// determined, for instance because it was removed.
std::vector<std::filesystem::path> SearchDirs() {
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) dirs.push_back(cwd);
  // The error code overload keeps a missing permission from throwing, and the directory is listed
  // below whether or not it exists.
  std::filesystem::create_directory(kDefaultConfigDir, ec);  // best effort
  dirs.emplace_back(kDefaultConfigDir);
  return dirs;
}

// `installed` is set only once a file was really read; without one the key is left to the other
// sources.
void LoadConfiguration(Config& config, const std::string& explicit_path) {
  auto used = DiscoverConfig(config, explicit_path, SearchDirs());
  if (!used) return;
  std::cout << "Using config file: " << used->string() << std::endl;
  config.Set("installed", true);
}

// `clean` and `sweep` look again, for a file named "config" only: in the directories
// searched at start (none when --config named a file) and in /etc/moku/.
// Found, it replaces the settings read at start.
void LoadCleanConfiguration(Config& config, const std::string& explicit_path) {
  std::vector<std::filesystem::path> dirs;
  if (explicit_path.empty()) dirs = SearchDirs();
  std::error_code ec;
  if (std::filesystem::is_directory(kDefaultConfigDir, ec)) {
    dirs.emplace_back(std::string(kDefaultConfigDir) + "/");
  }
  if (DiscoverConfig(config, "", dirs)) config.Set("installed", true);
}

// A flat word list: bash offers the same words at each position, so a new sub-command or option
// has to be added here by hand. The exception for another shell is caught at the end of Execute.
std::string CompletionScript(const std::string& shell) {
  if (shell != "bash") throw CLI::ValidationError("unsupported shell " + shell);
  return "complete -W \"server version clean sweep help completion --config --port --debug "
         "--delete --help\" moku\n";
}

// The root's help opens with its long text; sub-commands show their short one.
class RootFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    if (app->get_parent() != nullptr) return CLI::Formatter::make_description(app);
    return std::string(kRootLong) + "\n";
  }
};

}  // namespace

int Execute(int argc, char** argv, Config& config, const Actions& actions) {
  CLI::App app(kRootShort, "Moku");
  app.formatter(std::make_shared<RootFormatter>());
  // Zero is allowed so that a bare `moku` gets past the parser and prints the help below.
  app.require_subcommand(0, 1);
  // Lets `--config` follow the sub-command, as in `moku server --config x.yml`. Sub-commands copy
  // this setting and the formatter when they are added, so both have to be set before the first
  // add_subcommand.
  app.fallthrough();

  std::string config_path;
  app.add_option("--config", config_path, "config file (default is /etc/moku/config.yml)");

  CLI::App* server = app.add_subcommand("server", "A cloud disk base on the cloud service.");
  int port = kDefaultPort;
  bool debug = false;
  CLI::Option* port_flag = server->add_option("--port", port, "server port")->capture_default_str();
  CLI::Option* debug_flag = server->add_flag("--debug", debug, "debug mode");

  CLI::App* version = app.add_subcommand("version", "print the version");
  CLI::App* clean = app.add_subcommand("clean", "crontab");
  CLI::App* sweep = app.add_subcommand(
      "sweep", "crontab: list the bucket objects and stale uploads no file holds");
  bool sweep_delete = false;
  sweep->add_flag("--delete", sweep_delete, "delete those objects and abort those uploads");

  CLI::App* help = app.add_subcommand("help", "Help about any command");
  std::vector<std::string> help_topic;
  help->add_option("command", help_topic, "the command to describe");

  CLI::App* completion = app.add_subcommand(
      "completion", "Generate the autocompletion script for the specified shell");
  std::string shell;
  completion->add_option("shell", shell, "bash")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // `--help` also arrives as an exception, one with the success code; exit() then prints the
    // help text and returns 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    app.exit(e);  // the parser's own report, on standard error
    std::cout << "system error " << e.what() << std::endl;
    return 1;
  }

  std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) {
    std::cout << app.help();
    return 0;
  }

  // Both flags belong to `server`, so under another command their count is 0 and only the default
  // is bound. `moku server --port 9000` binds "9000" as given, with 8222 still the lowest source.
  config.BindFlag("port", port_flag->as<std::string>(), port_flag->count() > 0,
                  std::to_string(kDefaultPort));
  config.BindFlag("debug", debug ? "true" : "false", debug_flag->count() > 0, "false");
  LoadConfiguration(config, config_path);

  // Debug is read back from the configuration, not from the local variable, so the environment or
  // the file can turn it on without --debug.
  if (chosen.front() == server) return actions.server(config, config.GetBool("debug"));
  if (chosen.front() == clean) {
    LoadCleanConfiguration(config, config_path);
    return actions.clean(config);
  }
  if (chosen.front() == sweep) {
    LoadCleanConfiguration(config, config_path);
    return actions.sweep(config, sweep_delete);
  }
  if (chosen.front() == version) {
    std::cout << fmt::format("release: {}, repo: {}, commit: {}", kRelease, kRepo, kCommit)
              << std::flush;
    return 0;
  }
  if (chosen.front() == help) {
    // An unknown topic leaves this at the root, so the notice is followed by the general help.
    const CLI::App* topic = &app;
    if (!help_topic.empty()) {
      try {
        topic = app.get_subcommand(help_topic.front());
      } catch (const CLI::OptionNotFound&) {
        std::cout << "Unknown help topic " << help_topic.front() << "\n";
      }
    }
    // The argument is put before the topic's own name, giving "Moku server" for `help server`; the
    // root already bears that name.
    std::cout << topic->help(topic == &app ? "" : "Moku");
    return 0;
  }
  // Only `completion` can get here: the parser admits one sub-command and the branches above have
  // returned for the others.
  try {
    std::cout << CompletionScript(shell);
  } catch (const CLI::ValidationError& e) {
    std::cerr << e.what() << "\n";
    std::cout << "system error " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace moku::cli
