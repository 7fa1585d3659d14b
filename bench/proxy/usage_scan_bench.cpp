// The analysis of a relayed answer as the keepers serve it (usage_scan.h)
// beside the way it was done before (the baseline) in the same run: the
// whole answer copied as it passes and handed whole to the vendor's
// analysis. Whole answers and streams, one small and one of 1 MiB.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "proxy/stages/usage_scan.h"
#include "switches/switches.h"

namespace pontrel::proxy::stages {
namespace {

std::string Content(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "the quick brown fox \\\"jumps\\\" caf\xc3\xa9 ";
  return out;
}

std::string WholeAnswer(size_t content_bytes) {
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" +
         Content(content_bytes) +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":300,)"
         R"("total_tokens":312}})";
}

std::vector<std::string> StreamPieces(size_t events) {
  std::string stream;
  const std::string text = Content(40);
  for (size_t i = 0; i < events; ++i) {
    stream += R"(data: {"id":"s","object":"chat.completion.chunk","model":"gpt-4o","choices":)"
              R"([{"index":0,"delta":{"content":")" + text + R"("},"finish_reason":null}]})" "\n\n";
  }
  stream += R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":300}})" "\n\n";
  stream += "data: [DONE]\n\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < stream.size(); at += 1024) pieces.push_back(stream.substr(at, 1024));
  return pieces;
}

models::LLM OpenAI() {
  models::LLM llm;
  llm.vendor = "openai";
  return llm;
}

platform::http::Request Request() {
  platform::http::Request r;
  r.path = "/llm/rest/x/v1/chat/completions";
  return r;
}

void BM_WholeKept(benchmark::State& state) {
  const std::string answer = WholeAnswer(static_cast<size_t>(state.range(0)));
  const models::LLM llm = OpenAI();
  const platform::http::Request request = Request();
  for (auto _ : state) {
    WholeAnswerKeeper keeper(llm, "");
    for (size_t at = 0; at < answer.size(); at += 16384) {
      keeper.Add(std::string_view(answer).substr(at, 16384));
    }
    KeptAnswer kept = std::move(keeper).Finish();
    auto usage = switches::AnalyzeResponse(llm, {}, 200, kept.analysed, request);
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

void BM_WholeCopiedBaseline(benchmark::State& state) {
  const std::string answer = WholeAnswer(static_cast<size_t>(state.range(0)));
  const models::LLM llm = OpenAI();
  const platform::http::Request request = Request();
  for (auto _ : state) {
    std::string copy;
    for (size_t at = 0; at < answer.size(); at += 16384) {
      copy.append(std::string_view(answer).substr(at, 16384));
    }
    auto usage = switches::AnalyzeResponse(llm, {}, 200, copy, request);
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

void BM_StreamKept(benchmark::State& state) {
  const std::vector<std::string> pieces = StreamPieces(static_cast<size_t>(state.range(0)));
  const models::LLM llm = OpenAI();
  const platform::http::Request request = Request();
  for (auto _ : state) {
    StreamKeeper keeper(llm);
    for (const std::string& piece : pieces) keeper.Add(piece);
    KeptAnswer kept = std::move(keeper).Finish();
    auto usage =
        switches::AnalyzeStreamingResponse(llm, {}, 200, kept.analysed, request, kept.chunks);
    benchmark::DoNotOptimize(usage);
  }
}

void BM_StreamJoinedBaseline(benchmark::State& state) {
  const std::vector<std::string> pieces = StreamPieces(static_cast<size_t>(state.range(0)));
  const models::LLM llm = OpenAI();
  const platform::http::Request request = Request();
  for (auto _ : state) {
    std::vector<std::string> kept(pieces.begin(), pieces.end());
    std::string whole;
    for (const std::string& piece : kept) whole += piece;
    auto usage = switches::AnalyzeStreamingResponse(llm, {}, 200, whole, request, kept);
    benchmark::DoNotOptimize(usage);
  }
}

BENCHMARK(BM_WholeKept)->Arg(400)->Arg(1 << 20);
BENCHMARK(BM_WholeCopiedBaseline)->Arg(400)->Arg(1 << 20);
BENCHMARK(BM_StreamKept)->Arg(8)->Arg(8000);
BENCHMARK(BM_StreamJoinedBaseline)->Arg(8)->Arg(8000);

}  // namespace
}  // namespace pontrel::proxy::stages
