/*
 * Drives a BedrockRuntime client against a fake Bedrock server on loopback and checks both ends:
 * the request as the server received it, and the answer or error as the caller sees it. The
 * fixture owns the fake and builds clients with the keys and region that the fake verifies, so a
 * successful call also shows that the signature was accepted. A test installs its answer on the
 * fake first, then runs a coroutine through RunAsync, which hands back the finished result, and
 * last inspects that result and the recorded requests. Bad options are tested without a server,
 * because construction itself has to fail.
 */
#include "platform/aws/bedrock_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/client.h"
#include "tests/fakes/aws/fake_bedrock.h"
#include "tests/fakes/run_async.h"

namespace pontrel::platform::aws {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
namespace fake = tests::fakes::aws;

using tests::fakes::RunAsync;

// Shared by the clients and the fake, so both sides derive the same signature. The session token
// is not empty, which is why x-amz-security-token shows up among the signed headers below.
const sigv4::Credentials kKeys{"AKIDTEST", "secret/key+test", "session-token"};

// GoogleTest builds a new fixture for each TEST_F, so the fake's request list and failure counter
// start afresh and a test may assert exact counts such as one request.
class BedrockRuntimeTest : public ::testing::Test {
 protected:
  // The region must stay equal to the one set in Client(): it is part of the SigV4 credential
  // scope, and a mismatch would make the signatures differ.
  BedrockRuntimeTest() : fake_(kKeys, "us-west-2") {}

