/*
 * Turns Bedrock answers into the text that response filters read, and runs those filters on a
 * blocking thread so that the coroutine's own thread stays free. A whole answer becomes plain
 * JSON, a stream piece one "data: " line.
 */
#include "proxy/bedrock_filters.h"

#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"
#include "proxy/proxy.h"

namespace pontrel::proxy {

std::string ConverseAnswerForFilters(const platform::aws::ConverseResponse& answer) {
  return platform::json::ToJson(answer);
}

// Block 0 with the text Hi gives data: {"contentBlockIndex":0,"delta":{"text":"Hi"}} and a
// newline.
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
  // Six bytes for "data: " and one for the newline.
  out.reserve(payload.size() + 7);
  out += "data: ";
  out += payload;
  out += '\n';
  return out;
}

boost::asio::awaitable<Result<FilterVerdict>> RunResponseFiltersOffThread(
    Proxy& proxy, std::shared_ptr<const models::LLM> llm, std::string payload, bool is_chunk,
    int64_t chunk_index, std::string stream_so_far, ResponseFilterRequest request) {
  services::ServiceInterface* service = &proxy.gateway_service();
  // The job owns its strings and a reference to the LLM; the service is a bare pointer and must
  // outlive it.
  co_return co_await platform::async::RunBlocking(
      [service, llm = std::move(llm), payload = std::move(payload), is_chunk, chunk_index,
       so_far = std::move(stream_so_far), request = std::move(request)] {
        return ExecuteResponseFilters(*llm, service, payload, 200, is_chunk, chunk_index, so_far,
                                      request);
      });
}

}  // namespace pontrel::proxy
