#include "platform/json/chat_completion_scan.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

// Records of the answer's shape, decoded the slow way for comparison.
struct Function {
  std::string name, arguments;
};
BOOST_DESCRIBE_STRUCT(Function, (), (name, arguments))
struct ToolCall {
  std::string id, type;
  Function function;
};
BOOST_DESCRIBE_STRUCT(ToolCall, (), (id, type, function))
struct Message {
  std::string role, content, name;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content, name, tool_calls, tool_call_id))
struct Choice {
  int64_t index = 0;
  Message message;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(Choice, (), (index, message, finish_reason))
struct Details {
  int64_t reasoning_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(Details, (), (reasoning_tokens))
struct Usage {
  int64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  Details completion_tokens_details;
};
BOOST_DESCRIBE_STRUCT(Usage, (),
                      (prompt_tokens, completion_tokens, total_tokens, completion_tokens_details))
struct Answer {
  std::string id;
  int64_t created = 0;
  std::vector<std::optional<Choice>> choices;
  std::string model, object;
  Usage usage;
  std::string system_fingerprint;
};
BOOST_DESCRIBE_STRUCT(Answer, (),
                      (id, created, choices, model, object, usage, system_fingerprint))

std::string Describe(const ChatCompletionCounts& c) {
  return "model=" + c.model + " prompt=" + std::to_string(c.prompt_tokens) +
         " completion=" + std::to_string(c.completion_tokens) +
         " total=" + std::to_string(c.total_tokens) + " choices=" + std::to_string(c.choices) +
         " tools=" + std::to_string(c.tool_calls);
}

// What decoding the whole answer gives, or its error.
std::string FromDecode(std::string_view body) {
  Result<Answer> a = FromJson<Answer>(body);
  if (!a) return "error: " + a.error().message();
  ChatCompletionCounts c;
  c.model = a->model;
  c.prompt_tokens = a->usage.prompt_tokens;
  c.completion_tokens = a->usage.completion_tokens;
  c.total_tokens = a->usage.total_tokens;
  c.choices = static_cast<int64_t>(a->choices.size());
  for (const auto& choice : a->choices) {
    if (choice) c.tool_calls += static_cast<int64_t>(choice->message.tool_calls.size());
  }
  return Describe(c);
}

constexpr std::string_view kPlain =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"logprobs":null,)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,)"
    R"("total_tokens":15,"completion_tokens_details":{"reasoning_tokens":0}},)"
    R"("system_fingerprint":"fp_1"})";

// Where the scan settles, it says what decoding says; where decoding fails
// or might read otherwise, the scan leaves the answer to it.
TEST(ScanChatCompletion, SettlesOnlyWhereDecodingAgrees) {
  struct Case {
    std::string_view name;
    std::string body;
    bool settles;
  };
  const std::string long_model = "m" + std::string(3000, 'x') + "\\u00e9\\\"end";
  const Case cases[] = {
      {"plain answer", std::string(kPlain), true},
      {"tool calls in two choices",
       R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"a","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}},{"id":"b"}]}},)"
       R"({"message":{"tool_calls":[{"function":null}]}}],"usage":{"prompt_tokens":1}})",
       true},
      {"null choice counts", R"({"choices":[null,{"message":null},null]})", true},
      {"null members leave defaults",
       R"({"id":null,"created":null,"model":null,"choices":null,"usage":null})", true},
      {"null usage counts", R"({"usage":{"prompt_tokens":null,"total_tokens":7}})", true},
      {"unknown members anywhere",
       R"({"x":{"model":"inner","choices":[1,2]},"choices":[{"extra":[{"tool_calls":[1]}],)"
       R"("message":{"audio":{"usage":1},"refusal":null}}],"usage":{"cost":1.5,"x":[true]},)"
       R"("model":"outer","service_tier":"default"})",
       true},
      {"escaped model", R"({"model":"gpt\u002d4o \"x\"\n"})", true},
      {"long model in pieces", "{\"model\":\"" + long_model + "\"}", true},
      {"escaped keys", R"({"mod\u0065l":"m","usag\u0065":{"prompt_tok\u0065ns":4}})", true},
      {"empty object", "{}", true},
      {"whitespace around", " \n{ \"model\" : \"m\" }\t", true},
      {"negative and large tokens",
       R"({"usage":{"prompt_tokens":-3,"completion_tokens":9223372036854775807}})", true},
      {"empty choices and tool calls", R"({"choices":[{"message":{"tool_calls":[]}}]})", true},
      {"deep unknown nesting", R"({"x":)" + std::string(500, '[') + std::string(500, ']') + "}",
       true},

      {"key matching only ignoring case", R"({"Model":"m"})", false},
      {"usage key ignoring case", R"({"usage":{"Prompt_Tokens":3}})", false},
      {"member twice", R"({"model":"a","model":"b"})", false},
      {"choices twice", R"({"choices":[null],"choices":[null,null]})", false},
      {"fractional integer", R"({"created":1.5})", false},
      {"whole double integer", R"({"usage":{"prompt_tokens":5.0}})", false},
      {"integer beyond int64", R"({"usage":{"total_tokens":9223372036854775808}})", false},
      {"string where integer", R"({"created":"1700000000"})", false},
      {"integer where string", R"({"model":4})", false},
      {"content as parts", R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})", false},
      {"choices as object", R"({"choices":{"index":0}})", false},
      {"choice as number", R"({"choices":[1]})", false},
      {"usage as array", R"({"usage":[]})", false},
      {"null tool call", R"({"choices":[{"message":{"tool_calls":[null]}}]})", false},
      {"finish reason as number", R"({"choices":[{"finish_reason":1}]})", false},
      {"bool where string", R"({"id":true})", false},
      {"array body", "[]", false},
      {"null body", "null", false},
      {"cut off", R"({"model":"m")", false},
      {"trailing text", R"({"model":"m"} x)", false},
      {"invalid UTF-8 in an unknown member", "{\"x\":\"\xff\",\"model\":\"m\"}", false},
      {"number beyond double", R"({"x":1e400,"model":"m"})", false},
      {"comment", R"({"model":"m" /* c */})", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ChatCompletionCounts> scanned = ScanChatCompletion(c.body);
    EXPECT_EQ(scanned.has_value(), c.settles);
    if (scanned) {
      EXPECT_EQ(Describe(*scanned), FromDecode(c.body));
    }
  }
}

// An answer cut anywhere is refused, and so is its complete form followed
// by anything but whitespace.
TEST(ScanChatCompletion, RefusesEveryPrefixOfAnAnswer) {
  for (size_t cut = 0; cut < kPlain.size(); ++cut) {
    EXPECT_FALSE(ScanChatCompletion(kPlain.substr(0, cut))) << "cut " << cut;
  }
  std::optional<ChatCompletionCounts> whole = ScanChatCompletion(kPlain);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Describe(*whole), "model=gpt-4o-mini prompt=12 completion=3 total=15 choices=1 tools=0");
}

// The per-thread parser starts clean after an answer it gave up on.
TEST(ScanChatCompletion, AGivenUpScanLeavesNothingForTheNext) {
  EXPECT_FALSE(ScanChatCompletion(R"({"choices":[{"message":{"tool_calls":[{"id":)"));
  EXPECT_FALSE(ScanChatCompletion(R"({"model":"a","Model":"b"})"));
  std::optional<ChatCompletionCounts> next = ScanChatCompletion(R"({"choices":[null]})");
  ASSERT_TRUE(next);
  EXPECT_EQ(Describe(*next), "model= prompt=0 completion=0 total=0 choices=1 tools=0");
}

}  // namespace
}  // namespace pontrel::platform::json
