#pragma once
// Fake OpenAI and Anthropic endpoints for the vendor clients' tests, on top
// of FakeServer: canned answers in the vendors' real wire forms, and a way
// to drive a coroutine to its end from a plain test.

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/run_async.h"

namespace pontrel::tests::fakes::vendors {

// Drives a coroutine to its end from a plain test.
using fakes::RunAsync;

// An OpenAI chat-completion answer with one choice.
std::string OpenAIChatAnswer(std::string_view content, int prompt_tokens, int completion_tokens,
                             std::string_view finish_reason = "stop");

// A "text/event-stream" answer whose events are given without the "data: "
// prefix, each ended by a blank line; `done` appends "data: [DONE]".
FakeAnswer OpenAIStream(const std::vector<std::string>& events, bool done = true);

// An Anthropic event stream: each pair is (event name, data JSON).
FakeAnswer AnthropicStream(const std::vector<std::pair<std::string, std::string>>& events);

// The usual Anthropic text stream: message_start with the given usage, one
// text block with the pieces, message_delta with the final output count
// and stop reason, message_stop.
FakeAnswer AnthropicTextStream(const std::vector<std::string>& pieces, int input_tokens,
                               int output_tokens, std::string_view stop_reason = "end_turn");

}  // namespace pontrel::tests::fakes::vendors