  // Builds a client for the default regional endpoint but dials the fake. Passing other keys than
  // kKeys changes only the client's side, which is how a test provokes a signature failure.
  std::shared_ptr<BedrockRuntime> Client(sigv4::Credentials keys = kKeys) {
    BedrockRuntimeOptions o;
    o.region = "us-west-2";
    o.credentials = std::move(keys);
    o.test_dial_url = fake_.url();
    auto c = NewBedrockRuntime(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return *c;
  }

  // Runs one Converse call to its end on a client of its own. The lambda may capture by reference
  // because RunAsync returns the finished result while client and req are still alive.
  CallResult<ConverseResponse> Converse(const ConverseRequest& req,
                                        sigv4::Credentials keys = kKeys) {
    auto client = Client(std::move(keys));
    return RunAsync([&]() -> boost::asio::awaitable<CallResult<ConverseResponse>> {
      co_return co_await client->Converse(req);
    });
  }

  // What one stream gave, from opening to end. With open_error set, events is empty and
  // stream_error unset; with neither error set, the stream ran to its regular end. Events received
  // before a stream_error are kept.
  struct StreamResult {
    std::optional<CallError> open_error;
    std::vector<ConverseStreamEvent> events;
    std::optional<CallError> stream_error;
  };

  // Opens a stream and drains it, recording where it failed instead of asserting, so the same
  // helper serves the tests that expect success and those that expect an error.
  StreamResult Stream(const ConverseRequest& req) {
    auto client = Client();
    return RunAsync([&]() -> boost::asio::awaitable<StreamResult> {
      StreamResult out;
      auto stream = co_await client->ConverseStream(req);
      if (!stream) {
        out.open_error = stream.error();
        co_return out;
      }
      // Each Next() has three outcomes: an error ends the loop and is recorded, an empty optional
      // is the regular end, and otherwise there is an event to keep.
      for (;;) {
        auto ev = co_await (*stream)->Next();
        if (!ev) {
          out.stream_error = ev.error();
          break;
        }
        // The result has two layers: ev holds a value here because the error case has left the
        // loop, and *ev is the optional whose emptiness marks the end.
        if (!*ev) break;
        out.events.push_back(std::move(**ev));
      }
      co_return out;
    });
  }

  fake::FakeBedrock fake_;
};

// A request that uses nearly every modelled part, paired with the literal body in the first test:
// changing a value here means changing that text too. topP and additionalModelRequestFields stay
// unset to show that they are left out.
ConverseRequest FullRequest() {
  ConverseRequest r;
  r.modelId = "anthropic.claude-3-haiku-20240307-v1:0";
  ContentBlock text;
  text.text = "Hi";
  ContentBlock cache;
  cache.cachePoint = CachePointBlock{};
  ContentBlock use;
  // Initialised by position: toolUseId, name, input. The input is JSON text that must appear in
  // the body as a nested object, not as a quoted string.
  use.toolUse = ToolUseBlock{"tu1", "get_weather", JsonDocument{R"({"city":"Oslo"})"}};
  ContentBlock result;
  // Carries the ID "tu1" again, which ties this result to the tool use above. The unset second
  // member is the json alternative and must not appear on the wire.
  result.toolResult = ToolResultBlock{"tu1", {ToolResultContentBlock{"sunny", std::nullopt}}, "success"};
  r.messages = {{"user", {text, cache}}, {"assistant", {use}}, {"user", {result}}};
  SystemContentBlock sys;
  sys.text = "Be brief";
  r.system = {sys};
  InferenceConfiguration inf;
  inf.maxTokens = 100;
  // 0.5 is exact in binary, so the float prints as 0.5 and the body can be compared as text.
  inf.temperature = 0.5f;
  // A list holding one empty string is not an empty list: the body must contain
  // "stopSequences":[""].
  inf.stopSequences = std::vector<std::string>{""};
  r.inferenceConfig = inf;
  ToolConfiguration tools;
  Tool tool;
  // The description is set but empty, and must still be sent as "description":"". Only an unset
  // description is dropped.
  tool.toolSpec = ToolSpecification{"get_weather", "", ToolInputSchema{JsonDocument{R"({"type":"object"})"}}};
  Tool tool_cache;
  tool_cache.cachePoint = CachePointBlock{};
  tools.tools = {tool, tool_cache};
  // Gives the optional a value first, since the next line reaches through it with ->.
  tools.toolChoice = ToolChoice{};
  tools.toolChoice->auto_ = EmptyObject{};
  r.toolConfig = tools;
  return r;
}

TEST_F(BedrockRuntimeTest, ConverseSendsSignedWireRequestAndReadsAnswer) {
  auto got = Converse(FullRequest());
  ASSERT_TRUE(got.has_value()) << got.error().error.message();
  // Exactly one request means the client neither repeated the call nor sent anything else, and it
  // makes index 0 below valid.
  ASSERT_EQ(fake_.server().request_count(), 1u);
  const FakeRequest req = fake_.server().requests()[0];
  EXPECT_EQ(req.method, "POST");
  // The colon of the model ID "...-v1:0" is percent-encoded, so the path segment ends in "v1%3A0".
  EXPECT_EQ(req.target, "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse");
  EXPECT_EQ(req.headers.Get("Host"), "bedrock-runtime.us-west-2.amazonaws.com");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.Get("X-Amz-Security-Token"), "session-token");
  // The whole list is compared, so signing one more header would fail here. The names are in the
  // sorted order that SigV4 demands.
  EXPECT_EQ(fake_.last_signed_headers(), "content-type;host;x-amz-date;x-amz-security-token");
  // Compared as text, so key order counts as well as content. The model ID is absent because it
  // travels in the path.
  EXPECT_EQ(req.body,
            R"({"messages":[{"role":"user","content":[{"text":"Hi"},{"cachePoint":{"type":"default"}}]},)"
            R"({"role":"assistant","content":[{"toolUse":{"toolUseId":"tu1","name":"get_weather","input":{"city":"Oslo"}}}]},)"
            R"({"role":"user","content":[{"toolResult":{"toolUseId":"tu1","content":[{"text":"sunny"}],"status":"success"}}]}],)"
            R"("system":[{"text":"Be brief"}],"inferenceConfig":{"maxTokens":100,"temperature":0.5,"stopSequences":[""]},)"
            R"("toolConfig":{"tools":[{"toolSpec":{"name":"get_weather","description":"","inputSchema":{"json":{"type":"object"}}}},)"
            R"({"cachePoint":{"type":"default"}}],"toolChoice":{"auto":{}}}})");

