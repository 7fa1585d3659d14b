/*
 * Builds canned vendor replies, either as JSON text or as a FakeAnswer ready to be routed. The two
 * stream forms are framed differently: OpenAI events carry no name and go through FakeAnswer::Sse,
 * while Anthropic events are named, so their frames are written out here as chunked pieces.
 * AnthropicTextStream lays out the event sequence and leaves the framing to AnthropicStream. Text
 * content is JSON-quoted, but finish and stop reasons are inserted as given, so they must not need
 * escaping.
 */
#include "tests/fakes/vendors/fake_vendors.h"

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace pontrel::tests::fakes::vendors {

std::string OpenAIChatAnswer(std::string_view content, int prompt_tokens, int completion_tokens,
                             std::string_view finish_reason) {
  return fmt::format(
      R"({{"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
      R"("choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":"{}"}}],)"
      R"("usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
      platform::json::Quote(content), finish_reason, prompt_tokens, completion_tokens,
      prompt_tokens + completion_tokens);
}

FakeAnswer OpenAIStream(const std::vector<std::string>& events, bool done) {
  // The terminator is added to a copy because the caller's list is const; with `done` false the
  // stream just stops after the last event.
  std::vector<std::string> all = events;
  if (done) all.emplace_back("[DONE]");
  return FakeAnswer::Sse(all);
}

FakeAnswer AnthropicStream(const std::vector<std::pair<std::string, std::string>>& events) {
  FakeAnswer a;
  a.headers.emplace_back("Content-Type", "text/event-stream");
  a.chunked = true;
  for (const auto& [name, data] : events) {
    // Each event is its own piece, and the blank line is what ends it for an SSE reader. `data`
    // must stay on one line, or the rest would be read as a new field.
    a.pieces.push_back(fmt::format("event: {}\ndata: {}\n\n", name, data));
  }
  return a;
}

FakeAnswer AnthropicTextStream(const std::vector<std::string>& pieces, int input_tokens,
                               int output_tokens, std::string_view stop_reason) {
  std::vector<std::pair<std::string, std::string>> events;
  // Only the input count is the caller's here; the output count starts at 1 and the final one
  // follows in message_delta.
  events.emplace_back(
      "message_start",
      fmt::format(R"({{"type":"message_start","message":{{"id":"msg_1","type":"message",)"
                  R"("role":"assistant","model":"claude-test","content":[],"stop_reason":null,)"
                  R"("usage":{{"input_tokens":{},"output_tokens":1,)"
                  R"("cache_creation_input_tokens":2,"cache_read_input_tokens":3}}}}}})",
                  input_tokens));
  events.emplace_back(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  events.emplace_back("ping", R"({"type":"ping"})");
  for (const std::string& piece : pieces) {
    events.emplace_back(
        "content_block_delta",
        fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":{}}}}})",
                    platform::json::Quote(piece)));
  }
  events.emplace_back("content_block_stop", R"({"type":"content_block_stop","index":0})");
  events.emplace_back(
      "message_delta",
      fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":null}},)"
                  R"("usage":{{"output_tokens":{}}}}})",
                  stop_reason, output_tokens));
  events.emplace_back("message_stop", R"({"type":"message_stop"})");
  return AnthropicStream(events);
}

}  // namespace pontrel::tests::fakes::vendors
