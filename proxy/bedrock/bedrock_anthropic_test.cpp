// The Anthropic Messages route for Bedrock LLMs over real HTTP: a gateway
// server on loopback, the fake Bedrock Runtime behind it.

#include <gtest/gtest.h>

#include <regex>

#include "platform/aws/event_stream.h"
#include "proxy/testing/bedrock_test_env.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::testing;
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
namespace fakeaws = tests::fakes::aws;

// The segment after /anthropic/ picks the LLM by a form of its name: the LLM named "No Default" is
// reached under no-default in the refusal test below.
constexpr std::string_view kPath = "/anthropic/team-bedrock/v1/messages";

// The message ID is random: tests compare answers with it replaced.
std::string WithoutMessageID(std::string s) {
  // Matches "msg_" and a version 4 UUID: a 4 opens the third group and one of 8, 9, a or b the
  // fourth. An ID of another shape is left as it is, so the comparison with msg_ID fails and the
  // tests check the format too.
  static const std::regex id("msg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(s, id, "msg_ID");
}

// One frame of the stream. A field stays empty when its line is missing, so a malformed frame
// shows up as a mismatch. The equality operator lets whole event lists be compared at once.
struct SseEvent {
  std::string event;
  std::string data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Found by gtest when a comparison fails, so that the events are printed as text rather than as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const SseEvent& e) {
  return os << e.event << ": " << e.data;
}

// Splits the body at blank lines and expects the "event: " line first and the "data: " line second
// in each frame. For example, "event: ping", a line feed, "data: {}" and a blank line give one
// event with ping and {}. A last piece without a closing blank line still counts as a frame.
std::vector<SseEvent> ParseSse(std::string_view body) {
  std::vector<SseEvent> out;
  while (!body.empty()) {
    size_t end = body.find("\n\n");
    std::string_view frame = body.substr(0, end);
    // The end marker is two bytes long. The npos case needs its own branch: npos + 2 wraps round
    // to 1, and parsing would go on from the second byte instead of ending.
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 2);
    SseEvent e;
    size_t nl = frame.find('\n');
    std::string_view first = frame.substr(0, nl);
    std::string_view second = nl == std::string_view::npos ? std::string_view{} : frame.substr(nl + 1);
    if (first.starts_with("event: ")) e.event = std::string(first.substr(7));
    // Message IDs are replaced here, so the expected events can be written with the fixed msg_ID.
    if (second.starts_with("data: ")) e.data = WithoutMessageID(std::string(second.substr(6)));
    out.push_back(std::move(e));
  }
  return out;
}

// The model is the name StreamRequest asks for, not the one Bedrock is called with. Both counts
// are 0 because the real ones come at the end, in message_delta.
constexpr std::string_view kMessageStart =
    R"({"message":{"content":[],"id":"msg_ID","model":"claude-x","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})";
constexpr std::string_view kPing = R"({"type":"ping"})";
constexpr std::string_view kMessageStop = R"({"type":"message_stop"})";

// The builders below spell the JSON out byte for byte, with members in sorted order, because the
// tests compare strings and not parsed values.
SseEvent TextStart(int index) {
  return {"content_block_start",
          R"({"content_block":{"text":"","type":"text"},"index":)" + std::to_string(index) +
              R"(,"type":"content_block_start"})"};
}
// The input starts as an empty object; the arguments follow in input_json_delta events.
SseEvent ToolStart(int index, std::string_view id, std::string_view name) {
  return {"content_block_start", R"({"content_block":{"id":")" + std::string(id) +
                                     R"(","input":{},"name":")" + std::string(name) +
                                     R"(","type":"tool_use"},"index":)" + std::to_string(index) +
                                     R"(,"type":"content_block_start"})"};
}
// The text goes in unescaped, so pass only text that JSON can hold as it is.
SseEvent TextDelta(int index, std::string_view text) {
  return {"content_block_delta", R"({"delta":{"text":")" + std::string(text) +
                                     R"(","type":"text_delta"},"index":)" + std::to_string(index) +
                                     R"(,"type":"content_block_delta"})"};
}
SseEvent BlockStop(int index) {
  return {"content_block_stop",
          R"({"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"})"};
}
// The cache counts are part of the event even when they are 0. Mind the order of the last two
// parameters: written first, read second.
SseEvent MessageDelta(std::string_view stop, int in, int out, int cache_write = 0,
                      int cache_read = 0) {
  return {"message_delta",
          R"({"delta":{"stop_reason":")" + std::string(stop) +
              R"(","stop_sequence":null},"type":"message_delta","usage":{"cache_creation_input_tokens":)" +
              std::to_string(cache_write) + R"(,"cache_read_input_tokens":)" +
              std::to_string(cache_read) + R"(,"input_tokens":)" + std::to_string(in) +
              R"(,"output_tokens":)" + std::to_string(out) + "}}"};
}

