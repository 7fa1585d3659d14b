// Cost of one run of a compiled filter-like script: the cached program runs
// with fresh globals over a typical request and over one 1 KiB streamed
// piece of an answer.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/tengo/script.h"

namespace pontrel::platform::tengo {
namespace {

// The two inputs take different paths through this script. The request text holds none of the
// blocked words but does hold 123-45-6789, so the loop runs to its end, re_match succeeds and
// re_replace runs as well. The streamed piece has no digits, so its run stops after the failed
// re_match.
constexpr const char* kFilter = R"(
text := import("text")
output := {block: false, payload: "", message: ""}
blocked := ["password", "ssn", "credit card"]
lower := text.to_lower(input.raw_input)
for word in blocked {
  if text.contains(lower, word) {
    output.block = true
    output.message = "blocked: " + word
    break
  }
}
if !output.block && text.re_match(`\b\d{3}-\d{2}-\d{4}\b`, input.raw_input) {
  output.payload = text.re_replace(`\b\d{3}-\d{2}-\d{4}\b`, input.raw_input, "[redacted]")
}
)";

Value MakeInput(const std::string& raw) {
  HostMap input{{"raw_input", raw},
                {"messages", HostList{HostMap{{"role", "user"}, {"content", raw}}}},
                {"vendor_name", "openai"},
                {"model_name", "gpt-4o"},
                {"is_chunk", false},
                {"chunk_index", int64_t{0}}};
  return ToValue(HostValue(std::move(input)));
}

// Compilation and the building of the input stay outside the timed loop, so an iteration pays for
// the options, the run and the reading of its output.
void Run(benchmark::State& state, const std::string& raw) {
  auto program = Program::Compile(kFilter, {.globals = {"input"}, .modules = &StandardModules()});
  if (!program) {
    state.SkipWithError(program.error().message().c_str());
    return;
  }
  Value input = MakeInput(raw);
  for (auto _ : state) {
    RunOptions opts;
    // Run takes its options by value and they are moved in, so they are built anew per iteration;
    // input itself is kept for the next one.
    opts.globals["input"] = input;
    auto result = (*program)->Run(std::move(opts));
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->Get("output"));
  }
}

void BM_FilterRequest(benchmark::State& state) {
  Run(state, R"({"model":"gpt-4o","messages":[{"role":"user","content":"Summarise the meeting notes from Tuesday and list the action items, my number is 123-45-6789."}]})");
}
BENCHMARK(BM_FilterRequest);

void BM_FilterStreamPiece(benchmark::State& state) {
  std::string piece;
  while (piece.size() < 1024) piece += "The quick brown fox jumps over the lazy dog. ";
  // The phrase has 45 bytes, so the loop stops at 23 copies, 1035 bytes, and this cuts off the
  // last 11.
  piece.resize(1024);
  Run(state, piece);
}
BENCHMARK(BM_FilterStreamPiece);

}  // namespace
}  // namespace pontrel::platform::tengo
