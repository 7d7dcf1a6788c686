// Presigning cost: the upload and download URLs the server hands out on every
// file request are computed locally; the target is under 10 µs each.
#include <benchmark/benchmark.h>

#include "provider/s3/client.h"
#include "util/url.h"

namespace {

using namespace moku::s3;

Client MakeBenchClient(bool custom_host) {
  UrlHook hook;
  if (custom_host) {
    hook = [](Url& url) {
      url.scheme = "https";
      url.host = "cdn.example.com";
    };
  }
  auto client = Client::Make({.endpoint = "https://s3.us-east-1.amazonaws.com",
                              .region = "us-east-1",
                              .access_key = "AKIAIOSFODNN7EXAMPLE",
                              .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                              .bucket = "moku-files"},
                             {}, std::move(hook));
  if (!client) std::abort();
  return std::move(*client);
}

// What a download address needs: key, a disposition naming the file, 24 h.
void BM_PresignGet(benchmark::State& state) {
  Client client = MakeBenchClient(state.range(0) != 0);
  PresignOptions options{
      .expires = std::chrono::seconds(86400),
      .headers = {},
      .query = {{"response-content-disposition",
                 "attachment;filename=\"" + moku::util::QueryEscape("quarterly report 2024.pdf") + "\""}}};
  for (auto _ : state) {
    auto url = client.PresignGet("1/2024/06/4f1c2a9e-quarterly report 2024.pdf", options);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_PresignGet)->Arg(0)->Arg(1)->ArgName("custom_host");

// What an upload address needs: key, signed type, ACL and size, one hour.
void BM_PresignPut(benchmark::State& state) {
  Client client = MakeBenchClient(false);
  PresignOptions options{.expires = std::chrono::seconds(3600),
                         .headers = {{"Content-Type", "application/pdf"},
                                     {"X-Amz-Acl", "private"},
                                     {"Content-Length", "1048576"}},
                         .query = {}};
  for (auto _ : state) {
    auto url = client.PresignPut("1/2024/06/4f1c2a9e-quarterly report 2024.pdf", options);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_PresignPut);

// The signing key derived every time (a new day per call): the price the
// cache saves.
void BM_PresignGetUncachedKey(benchmark::State& state) {
  const Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                ""};
  Message message{.method = "GET",
                  .host = "moku-files.s3.us-east-1.amazonaws.com",
                  .path = "/1/2024/06/report.pdf"};
  auto time = std::chrono::system_clock::now();
  for (auto _ : state) {
    time += std::chrono::hours(24);
    benchmark::DoNotOptimize(
        PresignQuery({&credentials, "us-east-1", "s3", time}, message, std::chrono::seconds(60)));
  }
}
BENCHMARK(BM_PresignGetUncachedKey);

}  // namespace

BENCHMARK_MAIN();
