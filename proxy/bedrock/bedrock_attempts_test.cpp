// The Bedrock attempts of the OpenAI-compatible chat route, called as the
// route calls them: a loaded proxy, a request carrying the app, the fake
// Bedrock Runtime on loopback and a recording response writer.

#include "proxy/bedrock/bedrock_attempts.h"

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/recorder.h"
#include "proxy/testing/bedrock_test_env.h"
#include "proxy/core/failover.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::openai;
using namespace pontrel::proxy::testing;
using namespace pontrel::proxy::core;
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
namespace fakeaws = tests::fakes::aws;

// Runs one coroutine to its end on an io_context of its own and blocks until then, so arguments
// passed by reference stay valid throughout. T must be default constructible, because asio hands
// the handler an empty value when the coroutine throws.
template <class T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
  });
  ctx.run();
  // Rethrown here, on the test's own stack, so that gtest reports the exception as a failure of
  // that test.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Replaces the two values that change from run to run, the 36-character UUID and the creation
// time, so whole bodies can be compared as text.
std::string Stable(std::string s) {
  s = std::regex_replace(s, std::regex("chatcmpl-[0-9a-f-]{36}"), "chatcmpl-ID");
  return std::regex_replace(s, std::regex("\"created\":[0-9]+"), "\"created\":0");
}

// Adds to the Bedrock environment a request, a calling app and helpers that run an attempt to its
// end. Tests change LLMs and filters first, then call Start, and look up attempts after that.
class BedrockAttemptsTest : public BedrockEnv {
 protected:
  void SetUp() override {
    BedrockEnv::SetUp();
    request_ = http::NewRequest("POST", "/ai/team-bedrock/v1/chat/completions");
    // The attempts get a separate copy of the service's app, so a test can set app_ to null
    // without touching the service.
    app_ = std::make_shared<models::App>(service_->app);
  }

  // Leaves index and origin at their defaults, as for a first attempt; the failover test fills
  // them in itself.
  LLMAttempt AttemptOn(std::string_view slug, std::string model) {
    LLMAttempt a;
    a.llm = proxy_->GetLLM(slug);
    a.slug = std::string(slug);
    a.model = std::move(model);
    return a;
  }

  static openai::ChatCompletionRequest Parse(std::string_view body) {
    auto parsed = openai::ParseChatCompletionRequest(body);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
    // functions. A body that fails to parse marks the test failed and goes on with an empty
    // request.
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed.value_or(openai::ChatCompletionRequest{});
  }

  BedrockChatAttemptResult Whole(std::string_view body, const LLMAttempt& attempt,
                                 std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    // The coroutine keeps a reference to this local; that works because RunTask does not return
    // before the coroutine has finished.
    openai::ChatCompletionRequest parsed = Parse(body);
    return RunTask(BedrockChatCompletionAttempt(proxy_->state(), app_, request_, parsed, body, attempt, timeout));
  }

  BedrockStreamAttemptResult Streamed(std::string_view body, const LLMAttempt& attempt,
                                      http::ResponseRecorder& w) {
    openai::ChatCompletionRequest parsed = Parse(body);
    // The id and the creation time are fixed here, so streamed bodies can be compared byte for
    // byte without Stable.
    return RunTask(BedrockStreamAttempt(proxy_->state(), app_, w, request_, parsed, "chatcmpl-fixed", attempt, body,
                                    1700000000));
  }

  http::Request request_;
  AppPtr app_;  // the caller, as the credential check leaves it
};

// The model in the body differs from the "m" that many tests put in the attempt, so the expected
// output shows that the attempt's name is used.
constexpr std::string_view kHello =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})";

