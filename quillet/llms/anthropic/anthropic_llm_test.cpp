/*
 * Drives the chat model from end to end against a fake HTTP server, on both the Messages API and
 * the legacy completion API, and tests the thinking helpers as plain functions. A test that
 * expects an answer first registers a route on the fixture's server, then builds a model on that
 * server's URL and runs one call to its end through Generate. It then compares two sides: the
 * request the server recorded and the choices or error text the caller got. Failure texts are
 * mostly compared whole, so a reworded prefix at some layer shows up here. Tests of refused input
 * also check that the server was never reached.
 */
#include "quillet/llms/anthropic/anthropic_llm.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "quillet/httputil/doer.h"
#include "quillet/llms/anthropic/internal/anthropicclient/client.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"

namespace pontrel::quillet::llms::anthropic {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;
using tests::fakes::vendors::AnthropicStream;
using tests::fakes::vendors::AnthropicTextStream;
using tests::fakes::vendors::RunAsync;

// One answer with a block of each kind the tests expect a choice for: text, tool use and thinking.
// The four usage numbers all differ, so a count stored under the wrong key is noticed. The tool
// input lists "b" before "a" on purpose: the expected arguments have the keys in sorted order.
constexpr const char* kWholeAnswer = R"({"id":"msg_1","type":"message","role":"assistant",
  "model":"claude-x","stop_reason":"tool_use",
  "content":[{"type":"text","text":"<thinking>plan</thinking>answer"},
             {"type":"tool_use","id":"tu_1","name":"get","input":{"b":2,"a":1}},
             {"type":"thinking","thinking":"hmm","signature":"sig"}],
  "usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":3,
           "cache_read_input_tokens":2}})";

// A body that does not parse is recorded as a failure, but the test goes on with an empty object,
// on which a later at() throws.
boost::json::object Body(const FakeRequest& r) {
  auto v = platform::json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? v->as_object() : boost::json::object{};
}

// GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
// carry over from one test to the next.
class AnthropicTest : public ::testing::Test {
 protected:
  // The key is passed explicitly, so these tests do not depend on the environment. The base URL
  // ends in "/v1" and the routes are registered as "/v1/messages": the client adds the last part
  // of the path itself.
  std::unique_ptr<LLM> Model(std::string model = "") {
    auto llm = New({WithToken("sk-ant"), WithBaseURL(server_.url() + "/v1"), WithModel(model)});
    EXPECT_TRUE(llm) << llm.error().message();
    return std::move(*llm);
  }
  // Lets a test call the coroutine like a plain function, returning its finished Result.
  Result<ContentResponse> Generate(LLM& llm, std::vector<MessageContent> messages,
                                   std::vector<CallOption> options = {}) {
    // The lambda captures by reference, so messages, options and the model have to live until the
    // coroutine ends. They do, because RunAsync hands back the finished result before Generate
    // returns.
    return RunAsync([&]() -> boost::asio::awaitable<Result<ContentResponse>> {
      co_return co_await llm.GenerateContent(messages, options);
    });
  }
  // Outlives the model under test, which is a local of the test body and is destroyed before the
  // fixture.
  FakeServer server_;
};

