#pragma once
// What the two halves of the Anthropic Messages route (anthropic_messages.cpp
// for whole answers, anthropic_stream.cpp for streams) share: the request
// as the route reads it, its conversion into a Converse request, the error
// object, and the checks made before Bedrock is called.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "models/records.h"
#include "platform/aws/bedrock_types.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/fields.h"
#include "platform/time/time.h"
#include "proxy/bedrock/anthropic_messages.h"
#include "proxy/core/context.h"
#include "vendors/bedrock/converse.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::bedrock {


namespace anthropic {

// Only its presence counts: the block, tool or system block it sits on is
// followed by a prompt-cache point.
struct CacheControl {
  std::string type;
};
BOOST_DESCRIBE_STRUCT(CacheControl, (), (type))

struct ContentBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  boost::json::value input;  // tool_use: the input object
  std::string tool_use_id;
  boost::json::value content;  // tool_result: a text or a list of blocks
  bool is_error = false;
  std::optional<CacheControl> cache_control;
};
BOOST_DESCRIBE_STRUCT(ContentBlock, (),
                      (type, text, id, name, input, tool_use_id, content, is_error, cache_control))

struct Message {
  std::string role;
  boost::json::value content;  // a text or a list of blocks
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content))

struct Tool {
  std::string name;
  std::string description;
  boost::json::object input_schema;
  std::optional<CacheControl> cache_control;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (name, description, input_schema, cache_control))

struct ToolChoice {
  std::string type;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ToolChoice, (), (type, name))

struct MessagesRequest {
  std::string model;
  std::vector<Message> messages;
  boost::json::value system;  // a text or a list of blocks
  int64_t max_tokens = 0;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<std::string> stop_sequences;
  std::vector<Tool> tools;
  std::optional<ToolChoice> tool_choice;
  bool stream = false;
};
BOOST_DESCRIBE_STRUCT(MessagesRequest, (),
                      (model, messages, system, max_tokens, temperature, top_p, stop_sequences,
                       tools, tool_choice, stream))

// The blocks of a content value: none for null or an empty text, one text
// block for a text, the list's blocks for a list; anything else fails.
Result<std::vector<ContentBlock>> ParseBlocks(const boost::json::value& raw);
// The texts of the blocks joined; the raw JSON's text when it is no blocks.
std::string ContentToText(const boost::json::value& raw);

// The request's messages and system prompt in the Converse conversions'
// terms. Errors: "invalid message content: <cause>", "invalid system
// prompt: <cause>".
struct VendorMessages {
  std::vector<vendors::bedrock::AnthropicMsg> messages;
  std::vector<vendors::bedrock::AnthropicSystemBlock> system;
};
Result<VendorMessages> MessagesToVendor(const MessagesRequest& request);

// The Converse (or ConverseStream) input: the model, messages, system
// blocks, inference configuration (none when nothing was set) and tools.
Result<platform::aws::ConverseRequest> BuildConverseInput(std::string model_id,
                                                          const MessagesRequest& request);

// "end_turn", "tool_use", "max_tokens" and "stop_sequence" as they are;
// every other Converse stop reason is "end_turn".
std::string_view StopReasonOf(std::string_view converse_stop_reason);

// The whole answer's JSON ("<", ">", "&" escaped; no final line feed).
std::string ResponseJson(const platform::aws::ConverseResponse& answer, std::string_view model);

// {"error":{"message":..,"type":..},"type":"error"}
std::string ErrorObject(std::string_view type, std::string_view message);
// The error answer: `status`, Content-Type "application/json", the error
// object and a line feed.
void RespondWithError(platform::http::ResponseWriter& w, int status, std::string_view type,
                      std::string_view message);

// "msg_" and a random UUID.
std::string NewMessageID();

// What both handlers have established before they call Bedrock.
struct Call {
  std::shared_ptr<const core::LoadedLLM> llm;
  core::AppPtr app;
  std::string model_id;
  platform::time::Time start{};
};

// The context's app, its budget and the model ID; answers the client itself
// (and returns nothing) when one of them fails.
boost::asio::awaitable<std::optional<Call>> BeginCall(core::State& proxy,
                                                      const core::RequestContext& rc,
                                                      platform::http::ResponseWriter& w,
                                                      const std::shared_ptr<const core::LoadedLLM>& llm);

// The streamed answer (anthropic_stream.cpp).
boost::asio::awaitable<void> HandleMessagesStream(core::State& proxy,
                                                  const core::RequestContext& rc,
                                                  platform::http::Request& r,
                                                  platform::http::ResponseWriter& w,
                                                  const std::shared_ptr<const core::LoadedLLM>& llm,
                                                  const MessagesRequest& request);

}  // namespace anthropic


}  // namespace pontrel::proxy::bedrock
