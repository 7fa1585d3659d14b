/*
 * Turns Converse answers, text deltas and ready-made event payloads into the strings the response
 * filters read, and runs those filters as a job on the blocking pool. The coroutine that asks for
 * a verdict is suspended until the job is done, so slow filters do not hold up its thread.
 */
#include "proxy/bedrock/bedrock_filters.h"

#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::stages;
using namespace pontrel::proxy::core;

std::string ConverseAnswerForFilters(const platform::aws::ConverseResponse& answer) {
  return platform::json::ToJson(answer);
}

std::string ConverseTextDeltaForFilters(int64_t block_index, std::string_view text) {
  std::string out = "data: {\"contentBlockIndex\":";
  platform::json::AppendInt(out, block_index);
  out += ",\"delta\":{\"text\":";
  platform::json::AppendString(out, text);
  out += "}}\n";
  return out;
}

std::string ConverseEventForFilters(std::string_view payload) {
  std::string out;
  // The 7 extra bytes are the six of "data: " and the newline, so the string is allocated once.
  out.reserve(payload.size() + 7);
  out += "data: ";
  out += payload;
  out += '\n';
  return out;
}

boost::asio::awaitable<Result<FilterVerdict>> RunResponseFiltersOffThread(
    core::State& proxy, const std::shared_ptr<const models::LLM>& llm, const std::string& payload,
    bool is_chunk, int64_t chunk_index, const std::string& stream_so_far,
    const ResponseFilterRequest& request) {
  // The job keeps this as a plain pointer, so proxy must outlive the awaited call.
  services::ServiceInterface* service = &proxy.gateway_service();
  // A named job: g++ 12 mishandles temporaries inside a co_await.
  auto job = [service, llm, payload, is_chunk, chunk_index, so_far = stream_so_far, request] {
    return ExecuteResponseFilters(*llm, service, payload, 200, is_chunk, chunk_index, so_far,
                                  request);
  };
  Result<FilterVerdict> verdict = co_await platform::async::RunBlocking(std::move(job));
  co_return verdict;
}

}  // namespace pontrel::proxy::bedrock
