#pragma once
// The response filters of the proxy's Bedrock paths. Those paths answer in
// shapes of their own (OpenAI, Anthropic, the event-stream framing), which
// the filter runner cannot read text from; it reads Bedrock's Converse
// shapes. So the filters are shown what the vendor-native Bedrock routes
// would show them: the Converse answer of a whole answer, and each text
// delta as a "data: " line in the Converse delta shape.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "platform/aws/bedrock_types.h"
#include "platform/base/error.h"
#include "proxy/stages/filters.h"

namespace pontrel::proxy::core {
class State;
}

namespace pontrel::proxy::bedrock {


// {"output":...,"stopReason":...} as Converse answered it.
std::string ConverseAnswerForFilters(const platform::aws::ConverseResponse& answer);

// "data: {"contentBlockIndex":<index>,"delta":{"text":<text>}}\n"
std::string ConverseTextDeltaForFilters(int64_t block_index, std::string_view text);

// "data: <payload>\n" for a payload already in a Converse event's shape.
std::string ConverseEventForFilters(std::string_view payload);

// ExecuteResponseFilters on the blocking pool. The arguments are copied
// into the job before it starts; pass named values (no temporaries), which
// g++ 12 mishandles around a co_await.
boost::asio::awaitable<Result<stages::FilterVerdict>> RunResponseFiltersOffThread(
    core::State& proxy, const std::shared_ptr<const models::LLM>& llm, const std::string& payload,
    bool is_chunk, int64_t chunk_index, const std::string& stream_so_far,
    const stages::ResponseFilterRequest& request);

}  // namespace pontrel::proxy::bedrock
