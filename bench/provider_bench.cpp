// Provider cost per request: every upload and download address is made by a
// provider built for that request, without network traffic; the target is
// under 10 µs for each signed URL.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "provider/provider.h"
#include "provider/s3_provider.h"

namespace {

using namespace moku::provider;

Config BenchConfig(bool custom_host) {
  return Config{.provider = "S3",
                .bucket = "moku-files",
                .endpoint = "https://s3.us-east-1.amazonaws.com",
                .region = "us-east-1",
                .custom_host = custom_host ? "https://cdn.example.com" : "",
                .access_key = "AKIAIOSFODNN7EXAMPLE",
                .access_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                .path_style = 0};
}

S3Provider MakeBench(bool custom_host) {
  auto made = S3Provider::Make(BenchConfig(custom_host));
  if (!made) std::abort();
  return std::move(*made);
}

constexpr const char* kKey = "1/2024/06/4f1c2a9e-quarterly report 2024.pdf";

void BM_SignedPutURL(benchmark::State& state) {
  S3Provider provider = MakeBench(false);
  for (auto _ : state) {
    auto put = provider.SignedPutURL(kKey, "application/pdf", 1048576, false);
    benchmark::DoNotOptimize(put);
  }
}
BENCHMARK(BM_SignedPutURL);

void BM_SignedGetURL(benchmark::State& state) {
  S3Provider provider = MakeBench(state.range(0) != 0);
  for (auto _ : state) {
    auto get = provider.SignedGetURL(kKey, "quarterly report 2024.pdf");
    benchmark::DoNotOptimize(get);
  }
}
BENCHMARK(BM_SignedGetURL)->Arg(0)->Arg(1)->ArgName("custom_host");

// What a request pays in full: the registry lookup, the provider and the URL.
void BM_NewThenSignedPutURL(benchmark::State& state) {
  for (auto _ : state) {
    auto provider = New(BenchConfig(false));
    auto put = (*provider)->SignedPutURL(kKey, "application/pdf", 1048576, false);
    benchmark::DoNotOptimize(put);
  }
}
BENCHMARK(BM_NewThenSignedPutURL);

void BM_NewThenSignedGetURL(benchmark::State& state) {
  for (auto _ : state) {
    auto provider = New(BenchConfig(true));
    auto get = (*provider)->SignedGetURL(kKey, "quarterly report 2024.pdf");
    benchmark::DoNotOptimize(get);
  }
}
BENCHMARK(BM_NewThenSignedGetURL);

}  // namespace

BENCHMARK_MAIN();
