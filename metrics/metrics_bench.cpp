// Cost of the recorders on the request path: before Init (one atomic load),
// and afterwards for a label set already seen, from one and from several
// threads.

#include <benchmark/benchmark.h>

#include "metrics/init.h"
#include "metrics/metrics.h"
#include "platform/prometheus/registry.h"

namespace pontrel::metrics {
namespace {

void BM_RecorderBeforeInit(benchmark::State& state) {
  for (auto _ : state) {
    IncrementInflight("openai");
  }
}
BENCHMARK(BM_RecorderBeforeInit);

Instruments& Bench() {
  static std::unique_ptr<Instruments> m = std::move(*Instruments::New(true));
  return *m;
}

void BM_RecordRequest(benchmark::State& state) {
  Instruments& m = Bench();
  for (auto _ : state) {
    m.RecordRequest("42", "openai", "gpt-4o-mini", 200);
  }
}
BENCHMARK(BM_RecordRequest)->Threads(1)->Threads(4);

void BM_ObserveRequestDuration(benchmark::State& state) {
  Instruments& m = Bench();
  for (auto _ : state) {
    m.ObserveRequestDuration("bedrock", "claude-3-haiku", true, 0.42, 200);
  }
}
BENCHMARK(BM_ObserveRequestDuration)->Threads(1)->Threads(4);

void BM_Exposition(benchmark::State& state) {
  Instruments& m = Bench();
  for (int i = 0; i < 200; ++i) {
    m.RecordRequest(std::to_string(i), "openai", "gpt-4o", 200);
    m.ObserveRequestDuration("openai", "model-" + std::to_string(i % 20), false, 0.3, 200);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.registry()->Exposition());
  }
}
BENCHMARK(BM_Exposition);

}  // namespace
}  // namespace pontrel::metrics
