// The limits on guessing and mail: one Throttle per kind of attempt, with its
// budget from the configuration (limits.*), the client's address (behind the
// proxies http.trusted_proxies names), and the 429 answer. Built once at
// start; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/client_address.h"
#include "auth/throttle.h"
#include "cli/config.h"
#include "http/context.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::auth {

// One unit of one limit, for one key.
struct Charge {
  Throttle& throttle;
  std::string key;
};

// Spends a unit of every charge, or none of them: the answer is then the
// longest wait among the refusals.
class Attempt {
 public:
  Attempt() = default;
  Attempt(std::initializer_list<Charge> charges) : charges_(charges) {}
  void Add(Throttle& throttle, std::string key) { charges_.push_back({throttle, std::move(key)}); }
  std::optional<std::chrono::seconds> Begin();
  // Gives the units back: the attempt succeeded, or did not count.
  void Refund();
  // The same for the charges on `throttle` only.
  void Refund(const Throttle& throttle);
  // Keeps the units of a failure that counts (bad input, a refusal) and
  // gives them back otherwise: success, or a fault of the server itself.
  template <class T>
  void Settle(const util::Result<T>& outcome) {
    if (outcome || !Counts(outcome.error())) Refund();
  }
  static bool Counts(const util::Error& error);

 private:
  std::vector<Charge> charges_;
};

struct Limits {
  // Budgets per hour; every setting may be changed, 0 turns a limit off.
  explicit Limits(const cli::Config& config, util::Clock clock = util::Time::Now);
  Limits(const Limits&) = delete;
  Limits& operator=(const Limits&) = delete;

  // Failed sign-ins per (identifier, address), per identifier (from every
  // address) and per address (over every identifier).
  Throttle signin_pair;
  Throttle signin_account;
  Throttle signin_address;
  // Wrong share secrets per share and per address.
  Throttle share_secret;
  Throttle share_secret_address;
  // Failed sign-ups that offered an invitation ticket, per address.
  Throttle ticket_address;
  // Failed API key exchanges, per address.
  Throttle key_exchange_address;
  // Mails asked for: per recipient (reset), per address (reset applications
  // and self sign-ups, which mail activation links).
  Throttle mail_recipient;
  Throttle mail_address;

  TrustedProxies proxies;

  std::string ClientOf(const http::Context& ctx) const { return proxies.ClientOf(ctx); }
};

// 429 in the envelope with Retry-After: "too many <what>, try again in N
// seconds".
void TooMany(http::Context& ctx, std::string_view what, std::chrono::seconds wait);

}  // namespace moku::auth