// Covers the whole mapping in one exchange: roles and parts going out, blocks and usage coming
// back.
TEST_F(AnthropicTest, SendsDefaultsHeadersAndConvertedMessages) {
  server_.Route("POST", "/v1/messages", FakeAnswer::Fixed(200, kWholeAnswer));
  auto llm = Model();
  // System messages leave the list and are joined without a separator into the "system" field:
  // "one", an empty message and "two" give "onetwo". The tool's answer goes out under the role
  // "user", since the request has no tool role. Binary parts are sent as base64, "ab" as "YWI="
  // and "c" as "Yw==", and the cached wrapper adds its cache_control to the part it holds.
  std::vector<MessageContent> conversation = {
      TextMessage("system", "one"), MessageContent{"system", {}}, TextMessage("system", "two"),
      MessageContent{"human",
                     {TextContent{"look"}, BinaryContent{"image/png", "ab"},
                      CachedContent{std::make_shared<ContentPart>(BinaryContent{"image/png", "c"}),
                                    CacheControl{"ephemeral"}}}},
      MessageContent{"ai", {ToolCall{"tu_0", "function", FunctionCall{"get", "{}"}}}},
      MessageContent{"tool", {ToolCallResponse{"tu_0", "get", "42"}}}};
  // Zero is a real setting, not a missing one: the expected body carries "temperature":0.
  auto r = Generate(*llm, conversation, {WithTemperature(0)});
  ASSERT_TRUE(r) << r.error().message();
  auto requests = server_.requests();
  // An ASSERT, as requests[0] is read right after it.
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& sent = requests[0];
  EXPECT_EQ(sent.headers.Get("x-api-key"), "sk-ant");
  EXPECT_EQ(sent.headers.Get("anthropic-version"), "2023-06-01");
  // The beta header must be absent, not empty, when the call asks for no beta feature.
  EXPECT_FALSE(sent.headers.Has("anthropic-beta"));
  EXPECT_EQ(sent.headers.Get("User-Agent"), httputil::UserAgent());
  // Compared as text, so the order of the keys counts too, and so does what is left out: there is
  // no "stream" key in a plain call. The model name and the 2048 max tokens were not given by the
  // test; they are the defaults.
  EXPECT_EQ(sent.body,
            R"({"model":"claude-3-5-sonnet-20240620","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWI="}},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"Yw=="},"cache_control":{"type":"ephemeral"}}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"tu_0","name":"get","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_0","content":"42"}]}],)"
            R"("system":"onetwo","max_tokens":2048,"temperature":0})");

  // Three blocks give three choices with the same usage.
  ASSERT_EQ(r->choices.size(), 3u);
  // The usage belongs to the answer as a whole and is repeated on each choice. Code that adds it
  // up over the choices would count 30 input tokens here instead of 10.
  for (const ContentChoice& c : r->choices) {
    EXPECT_EQ(c.stop_reason, "tool_use");
    EXPECT_EQ(InfoInt(c.generation_info, "InputTokens"), 10);
    EXPECT_EQ(InfoInt(c.generation_info, "CacheReadInputTokens"), 2);
  }
  // The content keeps its tags. The split halves are offered beside it in the generation info, so
  // callers that want the raw text still get it.
  EXPECT_EQ(r->choices[0].content, "<thinking>plan</thinking>answer");
  EXPECT_EQ(InfoString(r->choices[0].generation_info, "ThinkingContent"), "plan");
  EXPECT_EQ(InfoString(r->choices[0].generation_info, "OutputContent"), "answer");
  ASSERT_EQ(r->choices[1].tool_calls.size(), 1u);
  EXPECT_EQ(r->choices[1].tool_calls[0].function_call->arguments, R"({"a":1,"b":2})");
  EXPECT_EQ(InfoString(r->choices[2].generation_info, "ThinkingSignature"), "sig");
}