  ASSERT_TRUE(got->output.message.has_value());
  EXPECT_EQ(got->output.message->role, "assistant");
  ASSERT_EQ(got->output.message->content.size(), 1u);
  EXPECT_EQ(got->output.message->content[0].text, "Hello");
  EXPECT_EQ(got->stopReason, "end_turn");
  ASSERT_TRUE(got->usage.has_value());
  EXPECT_EQ(got->usage->inputTokens, 3);
  EXPECT_EQ(got->usage->outputTokens, 2);
  EXPECT_EQ(got->usage->totalTokens, 5);
  // A count that the answer does not give stays unset instead of turning into 0.
  EXPECT_EQ(got->usage->cacheReadInputTokens, std::nullopt);
}

TEST_F(BedrockRuntimeTest, ConverseReadsEveryBlockKind) {
  fake_.OnConverse([](const FakeRequest&, const std::string& model) {
    // The handler sees the model ID as the caller wrote it, although its colons and slash have to
    // be encoded to fit in one path segment.
    EXPECT_EQ(model, "arn:aws:bedrock:us-west-2::foundation-model/m:0");
    return FakeAnswer::Fixed(
        200,
        R"({"output":{"message":{"role":"assistant","content":[)"
        R"({"reasoningContent":{"reasoningText":{"text":"hmm"}}},{"text":"ok"},)"
        R"({"toolUse":{"toolUseId":"t9","name":"f","input":{"b":[1,2],"a":null}}}]}},)"
        R"("stopReason":"tool_use","usage":{"inputTokens":10,"outputTokens":4,"totalTokens":20,)"
        R"("cacheReadInputTokens":5,"cacheWriteInputTokens":1}})");
  });
  ConverseRequest req;
  req.modelId = "arn:aws:bedrock:us-west-2::foundation-model/m:0";
  auto got = Converse(req);
  ASSERT_TRUE(got.has_value()) << got.error().error.message();
  // An empty message list is still written as [], while the unset optional parts and the empty
  // system list vanish.
  EXPECT_EQ(fake_.server().requests()[0].body, R"({"messages":[]})");
  const auto& content = got->output.message->content;
  ASSERT_EQ(content.size(), 3u);
  // The reasoning block is not modelled, yet it keeps its place in the list as a block with
  // nothing set, so the text is at index 1 and the tool use at index 2.
  EXPECT_TRUE(content[0].IsOther());
  EXPECT_EQ(content[1].text, "ok");
  ASSERT_TRUE(content[2].toolUse.has_value());
  EXPECT_EQ(content[2].toolUse->toolUseId, "t9");
  // The input comes back as JSON text, with its array and its null intact.
  EXPECT_EQ(content[2].toolUse->input.json, R"({"b":[1,2],"a":null})");
  // The total is read from the answer and not added up from two counts: input 10 plus output 4
  // would give 14.
  EXPECT_EQ(got->usage->totalTokens, 20);
  EXPECT_EQ(got->usage->cacheReadInputTokens, 5);
  EXPECT_EQ(got->usage->cacheWriteInputTokens, 1);
}

TEST_F(BedrockRuntimeTest, ConverseErrorsCarryStatusAndType) {
  // An empty want_text skips the message check, for wording this test does not pin down. An empty
  // want_type is still compared and means that no error name may be reported.
  struct Case {
    std::string name;
    FakeAnswer answer;
    int want_status;
    std::string want_type, want_text;
  };
  // The rows cover the places an error name can come from. In "type in body" the name is what
  // follows the '#' of "__type"; the HTML body has no name, so the message ends after the status.
  // The last row fails although its status is 200, because the body cannot be decoded.
  const Case cases[] = {
      {"throttled", fake::BedrockError(429, "ThrottlingException", "Too many requests"), 429,
       "ThrottlingException", "Converse: status 429, ThrottlingException: Too many requests"},
      {"validation", fake::BedrockError(400, "ValidationException", "bad model"), 400,
       "ValidationException", "Converse: status 400, ValidationException: bad model"},
      {"type in body", FakeAnswer::Fixed(500, R"({"__type":"com.amazon#InternalServerException","message":"boom"})"),
       500, "InternalServerException", "Converse: status 500, InternalServerException: boom"},
      {"no JSON", FakeAnswer::Fixed(503, "<html>", "text/html"), 503, "", "Converse: status 503"},
      {"200 that is not JSON", FakeAnswer::Fixed(200, "nope"), 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current case, so it is replaced on each turn before the next call
    // is made.
    fake_.OnConverse([&](const FakeRequest&, const std::string&) { return c.answer; });
    ConverseRequest req;
    req.modelId = "m";
    auto got = Converse(req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().http_status, c.want_status);
    EXPECT_EQ(got.error().error_type, c.want_type);
    if (!c.want_text.empty()) {
      EXPECT_EQ(got.error().error.message(), c.want_text);
    }
  }
}

// Only the secret differs, so the access key ID and token still match and the signature alone is
// wrong. This also proves that the fake really checks signatures, on which the other tests rely.
TEST_F(BedrockRuntimeTest, WrongSecretIsRefusedByTheFake) {
  ConverseRequest req;
  req.modelId = "m";
  auto got = Converse(req, {"AKIDTEST", "wrong", "session-token"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().http_status, 403);
  EXPECT_EQ(got.error().error_type, "InvalidSignatureException");
  EXPECT_EQ(fake_.signature_failures(), 1u);
}

TEST_F(BedrockRuntimeTest, ConverseStreamDecodesEvents) {
  std::vector<EventMessage> events = fake::BedrockTextEvents({"Hel", "lo"}, 7, 3);
  // The text events are messageStart, block start, two deltas, block stop, messageStop and
  // metadata, at indexes 0 to 6. Index 5 is thus just after the first block's stop. The inserts go
  // in rising order, each offset counting the ones before it, and begin() is taken anew because an
  // insert can invalidate iterators.
  events.insert(events.begin() + 5,
                fake::BedrockEvent("contentBlockStart",
                                   R"({"contentBlockIndex":1,"start":{"toolUse":{"name":"f","toolUseId":"t1"}}})"));
  events.insert(events.begin() + 6,
                fake::BedrockEvent("contentBlockDelta",
                                   R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"a\":"}}})"));
  // An event type the client does not know must be passed on as kUnknown without ending the
  // stream: messageStop and metadata still have to arrive after it.
  events.insert(events.begin() + 7, fake::BedrockEvent("somethingNew", "{}"));
  fake_.OnConverseStream([&](const FakeRequest& req, const std::string&) {
    EXPECT_EQ(req.headers.Get("Accept"), "application/vnd.amazon.eventstream");
    return fake::BedrockStreamAnswer(events);
  });
  ConverseRequest req;
  req.modelId = "m";
  auto got = Stream(req);
  ASSERT_FALSE(got.open_error.has_value()) << got.open_error->error.message();
  ASSERT_FALSE(got.stream_error.has_value()) << got.stream_error->error.message();
  EXPECT_EQ(fake_.server().requests()[0].target, "/model/m/converse-stream");
  using Kind = ConverseStreamEvent::Kind;
  std::vector<Kind> kinds;
  for (const auto& e : got.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kMessageStart, Kind::kContentBlockStart,
                                      Kind::kContentBlockDelta, Kind::kContentBlockDelta,
                                      Kind::kContentBlockStop, Kind::kContentBlockStart,
                                      Kind::kContentBlockDelta, Kind::kUnknown, Kind::kMessageStop,
                                      Kind::kMetadata}));
  EXPECT_EQ(got.events[0].message_start.role, "assistant");
  // A text block's start names no tool, which is how a reader tells it from the tool block at
  // index 5.
  EXPECT_FALSE(got.events[1].content_block_start.start.toolUse.has_value());
  EXPECT_EQ(got.events[2].content_block_delta.delta.text, "Hel");
  EXPECT_EQ(got.events[5].content_block_start.contentBlockIndex, 1);
  EXPECT_EQ(got.events[5].content_block_start.start.toolUse->name, "f");
  EXPECT_EQ(got.events[5].content_block_start.start.toolUse->toolUseId, "t1");
  // The fragment is not valid JSON by itself, so it must arrive as plain text with only the string
  // escapes undone.
  EXPECT_EQ(got.events[6].content_block_delta.delta.toolUse->input, R"({"a":)");
  EXPECT_EQ(got.events[7].event_type, "somethingNew");
  EXPECT_EQ(got.events[8].message_stop.stopReason, "end_turn");
  const auto& md = got.events[9].metadata;
  EXPECT_EQ(md.usage->inputTokens, 7);
  EXPECT_EQ(md.usage->totalTokens, 10);
  EXPECT_EQ(md.metrics->latencyMs, 42);
}