// Covers both conversions in one go: the OpenAI request on its way to Converse and the Converse
// answer on its way back.
TEST_F(BedrockAttemptsTest, WholeAnswerBecomesAChatCompletion) {
  std::string called_model;
  bedrock_.OnConverse([&](const FakeRequest&, const std::string& model) {
    called_model = model;
    // The total of 99 is deliberately not 10 plus 5, so the test can tell a total passed through
    // from one added up. The second tool has an empty input, which must come back as "{}".
    return FakeAnswer::Fixed(
        200,
        R"({"output":{"message":{"role":"assistant","content":[{"text":"let me look"},{"toolUse":{"toolUseId":"tu1","name":"lookup","input":{"q":"x"}}},{"toolUse":{"toolUseId":"tu2","name":"noargs","input":{}}}]}},"stopReason":"tool_use","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":99}})");
  });
  Start(false);
  // Mixes what is converted with what is dropped: tool_choice, seed, strict, the retrieval tool
  // and the images must not turn up in the vendor's request.
  const std::string body = R"({"model":"gpt-4o","max_completion_tokens":64,"stop":"END","temperature":0.5,
    "tool_choice":"auto","seed":3,
    "tools":[{"type":"function","function":{"name":"lookup","description":"finds","parameters":{"type":"object"},"strict":true}},
             {"type":"retrieval","function":{"name":"r"}}],
    "messages":[{"role":"system","content":"be brief"},{"role":"system","content":""},
                {"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"b"}]},
                {"role":"assistant","content":"ok"},{"role":"tool","content":null},
                {"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]}]})";
  BedrockChatAttemptResult got = Whole(body, AttemptOn("team-bedrock", "gpt-4o"));
  ASSERT_FALSE(got.failure.err) << got.failure.err->message();
  // Content is empty although the vendor sent "let me look", because the answer also holds tool
  // calls.
  EXPECT_EQ(Stable(got.body),
            R"({"id":"chatcmpl-ID","object":"chat.completion","created":0,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"lookup"},"id":"tu1","type":"function"},{"function":{"arguments":"{}","name":"noargs"},"id":"tu2","type":"function"}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":99}})");
  // The attempt's model is called; only these members reach Bedrock.
  EXPECT_EQ(called_model, "gpt-4o");
  // The text parts around the image join to "ab". The tool message with null content and the
  // image-only message both stay, as user messages with empty text, and the empty system message
  // is kept as well.
  EXPECT_EQ(platform::json::Write(LastBedrockBody()),
            R"({"inferenceConfig":{"maxTokens":64,"stopSequences":["END"],"temperature":0.5},"messages":[{"content":[{"text":"ab"}],"role":"user"},{"content":[{"text":"ok"}],"role":"assistant"},{"content":[{"text":""}],"role":"user"},{"content":[{"text":""}],"role":"user"}],"system":[{"text":"be brief"},{"text":""}],"toolConfig":{"tools":[{"toolSpec":{"description":"finds","inputSchema":{"json":{"type":"object"}},"name":"lookup"}}]}})");

  // The log is written by a task posted when the attempt ends, so it may not be there yet when
  // Whole returns.
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ResponseCode, 200);
  EXPECT_EQ(logs[0].ModelName, "gpt-4o");
  // The log keeps the converted OpenAI body, the same text the client gets, not the Converse JSON.
  EXPECT_EQ(logs[0].ResponseBody, got.body);
  EXPECT_EQ(logs[0].RequestBody, body);
}

// An empty attempt model is replaced for the call and the log, but not in the answer, which
// repeats the empty name.
TEST_F(BedrockAttemptsTest, WholeAnswerOfTheDefaultModelKeepsTheAttemptsModelName) {
  std::string called_model;
  bedrock_.OnConverse([&](const FakeRequest&, const std::string& model) {
    called_model = model;
    // The stop reason max_tokens is what makes the finish reason "length" below.
    return FakeAnswer::Fixed(200, fakeaws::BedrockConverseAnswer("hi", 3, 2, "max_tokens"));
  });
  Start(false);
  BedrockChatAttemptResult got = Whole(kHello, AttemptOn("team-bedrock", ""));
  ASSERT_FALSE(got.failure.err);
  EXPECT_EQ(called_model, kDefaultModel);
  EXPECT_NE(got.body.find(R"("model":"",)"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(R"("content":"hi"},"finish_reason":"length")"), std::string::npos)
      << got.body;
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ModelName, kDefaultModel);
}