// Asks for claude-x because kMessageStart expects that name back; a change here needs the same
// change there.
std::string StreamRequest() {
  return R"({"model":"claude-x","max_tokens":100,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
}

// Tests change the LLMs and filters before Start. The fake's handlers and the budget flag may also
// be changed between requests, as several tests do.
class AnthropicMessagesTest : public BedrockEnv {};

TEST_F(AnthropicMessagesTest, AnswersWholeWithTheDefaultModelAndEchoesTheRequestedName) {
  // Written by the fake's handler while the request runs, and read only after Post has returned.
  std::string called_model;
  // The answer holds three things that must not reach the client as they are: a reasoning block,
  // which is left out; a stop reason that becomes end_turn; and tool input whose members come back
  // sorted, a before q.
  bedrock_.OnConverse([&](const FakeRequest&, const std::string& model) {
    called_model = model;
    return FakeAnswer::Fixed(
        200,
        R"({"output":{"message":{"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"hm"}}},{"text":"a <b> & c"},{"toolUse":{"toolUseId":"t1","name":"lookup","input":{"q":"x","a":1}}}]}},"stopReason":"guardrail_intervened","usage":{"inputTokens":11,"outputTokens":4,"totalTokens":15}})");
  });
  Start();
  // Covers the request shapes that need converting. The max_tokens of 0 and the empty stop list
  // must lead to no inference settings, the two tool result texts join to "ab", is_error becomes
  // the status "error", and cache_control becomes a cache point after its text.
  const std::string request = R"({
    "model": "claude-3-opus", "max_tokens": 0, "stop_sequences": [],
    "system": [{"type":"text","text":"be brief"},{"type":"text","text":"really","cache_control":{"type":"ephemeral"}}],
    "messages": [
      {"role":"user","content":"hello"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t0","name":"lookup","input":{"q":"y"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t0","is_error":true,
                                 "content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]},
      {"role":"user","content":""}
    ]})";
  Answer a = Post(kPath, request);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(WithoutMessageID(a.body),
            R"({"id":"msg_ID","type":"message","role":"assistant","model":"claude-3-opus","content":[{"type":"text","text":"a \u003cb\u003e \u0026 c"},{"type":"tool_use","id":"t1","name":"lookup","input":{"a":1,"q":"x"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":4}})");
  // The client asked for claude-3-opus, yet the LLM's default model is called; the requested name
  // only comes back in the answer.
  EXPECT_EQ(called_model, kDefaultModel);

  // What Bedrock was sent: the conversions' shapes, no inference settings,
  // the empty message left out.
  EXPECT_EQ(platform::json::Write(LastBedrockBody()),
            R"({"messages":[{"content":[{"text":"hello"}],"role":"user"},{"content":[{"toolUse":{"input":{"q":"y"},"name":"lookup","toolUseId":"t0"}}],"role":"assistant"},{"content":[{"toolResult":{"content":[{"text":"ab"}],"status":"error","toolUseId":"t0"}}],"role":"user"}],"system":[{"text":"be brief"},{"text":"really"},{"cachePoint":{"type":"default"}}]})");

  // The log is written by a background job after the client has its answer, so the test has to
  // wait for it.
  std::vector<models::ProxyLog> logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  // The log names the model that was called, unlike the answer, which names the one requested.
  EXPECT_EQ(logs[0].ModelName, kDefaultModel);
  EXPECT_EQ(logs[0].ResponseCode, 200);
  // Compared with the raw answer, not the one with its ID replaced: the log must hold the very
  // message ID the client got.
  EXPECT_EQ(logs[0].ResponseBody, a.body);
  EXPECT_EQ(logs[0].RequestBody, request);
  // The chat record follows the proxy log in the same analysis job.
  proxy_->WaitForAnalyzers(milliseconds(2000));
  ASSERT_EQ(analytics_->chat_records().size(), 1u);
  EXPECT_EQ(analytics_->chat_records()[0].PromptTokens, 11);
  EXPECT_EQ(analytics_->chat_records()[0].ResponseTokens, 4);

  // Without a "model" the answer names the model that was called.
  Answer b = Post(kPath, R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_NE(b.body.find("\"model\":\"" + std::string(kDefaultModel) + "\""), std::string::npos)
      << b.body;
}

