/*
 * Turns configuration into hourly throttles and lets one attempt be charged against several of
 * them at once. Limits builds its throttles from a table of keys and defaults, and an Attempt
 * holds the charges of one request. Begin takes them all or none, after which the caller may give
 * them back through Refund, with Counts telling which errors are failures to be charged. TooMany
 * turns the wait from a refused Begin into the HTTP answer.
 */
#include "auth/limits.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/envelope.h"
#include "util/log.h"

namespace moku::auth {
namespace {

constexpr std::int64_t kDefaultEntries = 20000;  // per limit: a few MB at most

// A configuration key paired with the hourly budget used when the key is not set.
struct Setting {
  const char* key;
  std::int64_t per_hour;
};

// The settings and their defaults, in one place (the README lists them).
constexpr Setting kSigninPair{"limits.signin_failures_per_hour", 10};
constexpr Setting kSigninAccount{"limits.signin_account_failures_per_hour", 100};
constexpr Setting kSigninAddress{"limits.signin_address_failures_per_hour", 100};
constexpr Setting kShareSecret{"limits.share_secret_failures_per_hour", 100};
constexpr Setting kShareSecretAddress{"limits.share_secret_address_failures_per_hour", 30};
constexpr Setting kTicketAddress{"limits.ticket_failures_per_hour", 30};
constexpr Setting kKeyExchangeAddress{"limits.key_exchange_failures_per_hour", 30};
constexpr Setting kMailRecipient{"limits.mails_per_recipient_per_hour", 5};
constexpr Setting kMailAddress{"limits.mails_per_address_per_hour", 20};

// Tests for presence rather than for zero, so an explicit 0 in the configuration is kept and does
// not fall back to the default.
std::int64_t Read(const cli::Config& config, const char* key, std::int64_t fallback) {
  return config.IsSet(key) ? config.GetInt(key) : fallback;
}

Throttle::Options Hourly(const cli::Config& config, const Setting& setting,
                         const util::Clock& clock) {
  // The capacity is raised to at least 1 before the cast, since a negative number would turn into
  // a huge unsigned one: -5 gives 1.
  auto entries = Read(config, "limits.max_entries", kDefaultEntries);
  return {.budget = Read(config, setting.key, setting.per_hour),
          .period = std::chrono::hours(1),
          .capacity = static_cast<std::size_t>(std::max<std::int64_t>(entries, 1)),
          .clock = clock};
}

// A list that does not parse is logged and replaced by an empty one, so a typing error does not
// stop start-up.
TrustedProxies ReadProxies(const cli::Config& config) {
  auto proxies = TrustedProxies::Parse(config.GetString("http.trusted_proxies"));
  if (proxies) return std::move(*proxies);
  // Trusting nobody keeps every limit on the socket's address.
  util::Log("http.trusted_proxies ignored: {}", proxies.error().Message());
  return {};
}

}  // namespace

std::optional<std::chrono::seconds> Attempt::Begin() {
  std::optional<std::chrono::seconds> wait;
  std::vector<Charge*> taken;
  // Goes on after a refusal so that the longest wait is found: refusals of 20 and 50 seconds give
  // 50, after which neither of them stands in the way.
  for (Charge& charge : charges_) {
    if (auto refused = charge.throttle.Acquire(charge.key)) {
      wait = std::max(wait.value_or(std::chrono::seconds(0)), *refused);
    } else {
      taken.push_back(&charge);
    }
  }
  // One refusal undoes the charges already taken, so a refused attempt uses up no budget
  // elsewhere. Without a refusal they stay taken until a Refund.
  if (wait) {
    for (Charge* charge : taken) charge->throttle.Release(charge->key);
  }
  return wait;
}

// Gives back one unit on each throttle, so it belongs after a Begin that returned no wait; a
// refused Begin has released its own.
void Attempt::Refund() {
  for (Charge& charge : charges_) charge.throttle.Release(charge.key);
}

void Attempt::Refund(const Throttle& throttle) {
  for (Charge& charge : charges_) {
    // Throttles are matched by address, so the caller must pass the very object that was charged,
    // not an equal copy.
    if (&charge.throttle == &throttle) charge.throttle.Release(charge.key);
  }
}

// Internal and unavailable errors are the server's own trouble and say nothing about the caller's
// guess.
bool Attempt::Counts(const util::Error& error) {
  return error.Kind() != util::ErrorKind::kInternal &&
         error.Kind() != util::ErrorKind::kUnavailable;
}

Limits::Limits(const cli::Config& config, util::Clock clock)
    : signin_pair(Hourly(config, kSigninPair, clock)),
      signin_account(Hourly(config, kSigninAccount, clock)),
      signin_address(Hourly(config, kSigninAddress, clock)),
      share_secret(Hourly(config, kShareSecret, clock)),
      share_secret_address(Hourly(config, kShareSecretAddress, clock)),
      ticket_address(Hourly(config, kTicketAddress, clock)),
      key_exchange_address(Hourly(config, kKeyExchangeAddress, clock)),
      mail_recipient(Hourly(config, kMailRecipient, clock)),
      mail_address(Hourly(config, kMailAddress, clock)),
      proxies(ReadProxies(config)) {}

// The same number of seconds goes into the header for programs and into the message for people.
void TooMany(http::Context& ctx, std::string_view what, std::chrono::seconds wait) {
  ctx.SetHeader("Retry-After", std::to_string(wait.count()));
  http::JSONError(ctx, 429,
                  fmt::format("too many {}, try again in {} seconds", what, wait.count()));
}

}  // namespace moku::auth