// Runs one table of failures through the whole attempt and checks the fields of each failure, as
// well as whether it left a log. Refusals made before the vendor is called must leave none.
TEST_F(BedrockAttemptsTest, FailuresAreClassifiedForTheFailoverDecision) {
  models::LLM keyless = bedrock_llm();
  keyless.id = 45;
  keyless.name = "Keyless";
  // Without metadata the client cannot be built, which gives the driver setup failure.
  keyless.metadata = boost::json::object{};
  models::LLM bare = bedrock_llm();
  bare.id = 46;
  bare.name = "Bare";
  // With no default model, an attempt that names none either has nothing to call.
  bare.default_model.clear();
  models::LLM unreachable = bedrock_llm();
  unreachable.id = 47;
  unreachable.name = "Unreachable";
  {
    asio::io_context ctx;
    // Port 0 makes the system pick a free port. The acceptor closes at the end of this block, so
    // the address is valid but nothing listens there and a connection is refused.
    asio::ip::tcp::acceptor closed(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    unreachable.api_endpoint = "http://bedrock-mantle.us-east-1.localhost:" +
                               std::to_string(closed.local_endpoint().port());
  }
  service_->llms.push_back(keyless);
  service_->llms.push_back(bare);
  service_->llms.push_back(unreachable);
  // Atomic because the test thread is blocked inside RunTask while the fake answers, so the
  // handler reads this from another thread.
  std::atomic<int> answer{0};
  bedrock_.OnConverse([&](const FakeRequest&, const std::string&) {
    switch (answer.load()) {
      case 1: return fakeaws::BedrockError(429, "ThrottlingException", "slow down");
      case 2: return fakeaws::BedrockError(400, "ValidationException", "bad");
      case 3: {
        FakeAnswer slow = FakeAnswer::Fixed(200, fakeaws::BedrockConverseAnswer("late", 1, 1));
        // Ten times the 200 ms limit of the case that uses it, so the timer wins by a wide margin
        // even on a slow machine.
        slow.first_byte_delay = milliseconds(2000);
        return slow;
      }
      default: return FakeAnswer::Fixed(200, fakeaws::BedrockConverseAnswer("hi", 1, 1));
    }
  });
  Start(false);
  // One row of the table. vendor_answer selects the case in the handler above, and 0 gives a
  // normal answer, so in those rows the failure has to come from somewhere other than the vendor's
  // reply.
  struct Case {
    std::string name;
    std::string slug;
    std::string model;
    int vendor_answer;
    bool no_app;
    bool over_budget;
    std::chrono::nanoseconds timeout;
    std::string message;  // the error text's start
    int status;
    // recorded says whether a proxy log is expected. It holds for failures of the vendor call
    // itself, not for refusals during preparation.
    bool has_status, timed_out, driver_error, recorded;
  };
  const auto ten = std::chrono::seconds(10);
  const std::vector<Case> cases = {
      {"no app", "team-bedrock", "m", 0, true, false, ten,
       "authentication required: app context not found - authentication required", 401, true,
       false, false, false},
      {"over budget", "team-bedrock", "m", 0, false, true, ten,
       "budget exceeded: budget exceeded: monthly budget of 10 reached", 403, true, false, false,
       false},
      {"no client", "keyless", "m", 0, false, false, ten,
       "driver setup failed: failed to create Bedrock client: bedrock: ", 500,
       false, false, true, false},
      {"no model at all", "bare", "", 0, false, false, ten, "model ID is required", 400, true,
       false, false, false},
      {"throttled", "team-bedrock", "m", 1, false, false, ten, "Bedrock Converse failed: ", 429,
       true, false, false, true},
      {"refused", "team-bedrock", "m", 2, false, false, ten, "Bedrock Converse failed: ", 400, true,
       false, false, true},
      {"deadline passed", "team-bedrock", "m", 3, false, false, milliseconds(200),
       "Bedrock Converse failed: context deadline exceeded", 504, false, true, false, true},
      {"vendor unreachable", "unreachable", "m", 0, false, false, ten,
       "Bedrock Converse failed: ", 502, false, false, false, true},
  };
  // Logs pile up over the cases, so this is a running total. It reaches 4: throttled, refused,
  // deadline passed and vendor unreachable.
  size_t logs_expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.vendor_answer;
    // Set on every turn, so the over-budget case does not spill into the next one.
    budgets_->exceeded = c.over_budget;
    if (c.no_app) app_ = nullptr;
    BedrockChatAttemptResult got = Whole(kHello, AttemptOn(c.slug, c.model), c.timeout);
    // Restored before any assertion, so the following cases have a caller again.
    if (c.no_app) app_ = std::make_shared<models::App>(service_->app);
    EXPECT_TRUE(got.body.empty());
    ASSERT_TRUE(got.failure.err);
    // Compares the start only, because the vendor or library text that follows the prefix is not
    // spelled out in the table.
    EXPECT_TRUE(got.failure.err->message().starts_with(c.message)) << got.failure.err->message();
    EXPECT_EQ(got.failure.status, c.status);
    EXPECT_EQ(got.failure.has_status, c.has_status);
    EXPECT_EQ(got.failure.timed_out, c.timed_out);
    EXPECT_EQ(got.failure.driver_error, c.driver_error);
    EXPECT_EQ(IsDriverSetupError(*got.failure.err), c.driver_error);
    // The route fails over from a connection error only when it can tell.
    EXPECT_EQ(IsConnectionErr(*got.failure.err), c.name == "vendor unreachable");
    if (c.recorded) {
      ++logs_expected;
      auto logs = analytics_->WaitForProxyLogs(logs_expected);
      ASSERT_EQ(logs.size(), logs_expected);
      // The newest log belongs to this case because each attempt has finished, and its log has
      // been awaited, before the next one starts.
      EXPECT_EQ(logs.back().ResponseCode, c.status);
      EXPECT_EQ(logs.back().ResponseBody,
                "{\"error\":{\"message\":" + platform::json::Quote(got.failure.err->message()) +
                    "}}");
    }
  }
  // Lets outstanding record tasks finish first. Without the wait, an unexpected extra log could
  // arrive after the count and go unnoticed.
  proxy_->WaitForAnalyzers(milliseconds(3000));
  EXPECT_EQ(analytics_->proxy_logs().size(), logs_expected);
  // Failed calls bring no usage, so no chat record may appear for them.
  EXPECT_TRUE(analytics_->chat_records().empty());
}

