// The upstream base check of every proxied request (CheckUpstreamURL)
// beside the way it was done before in the same run: the base parsed anew
// for each request, then shown to the guard. "ratio" is the check's time
// over the baseline's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/url/parse.hpp>

#include "pkg/netguard/netguard.h"
#include "proxy/stages/upstream.h"

namespace pontrel::proxy::stages {
namespace {

using Clock = std::chrono::steady_clock;

// What the check did before: parse, guard, and the three parts.
Result<UpstreamURL> ParseEachTime(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return Fail("parse failed");
  const boost::urls::url_view url = *parsed;
  if (Status s = pkg::netguard::Guard().ValidateUpstreamURL(&url); !s) {
    return std::unexpected(s.error());
  }
  UpstreamURL out;
  out.scheme_and_authority = std::string(url.scheme()) + "://" + std::string(url.encoded_authority());
  out.host = std::string(url.encoded_host_and_port());
  out.path = std::string(url.path());
  return out;
}

void BM_UpstreamBaseCheck(benchmark::State& state) {
  const std::string base = "https://api.openai.example.com:8443/v1";
  constexpr int kBatch = 20'000;
  double check_ns = 1e18, baseline_ns = 1e18;
  auto time_of = [&](auto&& fn) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(fn(base));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch;
  };
  for (auto _ : state) {
    check_ns = std::min(check_ns, time_of(CheckUpstreamURL));
    baseline_ns = std::min(baseline_ns, time_of(ParseEachTime));
  }
  state.counters["check_ns"] = check_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = check_ns / baseline_ns;
}
BENCHMARK(BM_UpstreamBaseCheck)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::proxy::stages
