/*
 * Checks how JSON answers of several model providers become response records, and how two small
 * string types convert. The record tests parse a literal with json::FromJson and then read counts
 * and token figures through the accessors, so parsing and accessors are covered together. A result
 * is asserted before it is dereferenced, because a failed one holds an error and no value.
 */
#include "responses/responses.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::responses {
namespace {

namespace json = platform::json;

TEST(EnumString, ReadsStringsNumbersAndNull) {
  struct Case {
    const char* input;
    std::string want;
  };
  // A number keeps its digits as text, so 2 becomes "2", and null becomes the empty string. Other
  // JSON kinds, such as the bool below, are an error.
  for (const Case& c : {Case{R"("STOP")", "STOP"}, Case{"2", "2"}, Case{"null", ""}}) {
    SCOPED_TRACE(c.input);
    Result<EnumString> got = json::FromJson<EnumString>(c.input);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, c.want);
  }
  Result<EnumString> bad = json::FromJson<EnumString>("true");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(enum field is neither a string nor a number: "true")");
}

TEST(FinishReason, EmptyAndNullAreWrittenAsNull) {
  EXPECT_EQ(json::ToJson(FinishReason{"stop"}), R"("stop")");
  // Writing does not keep the empty reason and the text null apart: both give a bare null without
  // quotes.
  EXPECT_EQ(json::ToJson(FinishReason{""}), "null");
  EXPECT_EQ(json::ToJson(FinishReason{"null"}), "null");
  // Escaped like every other string we write.
  EXPECT_EQ(json::ToJson(FinishReason{"a\"<"}), R"("a\"\u003c")");
}

TEST(AnthropicResponse, CountsToolUseBlocksAndRefusesOtherKinds) {
  Result<AnthropicResponse> r = json::FromJson<AnthropicResponse>(R"({
    "id":"m","model":"claude","stop_reason":"tool_use",
    "content":[{"type":"text","text":"hi"},
               {"type":"tool_use","id":"t1","name":"a","input":{}},
               {"type":"tool_use","id":"t2","name":"b","input":{"x":1}}],
    "usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":3,
             "cache_read_input_tokens":2}})");
  ASSERT_TRUE(r) << r.error().message();
  // Two of the three content blocks have type tool_use; the text block adds nothing.
  EXPECT_EQ(r->GetToolCount(), 2);
  EXPECT_EQ(r->GetChoiceCount(), 0);
  // Cache tokens are reported beside the prompt tokens, not added to them: the prompt stays 10
  // rather than 10 + 3 + 2 = 15.
  EXPECT_EQ(r->GetPromptTokens(), 10);
  EXPECT_EQ(r->GetResponseTokens(), 5);
  EXPECT_EQ(r->GetCacheWritePromptTokens(), 3);
  EXPECT_EQ(r->GetCacheReadPromptTokens(), 2);
  EXPECT_EQ(r->GetModel(), "claude");

  Result<AnthropicResponse> thinking = json::FromJson<AnthropicResponse>(
      R"({"content":[{"type":"thinking","thinking":"hm"}]})");
  ASSERT_FALSE(thinking);
  // The message ends with the refused block written out again, not copied from the input: type
  // came first there, thinking comes first here.
  EXPECT_EQ(thinking.error().message(),
            "unknown content type: thinking\n{\"thinking\":\"hm\",\"type\":\"thinking\"}");
}

TEST(UsageRecords, AccessorsFollowEachVendorsShape) {
  Result<OpenAIResponse> openai = json::FromJson<OpenAIResponse>(R"({"model":"gpt",
    "choices":[{"message":{"content":"a","tool_calls":[{"id":"1"}]}},
               {"message":{"content":null,"tool_calls":[{"id":"2"},{"id":"3"}]}}, null],
    "usage":{"prompt_tokens":7,"completion_tokens":3}})");
  ASSERT_TRUE(openai) << openai.error().message();
  // Summed over the choices: 1 + 2, and 0 for the null element. That null still counts as a choice
  // below.
  EXPECT_EQ(openai->GetToolCount(), 3);
  EXPECT_EQ(openai->GetChoiceCount(), 3);
  EXPECT_EQ(openai->GetPromptTokens(), 7);

  Result<OpenAIResponse> parts =
      json::FromJson<OpenAIResponse>(R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})");
  // Content given as a list of parts fails the whole parse, while the string and the null above
  // are accepted.
  EXPECT_FALSE(parts);

  Result<GoogleAIChatResponse> gemini = json::FromJson<GoogleAIChatResponse>(R"({
    "candidates":[{"content":{"parts":[{"name":"f","args":{}},{"name":"g"},{"name":"h","args":null}]},
                   "finishReason":"STOP"}],
    "usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":3,
                     "cachedContentTokenCount":4}})");
  ASSERT_TRUE(gemini) << gemini.error().message();
  EXPECT_EQ(gemini->GetPromptTokens(), 10);
  // Thought tokens count towards the response: 5 + 3 = 8.
  EXPECT_EQ(gemini->GetResponseTokens(), 8);
  EXPECT_EQ(gemini->GetCacheReadPromptTokens(), 4);
  EXPECT_EQ(gemini->GetCacheWritePromptTokens(), 0);
  // Only f counts. An empty args object is enough, but absent args (g) or null args (h) are not.
  EXPECT_EQ(gemini->GetToolCount(), 1);

  Result<BedrockConverseResponse> bedrock = json::FromJson<BedrockConverseResponse>(
      R"({"output":{"message":{"content":[]}},"usage":{"inputTokens":1}})");
  ASSERT_TRUE(bedrock);
  EXPECT_EQ(bedrock->GetChoiceCount(), 0);
  EXPECT_EQ(bedrock->GetModel(), "");

  Result<DummyResponse> dummy = json::FromJson<DummyResponse>(R"({"Usage":{"prompt_tokens":2}})");
  ASSERT_TRUE(dummy);
  // The input names no model, so this name comes from the type itself.
  EXPECT_EQ(dummy->GetModel(), "dummy");
  EXPECT_EQ(dummy->GetPromptTokens(), 2);
}

TEST(OpenAIStreamingResponse, CountsToolCallsOnlyOnAToolCallsFinish) {
  Result<OpenAIStreamingResponse> chunk = json::FromJson<OpenAIStreamingResponse>(R"({
    "choices":[{"finish_reason":"tool_calls","delta":{"tool_calls":[{},{}]}},
               {"finish_reason":"stop","delta":{"tool_calls":[{}]}},
               {"finish_reason":"tool_calls","delta":{"tool_calls":null}},
               {"finish_reason":"tool_calls","delta":{"tool_calls":{"a":1}}}]})");
  ASSERT_TRUE(chunk) << chunk.error().message();
  // Only the first choice counts, with its list of two. The second finishes with stop, and the
  // last two hold null and an object where a list would be; those add 0 and do not fail the parse.
  EXPECT_EQ(chunk->GetToolCount(), 2);
  EXPECT_EQ(chunk->GetPromptTokens(), 0);
}

}  // namespace
}  // namespace pontrel::responses