// Acts as a third try after another LLM failed and checks that the log names the LLM it started
// from and the attempt's number.
TEST_F(BedrockAttemptsTest, AFailoverAttemptsRecordsNameItsOrigin) {
  Start(false);
  LLMAttempt attempt = AttemptOn("team-bedrock", "m");
  attempt.index = 2;
  attempt.origin = proxy_->GetLLM("plain-openai");
  // Has to outlive r, since the reference that RequestForAttempt returns may lead into it.
  http::Request storage;
  const http::Request& r = RequestForAttempt(request_, attempt, storage);
  openai::ChatCompletionRequest parsed = Parse(kHello);
  BedrockChatAttemptResult got = RunTask(BedrockChatCompletionAttempt(
      proxy_->state(), app_, r, parsed, kHello, attempt, std::chrono::seconds(10)));
  ASSERT_FALSE(got.failure.err);
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].FailoverFromLLMID, std::optional<uint64_t>(42));
  EXPECT_EQ(logs[0].FailoverAttempt, 2);
}

// The caller is refused with 400, yet the vendor did answer: the log shows 200 and the chat record
// counts the tokens.
TEST_F(BedrockAttemptsTest, AResponseFilterBlocksAWholeAnswerThatIsStillRecorded) {
  // Added before Start, so that the proxy loads the LLM with the filter in place.
  bedrock_llm().filters.push_back(ResponseFilter("no-secrets", BlockOnWord("secret")));
  bedrock_.OnConverse([](const FakeRequest&, const std::string&) {
    return FakeAnswer::Fixed(200, fakeaws::BedrockConverseAnswer("the secret is 42", 3, 2));
  });
  Start(false);
  BedrockChatAttemptResult got = Whole(kHello, AttemptOn("team-bedrock", "m"));
  ASSERT_TRUE(got.failure.err);
  EXPECT_EQ(got.failure.err->message(), "Response blocked by filter: saw secret");
  EXPECT_EQ(got.failure.status, 400);
  EXPECT_TRUE(got.failure.has_status);
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ResponseCode, 200);
  // The filter's message is logged, not the answer, so the blocked text does not end up in the
  // log.
  EXPECT_EQ(logs[0].ResponseBody, "saw secret");
  // The chat record is written apart from the proxy log, so seeing the log does not mean the
  // record is there. Polls up to 100 times, 10 ms apart, about one second in all.
  for (int i = 0; i < 100 && analytics_->chat_records().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(analytics_->chat_records().size(), 1u);
  EXPECT_EQ(analytics_->chat_records()[0].PromptTokens, 3);
}

