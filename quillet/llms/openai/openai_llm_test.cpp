/*
 * Drives the OpenAI model against a fake server and checks both sides: the JSON and headers that
 * reach the server, and the results, stream chunks or error texts that come back. The fixture's
 * tests share one path: set a route, build a model whose base URL points at the server, run a
 * coroutine to its end through RunAsync, then read the result and, where it matters, the recorded
 * requests. A route must be in place before the call that uses it. The two tests at the end need
 * no server; they cover the key lookup and the system message rule.
 */
#include "quillet/llms/openai/openai_llm.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "quillet/embeddings/embedder.h"
#include "quillet/httputil/doer.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"

namespace pontrel::quillet::llms::openai {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;
using tests::fakes::vendors::OpenAIChatAnswer;
using tests::fakes::vendors::OpenAIStream;
using tests::fakes::vendors::RunAsync;

// A body that does not parse is recorded as a failure and becomes an empty object, so a later at()
// on a missing key throws instead of reading a bad value.
boost::json::object Body(const FakeRequest& r) {
  auto v = platform::json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? v->as_object() : boost::json::object{};
}

// GoogleTest builds a new fixture for each test, so routes and request counts start afresh and do
// not leak from one test into the next.
class OpenAITest : public ::testing::Test {
 protected:
  std::unique_ptr<LLM> Model(std::vector<Option> extra = {}) {
    // The base URL ends in a slash while the routes are "/v1/chat/completions" and
    // "/v1/embeddings", so the client has to join the two without doubling it. The explicit token
    // keeps these tests independent of OPENAI_API_KEY.
    std::vector<Option> options = {WithToken("sk-test"), WithBaseURL(server_.url() + "/v1/")};
    for (Option& o : extra) options.push_back(std::move(o));
    auto llm = New(options);
    EXPECT_TRUE(llm) << llm.error().message();
    return std::move(*llm);
  }

  Result<ContentResponse> Generate(LLM& llm, std::vector<MessageContent> messages,
                                   std::vector<CallOption> options) {
    // The lambda captures by reference, which holds because the parameters outlive RunAsync: it
    // hands back the finished result before Generate returns.
    return RunAsync([&]() -> boost::asio::awaitable<Result<ContentResponse>> {
      co_return co_await llm.GenerateContent(messages, options);
    });
  }

