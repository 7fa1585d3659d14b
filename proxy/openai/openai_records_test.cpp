// The OpenAI-shaped records: what the chat and legacy routes read, the call
// options and messages they hand the vendor client, and the exact JSON of
// the answers, chunks and errors they write.

#include "proxy/openai/openai_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "proxy/openai/openai_wire.h"
#include "quillet/llms/model.h"

namespace pontrel::proxy::openai {
namespace {

namespace llms = quillet::llms;
namespace json = platform::json;

// A body that does not parse marks the test failed and yields an empty record, so the caller runs
// on. EXPECT is used because the ASSERT macros return without a value and cannot stand in a
// function that returns one.
ChatCompletionRequest MustParse(std::string_view body) {
  Result<ChatCompletionRequest> r = ParseChatCompletionRequest(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ChatCompletionRequest{};
}

// Runs a body through parsing, conversion and ApplyCallOptions, which folds the option list into
// one struct. Tests can then check the effect of an option by field, and a field left at its
// default shows that no option touched it. The default `llm` has no model to fall back on.
llms::CallOptions OptionsOf(std::string_view body, const models::LLM& llm = {}) {
  return llms::ApplyCallOptions(MustParse(body).ToQuilletOptions(llm));
}

bool IsUUID(std::string_view text) {
  // Version 4 form, lower case only: the third group starts with 4 and the fourth with 8, 9, a or
  // b. Static, so the pattern is built once.
  static const std::regex kUUID(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // regex_match must cover the whole text, so a prefix such as "call_" has to be cut off first.
  // The copy is needed because std::regex_match has no overload for a string_view.
  return std::regex_match(std::string(text), kUUID);
}

TEST(ChatCompletionRequest, ReadingRefusesWrongKindsAndIgnoresUnknownMembers) {
  // Three bodies each hold one member of the wrong kind: a text for a flag, a fraction for a whole
  // number, an object for a list. One such member refuses the whole request, and the fourth body
  // is not JSON at all.
  EXPECT_FALSE(ParseChatCompletionRequest(R"({"model":"m","messages":[],"stream":"yes"})"));
  EXPECT_FALSE(ParseChatCompletionRequest(R"({"model":"m","messages":[],"n":1.5})"));
  EXPECT_FALSE(ParseChatCompletionRequest(R"({"model":"m","messages":{}})"));
  EXPECT_FALSE(ParseChatCompletionRequest("not json"));
  // Both "max_tokens" and "whatever" are foreign to the chat record, so neither their presence nor
  // the list value of the second may spoil the read.
  ChatCompletionRequest r = MustParse(R"({"model":"m","max_tokens":10,"whatever":[1],
      "messages":[{"role":"user","content":"hi"}],"temperature":0,"stream":false})");
  EXPECT_EQ(r.model, "m");
  ASSERT_TRUE(r.temperature.has_value());  // an explicit zero is kept
  EXPECT_EQ(*r.temperature, 0);
  ASSERT_TRUE(r.stream.has_value());
  EXPECT_FALSE(*r.stream);
}

TEST(ChatCompletionRequest, OptionsCarryOnlyWhatTheRequestHolds) {
  models::LLM llm;
  llm.default_model = "default-m";

  // "max_tokens" is not the chat route's limit; nothing given means
  // nothing set, except the model from the LLM's default.
  llms::CallOptions bare = OptionsOf(R"({"messages":[],"max_tokens":50})", llm);
  EXPECT_EQ(bare.model, "default-m");
  // Zero is the untouched value, so the 50 sent as "max_tokens" did not reach the options.
  EXPECT_EQ(bare.max_tokens, 0);
  EXPECT_FALSE(bare.temperature_set);
  EXPECT_TRUE(bare.stop_words.empty());
  EXPECT_FALSE(bare.json_mode);
  EXPECT_TRUE(bare.tool_choice.is_null());
  EXPECT_TRUE(bare.metadata.empty());
  // Checks the raw list instead of the folded struct: without any field set or a default model,
  // not even a model option is added.
  EXPECT_TRUE(MustParse(R"({"messages":[]})").ToQuilletOptions(models::LLM{}).empty());

  // The body names a model while `llm` still has a default, so the result shows which one wins.
  // "logprobs", "user" and "store" parse but have no matching call option.
  llms::CallOptions full = OptionsOf(R"({"model":"gpt-x","messages":[],
      "max_completion_tokens":64,"n":2,"temperature":0,"top_p":0.5,"frequency_penalty":0.25,
      "presence_penalty":-1,"seed":7,"stop":["a","b"],
      "tools":[{"type":"function","function":{"name":"get","description":"d",
                "parameters":{"type":"object"},"strict":true}},
               {"type":"function","function":{"name":"bare"}}],
      "tool_choice":{"type":"function","function":{"name":"get"}},
      "response_format":{"type":"json_object"},"metadata":{"k":"v","n":1},
      "logprobs":true,"user":"u","store":true})",
                                     llm);
  EXPECT_EQ(full.model, "gpt-x");
  EXPECT_EQ(full.max_tokens, 64);
  EXPECT_EQ(full.n, 2);
  // The flag is what tells a temperature of 0 that was asked for from one never set.
  EXPECT_TRUE(full.temperature_set);
  EXPECT_EQ(full.temperature, 0);
  EXPECT_EQ(full.top_p, 0.5);
  EXPECT_EQ(full.frequency_penalty, 0.25);
  EXPECT_EQ(full.presence_penalty, -1);
  EXPECT_EQ(full.seed, 7);
  EXPECT_EQ(full.stop_words, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(full.tools.size(), 2u);
  EXPECT_EQ(full.tools[0].type, "function");
  EXPECT_EQ(full.tools[0].function.name, "get");
  EXPECT_EQ(full.tools[0].function.description, "d");
  EXPECT_EQ(json::Write(full.tools[0].function.parameters), R"({"type":"object"})");
  EXPECT_FALSE(full.tools[0].function.strict);  // "strict" is not carried
  EXPECT_TRUE(full.tools[1].function.parameters.is_null());
  // Keys are compared in sorted order: "type" was sent first but "function" is written first.
  EXPECT_EQ(json::Write(full.tool_choice), R"({"function":{"name":"get"},"type":"function"})");
  EXPECT_TRUE(full.json_mode);
  ASSERT_EQ(full.metadata.size(), 2u);
  EXPECT_EQ(json::Write(llms::MetadataValueToJson(full.metadata.at("k"))), R"("v")");

  // JSON mode belongs to "json_object" alone; the other two types leave it off, "json_schema"
  // included.
  EXPECT_FALSE(OptionsOf(R"({"messages":[],"response_format":{"type":"text"}})").json_mode);
  EXPECT_FALSE(OptionsOf(R"({"messages":[],"response_format":{"type":"json_schema"}})").json_mode);
  EXPECT_EQ(json::Write(OptionsOf(R"({"messages":[],"tool_choice":"auto"})").tool_choice),
            R"("auto")");
}

TEST(ChatCompletionRequest, StopWords) {
  struct Case {
    std::string_view name, body;
    std::vector<std::string> want;
    bool found;
  };
  // `want` and `found` are separate columns because a text that is empty is still found and gives
  // one empty word, while a number or object gives nothing.
  const Case cases[] = {
      {"one text", R"({"stop":"END"})", {"END"}, true},
      {"empty text", R"({"stop":""})", {""}, true},
      {"two texts", R"({"stop":["a","b"]})", {"a", "b"}, true},
      {"mixed list keeps the texts", R"({"stop":["a",3,null,"b"]})", {"a", "b"}, true},
      {"number", R"({"stop":5})", {}, false},
      {"object", R"({"stop":{"a":1}})", {}, false},
      {"absent", R"({})", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatCompletionRequest r = MustParse(c.body);
    ChatCompletionRequest::StopWords got = r.GetStop();
    EXPECT_EQ(got.words, c.want);
    EXPECT_EQ(got.found, c.found);
    // The option path must agree with GetStop. Where no words are expected the option is left out
    // and the field keeps its empty default; for the empty text, the one empty word is passed on.
    EXPECT_EQ(llms::ApplyCallOptions(r.ToQuilletOptions({})).stop_words, c.want);
  }
}

TEST(ChatCompletionRequest, ToolChoiceAndCompletionCount) {
  struct Case {
    std::string_view name, body, text, function;
    bool found;
  };
  // An empty `function` column means no function is expected. The refused objects each break one
  // step of the shape: the name's kind, the type, or the function's kind.
  const Case cases[] = {
      {"text", R"({"tool_choice":"required"})", "required", "", true},
      {"function", R"({"tool_choice":{"type":"function","function":{"name":"f"}}})", "", "f", true},
      {"name not a text", R"({"tool_choice":{"type":"function","function":{"name":3}}})", "", "",
       false},
      {"other type", R"({"tool_choice":{"type":"tool","function":{"name":"f"}}})", "", "", false},
      {"function not an object", R"({"tool_choice":{"type":"function","function":"f"}})", "", "",
       false},
      {"absent", "{}", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatCompletionRequest::ToolChoice got = MustParse(c.body).GetToolChoice();
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.function ? got.function->name : "", c.function);
  }

  // Zero and negative counts are raised to 1, as is an absent one; 3 is kept.
  EXPECT_EQ(MustParse("{}").CompletionCount(), 1);
  EXPECT_EQ(MustParse(R"({"n":0})").CompletionCount(), 1);
  EXPECT_EQ(MustParse(R"({"n":-2})").CompletionCount(), 1);
  EXPECT_EQ(MustParse(R"({"n":3})").CompletionCount(), 3);
}

TEST(ChatCompletionRequest, MessagesBecomeLibraryMessages) {
  // The five messages cover a plain text, a list mixing usable and unusable parts, an empty text,
  // an unknown role and a content that is neither text nor list.
  ChatCompletionRequest r = MustParse(R"({"messages":[
      {"role":"system","content":"be brief"},
      {"role":"user","content":[{"type":"text","text":"look"},
                                {"type":"image_url",
                                 "image_url":{"url":"http://x/i.png","detail":"high"}},
                                {"type":"image_url","image_url":{"url":"http://x/j.png"}},
                                {"type":"input_audio","input_audio":{}},
                                {"type":"text","text":5}]},
      {"role":"assistant","content":""},
      {"role":"critic","content":"?"},
      {"role":"tool","content":42}]})");
  std::vector<llms::MessageContent> got = r.GetMessages();
  // Five in, five out: a message that ends up without parts keeps its place.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].role, "system");
  ASSERT_EQ(got[0].parts.size(), 1u);
  EXPECT_EQ(std::get<llms::TextContent>(got[0].parts[0]).text, "be brief");