TEST_F(BedrockAttemptsTest, AttemptsGoThroughTheUpstreamAddressGuard) {
  Start(false);
  // Set after Start and still expected to work, so the setting must be read when the attempt
  // connects or later than loading at least.
  setenv("LLM_UPSTREAM_BLOCK_INTERNAL", "true", 1);
  BedrockChatAttemptResult whole = Whole(kHello, AttemptOn("team-bedrock", "m"));
  http::ResponseRecorder w;
  BedrockStreamAttemptResult streamed = Streamed(kHello, AttemptOn("team-bedrock", "m"), w);
  // Cleared before the assertions: a failing ASSERT returns at once and would otherwise leave the
  // variable set for later tests in this process.
  unsetenv("LLM_UPSTREAM_BLOCK_INTERNAL");
  // The fake's address is loopback: the connection is refused before it is
  // made, a failure the route may fail over from.
  ASSERT_TRUE(whole.failure.err);
  EXPECT_EQ(whole.failure.status, 502) << whole.failure.err->message();
  EXPECT_FALSE(whole.failure.has_status);
  EXPECT_FALSE(streamed.streamed);
  ASSERT_TRUE(streamed.failure.err);
  EXPECT_EQ(streamed.failure.status, 502) << streamed.failure.err->message();
  // Shows that the refusal came before any request reached the fake, not from an answer it gave.
  EXPECT_EQ(bedrock_.server().request_count(), 0u);
}

// The fixed start of each expected frame. It stops inside the first choice, and Chunk adds the
// rest of that object and closes it.
constexpr std::string_view kChunkHead =
    R"(data: {"id":"chatcmpl-fixed","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,)";

// Builds one expected frame from the rest of its choice and, if given, a usage object placed after
// choices. The exact text matters, down to the order of members and the blank line at the end.
std::string Chunk(std::string_view choice_rest, std::string_view usage = {}) {
  std::string out(kChunkHead);
  out += choice_rest;
  out += "}]";
  if (!usage.empty()) out += std::string(",\"usage\":") + std::string(usage);
  out += "}\n\n";
  return out;
}

// Follows a plain stream from start to finish. The role appears on the first chunk only, and the
// usage chunk comes after the one with the finish reason.
TEST_F(BedrockAttemptsTest, StreamedTextBecomesChunksEndingInDone) {
  Start(false);
  http::ResponseRecorder w;
  BedrockStreamAttemptResult got = Streamed(kHello, AttemptOn("team-bedrock", "m"), w);
  ASSERT_TRUE(got.streamed);
  EXPECT_FALSE(got.failure.err);
  EXPECT_EQ(w.body,
            Chunk(R"("delta":{"role":"assistant"},"finish_reason":null)") +
                Chunk(R"("delta":{"content":"Hel"},"finish_reason":null)") +
                Chunk(R"("delta":{"content":"lo"},"finish_reason":null)") +
                Chunk(R"("delta":{},"finish_reason":"stop")") +
                Chunk(R"("delta":{},"finish_reason":null)",
                      R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})") +
                "data: [DONE]\n\n");
  // Five chunks and the closing [DONE] make six frames, and each must be flushed so that the
  // client sees the text as it arrives.
  EXPECT_GE(w.flushes, 6);
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  // The pieces "Hel" and "lo" are logged as one text.
  EXPECT_EQ(logs[0].ResponseBody, "Hello");
  proxy_->WaitForAnalyzers(milliseconds(2000));
  ASSERT_EQ(analytics_->chat_records().size(), 1u);
  EXPECT_EQ(analytics_->chat_records()[0].TotalTokens, 5);
}

