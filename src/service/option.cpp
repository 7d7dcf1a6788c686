#include "service/option.h"

#include "db/handle.h"
#include "model/account.h"
#include "util/log.h"

namespace moku::service {
namespace {

void LogBootFailure(const std::string& name, const util::Error& error) {
  util::Log("ERR: opt-{} boot failed: {}\n", name, error.Message());
}

}  // namespace

void OptionRegistry::Register(const std::string& name, BootFunc boot) {
  std::lock_guard lock(mutex_);
  BootFunc& registered = boots_[name] = std::move(boot);
  // Not installed yet: the component waits for the option's first update.
  if (!db::CurrentHandle()) return;
  BootStored(name, registered);
}

void OptionRegistry::BootStored(const std::string& name, const BootFunc& boot) {
  auto stored = options_.Get(name);
  if (!stored) {
    // Only a missing option gets an empty one: writing over a value that
    // could not be read would lose settings to a passing database fault.
    if (stored.error().Kind() == util::ErrorKind::kNotFound) {
      (void)options_.Set(name, db::Opts(util::Json::object()));
    } else {
      LogBootFailure(name, stored.error());
    }
    return;
  }
  const util::Json* value = stored->Object();
  if (value == nullptr || value->empty()) {
    util::Log("WARN: skip boot for the component {}", name);
    return;
  }
  if (auto booted = boot(*stored); !booted) {
    LogBootFailure(name, booted.error());
  }
}

util::Result<db::Opts> OptionRegistry::Get(const std::string& name) const {
  return options_.Get(name);
}

util::Result<void> OptionRegistry::Update(const std::string& name, const db::Opts& opts) {
  std::lock_guard lock(mutex_);
  if (auto found = boots_.find(name); found != boots_.end()) {
    if (auto booted = found->second(opts); !booted) return booted;
  }
  return options_.Set(name, opts);
}

// The lookup compares names exactly, so this is the one spelling that
// reaches the secrets.
util::Result<db::Opts> Option::Get(const model::Caller& caller, const std::string& name) const {
  if (name == model::kOptionEmail && !caller.IsAdmin()) {
    return util::Fail(kAccessDeny, util::ErrorKind::kForbidden);
  }
  return registry_.Get(name);
}

}  // namespace moku::service