// A message that cannot be mapped must fail the call before anything is sent.
TEST_F(AnthropicTest, RefusesMessagesItCannotSend) {
  auto llm = Model();
  struct Case {
    const char* name;
    MessageContent message;
    std::string want;
  };
  // The expected texts show the layers an error passes through: the outer "failed to process
  // messages", then the handler for the role, then the cause. An unknown role has no handler, so
  // its text lacks the middle layer.
  const Case cases[] = {
      {"image url", MessageContent{"human", {ImageURLContent{"http://x", ""}}},
       "anthropic: failed to process messages: anthropic: failed to handle human message: "
       "anthropic: unsupported human message part type: llms.ImageURLContent"},
      {"function role", TextMessage("function", "x"),
       "anthropic: failed to process messages: anthropic: unsupported message type: function"},
      {"empty human", MessageContent{"human", {}},
       "anthropic: failed to process messages: anthropic: failed to handle human message: "
       "anthropic: no valid content in human message"},
      {"system image", MessageContent{"system", {ImageURLContent{"u", ""}}},
       "anthropic: failed to process messages: anthropic: failed to handle system message: "
       "anthropic: invalid content type for system message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Generate(*llm, {c.message});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // "[1]" is valid JSON but not an object, which a tool's input has to be. Just the failure is
  // checked, not its wording.
  auto bad_args = Generate(*llm, {MessageContent{"ai", {ToolCall{"t", "", FunctionCall{"f", "[1]"}}}}});
  ASSERT_FALSE(bad_args);
  // No route was registered, and none was needed: all five calls failed before reaching the
  // server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AnthropicTest, StreamsTextAndCountsUsage) {
  server_.Route("POST", "/v1/messages", AnthropicTextStream({"Hel", "lo", "!"}, 25, 12));
  auto llm = Model();
  std::vector<std::string> pieces;
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([&](std::string_view p) -> Status {
                      // Copied into a string, because a string_view does not own the characters it
                      // points at.
                      pieces.emplace_back(p);
                      return {};
                    })});
  ASSERT_TRUE(r) << r.error().message();
  // The pieces are compared one by one, so merging or splitting them on the way to the callback
  // fails the test even when the joined text is right.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo", "!"}));
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].content, "Hello!");
  EXPECT_EQ(r->choices[0].stop_reason, "end_turn");
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "InputTokens"), 25);
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "OutputTokens"), 12);
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "CacheCreationInputTokens"), 2);
  // The test never sets this flag; passing a streaming function is what turns it on.
  EXPECT_TRUE(Body(server_.requests().back()).at("stream").as_bool());
}

// The two fragments {"q": and "x"} are not valid JSON by themselves, so the input can be parsed
// only once they are joined. The second tool block gets no input at all and must still yield "{}",
// and the unknown "mystery" event must be passed over. The output token count arrives after both
// blocks are closed, yet the first choice has to carry it.
TEST_F(AnthropicTest, AssemblesStreamedToolInput) {
  server_.Route(
      "POST", "/v1/messages",
      AnthropicStream({{"message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})"},
                       {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"get","input":{}}})"},
                       {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})"},
                       {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})"},
                       {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
                       {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t2","name":"none"}})"},
                       {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"s"}})"},
                       {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
                       {"mystery", R"({"type":"mystery"})"},
                       {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})"},
                       {"message_stop", R"({"type":"message_stop"})"}}));
  auto llm = Model();
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([](std::string_view) -> Status { return {}; })});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->choices.size(), 2u);
  EXPECT_EQ(r->choices[0].tool_calls[0].function_call->arguments, R"({"q":"x"})");
  EXPECT_EQ(r->choices[1].tool_calls[0].function_call->arguments, "{}");
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "OutputTokens"), 7);
}