TEST_F(AnthropicMessagesTest, RefusesWithAnthropicErrorObjects) {
  // Each variant is a copy of the working Bedrock LLM with one thing spoiled. It needs its own ID
  // and name, since the name decides the path it is reached by.
  models::LLM no_default = bedrock_llm();
  no_default.id = 43;
  no_default.name = "No Default";
  no_default.default_model.clear();
  models::LLM locked = bedrock_llm();
  locked.id = 44;
  locked.name = "Locked";
  // A pattern that the default model does not match, so the call is refused even though the client
  // did not choose that model.
  locked.allowed_models = {"amazon.*"};
  models::LLM keyless = bedrock_llm();
  keyless.id = 45;
  keyless.name = "Keyless";
  // The key ID is a number where a string is needed, so creating the client fails before any call
  // to Bedrock.
  keyless.metadata = boost::json::object{{"aws_access_key_id", 12}};
  // The service receives copies, so every edit to the three LLMs has to come before this line.
  for (auto* l : {&no_default, &locked, &keyless}) service_->llms.push_back(*l);
  // Reached by the last case only. Bedrock's 400 is passed on to the client as a 502 with type
  // api_error.
  bedrock_.OnConverse([](const FakeRequest&, const std::string&) {
    return fakeaws::BedrockError(400, "ValidationException", "bad input");
  });
  Start();

  // A valid body, so that in the cases using it the refusal can come only from the budget, the
  // LLM's setup or the vendor.
  const std::string hello = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";
  // The message is a prefix of the expected text, written as it stands inside the JSON, which is
  // why its quotes carry a backslash.
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    bool over_budget;
    int status;
    std::string type;
    std::string message;
  };
  // The first case sends a body that is not JSON and still gets the vendor refusal, which fixes
  // the order of the checks: the LLM's vendor first, the body after it.
  const std::vector<Case> cases = {
      {"not bedrock, body never read", "/anthropic/plain-openai/v1/messages", "not json", false,
       400, "invalid_request_error",
       "the Anthropic Messages bridge only supports Bedrock LLMs, not \\\"openai\\\""},
      {"not json", std::string(kPath), "{", false, 400, "invalid_request_error",
       "invalid request body"},
      {"wrong member type", std::string(kPath), R"({"messages":[],"max_tokens":"9"})", false, 400,
       "invalid_request_error", "invalid request body"},
      {"no messages", std::string(kPath), R"({"model":"x"})", false, 400, "invalid_request_error",
       "messages is required"},
      {"over budget", std::string(kPath), hello, true, 403, "permission_error",
       "budget exceeded: budget exceeded: monthly budget of 10 reached"},
      {"no default model", "/anthropic/no-default/v1/messages", hello, false, 400,
       "invalid_request_error", "this Bedrock LLM has no default_model configured"},
      {"default model not allowed", "/anthropic/locked/v1/messages", hello, false, 403,
       "permission_error",
       "model \\\"" + std::string(kDefaultModel) + "\\\" is not allowed"},
      {"no usable keys", "/anthropic/keyless/v1/messages", hello, false, 500, "api_error",
       "failed to create Bedrock client"},
      {"content of a wrong kind", std::string(kPath),
       R"({"messages":[{"role":"user","content":5}]})", false, 400, "invalid_request_error",
       "invalid message content: cannot unmarshal number into value of type "},
      {"system of a wrong kind", std::string(kPath),
       R"({"system":{"a":1},"messages":[{"role":"user","content":"hi"}]})", false, 400,
       "invalid_request_error", "invalid system prompt: cannot unmarshal object into value of type "},
      {"vendor refuses", std::string(kPath), hello, false, 502, "api_error",
       "Bedrock Converse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, so that the over-budget case does not make the later ones fail as well.
    budgets_->exceeded = c.over_budget;
    Answer a = Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    // "error" before "type", members sorted, a final line feed.
    const std::string head = R"({"error":{"message":")" + c.message;
    EXPECT_TRUE(a.body.starts_with(head)) << a.body;
    // Start and end are checked apart because some messages go on with details after the given
    // prefix. The final line feed belongs to error bodies; a whole answer has none.
    EXPECT_TRUE(a.body.ends_with(R"(","type":")" + c.type + R"("},"type":"error"})" + "\n"))
        << a.body;
  }
  // Only the refusal by the vendor reached it; nothing was recorded.
  EXPECT_EQ(bedrock_.server().request_count(), 1u);
  proxy_->WaitForAnalyzers(milliseconds(2000));
  // There is no event to wait for when nothing should happen, so a late record gets another 100 ms
  // to show itself.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(analytics_->proxy_logs().empty());
}