TEST_F(BedrockRuntimeTest, ConverseStreamFailures) {
  // want_events counts the events delivered before the failure. open_fails selects which of the
  // two errors is examined, and want_status is compared only for a failure to open.
  struct Case {
    std::string name;
    FakeAnswer answer;
    bool open_fails;
    size_t want_events;
    std::string want_text;
    int want_status;
  };
  // Of the 180 bytes sent, 129 complete the first message and 51 belong to the second. One event
  // is therefore delivered, and the reset must then surface as an error and not as a regular end.
  auto cut = fake::BedrockStreamAnswer(fake::BedrockTextEvents({"a"}, 1, 1));
  cut.end = FakeAnswer::End::kReset;
  cut.end_after = 4;  // 180 bytes: the first message (129) and part of the second
  auto exception = fake::BedrockStreamAnswer(
      {fake::BedrockEvent("messageStart", R"({"role":"assistant"})"),
       fake::BedrockException("throttlingException", "slow down")});
  const Case cases[] = {
      {"error status", fake::BedrockError(400, "ValidationException", "no such model"), true, 0,
       "ConverseStream: status 400, ValidationException: no such model", 400},
      {"exception in the stream", exception, false, 1,
       "ConverseStream: throttlingException: slow down", 0},
      {"connection reset inside a message", cut, false, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.OnConverseStream([&](const FakeRequest&, const std::string&) { return c.answer; });
    ConverseRequest req;
    req.modelId = "m";
    auto got = Stream(req);
    if (c.open_fails) {
      ASSERT_TRUE(got.open_error.has_value());
      EXPECT_EQ(got.open_error->error.message(), c.want_text);
      EXPECT_EQ(got.open_error->http_status, c.want_status);
      continue;
    }
    ASSERT_FALSE(got.open_error.has_value());
    EXPECT_EQ(got.events.size(), c.want_events);
    ASSERT_TRUE(got.stream_error.has_value());
    if (!c.want_text.empty()) {
      EXPECT_EQ(got.stream_error->error.message(), c.want_text);
    }
  }
}

// The fake stalls in mid-answer, so the transfer cannot finish by itself. The coroutine reads one
// event and returns, which destroys its local stream; the client lives on to the end of the test,
// so the abort the server sees comes from dropping the stream.
TEST_F(BedrockRuntimeTest, DroppingTheStreamCancelsTheTransfer) {
  fake_.OnConverseStream([](const FakeRequest&, const std::string&) {
    auto a = fake::BedrockStreamAnswer(fake::BedrockTextEvents({"a", "b", "c"}, 1, 1));
    a.end = FakeAnswer::End::kStall;
    a.end_after = 4;
    return a;
  });
  auto client = Client();
  ConverseRequest req;
  req.modelId = "m";
  auto first = RunAsync([&]() -> boost::asio::awaitable<CallResult<std::optional<ConverseStreamEvent>>> {
    auto stream = co_await client->ConverseStream(req);
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await (*stream)->Next();
  });
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->kind, ConverseStreamEvent::Kind::kMessageStart);
  // The server notices the closed connection on its own time, hence a wait with a limit instead of
  // an immediate check.
  EXPECT_TRUE(fake_.server().WaitForAbortedAnswers(1, std::chrono::seconds(10)));
}