// The blocks start as 5 and then 2 and must become tool calls 0 and 1, so neither the block number
// nor its sorted position decides.
TEST_F(BedrockAttemptsTest, StreamedToolCallsAreNumberedInTheOrderTheyStart) {
  using fakeaws::BedrockEvent;
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    // There is no messageStart, so the first tool call has to carry the role. Block 5 gets one
    // empty fragment and nothing else, so its "{}" comes when it stops, after the arguments of
    // block 2.
    return fakeaws::BedrockStreamAnswer({
        BedrockEvent("contentBlockStart",
                     R"({"contentBlockIndex":5,"start":{"toolUse":{"toolUseId":"a","name":"fa"}}})"),
        BedrockEvent("contentBlockStart",
                     R"({"contentBlockIndex":2,"start":{"toolUse":{"toolUseId":"b","name":"fb"}}})"),
        BedrockEvent("contentBlockDelta",
                     R"({"contentBlockIndex":5,"delta":{"toolUse":{"input":""}}})"),
        BedrockEvent("contentBlockDelta",
                     R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"{\"x\":"}}})"),
        BedrockEvent("contentBlockDelta",
                     R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"1}"}}})"),
        BedrockEvent("contentBlockStop", R"({"contentBlockIndex":2})"),
        BedrockEvent("contentBlockStop", R"({"contentBlockIndex":5})"),
        BedrockEvent("messageStop", R"({"stopReason":"tool_use"})"),
    });
  });
  Start(false);
  http::ResponseRecorder w;
  BedrockStreamAttemptResult got = Streamed(kHello, AttemptOn("team-bedrock", "m"), w);
  ASSERT_TRUE(got.streamed);
  EXPECT_EQ(
      w.body,
      Chunk(R"("delta":{"role":"assistant","tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"fa"}}]},"finish_reason":null)") +
          Chunk(R"("delta":{"tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"fb"}}]},"finish_reason":null)") +
          Chunk(R"("delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"x\":"}}]},"finish_reason":null)") +
          Chunk(R"("delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]},"finish_reason":null)") +
          Chunk(R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},"finish_reason":null)") +
          Chunk(R"("delta":{},"finish_reason":"tool_calls")") + "data: [DONE]\n\n");
  // No usage came: a proxy log, no chat record, no budget charge.
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  proxy_->WaitForAnalyzers(milliseconds(2000));
  // The stream has no metadata event, so the token counts stay at their defaults.
  EXPECT_TRUE(analytics_->chat_records().empty());
  EXPECT_EQ(budgets_->analyzed.load(), 0);
}

TEST_F(BedrockAttemptsTest, AStreamThatBreaksEndsWithAnErrorFrameAndDone) {
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    auto events = fakeaws::BedrockTextEvents({"par", "tial"}, 3, 2);
    // Keeps the first three events, which give the role chunk and "par". The exception then stands
    // where "tial" would have come.
    events.resize(3);
    events.push_back(fakeaws::BedrockException("modelStreamErrorException", "model broke"));
    return fakeaws::BedrockStreamAnswer(events);
  });
  Start(false);
  http::ResponseRecorder w;
  BedrockStreamAttemptResult got = Streamed(kHello, AttemptOn("team-bedrock", "m"), w);
  ASSERT_TRUE(got.streamed);
  // The client gets what arrived, then the error frame, then [DONE]. There is no chunk with a
  // finish reason, so the answer cannot pass for a complete one.
  EXPECT_EQ(w.body,
            Chunk(R"("delta":{"role":"assistant"},"finish_reason":null)") +
                Chunk(R"("delta":{"content":"par"},"finish_reason":null)") +
                "data: {\"error\":{\"message\":\"Bedrock ConverseStream error: ConverseStream: "
                "modelStreamErrorException: model broke\",\"type\":\"api_error\"}}\n\n" +
                "data: [DONE]\n\n");
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ResponseBody, "par");
}

// A client that goes away after `flushes_allowed` sends.
class DepartingWriter : public http::ResponseWriter {
 public:
  explicit DepartingWriter(int flushes_allowed) : allowed_(flushes_allowed) {}
  http::Headers& header() override { return inner.header(); }
  void WriteHeader(int status) override { inner.WriteHeader(status); }
  // Still stores data once flushing fails, so inner.body can hold a frame that never counted as
  // sent.
  void Write(std::string_view data) override { inner.Write(data); }
  asio::awaitable<Status> Flush() override {
    // Tests the count before lowering it: with 2 allowed, the first two flushes succeed and the
    // third and all later ones fail.
    if (allowed_-- <= 0) co_return Fail("client went away", ErrorKind::kUnavailable);
    co_return co_await inner.Flush();
  }
  void Abort() override { inner.Abort(); }
  int status() const override { return inner.status(); }
  bool written() const override { return inner.written(); }
  bool headers_sent() const override { return inner.headers_sent(); }
  size_t bytes_written() const override { return inner.bytes_written(); }
  bool aborted() const override { return inner.aborted(); }