TEST_F(AnthropicTest, ReportsErrorAnswersAndBrokenStreams) {
  // A valid opening for the streams below. It has an input token count because a start without one
  // is an error itself, which would hide the one a case is after.
  auto start = std::make_pair(std::string("message_start"),
                              std::string(R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})"));
  auto text_block = std::make_pair(std::string("content_block_start"),
                                   std::string(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"));
  // The missing blank is the space after "data:", not the empty line that ends the event.
  FakeAnswer no_blank;
  no_blank.headers.emplace_back("Content-Type", "text/event-stream");
  no_blank.pieces = {"data:{\"type\":\"ping\"}\n\n"};
  // One line of 70,006 characters before its newline, more than the stream reader takes as a line.
  FakeAnswer long_line;
  long_line.pieces = {"data: " + std::string(70000, 'x') + "\n"};
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool stream;
    // The exact message, or empty where the check is looser and only part of the text is looked
    // for.
    std::string want;
  };
  // The first three cases differ in how the text ends. A JSON error adds its message after the
  // status, an HTML body adds nothing, and a JSON body without a message leaves a bare ": "
  // behind. JSON quoted in an error has sorted keys, whatever order it was received in. A stream
  // that stops before message_stop gives "no response", even though a piece of text had already
  // come in.
  const Case cases[] = {
      {"vendor error", FakeAnswer::Fixed(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"),
       false, "anthropic: failed to create message: API returned unexpected status code: 429: slow down"},
      {"html error", FakeAnswer::Fixed(500, "<html></html>", "text/html"), false,
       "anthropic: failed to create message: API returned unexpected status code: 500"},
      {"201 is an error", FakeAnswer::Fixed(201, "{}"), false,
       "anthropic: failed to create message: API returned unexpected status code: 201: "},
      {"redacted thinking", FakeAnswer::Fixed(200, R"({"content":[{"type":"redacted_thinking","data":"x"}]})"),
       false,
       "anthropic: failed to create message: parse response: unknown content type: redacted_thinking\n"
       R"({"data":"x","type":"redacted_thinking"})"},
      {"no blocks", FakeAnswer::Fixed(200, R"({"content":[]})"), false, "no response"},
      {"error event",
       AnthropicStream({start, {"error", R"({"type":"error","error":{"message":"overloaded"}})"}}), true,
       R"(anthropic: failed to create message: received error event: {"error":{"message":"overloaded"},"type":"error"})"},
      {"index out of range",
       AnthropicStream({start, text_block,
                        {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"x"}})"}}),
       true, "anthropic: failed to create message: failed to process stream event: content index out of range"},
      {"text delta on a tool block",
       AnthropicStream({start,
                        {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use"}})"},
                        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"}}),
       true, "anthropic: failed to create message: failed to process stream event: failed to cast content to TextContent"},
      {"start without input tokens",
       AnthropicStream({{"message_start", R"({"type":"message_start","message":{"usage":{}}})"}}), true,
       "anthropic: failed to create message: failed to process stream event: invalid field type"},
      {"bad tool input",
       AnthropicStream({start,
                        {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use"}})"},
                        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{oops"}})"},
                        {"content_block_stop", R"({"type":"content_block_stop","index":0})"}}),
       true, ""},
      {"no message_stop",
       AnthropicStream({start, text_block,
                        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"}}),
       true, "no response"},
      {"data without blank", no_blank, true, ""},
      {"line too long", long_line, true,
       "anthropic: failed to create message: issue scanning response: bufio.Scanner: token too long"},
  };
  auto llm = Model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route is registered again in each round, so the test relies on the newest answer
    // replacing the one before it.
    server_.Route("POST", "/v1/messages", c.answer);
    std::vector<CallOption> options;
    if (c.stream) options.push_back(WithStreamingFunc([](std::string_view) -> Status { return {}; }));
    auto r = Generate(*llm, {TextMessage("human", "hi")}, options);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      // Matches both "failed to parse" and "failed to process", and leaves the rest of the wording
      // open.
      EXPECT_TRUE(r.error().message().find("failed to p") != std::string::npos) << r.error().message();
    }
  }
}

// The budget follows from the max tokens: "medium" takes half, so 4000 gives 2000.
TEST_F(AnthropicTest, AsksForThinkingAndBetaHeaders) {
  server_.Route("POST", "/v1/messages", FakeAnswer::Fixed(200, kWholeAnswer));
  auto llm = Model("claude-sonnet-4-20250514");
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithMaxTokens(4000),
                     WithMetadata({{"thinking_config", ThinkingConfig{"medium", 0, false, false, true}},
                                   {"anthropic:beta_headers", std::vector<std::string>{"a", "b"}}})});
  ASSERT_TRUE(r) << r.error().message();
  // Copied by value, so it stays valid whatever becomes of the list that requests() returned.
  const FakeRequest sent = server_.requests().back();
  EXPECT_EQ(platform::json::Write(Body(sent).at("thinking")),
            R"({"budget_tokens":2000,"type":"enabled"})");
  auto betas = sent.headers.Values("anthropic-beta");
  // Two values were asked for in the metadata. The third is added by the model itself and goes
  // after them.
  ASSERT_EQ(betas.size(), 3u);
  EXPECT_EQ(betas[0], "a");
  EXPECT_EQ(betas[2], "interleaved-thinking-2025-05-14");
}

TEST(ThinkingBudget, FollowsModeLimitsAndModel) {
  struct Case {
    const char* name;
    ThinkingConfig config;
    const char* model;
    int64_t max_tokens;
    int64_t want;
  };
  // Half of 1000 is 500, which is raised to the floor of 1024, even above the max tokens. An
  // explicit 500000 is cut to 128000 and does not need max tokens. The floor must not apply to a
  // budget of 0: "high" of no max tokens stays 0, or thinking would be switched on unasked.
  const Case cases[] = {
      {"medium of 4000", {"medium"}, "claude-sonnet-4", 4000, 2000},
      {"raised to 1024", {"medium"}, "claude-sonnet-4", 1000, 1024},
      {"capped", {"", 500000}, "claude-opus-4-1", 0, 128000},
      {"not a thinking model", {"high"}, "claude-3-5-haiku", 4000, 0},
      {"auto gives none", {"auto"}, "claude-3-7-sonnet", 4000, 0},
      {"no max tokens", {"high"}, "claude-3.7", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThinkingBudget(c.config, c.model, c.max_tokens), c.want);
  }
}

TEST(SplitThinking, TagsAroundOrInsideTheAnswer) {
  struct Case {
    const char* text;
    const char* thinking;
    const char* output;
  };
  // With tags, the thinking and the text on both sides are trimmed, and text before and after is
  // joined by an empty line. Without a proper pair the text comes back untouched: tags in the
  // wrong order stay in the output, and " plain " keeps its spaces.
  const Case cases[] = {
      {"<thinking> plan </thinking>answer", "plan", "answer"},
      {"Intro. <thinking>x</thinking> Closing.", "x", "Intro.\n\nClosing."},
      {"</thinking>a<thinking>", "", "</thinking>a<thinking>"},
      {" plain ", "", " plain "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ThinkingSplit s = SplitThinking(c.text);
    EXPECT_EQ(s.thinking, c.thinking);
    EXPECT_EQ(s.output, c.output);
  }
}

TEST(AnthropicNew, NeedsAKey) {
  ::unsetenv("ANTHROPIC_API_KEY");
  // The key is looked up while the model is built, so the variable has to be gone before this
  // call. It stays unset for the rest of the process, which the other tests do not mind, as they
  // pass their key.
  auto llm = New({});
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().message(), std::string("anthropic: failed to create client: ") +
                                       std::string(kErrMissingToken));
}

}  // namespace
}  // namespace pontrel::quillet::llms::anthropic

