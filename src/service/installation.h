// The installation of a fresh system: the database step opens and migrates
// the database, writes the default site options and the configuration file;
// the administrator step creates the first account and marks the process
// installed. Both steps run under one process-wide lock; safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "cli/config.h"
#include "dao/option.h"
#include "dao/user.h"
#include "util/result.h"

namespace moku::service {

// Kind kForbidden: the system is installed already.
inline constexpr const char* kAlreadyInstalled = "datebase config already installed";
inline constexpr const char* kDefaultConfigFile = "config.yml";
inline constexpr const char* kAdminUsername = "admin";
inline constexpr const char* kSetupCodeRefused =
    "installation code is missing or wrong: send the code the server printed at start "
    "(X-Setup-Code header or code query parameter)";

// The code that the two installation steps ask for until the system is
// installed, so that nobody who merely reaches the port first can install
// it: the `setup_code` setting, else the environment's MOKU_SETUP_CODE, else
// one made at random (`made`: the operator must be shown it).
struct SetupCode {
  std::string code;
  bool made = false;
};
SetupCode ChooseSetupCode(const cli::Config& config);

struct DatabaseSettings {
  std::string driver;
  std::string dsn;
};

class Installation {
 public:
  // `config_dir`: where the configuration file goes when none was found at
  // start.
  Installation(cli::Config& config, dao::OptionDao options, dao::UserDao users,
               std::string setup_code, std::string config_dir = ".")
      : config_(config),
        options_(options),
        users_(users),
        setup_code_(std::move(setup_code)),
        config_dir_(std::move(config_dir)) {}
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Whether an installation step may go on with the `given` code: always
  // once installed (the step itself then refuses), else only with the code.
  bool Admits(std::string_view given) const;

  // May run again until the administrator exists. `site_url` is the public
  // address mailed links are built from.
  util::Result<void> InstallDatabase(const DatabaseSettings& settings, const std::string& site_url);
  util::Result<void> InstallAdministrator(const std::string& email, const std::string& password);

 private:
  util::Result<void> RefuseWhenInstalled() const;
  std::string ConfigPath() const;

  cli::Config& config_;
  dao::OptionDao options_;
  dao::UserDao users_;
  const std::string setup_code_;
  std::string config_dir_;
  std::mutex mutex_;
};

}  // namespace moku::service
