/*
 * Measures how long the formatter takes for an error message, an append into a kept buffer, a
 * shortest-form float and a quoted string. DoNotOptimize holds on to each result, since the
 * compiler could otherwise drop work whose result is unused.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "platform/text/format.h"
#include "platform/text/strconv.h"

namespace pontrel::platform::text {
namespace {

void BM_SprintfErrorText(benchmark::State& state) {
  const std::string name = "gpt-4o";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("LLM with name '%s' already exists (id %d)", name, 42));
  }
}
BENCHMARK(BM_SprintfErrorText);

void BM_AppendfReusedBuffer(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Empties the text from the last round; without it the string would grow with each iteration
    // and the timing would drift.
    out.clear();
    Appendf(out, "tokens=%d cost=%v model=%s", 1234, 0.0125, "m");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendfReusedBuffer);

void BM_FormatFloatG(benchmark::State& state) {
  double v = 2.5000005e6;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatFloatG(v));
  }
}
BENCHMARK(BM_FormatFloatG);

void BM_Quote(benchmark::State& state) {
  const std::string s = "a \"quoted\" caf\u00E9 line\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Quote(s));
  }
}
BENCHMARK(BM_Quote);

}  // namespace
}  // namespace pontrel::platform::text