TEST(BedrockRuntimeOptions, RefusesWhatWouldMisdirectOrCannotSign) {
  struct Case {
    std::string name, region, endpoint;
    sigv4::Credentials keys;
  };
  // Each row spoils one option and keeps the others valid, so a refusal can be put down to that
  // option. The region is inserted into the default host name, where a dot or a colon would alter
  // which host is named.
  const Case cases[] = {
      {"region with a dot", "us-east-1.evil.example", "", kKeys},
      {"region with a port", "us-east-1:8080", "", kKeys},
      {"empty region", "", "", kKeys},
      {"endpoint without scheme", "us-east-1", "bedrock.example", kKeys},
      {"endpoint of another scheme", "us-east-1", "ftp://bedrock.example", kKeys},
      {"endpoint with user info", "us-east-1", "https://u@bedrock.example", kKeys},
      {"no secret", "us-east-1", "", {"AK", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BedrockRuntimeOptions o;
    o.region = c.region;
    o.base_endpoint = c.endpoint;
    o.credentials = c.keys;
    EXPECT_FALSE(NewBedrockRuntime(std::move(o)).has_value());
  }
  // In turn: an address that is not loopback, a scheme other than http, a URL with a path, and a
  // host name that merely begins with "localhost", which a prefix comparison would let through.
  for (std::string_view dial : {"http://10.0.0.1:80", "https://127.0.0.1:1", "http://127.0.0.1:1/x",
                                "http://localhost.evil.example:1"}) {
    SCOPED_TRACE(dial);
    BedrockRuntimeOptions o;
    o.region = "us-east-1";
    o.credentials = kKeys;
    o.test_dial_url = std::string(dial);
    EXPECT_FALSE(NewBedrockRuntime(std::move(o)).has_value());
  }
  EXPECT_EQ(DefaultBedrockRuntimeEndpoint("eu-west-1"), "https://bedrock-runtime.eu-west-1.amazonaws.com");
}

TEST_F(BedrockRuntimeTest, TheConnectCheckIsAskedBeforeAnythingIsSent) {
  int asked = 0;
  BedrockRuntimeOptions o;
  o.region = "us-west-2";
  o.credentials = kKeys;
  o.test_dial_url = fake_.url();
  // Counts its calls and refuses each one. The counter is declared before the client, so the
  // captured reference outlives it.
  o.connect_check = [&](const http::ConnectTarget&) -> Status {
    ++asked;
    return Fail("refused by the test's guard");
  };
  auto client = NewBedrockRuntime(std::move(o));
  ASSERT_TRUE(client.has_value());
  auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<ConverseResponse>> {
    co_return co_await (*client)->Converse(FullRequest());
  });
  ASSERT_FALSE(got.has_value());
  // Searches for the guard's text instead of comparing the whole message, so the client may add
  // context around it.
  EXPECT_NE(got.error().error.message().find("refused by the test's guard"), std::string::npos)
      << got.error().error.message();
  // At least once, since the number of connection attempts is not what is tested; the zero
  // requests below show that the refusal came before any request was sent.
  EXPECT_GE(asked, 1);
  EXPECT_EQ(fake_.server().request_count(), 0u);
}

TEST_F(BedrockRuntimeTest, BaseEndpointWithPrefixIsSignedAsSent) {
  BedrockRuntimeOptions o;
  o.region = "us-west-2";
  o.credentials = kKeys;
  // The trailing slash must not be doubled when the operation's path is appended: "/openai/" and
  // "/model/m/converse" have to give the "/openai/model/m/converse" routed below.
  o.base_endpoint = "https://bedrock-mantle.us-west-2.api.aws/openai/";
  o.test_dial_url = fake_.url();
  auto client = NewBedrockRuntime(std::move(o));
  ASSERT_TRUE(client.has_value());
  // The handler verifies the signature itself, against the path and Host as they arrived. SigV4
  // covers both, so signing the path without its prefix would fail here.
  fake_.server().Route("POST", "/openai/model/m/converse", [&](const FakeRequest& req) {
    auto ok = fake::VerifySigV4(req, kKeys, "us-west-2", "bedrock");
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(req.headers.Get("Host"), "bedrock-mantle.us-west-2.api.aws");
    return FakeAnswer::Fixed(200, fake::BedrockConverseAnswer("x", 1, 1));
  });
  ConverseRequest req;
  req.modelId = "m";
  auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<ConverseResponse>> {
    co_return co_await (*client)->Converse(req);
  });
  EXPECT_TRUE(got.has_value());
}

}  // namespace
}  // namespace pontrel::platform::aws