  FakeServer server_;
};

TEST_F(OpenAITest, SendsTheRequestAsTheVendorExpectsIt) {
  server_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, OpenAIChatAnswer("hi", 10, 5)));
  auto llm = Model();
  struct Case {
    const char* name;
    std::vector<CallOption> options;
    std::function<void(const boost::json::object&)> check;
  };
  // Each case pairs call options with a check on the body they produce. The model and the canned
  // answer are the same throughout, so a difference between bodies comes from the options alone.
  const Case cases[] = {
      {"temperature 0 is sent for ordinary models",
       {llms::WithModel("gpt-4o"), WithMaxTokens(300)},
       [](const boost::json::object& b) {
         ASSERT_TRUE(b.contains("temperature"));
         // No temperature option is given here, yet the field must be present with the value 0.
         // to_number accepts an integer 0 as well as 0.0, where as_double would throw on the
         // integer.
         EXPECT_EQ(b.at("temperature").to_number<double>(), 0);
         EXPECT_EQ(b.at("max_completion_tokens").as_int64(), 300);
         EXPECT_FALSE(b.contains("max_tokens"));
         EXPECT_FALSE(b.contains("top_p"));
         EXPECT_FALSE(b.contains("stream"));
       }},
      {"no temperature for reasoning models",
       {llms::WithModel("o3-mini"), WithTemperature(0.7)},
       [](const boost::json::object& b) { EXPECT_FALSE(b.contains("temperature")); }},
      {"o1 alone is an ordinary model",
       {llms::WithModel("o1"), WithTemperature(0.5)},
       [](const boost::json::object& b) { EXPECT_EQ(b.at("temperature").as_double(), 0.5); }},
      {"legacy max tokens and metadata filtering",
       {WithMaxTokens(300), WithTopP(0.5),
        WithMetadata({{"openai:use_legacy_max_tokens", boost::json::value(true)},
                      {"thinking_config", ThinkingConfig{"low"}},
                      {"mine", boost::json::value("x")}})},
       [](const boost::json::object& b) {
         // The legacy flag moves the same limit of 300 from max_completion_tokens to max_tokens.
         EXPECT_EQ(b.at("max_tokens").as_int64(), 300);
         EXPECT_FALSE(b.contains("max_completion_tokens"));
         // Of the three metadata entries only "mine" may reach the wire; the other two steer the
         // client and are filtered out.
         EXPECT_EQ(platform::json::Write(b.at("metadata")), R"({"mine":"x"})");
         // The case sets top_p to 0.5, and the test pins that it still stays out of the body.
         EXPECT_FALSE(b.contains("top_p"));
         // Neither the model nor the call names a model here, so this is the built-in default. It
         // holds as long as OPENAI_MODEL is unset in the test's environment.
         EXPECT_EQ(b.at("model").as_string(), "gpt-3.5-turbo");
       }},
      {"json mode",
       {WithJSONMode()},
       [](const boost::json::object& b) {
         EXPECT_EQ(platform::json::Write(b.at("response_format")), R"({"type":"json_object"})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps counting across the cases, so the count is taken before the call and
    // compared afterwards: exactly one request per call, with no retry.
    size_t before = server_.request_count();
    auto r = Generate(*llm, {TextMessage("human", "hello")}, c.options);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->choices.size(), 1u);
    EXPECT_EQ(r->choices[0].content, "hi");
    EXPECT_EQ(InfoInt(r->choices[0].generation_info, "PromptTokens"), 10);
    EXPECT_EQ(InfoInt(r->choices[0].generation_info, "CompletionTokens"), 5);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const FakeRequest& sent = requests.back();
    EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer sk-test");
    EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(sent.headers.Get("User-Agent"), httputil::UserAgent());
    c.check(Body(sent));
  }
}

TEST_F(OpenAITest, MapsMessagesForModelsWithAndWithoutSystemMessages) {
  server_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, OpenAIChatAnswer("ok", 1, 1)));
  auto llm = Model();
  // One conversation with all four roles is sent twice, so that the two bodies differ only through
  // the model's support for system messages.
  std::vector<MessageContent> conversation = {
      TextMessage("system", "be brief"), TextMessage("human", "hi"),
      MessageContent{"ai",
                     {TextContent{"calling"}, ToolCall{"c1", "function", FunctionCall{"f", "{}"}}}},
      MessageContent{"tool",
                     {ToolCallResponse{"c1", "f", "r1"}, ToolCallResponse{"c2", "f", "r2"}}}};
  ASSERT_TRUE(Generate(*llm, conversation, {llms::WithModel("o1-mini")}));
  ASSERT_TRUE(Generate(*llm, conversation, {llms::WithModel("gpt-4o")}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // For o1-mini the system text has no message of its own: it becomes the first text part of the
  // following user message, with a blank line after it. The tool message with two responses turns
  // into two wire messages, one for each tool_call_id.
  EXPECT_EQ(platform::json::Write(Body(requests[0]).at("messages")),
            R"([{"content":[{"text":"be brief\n\n","type":"text"},{"text":"hi","type":"text"}],"role":"user"},)"
            R"({"content":"calling","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]},)"
            R"({"content":"r1","role":"tool","tool_call_id":"c1"},{"content":"r2","role":"tool","tool_call_id":"c2"}])");
  EXPECT_EQ(Body(requests[1]).at("messages").as_array()[0].as_object().at("role").as_string(),
            "system");

  // The next three calls are invalid in their part type, role and tool type. Each must fail while
  // the request is being built.
  auto bad_tool = Generate(*llm, {MessageContent{"tool", {TextContent{"x"}}}}, {});
  ASSERT_FALSE(bad_tool);
  EXPECT_EQ(bad_tool.error().message(),
            "expected part of type ToolCallResponse for role tool, got llms.TextContent");
  auto bad_role = Generate(*llm, {TextMessage("robot", "x")}, {});
  ASSERT_FALSE(bad_role);
  EXPECT_EQ(bad_role.error().message(), "role robot not supported");
  auto bad_tool_type = Generate(*llm, {TextMessage("human", "x")}, {WithTools({Tool{"retrieval", {}}})});
  ASSERT_FALSE(bad_tool_type);
  EXPECT_EQ(bad_tool_type.error().message(),
            "failed to convert llms tool to openai tool: tool type retrieval not supported");
  // Still the two requests from above, which proves that none of the invalid calls reached the
  // server.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(OpenAITest, CombinesAStreamAndCountsItsUsage) {
  // The content arrives under two choice indexes, 0 and 1, and is still expected as one choice
  // reading "Hello". The last event has an empty choices list and carries just the usage, so the
  // reader must accept an event without choices.
  server_.Route("POST", "/v1/chat/completions",
                OpenAIStream({R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})",
                              R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
                              R"({"choices":[{"index":1,"delta":{"content":"lo"}}]})",
                              R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                              R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})"}));
  auto llm = Model();
  std::vector<std::string> chunks;
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([&](std::string_view c) -> Status {
                      chunks.emplace_back(c);
                      return {};
                    })});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].content, "Hello");
  EXPECT_EQ(r->choices[0].stop_reason, "stop");
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "PromptTokens"), 9);
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "CompletionTokens"), 2);
  // Five events give four chunks. The role event and the finish event carry no text and reach the
  // callback as empty strings, while the usage event does not reach it.
  EXPECT_EQ(chunks, (std::vector<std::string>{"", "Hel", "lo", ""}));
  auto body = Body(server_.requests().back());
  EXPECT_TRUE(body.at("stream").as_bool());
  // The usage event is something a client has to ask for, so the counts of 9 and 2 checked above
  // depend on this field being sent.
  EXPECT_EQ(platform::json::Write(body.at("stream_options")), R"({"include_usage":true})");
}