TEST_F(AnthropicMessagesTest, ResponseFiltersSeeTheAnswersTextAndBlockIt) {
  // Has to be in place before Start. The filter looks for the word in the model's answer, not in
  // the prompt.
  bedrock_llm().filters.push_back(ResponseFilter("no-secrets", BlockOnWord("secret")));
  bedrock_.OnConverse([](const FakeRequest& r, const std::string&) {
    // The fake picks its answer by the prompt, so one handler serves both the passing and the
    // blocked request.
    const bool leak = r.body.find("tell") != std::string::npos;
    return FakeAnswer::Fixed(200, fakeaws::BedrockConverseAnswer(
                                      leak ? "the secret is 42" : "nothing to see", 5, 6));
  });
  Start();
  Answer passed = Post(kPath, R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(passed.status, 200) << passed.body;

  Answer blocked = Post(kPath, R"({"messages":[{"role":"user","content":"tell"}]})");
  // The client gets a 400 although Bedrock answered normally.
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(blocked.body,
            R"({"error":{"message":"Response blocked by filter: saw secret","type":"invalid_request_error"},"type":"error"})"
            "\n");
  // The blocked answer is recorded, with the block message as its body.
  std::vector<models::ProxyLog> logs = analytics_->WaitForProxyLogs(2);
  // The answer that passed was logged too, so the blocked one is the second entry.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].ResponseBody, "saw secret");
  // The log keeps the status of the Bedrock call, which succeeded, not the 400 sent to the client.
  EXPECT_EQ(logs[1].ResponseCode, 200);
}

TEST_F(AnthropicMessagesTest, StreamsConverseEventsAsAnthropicEvents) {
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    // The two pieces "Hel" and "lo" must arrive as two deltas, not joined. The last event is then
    // replaced to add the cache counts.
    auto events = fakeaws::BedrockTextEvents({"Hel", "lo"}, 3, 2);
    // Cache counts travel in message_delta.
    events.back() = fakeaws::BedrockEvent(
        "metadata",
        R"({"usage":{"inputTokens":3,"outputTokens":2,"totalTokens":5,"cacheReadInputTokens":7,"cacheWriteInputTokens":8}})");
    return fakeaws::BedrockStreamAnswer(events);
  });
  Start();
  Answer a = Post(kPath, StreamRequest());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/event-stream");
  // These headers keep the stream flowing: caches must not store it unchecked or alter it, and a
  // buffering reverse proxy in front is asked to pass events on as they come.
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(a.headers.Get("X-Accel-Buffering"), "no");
  // The closing event carries 8 tokens written and 7 read, the reverse of their order in the
  // metadata above. Bedrock's total is not passed on.
  const std::vector<SseEvent> want = {
      {"message_start", std::string(kMessageStart)},
      {"ping", std::string(kPing)},
      TextStart(0),
      TextDelta(0, "Hel"),
      TextDelta(0, "lo"),
      BlockStop(0),
      MessageDelta("end_turn", 3, 2, 8, 7),
      {"message_stop", std::string(kMessageStop)},
  };
  EXPECT_EQ(ParseSse(a.body), want);

  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  // The log holds the joined text of the deltas, not the event frames the client received.
  EXPECT_EQ(logs[0].ResponseBody, "Hello");
  EXPECT_EQ(logs[0].ModelName, kDefaultModel);
  // The chat record is written after the proxy log, so seeing the log is not enough; wait for the
  // job to end.
  proxy_->WaitForAnalyzers(milliseconds(2000));
  ASSERT_EQ(analytics_->chat_records().size(), 1u);
  EXPECT_EQ(analytics_->chat_records()[0].CacheReadPromptTokens, 7);
  EXPECT_EQ(analytics_->chat_records()[0].CacheWritePromptTokens, 8);
}

