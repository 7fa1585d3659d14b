// The request path's vendor calls served by the shared adapter
// (switches::SharedVendor) beside an adapter built and freed per call
// (NewVendor, the baseline) in the same run: the look-up alone, and the
// request screening of a small chat request with it.

#include <benchmark/benchmark.h>

#include <string>

#include "switches/switches.h"

namespace pontrel::switches {
namespace {

platform::http::Request ChatRequest() {
  platform::http::Request r;
  r.method = "POST";
  r.path = "/v1/chat/completions";
  r.target = r.path;
  r.body = R"({"model":"gpt-4o","stream":false,"messages":[{"role":"user","content":"hello"}]})";
  return r;
}

void BM_LookupPerCallBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto adapter = NewVendor("openai");
    benchmark::DoNotOptimize(adapter->get());
  }
}
BENCHMARK(BM_LookupPerCallBaseline);

void BM_LookupShared(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SharedVendor("openai"));
}
BENCHMARK(BM_LookupShared);

void BM_ScreenPerCallBaseline(benchmark::State& state) {
  const platform::http::Request request = ChatRequest();
  models::LLM llm;
  llm.vendor = "openai";
  for (auto _ : state) {
    auto adapter = NewVendor(llm.vendor);
    Status s = (*adapter)->ProxyScreenRequest(llm, request, false);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ScreenPerCallBaseline);

void BM_ScreenShared(benchmark::State& state) {
  const platform::http::Request request = ChatRequest();
  models::LLM llm;
  llm.vendor = "openai";
  for (auto _ : state) {
    Status s = SharedVendor(llm.vendor)->ProxyScreenRequest(llm, request, false);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ScreenShared);

}  // namespace
}  // namespace pontrel::switches