namespace pontrel::quillet::llms::anthropic {
namespace {

namespace ac = internal::anthropicclient;

// Tests the older completion path, which GenerateContent takes when the client was built for it.
class AnthropicLegacyTest : public ::testing::Test {
 protected:
  // A model over a client built with the legacy text-completion option.
  LLM Legacy() {
    // Builds the client directly instead of through New, because Options has no switch for the
    // legacy API.
    return LLM(std::make_shared<ac::Client>(
        "sk-ant", "claude-2", server_.url() + "/v1",
        ac::ClientOptions{.use_legacy_text_completions_api = true}));
  }
  Result<ContentResponse> Generate(LLM& llm, std::vector<MessageContent> messages,
                                   std::vector<CallOption> options = {}) {
    return RunAsync([&]() -> boost::asio::awaitable<Result<ContentResponse>> {
      co_return co_await llm.GenerateContent(messages, options);
    });
  }
  FakeServer server_;
};

// The second message must not show up in the prompt, as this API gets the first text alone.
TEST_F(AnthropicLegacyTest, SendsTheFirstTextAsAHumanPrompt) {
  server_.Route("POST", "/v1/complete",
                FakeAnswer::Fixed(200, R"({"completion":" Hello there","stop_reason":"stop"})"));
  LLM llm = Legacy();
  auto r = Generate(llm,
                    {TextMessage("human", "Say hi"), TextMessage("human", "ignored")},
                    {WithTemperature(0.5), WithStopWords({"\n\nHuman:"})});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->choices.size(), 1u);
  // The leading space is part of the completion and is not trimmed.
  EXPECT_EQ(r->choices[0].content, " Hello there");
  // The answer does hold a stop reason, "stop", but this path passes on neither that nor any
  // usage, so billing code finds no token counts here.
  EXPECT_TRUE(r->choices[0].stop_reason.empty());
  EXPECT_TRUE(r->choices[0].generation_info.empty());
  ASSERT_EQ(server_.request_count(), 1u);
  auto body = Body(server_.requests()[0]);
  EXPECT_EQ(body.at("prompt"), "\n\nHuman: Say hi\n\nAssistant:");
  EXPECT_EQ(body.at("model"), "claude-2");
  EXPECT_EQ(body.at("max_tokens_to_sample"), 2048);
  EXPECT_EQ(body.at("temperature").to_number<double>(), 0.5);
  EXPECT_EQ(body.at("stop_sequences"), (boost::json::array{"\n\nHuman:"}));
  // The key is left out altogether in a plain call, not sent as false.
  EXPECT_FALSE(body.contains("stream"));
}

TEST_F(AnthropicLegacyTest, StreamsCompletionPieces) {
  server_.Route("POST", "/v1/complete",
                FakeAnswer::Sse({R"({"completion":"Hel"})", R"({"completion":"lo","stop_reason":"stop_sequence"})"}));
  LLM llm = Legacy();
  std::string pieces;
  auto r = Generate(llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([&](std::string_view chunk) -> Status {
                      // The bar marks where a piece ends; plain joining would give "Hello" however
                      // the text was cut.
                      pieces += std::string(chunk) + "|";
                      return {};
                    })});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->choices[0].content, "Hello");
  EXPECT_EQ(pieces, "Hel|lo|");
  EXPECT_EQ(Body(server_.requests()[0]).at("stream"), true);
}