  http::ResponseRecorder inner;

 private:
  int allowed_;
};

// A failed send must stop the loop at once, without [DONE] or an error frame, and still leave a
// log.
TEST_F(BedrockAttemptsTest, AClientThatGoesAwayEndsTheStreamAndWhatCameIsRecorded) {
  Start(false);
  DepartingWriter w(2);  // the role chunk and "Hel" go out, "lo" does not
  openai::ChatCompletionRequest parsed = Parse(kHello);
  BedrockStreamAttemptResult got = RunTask(BedrockStreamAttempt(
      proxy_->state(), app_, w, request_, parsed, "chatcmpl-fixed", AttemptOn("team-bedrock", "m"), kHello, 1));
  // True although the client left: part of the answer went out, so the route must not try another
  // LLM.
  EXPECT_TRUE(got.streamed);
  // Searches for what must be missing instead of comparing the whole body, since the writer also
  // keeps the "lo" frame whose flush failed.
  EXPECT_EQ(w.inner.body.find("[DONE]"), std::string::npos) << w.inner.body;
  EXPECT_EQ(w.inner.body.find("finish_reason\":\"stop"), std::string::npos) << w.inner.body;
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  // Includes "lo": a piece joins the logged text when it is read from the vendor, before it is
  // sent.
  EXPECT_EQ(logs[0].ResponseBody, "Hello");
  proxy_->WaitForAnalyzers(milliseconds(2000));
  // The usage event comes after the text and was never read, so there are no tokens to record.
  EXPECT_TRUE(analytics_->chat_records().empty());
}

TEST_F(BedrockAttemptsTest, AStreamFilterBlockEndsTheStreamUnrecorded) {
  bedrock_llm().filters.push_back(ResponseFilter("no-secrets", BlockOnWord("secret")));
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    // The blocked word sits in the second of three pieces, so the test shows both that the first
    // piece got out and that the third is never sent.
    return fakeaws::BedrockStreamAnswer(
        fakeaws::BedrockTextEvents({"one ", "the secret", " three"}, 3, 2));
  });
  Start(false);
  http::ResponseRecorder w;
  BedrockStreamAttemptResult got = Streamed(kHello, AttemptOn("team-bedrock", "m"), w);
  ASSERT_TRUE(got.streamed);
  // "one " had already been sent when the filter blocked. The stream then closes with an error
  // frame of type content_filter and [DONE], with no finish reason.
  EXPECT_EQ(w.body,
            Chunk(R"("delta":{"role":"assistant"},"finish_reason":null)") +
                Chunk(R"("delta":{"content":"one "},"finish_reason":null)") +
                "data: {\"error\":{\"message\":\"Response blocked by filter: saw secret\","
                "\"type\":\"content_filter\"}}\n\n" +
                "data: [DONE]\n\n");
  // Waits for the analyzers so that an empty log means none was written, not that it is late. The
  // whole-answer path differs here and does record a block.
  proxy_->WaitForAnalyzers(milliseconds(2000));
  EXPECT_TRUE(analytics_->proxy_logs().empty());
}

// The vendor refuses before a stream exists, so the attempt must report an ordinary failure and
// leave the writer untouched.
TEST_F(BedrockAttemptsTest, AStreamTheVendorRefusesIsNotStreamed) {
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    return fakeaws::BedrockError(503, "ServiceUnavailableException", "busy");
  });
  Start(false);
  http::ResponseRecorder w;
  BedrockStreamAttemptResult got = Streamed(kHello, AttemptOn("team-bedrock", "m"), w);
  EXPECT_FALSE(got.streamed);
  ASSERT_TRUE(got.failure.err);
  EXPECT_TRUE(got.failure.err->message().starts_with("Bedrock ConverseStream failed: "))
      << got.failure.err->message();
  EXPECT_EQ(got.failure.status, 503);
  EXPECT_TRUE(got.failure.has_status);
  EXPECT_FALSE(got.failure.timed_out);
  // With no bytes written and no flush, the route is still free to try another LLM or to answer
  // with a plain error.
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(w.flushes, 0);
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ResponseCode, 503);
}

}  // namespace
}  // namespace pontrel::proxy::bedrock