// Whatever Bedrock sends, the client must see one message_start, blocks that are opened before use
// and closed once, one message_delta and one message_stop.
TEST_F(AnthropicMessagesTest, StreamKeepsTheEventSequenceWellFormed) {
  using fakeaws::BedrockEvent;
  struct Case {
    std::string name;
    std::vector<platform::aws::EventMessage> events;
    std::vector<SseEvent> want;
  };
  // In the second case block 3 is started twice but opened once. Deltas for blocks 0 and 1 come
  // without a start, so a text block and a tool block with empty ID and name are opened for them.
  // The stop for block 9 matches nothing and is dropped. The blocks opened as 3, 0, 1 are closed
  // as 0, 1, 3. An empty stream still gets the full frame with end_turn, and a start without a
  // tool opens a text block.
  const std::vector<Case> cases = {
      {"no events at all",
       {},
       {{"message_start", std::string(kMessageStart)},
        {"ping", std::string(kPing)},
        MessageDelta("end_turn", 0, 0),
        {"message_stop", std::string(kMessageStop)}}},
      {"duplicate starts, stray stops, open blocks closed in index order",
       {
           BedrockEvent("contentBlockStart",
                        R"({"contentBlockIndex":3,"start":{"toolUse":{"toolUseId":"t3","name":"f"}}})"),
           BedrockEvent("contentBlockStart",
                        R"({"contentBlockIndex":3,"start":{"toolUse":{"toolUseId":"t3","name":"f"}}})"),
           BedrockEvent("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"x"}})"),
           BedrockEvent("contentBlockDelta",
                        R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"a\""}}})"),
           BedrockEvent("contentBlockStop", R"({"contentBlockIndex":9})"),
           BedrockEvent("messageStop", R"({"stopReason":"guardrail_intervened"})"),
       },
       {{"message_start", std::string(kMessageStart)},
        {"ping", std::string(kPing)},
        ToolStart(3, "t3", "f"),
        TextStart(0),
        TextDelta(0, "x"),
        ToolStart(1, "", ""),
        {"content_block_delta",
         R"({"delta":{"partial_json":"{\"a\"","type":"input_json_delta"},"index":1,"type":"content_block_delta"})"},
        BlockStop(0),
        BlockStop(1),
        BlockStop(3),
        MessageDelta("end_turn", 0, 0),
        {"message_stop", std::string(kMessageStop)}}},
      {"a block stopped twice is stopped once",
       {
           BedrockEvent("messageStart", R"({"role":"assistant"})"),
           BedrockEvent("contentBlockStart", R"({"contentBlockIndex":0,"start":{}})"),
           BedrockEvent("contentBlockStop", R"({"contentBlockIndex":0})"),
           BedrockEvent("contentBlockStop", R"({"contentBlockIndex":0})"),
           BedrockEvent("messageStop", R"({"stopReason":"max_tokens"})"),
       },
       {{"message_start", std::string(kMessageStart)},
        {"ping", std::string(kPing)},
        TextStart(0),
        BlockStop(0),
        MessageDelta("max_tokens", 0, 0),
        {"message_stop", std::string(kMessageStop)}}},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the handler while the server runs. Holding the case by reference works because each
    // request ends before the loop moves on.
    bedrock_.OnConverseStream([&](const FakeRequest&, const std::string&) {
      return fakeaws::BedrockStreamAnswer(c.events);
    });
    Answer a = Post(kPath, StreamRequest());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(ParseSse(a.body), c.want);
  }
}

