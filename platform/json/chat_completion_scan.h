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

}  // namespace pontrel::platform::json
