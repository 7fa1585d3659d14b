// Reading the counts of a chat-completion answer: decoding the whole answer
// into records (the old way) against ScanChatCompletion, for a short answer
// and one whose content is long (the argument: content bytes); and the
// same for one chunk of a streamed answer against ScanChatCompletionChunk,
// and for the stream flag of a chat request (the body the proxy screens)
// against ScanChatRequestStream.

#include <benchmark/benchmark.h>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/chat_completion_scan.h"
#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

// These records are the target of the decode benchmarks: FromJson fills them from a text, and the
// paired scan benchmark reads the same text without building them. Each pair shares its sample and
// arguments, so the two timings differ only by the way of reading. A sample has to stay within the
// shape the scan settles, since a refused text would stop the parse early and time a nullopt
// instead of the counts.
struct Message {
  std::string role, content;
};
// The empty parentheses say there are no base classes. Boost.Describe reflects only the members
// listed here, so a new field has to be added to the list as well.
BOOST_DESCRIBE_STRUCT(Message, (), (role, content))
struct Choice {
  int64_t index = 0;
  Message message;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(Choice, (), (index, message, finish_reason))
struct Usage {
  int64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(Usage, (), (prompt_tokens, completion_tokens, total_tokens))
struct Answer {
  std::string id;
  int64_t created = 0;
  // Optional elements let a null choice decode, matching the answer scan, which accepts one and
  // counts it.
  std::vector<std::optional<Choice>> choices;
  std::string model, object;
  Usage usage;
  std::string system_fingerprint;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (id, created, choices, model, object, usage, system_fingerprint))

std::string SampleAnswer(size_t content_bytes) {
  // The filler needs no JSON escaping, so the text grows by exactly content_bytes: arguments 40
  // and 4000 give texts 3960 bytes apart.
  return R"({"id":"chatcmpl-abc123","object":"chat.completion","created":1700000000,)"
         R"("model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"message":{"role":"assistant",)"
         R"("content":")" +
         std::string(content_bytes, 'x') +
         R"(","refusal":null},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":)"
         R"(19,"completion_tokens":9,"total_tokens":28,"prompt_tokens_details":{"cached_tokens":0},)"
         R"("completion_tokens_details":{"reasoning_tokens":0}},"system_fingerprint":"fp_44709d6fcb"})";
}

void BM_CountsFromDecode(benchmark::State& state) {
  const std::string text = SampleAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(FromJson<Answer>(text));
  // Throughput counts the whole text, envelope included, not just the content bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountsFromDecode)->Arg(40)->Arg(4000);

// The scan's parser is thread-local, so only the first call on a thread constructs it and later
// iterations reuse its stack. For this sample the result is 1 choice, 0 tool calls and 19, 9 and
// 28 tokens; "prompt_tokens_details" is not a listed member, so its object raises the skip depth
// to 1 and its end brings it back to 0.
void BM_CountsFromScan(benchmark::State& state) {
  const std::string text = SampleAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ScanChatCompletion(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountsFromScan)->Arg(40)->Arg(4000);

struct StreamChoice {
  int64_t index = 0;
  // Decoding builds a value tree for the delta, while the scan looks only for "tool_calls" in it
  // and drops the rest.
  boost::json::object delta;
  boost::json::value logprobs;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(StreamChoice, (), (index, delta, logprobs, finish_reason))
struct Chunk {
  std::string id, object;
  int64_t created = 0;
  std::string model, system_fingerprint;
  std::vector<StreamChoice> choices;
  // Optional keeps a missing or null usage apart from one holding zeros, as has_usage does for the
  // scan.
  std::optional<Usage> usage;
};
BOOST_DESCRIBE_STRUCT(Chunk, (), (id, object, created, model, system_fingerprint, choices, usage))

// A content piece as the stream relays it between its first and last.
constexpr std::string_view kChunk =
    R"({"id":"chatcmpl-abc123","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_44709d6fcb","choices":[)"
    R"({"index":0,"delta":{"content":" token"},"logprobs":null,"finish_reason":null}]})";

void BM_ChunkCountsFromDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FromJson<Chunk>(kChunk));
}
BENCHMARK(BM_ChunkCountsFromDecode);

// Gives 1 choice, 0 tool calls and has_usage false: the delta has no "tool_calls", and the null
// finish_reason leaves tool_finish unset.
void BM_ChunkCountsFromScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanChatCompletionChunk(kChunk));
}
BENCHMARK(BM_ChunkCountsFromScan);

struct RequestMessage {
  std::string role;
  // Takes a value of any kind, as the scan does for "content".
  boost::json::value content;
};
BOOST_DESCRIBE_STRUCT(RequestMessage, (), (role, content))
struct StreamOptions {
  bool include_usage = false;
};
BOOST_DESCRIBE_STRUCT(StreamOptions, (), (include_usage))
struct Request {
  std::string model;
  std::vector<RequestMessage> messages;
  bool stream = false;
  StreamOptions stream_options;
};
BOOST_DESCRIBE_STRUCT(Request, (), (model, messages, stream, stream_options))

// The request the peer benchmark sends.
constexpr std::string_view kRequest =
    R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful )"
    R"(assistant."},{"role":"user","content":"Say hello in one short sentence."}],"max_tokens":32})";

void BM_RequestStreamFromDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FromJson<Request>(kRequest));
}
BENCHMARK(BM_RequestStreamFromDecode);

// The request has no "stream", so the result holds false rather than being nullopt. The scan reads
// to the end of the body in any case, because a repeated member or a syntax error further on would
// still make it refuse.
void BM_RequestStreamFromScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanChatRequestStream(kRequest));
}
BENCHMARK(BM_RequestStreamFromScan);

}  // namespace
}  // namespace pontrel::platform::json
