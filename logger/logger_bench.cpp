#include <benchmark/benchmark.h>

#include <string_view>

#include "logger/logger.h"

namespace pontrel::logger {
namespace {

class NullSink : public Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// What a disabled debug line costs on the request path.
void BM_DisabledDebug(benchmark::State& state) {
  SetLevel(Level::kInfo);
  for (auto _ : state) {
    Debug().Str("request_id", "req-123").Int("status", 200).Msg("request done");
  }
  SetLevel(Level::kDebug);
}
BENCHMARK(BM_DisabledDebug);

// A typical request line, formatted and handed to a sink.
void BM_InfoLine(benchmark::State& state) {
  NullSink sink;
  SetSink(&sink);
  SetLevel(Level::kInfo);
  for (auto _ : state) {
    Info()
        .Str("request_id", "req-123")
        .Str("app", "chat app")
        .Int("status", 200)
        .Dur("latency", std::chrono::microseconds(1234))
        .Msg("request done");
  }
  SetSink(nullptr);
  SetLevel(Level::kDebug);
}
BENCHMARK(BM_InfoLine);

}  // namespace
}  // namespace pontrel::logger
