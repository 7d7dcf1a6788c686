// Site options that configure a running component: the registry ties an
// option name to the component's boot function, boots it with the stored
// value at registration and again with every update. Thread-safe: updates
// (and boots at registration) run one at a time, each holding one lock
// across boot and store.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "dao/option.h"
#include "db/opts.h"
#include "model/caller.h"
#include "util/result.h"

namespace moku::service {

// Applies an option's value to its component.
using BootFunc = std::function<util::Result<void>(const db::Opts&)>;

class OptionRegistry {
 public:
  explicit OptionRegistry(dao::OptionDao options = dao::OptionDao()) : options_(options) {}
  OptionRegistry(const OptionRegistry&) = delete;
  OptionRegistry& operator=(const OptionRegistry&) = delete;

  // Registers `boot` under `name` (replacing an earlier one) and, when a
  // database is open, boots it with the stored value. Failures are logged,
  // never returned: the component then stays unconfigured.
  void Register(const std::string& name, BootFunc boot);
  // Boots the registered component, if any, with `opts`, then stores `opts`
  // as the option's whole value. A failed boot stores nothing.
  util::Result<void> Update(const std::string& name, const db::Opts& opts);
  // The stored value.
  util::Result<db::Opts> Get(const std::string& name) const;

 private:
  void BootStored(const std::string& name, const BootFunc& boot);

  dao::OptionDao options_;
  std::mutex mutex_;  // guards boots_ and serialises boot-and-store
  std::map<std::string, BootFunc> boots_;
};

inline constexpr const char* kAccessDeny = "access deny";

// The option service the API reads and updates options through.
class Option {
 public:
  explicit Option(OptionRegistry& registry) : registry_(registry) {}

  util::Result<void> Update(const std::string& name, const db::Opts& opts) {
    return registry_.Update(name, opts);
  }
  // Options that hold secrets are read by administrators only (kAccessDeny,
  // kForbidden), whichever access rule the caller met to get here.
  util::Result<db::Opts> Get(const model::Caller& caller, const std::string& name) const;

 private:
  OptionRegistry& registry_;
};

}  // namespace moku::service
