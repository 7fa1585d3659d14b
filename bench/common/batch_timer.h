#pragma once
// The time of one call, for benchmarks that compare a function with its
// baseline in the same run: `calls` calls in a row are timed as one batch,
// so the clock reads cost nothing against them. A benchmark keeps the best
// batch of each side and reports their ratio.

#include <benchmark/benchmark.h>

#include <chrono>

namespace pontrel::bench {

template <class Fn>
double NanosPerCall(int calls, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(fn());
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         calls;
}

}  // namespace pontrel::bench