// Differs from the whole-answer filter test above, where the blocked answer is logged: a stream
// stopped by a filter leaves neither a proxy log nor a chat record.
TEST_F(AnthropicMessagesTest, StreamFilterBlocksAtItsDeltaAndNothingIsRecorded) {
  bedrock_llm().filters.push_back(ResponseFilter("no-secrets", BlockOnWord("secret")));
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    // The word sits whole within the third delta. The first two have been sent by then and stay
    // with the client; the fourth must not follow.
    return fakeaws::BedrockStreamAnswer(
        fakeaws::BedrockTextEvents({"one ", "two ", "the secret", " four"}, 3, 4));
  });
  Start();
  Answer a = Post(kPath, StreamRequest());
  // The status is 200 despite the block, since it went out before the filter saw the word.
  ASSERT_EQ(a.status, 200) << a.body;
  // The error is the last event: block 0 gets no stop, and no message_delta or message_stop
  // follows.
  const std::vector<SseEvent> want = {
      {"message_start", std::string(kMessageStart)},
      {"ping", std::string(kPing)},
      TextStart(0),
      TextDelta(0, "one "),
      TextDelta(0, "two "),
      {"error",
       R"({"error":{"message":"Response blocked by filter: saw secret","type":"invalid_request_error"},"type":"error"})"},
  };
  EXPECT_EQ(ParseSse(a.body), want);
  proxy_->WaitForAnalyzers(milliseconds(2000));
  // Gives a record that should not exist a little more time to appear before the checks for none.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(analytics_->proxy_logs().empty());
  EXPECT_TRUE(analytics_->chat_records().empty());
}

TEST_F(AnthropicMessagesTest, StreamFailuresBecomeErrorEvents) {
  Start();
  // Bedrock refuses the stream: the 200 stream carries only the error.
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    return fakeaws::BedrockError(429, "ThrottlingException", "slow down");
  });
  Answer refused = Post(kPath, StreamRequest());
  // A streaming request gets its 200 even when Bedrock answers 429; the failure shows only in the
  // event.
  ASSERT_EQ(refused.status, 200);
  std::vector<SseEvent> got = ParseSse(refused.body);
  // Exactly one event: no message_start or ping is sent when the stream never opened.
  ASSERT_EQ(got.size(), 1u) << refused.body;
  EXPECT_EQ(got[0].event, "error");
  // Start, middle and end are checked apart, because the text between them comes from the AWS
  // error and is not fixed here.
  EXPECT_TRUE(got[0].data.starts_with(R"({"error":{"message":"Bedrock ConverseStream failed: )"))
      << got[0].data;
  EXPECT_NE(got[0].data.find("slow down"), std::string::npos);
  EXPECT_TRUE(got[0].data.ends_with(R"(","type":"api_error"},"type":"error"})")) << got[0].data;

  // The stream breaks after a delta: the client is told, with no closing
  // events, and what came is recorded.
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    auto events = fakeaws::BedrockTextEvents({"par", "tial"}, 3, 2);
    // The three events kept include the delta "par" but not "tial"; the exception then takes the
    // place of everything after them.
    events.resize(3);
    events.push_back(fakeaws::BedrockException("modelStreamErrorException", "model broke"));
    return fakeaws::BedrockStreamAnswer(events);
  });
  Answer cut = Post(kPath, StreamRequest());
  got = ParseSse(cut.body);
  // The five are message_start, ping, the block's start, the delta and the error, so the delta is
  // at index 3 and the error at 4.
  ASSERT_EQ(got.size(), 5u) << cut.body;
  EXPECT_EQ(got[3], TextDelta(0, "par"));
  EXPECT_EQ(got[4].event, "error");
  EXPECT_NE(got[4].data.find("model broke"), std::string::npos) << got[4].data;
  auto logs = analytics_->WaitForProxyLogs(1);
  // The single log belongs to the broken stream: the refused one left none. Its body is just the
  // text that arrived before the break.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ResponseBody, "par");
}

}  // namespace
}  // namespace pontrel::proxy::bedrock
