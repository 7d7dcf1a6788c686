// The access check every API request passes: token verification, the
// account's standing (password cut-off, status, deletion) and the rules
// table. The standing comes from a cache of a few seconds; warm, it should
// add well under a microsecond to a signed-in request, and nothing to an
// anonymous one. With a lifetime of 0 every request pays the SQLite lookup.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "auth/access.h"
#include "dao/option.h"
#include "dao/user.h"
#include "db/handle.h"
#include "db/migrate.h"
#include "http/context.h"
#include "model/account.h"
#include "service/user.h"

namespace {

using namespace moku;

class NoMail : public service::Notifier {
 public:
  bool Enabled() const override { return false; }
  util::Result<void> NotifyActive(const std::string&, const std::string&,
                                  const std::string&) override {
    return {};
  }
  util::Result<void> NotifyPasswordReset(const std::string&, const std::string&,
                                         const std::string&) override {
    return {};
  }
};

// A SQLite database holding one member, installed as the process's handle,
// with the accounts service over it; removed at exit.
class Accounts {
 public:
  Accounts()
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("moku-bench-access-{}.db", ::getpid())) {
    auto opened = db::Database::Open("sqlite3", path_.string(), false);
    if (!opened || !db::MigrateAll(**opened, model::Tables())) std::abort();
    db::InstallHandle(*opened);
    model::User member{.email = "bench@example.com", .username = "bench", .roles = "member"};
    auto created = users_.Create(member, 0);
    if (!created) std::abort();
    uid_ = created->id;
  }
  ~Accounts() {
    db::InstallHandle(nullptr);
    std::filesystem::remove(path_);
  }

  std::int64_t uid() const { return uid_; }
  const service::User& service() const { return service_; }
  std::shared_ptr<const auth::SessionTokens> tokens() const { return tokens_; }

 private:
  std::filesystem::path path_;
  dao::UserDao users_;
  dao::OptionDao options_;
  NoMail mail_;
  std::shared_ptr<const auth::SessionTokens> tokens_ =
      std::make_shared<const auth::SessionTokens>("bench-signing-secret");
  service::User service_{users_, options_, *tokens_, mail_};
  std::int64_t uid_ = 0;
};

Accounts& Shared() {
  static Accounts accounts;
  return accounts;
}

std::shared_ptr<auth::StandingCache> Standing(std::chrono::seconds lifetime) {
  return std::make_shared<auth::StandingCache>(
      [](std::int64_t uid, std::string_view id) { return Shared().service().Standing(uid, id); },
      auth::StandingCache::Options{.lifetime = lifetime});
}

// One GET /api/matters through the check; aborts unless it passed.
void Serve(const http::HandlerFunc& check, const std::string& authorization) {
  http::Request req;
  req.method = "GET";
  req.target = req.raw_path = req.path = "/api/matters";
  req.headers = {{"Host", "127.0.0.1:8222"}};
  if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
  http::Context ctx(std::move(req));
  check(ctx);
  if (ctx.IsAborted() != authorization.empty()) std::abort();
  benchmark::DoNotOptimize(ctx);
}

std::string Bearer() {
  return "Bearer " +
         Shared().tokens()->Create(std::to_string(Shared().uid()), 604800, {"member"}, 0).value();
}

void BM_AccessCheck_SignedIn(benchmark::State& state) {
  http::HandlerFunc check =
      auth::LoginAuthWithRoles(Shared().tokens(), Standing(std::chrono::seconds(state.range(0))));
  std::string bearer = Bearer();
  for (auto _ : state) Serve(check, bearer);
}
BENCHMARK(BM_AccessCheck_SignedIn)->Arg(3)->Arg(0)->ArgName("cache_seconds");

// Refused by the rules (401), but never looked up.
void BM_AccessCheck_Anonymous(benchmark::State& state) {
  http::HandlerFunc check =
      auth::LoginAuthWithRoles(Shared().tokens(), Standing(std::chrono::seconds(3)));
  for (auto _ : state) Serve(check, "");
}
BENCHMARK(BM_AccessCheck_Anonymous);

// The parts: what the check did before, and what the standing adds.
void BM_VerifyToken(benchmark::State& state) {
  std::string token = Bearer().substr(7);
  for (auto _ : state) benchmark::DoNotOptimize(Shared().tokens()->Verify(token));
}
BENCHMARK(BM_VerifyToken);

void BM_StandingCacheHit(benchmark::State& state) {
  auto standing = Standing(std::chrono::seconds(3));
  for (auto _ : state) benchmark::DoNotOptimize(standing->Get(Shared().uid(), "session-id"));
}
BENCHMARK(BM_StandingCacheHit);

}  // namespace

BENCHMARK_MAIN();
