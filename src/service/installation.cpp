/*
 * Takes a fresh system through its two installation steps. InstallDatabase opens and migrates the
 * database, then records the settings in the configuration file; InstallAdministrator needs an
 * open database and ends by setting `installed`. From then on both steps refuse. Each holds mutex_
 * from the check of that key to its last write, so two requests cannot both pass the check.
 */
#include "service/installation.h"

#include <cstdlib>

#include "auth/password.h"
#include "db/handle.h"
#include "model/account.h"
#include "model/caller.h"
#include "model/folder_counts.h"
#include "util/random.h"
#include "util/text.h"

namespace moku::service {
namespace {

constexpr std::size_t kTicketLength = 6;
// About 119 bits: out of reach of guessing over the network.
constexpr std::size_t kSetupCodeLength = 20;

}  // namespace

SetupCode ChooseSetupCode(const cli::Config& config) {
  std::string code = config.GetString("setup_code");
  // An empty value counts as unset in both places: with `setup_code` empty and MOKU_SETUP_CODE set
  // to nothing, the code is still made at random.
  if (code.empty()) {
    const char* env = std::getenv("MOKU_SETUP_CODE");
    code = env ? env : "";
  }
  if (!code.empty()) return {std::move(code), false};
  return {util::RandomText(kSetupCodeLength), true};
}

bool Installation::Admits(std::string_view given) const {
  return config_.IsSet("installed") || util::SecretsEqual(given, setup_code_);
}

util::Result<void> Installation::RefuseWhenInstalled() const {
  if (config_.IsSet("installed")) return util::Fail(kAlreadyInstalled, util::ErrorKind::kForbidden);
  return {};
}

std::string Installation::ConfigPath() const {
  std::string used = config_.ConfigFileUsed();
  // With the default directory and no file found at start this gives "./config.yml".
  return used.empty() ? config_dir_ + "/" + kDefaultConfigFile : used;
}

util::Result<void> Installation::InstallDatabase(const DatabaseSettings& settings,
                                                 const std::string& site_url) {
  std::lock_guard lock(mutex_);
  if (auto refused = RefuseWhenInstalled(); !refused) return refused;
  const bool debug = config_.GetBool("debug");
  // Bounded like every later connection, so a silent server never holds it.
  auto timeout = db::TimeoutOf(config_.GetInt(db::kTimeoutKey));
  if (auto opened = db::Init(settings.driver, settings.dsn, debug, model::Tables(), timeout);
      !opened) {
    return opened;
  }
  if (auto counted = model::EnsureFolderCounts(*db::CurrentHandle()); !counted) return counted;
  options_.Init(site_url);
  // Recorded only after the database has opened and its folder counts are in place, so a failure
  // up to there leaves these keys as they were.
  config_.Set("database.driver", settings.driver);
  config_.Set("database.dsn", settings.dsn);
  config_.Set("debug", debug);
  return config_.WriteFile(ConfigPath());
}

util::Result<void> Installation::InstallAdministrator(const std::string& email,
                                                      const std::string& password) {
  std::lock_guard lock(mutex_);
  if (auto refused = RefuseWhenInstalled(); !refused) return refused;
  // Without a database the step ends here, before the password is hashed.
  if (auto opened = db::QueryFactory().Q(); !opened) return std::unexpected(opened.error());
  auto hash = auth::PasswordHash(password);
  if (!hash) return std::unexpected(hash.error());
  model::User admin;
  admin.email = email;
  admin.username = kAdminUsername;
  admin.password = std::move(*hash);
  admin.roles = model::kRoleAdmin;
  admin.ticket = util::RandomText(kTicketLength);
  admin.status = 1;
  if (auto created = users_.Create(std::move(admin), 0); !created) {
    return std::unexpected(created.error());
  }
  // Comes last: when the account cannot be created the key stays unset and the step can be tried
  // again.
  config_.Set("installed", true);
  return {};
}

}  // namespace moku::service
