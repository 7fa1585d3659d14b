// Hot paths of the JSON layer: writing a record, re-writing a parsed body
// with sorted keys, parsing a body and decoding it into a record, and
// reading a body's model and stream flag: through the whole tree (the
// baseline, as the proxy reads them) and with ReadTopLevelFields, for a
// short chat body and a long one (the argument: messages of 200 bytes).

#include <benchmark/benchmark.h>

#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/top_level_fields.h"
#include "platform/json/writer.h"

namespace pontrel::platform::json {
namespace {

struct Message {
  std::string role;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content))

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  bool stream = false;
};
BOOST_DESCRIBE_STRUCT(ChatRequest, (), (model, messages, temperature, max_tokens, stream))
PONTREL_JSON_FIELDS(ChatRequest, {"temperature", kOmitEmpty}, {"max_tokens", kOmitEmpty})

ChatRequest SampleRequest(int turns = 8) {
  ChatRequest r;
  r.model = "gpt-4o-mini";
  r.temperature = 0.7;
  r.max_tokens = 512;
  for (int i = 0; i < turns; ++i) {
    r.messages.push_back({i % 2 == 0 ? "user" : "assistant",
                          "Tell me about <b>JSON</b> & escaping, turn " + std::to_string(i) +
                              ". " + std::string(200, 'x')});
  }
  return r;
}

void BM_ToJsonRecord(benchmark::State& state) {
  const ChatRequest r = SampleRequest();
  for (auto _ : state) benchmark::DoNotOptimize(ToJson(r));
}
BENCHMARK(BM_ToJsonRecord);

void BM_WriteSortedValue(benchmark::State& state) {
  const boost::json::value v = *Parse(ToJson(SampleRequest()));
  for (auto _ : state) benchmark::DoNotOptimize(Write(v));
}
BENCHMARK(BM_WriteSortedValue);

void BM_Parse(benchmark::State& state) {
  const std::string text = ToJson(SampleRequest());
  for (auto _ : state) benchmark::DoNotOptimize(Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_FromJsonRecord(benchmark::State& state) {
  const std::string text = ToJson(SampleRequest());
  for (auto _ : state) benchmark::DoNotOptimize(FromJson<ChatRequest>(text));
}
BENCHMARK(BM_FromJsonRecord);

// The baseline: the tree, then two look-ups.
void BM_ModelAndStreamFromTree(benchmark::State& state) {
  const std::string text = ToJson(SampleRequest(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Result<boost::json::value> v = Parse(text);
    const boost::json::object& o = v->get_object();
    std::string model(o.at("model").get_string());
    benchmark::DoNotOptimize(model);
    benchmark::DoNotOptimize(o.if_contains("stream"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ModelAndStreamFromTree)->Arg(1)->Arg(8)->Arg(256);

void BM_ModelAndStreamFromScan(benchmark::State& state) {
  const std::string text = ToJson(SampleRequest(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(ReadTopLevelFields(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ModelAndStreamFromScan)->Arg(1)->Arg(8)->Arg(256);

}  // namespace
}  // namespace pontrel::platform::json