TEST_F(OpenAITest, JoinsStreamedToolCallArguments) {
  // The first event brings the id and the name with empty arguments; later ones bring argument
  // fragments alone, tied to the call by index 0. The line starting with a colon is a server-sent
  // events comment and must be skipped, not parsed as JSON.
  server_.Route(
      "POST", "/v1/chat/completions",
      OpenAIStream({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":""}}]}}]})",
                    ": keep-alive comment",
                    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}}]})",
                    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
                    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}));
  auto llm = Model();
  std::vector<std::string> chunks;
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([&](std::string_view c) -> Status {
                      chunks.emplace_back(c);
                      return {};
                    })});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->choices[0].tool_calls.size(), 1u);
  EXPECT_EQ(r->choices[0].tool_calls[0].id, "call_1");
  // Built by appending the fragments in order: "" then {"a": then 1}. No fragment after the first
  // is valid JSON by itself, so the arguments can be parsed only once the stream is complete.
  EXPECT_EQ(r->choices[0].tool_calls[0].function_call->arguments, "{\"a\":1}");
  // The first tool call is also exposed through the single func_call field, so callers that read
  // that field see the same function.
  ASSERT_TRUE(r->choices[0].func_call);
  EXPECT_EQ(r->choices[0].func_call->name, "get");
  EXPECT_EQ(r->choices[0].stop_reason, "tool_calls");
  EXPECT_EQ(chunks, (std::vector<std::string>{""}));  // only the finish chunk
}

TEST_F(OpenAITest, ReportsErrorAnswersAndBrokenStreams) {
  // Two content events are prepared, but the answer is set to end in a connection reset. Text that
  // has already been streamed must not turn the broken call into a success.
  FakeAnswer reset = OpenAIStream({R"({"choices":[{"delta":{"content":"a"}}]})",
                                   R"({"choices":[{"delta":{"content":"b"}}]})"});
  reset.end = FakeAnswer::End::kReset;
  reset.end_after = 1;
  // One event of 70000 characters, long enough to exceed the line limit of the stream reader.
  FakeAnswer long_line = FakeAnswer::Sse({std::string(70000, 'x')});
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool stream;
    std::string want;
  };
  // An empty want means that the call must fail but its text is not compared. The three status
  // cases show how the message is built: 401 appends the vendor's text, 502 with HTML has nothing
  // to append, and 429 with an empty error object still gets the separator, hence the trailing
  // colon and space.
  const Case cases[] = {
      {"vendor error object",
       FakeAnswer::Fixed(401, R"({"error":{"message":"bad key","type":"auth"}})"), false,
       "API returned unexpected status code: 401: bad key"},
      {"html error page", FakeAnswer::Fixed(502, "<html>bad gateway</html>", "text/html"), false,
       "API returned unexpected status code: 502"},
      {"error object without message", FakeAnswer::Fixed(429, R"({"error":{}})"), false,
       "API returned unexpected status code: 429: "},
      {"no choices", FakeAnswer::Fixed(200, R"({"choices":[]})"), false, "empty response"},
      {"content as a list", FakeAnswer::Fixed(200, R"({"choices":[{"message":{"content":[]}}]})"),
       false, ""},
      {"line too long", long_line, true,
       "error reading streaming response: bufio.Scanner: token too long"},
  };
  auto llm = Model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the same route again replaces the previous answer, which lets one model and one
    // server run through the whole table.
    server_.Route("POST", "/v1/chat/completions", c.answer);
    std::vector<CallOption> options;
    if (c.stream) options.push_back(WithStreamingFunc([](std::string_view) -> Status { return {}; }));
    auto r = Generate(*llm, {TextMessage("human", "hi")}, options);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // Kept out of the table because the text after the prefix comes from the transport and is not
  // fixed, so only the start is compared.
  server_.Route("POST", "/v1/chat/completions", reset);
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([](std::string_view) -> Status { return {}; })});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("error reading streaming response: "))
      << r.error().message();

  server_.Route("POST", "/v1/chat/completions",
                OpenAIStream({R"({"choices":[{"delta":{"content":"a"}}]})"}));
  // An error returned by the callback must end the call and come back with its own text behind the
  // client's prefix, even though the server's answer is sound.
  auto failing = Generate(*llm, {TextMessage("human", "hi")},
                          {WithStreamingFunc([](std::string_view) -> Status {
                            return Fail("client went away");
                          })});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "streaming func returned an error: client went away");
}