TEST_F(AnthropicLegacyTest, RefusesWhatItCannotSendAndWrapsFailures) {
  LLM llm = Legacy();
  struct Case {
    const char* name;
    std::vector<MessageContent> messages;
    const char* want;
  };
  // Only the first part of the first message is looked at, so an image there is refused even
  // though a text follows it. A missing message and a missing part give the same "no response"
  // that an empty answer gives.
  const Case cases[] = {
      {"no messages", {}, "no response"},
      {"no parts", {MessageContent{"human", {}}}, "no response"},
      {"image first", {MessageContent{"human", {ImageURLContent{"http://x", ""}, TextContent{"t"}}}},
       "anthropic: unexpected message type: llms.ImageURLContent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Generate(llm, c.messages);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Checked before the next call, which does reach the server and would raise the count.
  EXPECT_EQ(server_.request_count(), 0u);

  // A vendor failure is worded as on the Messages path, status and then message, but under the
  // prefix "failed to create completion", which tells the two APIs apart in a log.
  server_.Route("POST", "/v1/complete",
                FakeAnswer::Fixed(529, R"({"error":{"type":"overloaded","message":"busy"}})"));
  auto failed = Generate(llm, {TextMessage("human", "hi")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "anthropic: failed to create completion: API returned unexpected status code: 529: "
            "busy");
}

}  // namespace
}  // namespace pontrel::quillet::llms::anthropic
