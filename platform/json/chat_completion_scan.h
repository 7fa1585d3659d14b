#pragma once
// ScanChatCompletion: the counts a chat-completion answer carries (model,
// token usage, choices, tool calls), read in one pass that builds no value
// tree.
//
// The answer has this shape; every member may be missing or null, and
// members not named here are ignored at any level:
//
//   {"id": string, "created": integer, "model": string, "object": string,
//    "system_fingerprint": string,
//    "choices": [null | {"index": integer, "finish_reason": string,
//                        "message": {"role", "content", "name",
//                                    "tool_call_id": string,
//                                    "tool_calls": [{"id", "type": string,
//                                                    "function": {"name",
//                                                      "arguments": string}}]}}],
//    "usage": {"prompt_tokens", "completion_tokens", "total_tokens": integer,
//              "completion_tokens_details": {"reasoning_tokens": integer}}}
//
// The scan answers only where decoding the whole answer into records of
// that shape (FromJson in reader.h) is certain to succeed and to give the
// same counts. Everything else comes back as nullopt, for the caller to
// decode the whole answer and get its result or its error: text Parse
// refuses or must mend (invalid UTF-8), a member of another kind than the
// shape's, a number that is not an integer where one is wanted, a key that
// matches a member only ignoring case, a member given twice, a null tool
// call, a body that is not an object.
//
// Thread-safe: each thread keeps its own parser state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pontrel::platform::json {

struct ChatCompletionCounts {
  std::string model;              // "" when missing or null
  int64_t prompt_tokens = 0;      // usage.prompt_tokens
  int64_t completion_tokens = 0;  // usage.completion_tokens
  int64_t total_tokens = 0;       // usage.total_tokens
  int64_t choices = 0;            // elements of "choices", null ones included
  int64_t tool_calls = 0;         // elements of every choice's message.tool_calls
};

std::optional<ChatCompletionCounts> ScanChatCompletion(std::string_view body);

// The same for one chunk of a streamed chat completion (one "data:"
// payload), whose choices carry a "delta" instead of a message:
//
//   {"id", "object", "model", "system_fingerprint": string,
//    "created": integer,
//    "choices": [{"index": integer, "delta": object, "logprobs": any,
//                 "finish_reason": string}],
//    "usage": null | {"prompt_tokens", "completion_tokens",
//                     "total_tokens": integer}}
//
// A choice's tool calls are the elements of its delta's "tool_calls" when
// that is a list and the choice's finish_reason is "tool_calls". The scan
// refuses what the whole-answer scan refuses, and also a null choice and a
// delta that names "tool_calls" twice.
struct ChatCompletionChunkCounts {
  int64_t choices = 0;
  int64_t tool_calls = 0;
  bool has_usage = false;  // "usage" was an object
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

std::optional<ChatCompletionChunkCounts> ScanChatCompletionChunk(std::string_view body);

// The "stream" member of a chat-completion request, where decoding the
// whole request into records of this shape is certain to succeed (the
// same rules and refusals as above; members not named are ignored):
//
//   {"model": string, "messages": [null | {"role": string, "content": any}],
//    "stream": bool, "stream_options": {"include_usage": bool}}
//
// false when "stream" is missing or null; nullopt where the scan cannot
// settle it, for the caller to decode the whole request.
std::optional<bool> ScanChatRequestStream(std::string_view body);

}  // namespace pontrel::platform::json