TEST_F(OpenAITest, EmbedsInBatchesOf512) {
  // The handler answers with one vector per input, in input order, whose single component is the
  // length of the text. The test can thus tell from a vector which text it belongs to.
  server_.Route("POST", "/v1/embeddings", [](const FakeRequest& r) {
    auto body = platform::json::Parse(r.body);
    std::string data;
    for (const auto& text : body->as_object().at("input").as_array()) {
      if (!data.empty()) data += ',';
      data += "{\"object\":\"embedding\",\"embedding\":[" +
              std::to_string(text.as_string().size()) + "]}";
    }
    return FakeAnswer::Fixed(200, "{\"data\":[" + data + "]}");
  });
  auto llm = Model({WithEmbeddingModel("text-embedding-3-small")});
  // LLM also implements EmbedderClient, so ownership can move from the unique_ptr into a
  // shared_ptr to that interface.
  std::shared_ptr<embeddings::EmbedderClient> client = std::move(llm);
  auto embedder = embeddings::NewEmbedder(client);
  ASSERT_TRUE(embedder);
  std::vector<std::string> texts;
  // 1025 is two full batches of 512 and one text more, so the short last batch is covered too.
  // Lengths cycle from 0 to 6, which includes empty texts.
  for (int i = 0; i < 1025; ++i) texts.push_back(std::string(static_cast<size_t>(i % 7), 'a'));
  texts[3] = "a\nb";
  auto vectors = RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> {
    co_return co_await (*embedder)->EmbedDocuments(texts);
  });
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), 1025u);
  // 1024 % 7 is 2, so the last vector must hold 2. This shows that the results of the three
  // batches are joined in the order of the texts.
  EXPECT_EQ((*vectors)[1024][0], static_cast<float>(1024 % 7));
  // The embedder replaces newlines with spaces in the caller's own vector, so the change is
  // visible here after the call.
  EXPECT_EQ(texts[3], "a b");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : requests) {
    auto b = Body(r);
    EXPECT_EQ(b.at("model").as_string(), "text-embedding-3-small");
    sizes.push_back(b.at("input").as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 1}));
}

// The environment belongs to the whole process. The variable is cleared first so that a key on the
// developer's machine cannot hide the error, and cleared again so that later tests do not see
// "from-env".
TEST(OpenAINew, NeedsAKey) {
  ::unsetenv("OPENAI_API_KEY");
  auto llm = New({});
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().message(), kErrMissingToken);
  ::setenv("OPENAI_API_KEY", "from-env", 1);
  EXPECT_TRUE(New({}));
  ::unsetenv("OPENAI_API_KEY");
}

TEST(OpenAICapabilities, SystemMessagesAndReasoningModels) {
  // "O3" shows that case is ignored, and the suffixed names that the match covers more than the
  // bare model names.
  for (const char* m : {"o1", "O3", "o1-mini", "o3-preview"}) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(SupportsSystemMessages(m));
  }
  // "o1-pro" keeps system messages although it starts with "o1", so a plain prefix test would be
  // wrong. An empty name counts as supporting them.
  for (const char* m : {"gpt-4o", "o1-pro", "o4-mini", ""}) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(SupportsSystemMessages(m));
  }
}

}  // namespace
}  // namespace pontrel::quillet::llms::openai
