// The installation of a fresh system: the database step opens and migrates
// the database, writes the default site options and the configuration file;
// the administrator step creates the first account and marks the process
// installed. Both steps run under one process-wide lock; safe from any thread.
#pragma once

#include <mutex>
#include <string>

#include "cli/config.h"
#include "dao/option.h"
#include "dao/user.h"
#include "util/result.h"

namespace moku::service {

// Kind kForbidden: the system is installed already.
inline constexpr const char* kAlreadyInstalled = "datebase config already installed";
inline constexpr const char* kDefaultConfigFile = "config.yml";
inline constexpr const char* kAdminUsername = "admin";

struct DatabaseSettings {
  std::string driver;
  std::string dsn;
};

class Installation {
 public:
  // `config_dir`: where the configuration file goes when none was found at
  // start.
  Installation(cli::Config& config, dao::OptionDao options, dao::UserDao users,
               std::string config_dir = ".")
      : config_(config), options_(options), users_(users), config_dir_(std::move(config_dir)) {}
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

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
  std::string config_dir_;
  std::mutex mutex_;
};

}  // namespace moku::service