  EXPECT_EQ(got[1].role, "human");
  // Of five parts three remain: "input_audio" has no conversion, and the last text part holds the
  // number 5 instead of a text.
  ASSERT_EQ(got[1].parts.size(), 3u);
  EXPECT_EQ(std::get<llms::TextContent>(got[1].parts[0]).text, "look");
  const auto& image = std::get<llms::ImageURLContent>(got[1].parts[1]);
  EXPECT_EQ(image.url, "http://x/i.png");
  EXPECT_EQ(image.detail, "high");
  EXPECT_EQ(std::get<llms::ImageURLContent>(got[1].parts[2]).detail, "");

  EXPECT_EQ(got[2].role, "ai");
  EXPECT_TRUE(got[2].parts.empty());  // an empty text gives no part
  EXPECT_EQ(got[3].role, "human");    // unknown roles speak as the user
  EXPECT_EQ(got[4].role, "tool");
  EXPECT_TRUE(got[4].parts.empty());

  MessageContentView text = GetMessageContent(r.messages[0]);
  EXPECT_TRUE(text.found && text.is_text);
  EXPECT_EQ(text.text, "be brief");
  MessageContentView list = GetMessageContent(r.messages[1]);
  ASSERT_TRUE(list.found && list.parts != nullptr);
  // The raw list comes back unfiltered, so all five parts are counted here against the three that
  // GetMessages keeps.
  EXPECT_EQ(list.parts->size(), 5u);
  EXPECT_FALSE(GetMessageContent(r.messages[4]).found);
}

TEST(CreateCompletionRequest, ReadsTheLegacyRequest) {
  Result<CreateCompletionRequest> r = ParseCreateCompletionRequest(
      R"({"model":"davinci","prompt":"Say hi","max_tokens":5,"stream":true,"echo":false,
          "stop":"\n","logprobs":2,"n":1,"user":"u"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, "davinci");
  EXPECT_EQ(r->prompt, "Say hi");
  // Comparing an optional with a plain value is false when the optional is empty, so these lines
  // check presence too.
  EXPECT_EQ(r->max_tokens, 5);
  EXPECT_EQ(r->stream, true);
  EXPECT_EQ(r->echo, false);
  EXPECT_EQ(r->logprobs, 2);
  EXPECT_FALSE(r->temperature.has_value());
  // The prompt must be a single text; a list of prompts makes the request unreadable.
  EXPECT_FALSE(ParseCreateCompletionRequest(R"({"prompt":["a","b"]})"));
  llms::CallOptions o = llms::ApplyCallOptions(r->ToQuilletOptions());
  EXPECT_EQ(o.model, "davinci");
  EXPECT_EQ(o.max_tokens, 5);
  EXPECT_EQ(o.stop_words, (std::vector<std::string>{"\n"}));
  EXPECT_EQ(o.n, 0);  // not passed on
  EXPECT_FALSE(o.temperature_set);

  struct Case {
    std::string_view name, body;
    std::vector<std::string> want;
  };
  // An empty text gives no stop word on this route, where the chat route passes one empty word.
  const Case stops[] = {
      {"text", R"({"stop":"END"})", {"END"}},
      {"empty text gives none", R"({"stop":""})", {}},
      {"list", R"({"stop":["a",1,"b"]})", {"a", "b"}},
      {"number", R"({"stop":1})", {}},
  };
  for (const Case& c : stops) {
    SCOPED_TRACE(c.name);
    Result<CreateCompletionRequest> s = ParseCreateCompletionRequest(c.body);
    ASSERT_TRUE(s);
    EXPECT_EQ(llms::ApplyCallOptions(s->ToQuilletOptions()).stop_words, c.want);
  }
  EXPECT_TRUE(CreateCompletionRequest{}.ToQuilletOptions().empty());

  // Written back, only the model is kept when empty.
  EXPECT_EQ(json::ToJson(CreateCompletionRequest{}), R"({"model":""})");
}

// ---- Answers -----------------------------------------------------------------

llms::ContentChoice Choice(std::string content, std::string stop_reason = "") {
  llms::ContentChoice c;
  c.content = std::move(content);
  c.stop_reason = std::move(stop_reason);
  return c;
}

TEST(ChatCompletionResponse, WritesMembersInOrderWithToolCallKeysSorted) {
  ChatCompletionResponse r;
  r.id = "id-1";
  r.object = "chat.completion";
  r.created = 1700000000;
  r.model = "m<1>&";
  ChatCompletionChoice choice;
  choice.message.role = "assistant";
  choice.message.tool_calls.push_back({{"{\"a\":1}", "get"}, "call_1", "function"});
  choice.finish_reason = "tool_calls";
  r.choices.push_back(choice);
  r.usage = {3, 4, 7};
  EXPECT_EQ(json::ToJson(r),
            R"({"id":"id-1","object":"chat.completion","created":1700000000,)"
            R"("model":"m\u003c1\u003e\u0026",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[)"
            R"({"function":{"arguments":"{\"a\":1}","name":"get"},)"
            R"("id":"call_1","type":"function"}]},)"
            R"("finish_reason":"tool_calls"}],)"
            R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");

  // An empty answer still writes content, finish reason and usage.
  ChatCompletionResponse empty;
  // One default choice is added so that its empty finish reason shows up as "", not null as in a
  // chunk.
  empty.choices.emplace_back();
  EXPECT_EQ(json::ToJson(empty),
            R"({"id":"","object":"","created":0,"model":"","choices":[{"index":0,)"
            R"("message":{"role":"","content":""},"finish_reason":""}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

TEST(ChatCompletionChunk, WritesNullFinishReasonEmptyDeltaAndNoUsageUntilGiven) {
  ChatCompletionChunk chunk;
  chunk.id = "chatcmpl-1";
  chunk.object = "chat.completion.chunk";
  chunk.created = 5;
  chunk.model = "m";
  // The empty tool call list is left out of the delta, while the missing finish reason is written
  // as null.
  chunk.choices.push_back({0, {"assistant", "Hel", {}}, std::nullopt});
  EXPECT_EQ(json::ToJson(chunk),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":5,"model":"m",)"
            R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},)"
            R"("finish_reason":null}]})");

  // Swaps in the shape of a closing chunk: the empty delta is still written as {}, and the usage
  // member appears once it holds a value.
  chunk.choices[0] = {0, {}, std::string("stop")};
  chunk.usage = CompletionUsage{1, 2, 3};
  EXPECT_EQ(json::ToJson(chunk),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":5,"model":"m",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");

  ChatCompletionDelta tools;
  tools.tool_calls.push_back({0, "call_1", "function", ChatCompletionFunctionDelta{"get", "{}"}});
  // The second call has only its index, so id, type and function are left out; an index of 0 is
  // still written, as the first call shows.
  tools.tool_calls.push_back({1, "", "", std::nullopt});
  EXPECT_EQ(json::ToJson(tools),
            R"({"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
            R"("function":{"name":"get","arguments":"{}"}},{"index":1}]})");

  EXPECT_EQ(json::ToJson(ChatCompletionStreamError{{"LLM call failed: x", "api_error"}}),
            R"({"error":{"message":"LLM call failed: x","type":"api_error"}})");
}

TEST(CompletionResponse, WritesNullLogprobs) {
  CompletionResponse r;
  r.id = "completion-1";
  r.model = "davinci";
  r.choices.push_back({"hi", 0, std::nullopt, "stop"});
  EXPECT_EQ(json::ToJson(r),
            R"({"id":"completion-1","object":"","created":0,"model":"davinci",)"
            R"("choices":[{"text":"hi","index":0,"logprobs":null,"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

TEST(OAIErrorResponse, TypeAndCodeFollowTheStatus) {
  struct Case {
    int status;
    std::string_view type, code;
  };
  // Type and code differ for 404, 413 and 429. Other 4xx codes here, apart from 401 and 403, fall
  // back to "invalid_request_error", and statuses outside the 4xx range, such as 200 and 302,
  // count as "api_error".
  const Case cases[] = {
      {400, "invalid_request_error", "invalid_request_error"},
      {401, "authentication_error", "authentication_error"},
      {403, "permission_error", "permission_error"},
      {404, "not_found_error", "model_not_found"},
      {413, "invalid_request_error", "context_length_exceeded"},
      {418, "invalid_request_error", "invalid_request_error"},
      {429, "rate_limit_error", "rate_limit_exceeded"},
      {499, "invalid_request_error", "invalid_request_error"},
      {500, "api_error", "api_error"},
      {502, "api_error", "api_error"},
      {504, "api_error", "api_error"},
      {200, "api_error", "api_error"},
      {302, "api_error", "api_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(OAIErrorType(c.status), c.type);
    EXPECT_EQ(OAIErrorCode(c.status), c.code);
  }

  // Status fields, "param" and "innererror" never reach the client.
  EXPECT_EQ(json::ToJson(NewOAIErrorResponse(
                404, "vendor 'x' not found or not supported by your access rights")),
            R"({"error":{"code":"model_not_found",)"
            R"("message":"vendor 'x' not found or not supported by your access rights",)"
            R"("type":"not_found_error"}})");
  // With a cause, the message joins both texts in the "[ERROR] msg: ... err: ..." form; without
  // one, as in the 404 above, it stays as given.
  Error cause("unexpected end of JSON input");
  OAIErrorResponse with_cause = NewOAIErrorResponse(400, "Invalid request body", &cause);
  EXPECT_EQ(with_cause.error->message,
            "[ERROR] msg: Invalid request body err: unexpected end of JSON input");
  EXPECT_EQ(with_cause.error->http_status_code, 400);
  EXPECT_EQ(json::ToJson(OAIErrorResponse{}), "{}");

  // What a vendor sends reads back, inner error included.
  Result<OAIErrorResponse> read = json::FromJson<OAIErrorResponse>(
      R"({"error":{"code":429,"message":"slow down","type":"rate_limit_error","param":"p",)"
      R"("innererror":{"code":"ResponsibleAIPolicyViolation","content_filter_result":)"
      R"({"hate":{"filtered":true,"severity":"high"}}}}})");
  // The vendor's code is the number 429 here, while answers write it as a text, so reading must
  // accept the number.
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->error->param, "p");
  EXPECT_TRUE(read->error->innererror->content_filter_result.hate.filtered);
}

TEST(NewChatCompletionResponse, GroupsChoicesByTheCompletionsAskedFor) {
  llms::ContentResponse two;
  two.choices = {Choice("a", "stop"), Choice("b", "length")};
  ChatCompletionResponse r = NewChatCompletionResponse(two, "served-m", 2);
  EXPECT_TRUE(IsUUID(r.id)) << r.id;
  EXPECT_EQ(r.object, "chat.completion");
  EXPECT_EQ(r.model, "served-m");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Allows five seconds either way, since the clock is read again after the answer was made.
  EXPECT_LE(std::abs(now - r.created), 5);
  ASSERT_EQ(r.choices.size(), 2u);
  EXPECT_EQ(r.choices[0].index, 0);
  EXPECT_EQ(r.choices[0].message.content, "a");
  EXPECT_EQ(r.choices[0].message.role, "assistant");
  EXPECT_EQ(r.choices[1].index, 1);
  EXPECT_EQ(r.choices[1].finish_reason, "length");
  EXPECT_EQ(r.usage.total_tokens, 0);

  // More choices than asked for: the vendor split one completion.
  llms::ContentResponse three;
  three.choices = {Choice("Hel", ""), Choice("lo", "length"), Choice("!", "stop")};
  // Three choices exceed the two asked for, so they are joined in order into one: "Hel" + "lo" +
  // "!".
  r = NewChatCompletionResponse(three, "m", 2);
  ASSERT_EQ(r.choices.size(), 1u);
  EXPECT_EQ(r.choices[0].message.content, "Hello!");
  EXPECT_EQ(r.choices[0].finish_reason, "length");  // the first non-empty reason

  // n below 1 counts as 1.
  EXPECT_EQ(NewChatCompletionResponse(two, "m", 0).choices.size(), 1u);
  // No choices give an empty list, not one blank choice. Even so the answer gets a new id on each
  // call.
  EXPECT_TRUE(NewChatCompletionResponse({}, "m", 1).choices.empty());
  EXPECT_NE(NewChatCompletionResponse({}, "m", 1).id, NewChatCompletionResponse({}, "m", 1).id);
}

TEST(ExtractTokenUsage, SumsTheFirstChoiceOfEveryGroup) {
  auto counted = [](int64_t prompt, int64_t completion) {
    llms::ContentChoice c;
    c.generation_info["PromptTokens"] = llms::Int{prompt};
    c.generation_info["CompletionTokens"] = llms::Int{completion};
    return c;
  };
  llms::ContentResponse two;
  two.choices = {counted(10, 3), counted(10, 5)};
  // Two groups of one choice: 10 + 10 prompt tokens, 3 + 5 completion tokens, 28 in total. The
  // prompt is counted once per group.
  CompletionUsage u = ExtractTokenUsage(&two, "openai", 2);
  EXPECT_EQ(u.prompt_tokens, 20);
  EXPECT_EQ(u.completion_tokens, 8);
  EXPECT_EQ(u.total_tokens, 28);

  llms::ContentResponse split;
  split.choices = {counted(10, 3), counted(99, 99), counted(99, 99)};
  u = ExtractTokenUsage(&split, "openai", 2);  // one group: the vendor split one answer
  // The counts of 99 belong to later pieces of the same group and are skipped: 10 + 3 = 13.
  EXPECT_EQ(u.prompt_tokens, 10);
  EXPECT_EQ(u.total_tokens, 13);

  // A null response and one without choices both count as zero usage.
  EXPECT_EQ(ExtractTokenUsage(nullptr, "openai", 1).total_tokens, 0);
  llms::ContentResponse none;
  EXPECT_EQ(ExtractTokenUsage(&none, "openai", 1).total_tokens, 0);
}

TEST(ToolCallDelta, CarriesTheCallWithDefaults) {
  // Empty arguments become "{}" and an empty type becomes "function"; the next check shows that
  // given values are kept.
  EXPECT_EQ(json::ToJson(ToolCallDelta(1, {{"", "get"}, "call_1", ""})),
            R"({"index":1,"id":"call_1","type":"function",)"
            R"("function":{"name":"get","arguments":"{}"}})");
  EXPECT_EQ(json::ToJson(ToolCallDelta(0, {{"{\"q\":1}", "f"}, "id", "custom"})),
            R"({"index":0,"id":"id","type":"custom",)"
            R"("function":{"name":"f","arguments":"{\"q\":1}"}})");
}

TEST(NewChatCompletionChoice, FinishReasonsAndToolCalls) {
  struct Case {
    std::string_view stop_reason, want;
  };
  // Empty and unknown reasons read as "stop". Several vendor spellings fold into one: "tool_use"
  // and "tool_calls" give the same result, as do "length" and "max_tokens".
  const Case cases[] = {
      {"stop", "stop"},
      {"end_turn", "stop"},
      {"", "stop"},
      {"weird", "stop"},
      {"length", "length"},
      {"max_tokens", "length"},
      {"tool_use", "tool_calls"},
      {"tool_calls", "tool_calls"},
      {"content_filter", "content_filter"},
      {"content_filtered", "content_filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_reason);
    llms::ContentChoice choice = Choice("x", std::string(c.stop_reason));
    EXPECT_EQ(NewChatCompletionChoice(0, {&choice, 1}).finish_reason, c.want);
  }

  // "end_turn" alone would give "stop"; the tool calls added below take precedence and change it
  // to "tool_calls".
  llms::ContentChoice with_tools = Choice("", "end_turn");
  with_tools.tool_calls.push_back({"", "", llms::FunctionCall{"lookup", ""}});
  with_tools.tool_calls.push_back({"toolu_9", "custom", llms::FunctionCall{"other", "{\"q\":1}"}});
  // A call without a function is dropped, so three calls become two.
  with_tools.tool_calls.push_back({"no-function", "function", std::nullopt});
  ChatCompletionChoice got = NewChatCompletionChoice(3, {&with_tools, 1});
  EXPECT_EQ(got.index, 3);
  EXPECT_EQ(got.finish_reason, "tool_calls");
  EXPECT_EQ(got.message.content, "");
  ASSERT_EQ(got.message.tool_calls.size(), 2u);
  const ChatCompletionMessageToolCall& first = got.message.tool_calls[0];
  // "call_" is 5 characters and the UUID 36, 41 in all. The size is asserted first because
  // substr(5) throws on an id shorter than that prefix.
  ASSERT_EQ(first.id.size(), 5u + 36u);
  EXPECT_EQ(first.id.substr(0, 5), "call_");
  EXPECT_TRUE(IsUUID(first.id.substr(5))) << first.id;
  EXPECT_EQ(first.type, "function");
  EXPECT_EQ(first.function.name, "lookup");
  EXPECT_EQ(first.function.arguments, "{}");
  EXPECT_EQ(got.message.tool_calls[1].id, "toolu_9");
  EXPECT_EQ(got.message.tool_calls[1].type, "custom");
  EXPECT_EQ(got.message.tool_calls[1].function.arguments, "{\"q\":1}");
}

}  // namespace
}  // namespace pontrel::proxy::openai
