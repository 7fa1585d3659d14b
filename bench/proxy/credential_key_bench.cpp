// The credential cache's key of an app token, made for every proxied
// request, beside the one-shot digest it used before (a context made and
// freed per call) in the same run. "ratio" is the key's time over the
// baseline's.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "bench/common/batch_timer.h"
#include "proxy/core/credential_cache.h"

namespace pontrel::proxy::core {
namespace {

std::string OneShotKey(std::string_view secret) {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &len, kSha256, nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

void BM_CredentialKey(benchmark::State& state) {
  const std::string token = "pk-0123456789abcdef0123456789abcdef0123456789abcdef";
  constexpr int kBatch = 20'000;
  double key_ns = 1e18, baseline_ns = 1e18;
  auto time_of = [&](auto&& fn) {
    return bench::NanosPerCall(kBatch, [&] { return fn(token); });
  };
  for (auto _ : state) {
    key_ns = std::min(key_ns, time_of(CredentialCache::KeyOf));
    baseline_ns = std::min(baseline_ns, time_of(OneShotKey));
  }
  state.counters["key_ns"] = key_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = key_ns / baseline_ns;
}
BENCHMARK(BM_CredentialKey)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::proxy::core
