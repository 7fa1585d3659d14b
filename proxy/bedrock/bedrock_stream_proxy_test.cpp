// The Bedrock stream pass-through over real HTTP: a client posts Bedrock's
// own ConverseStream request under /llm/stream and reads the AWS
// event-stream framing back, byte for byte.

#include "proxy/bedrock/bedrock_stream_proxy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/aws/event_stream.h"
#include "proxy/testing/bedrock_test_env.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::testing;
namespace {

using platform::aws::EventMessage;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
namespace fakeaws = tests::fakes::aws;

// The framing written out by hand: prelude, prelude CRC, string headers,
// payload, message CRC, all integers big-endian.
std::string Frame(const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view payload) {
  // Most significant byte first, since the shift runs 24, 16, 8, 0: a value of 87 comes out as the
  // bytes 00 00 00 57.
  auto be32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  auto crc = [](std::string_view s) {
    return static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  std::string h;
  for (const auto& [name, value] : headers) {
    // The name's length takes one byte, so a name may have at most 255; the value's length below
    // takes two.
    h.push_back(static_cast<char>(name.size()));
    h += name;
    // Type 7 is the event-stream code for a string value, which is why a two-byte length and the
    // text follow it.
    h.push_back(7);
    h.push_back(static_cast<char>(value.size() >> 8));
    h.push_back(static_cast<char>(value.size() & 0xff));
    h += value;
  }
  std::string out;
  // The total counts the whole message, itself included: 8 bytes for the two lengths, 4 for the
  // prelude CRC and 4 for the message CRC make the fixed 16.
  be32(out, static_cast<uint32_t>(16 + h.size() + payload.size()));
  be32(out, static_cast<uint32_t>(h.size()));
  // At this point out holds just the two lengths, so the CRC covers those 8 bytes. It is computed
  // before be32 appends to the same string.
  be32(out, crc(out));
  out += h;
  out += payload;
  // Must come last: this CRC covers everything before it, the prelude CRC included.
  be32(out, crc(out));
  return out;
}

std::string EventFrame(std::string_view type, std::string_view payload) {
  return Frame({{":message-type", "event"},
                {":event-type", std::string(type)},
                {":content-type", "application/json"}},
               payload);
}

// The message goes into the JSON unescaped, so pass texts without quotes, backslashes or control
// characters.
std::string ExceptionFrame(std::string_view message) {
  return Frame({{":message-type", "exception"},
                {":exception-type", "validationException"},
                {":content-type", "application/json"}},
               "{\"message\":\"" + std::string(message) + "\"}");
}

class BedrockStreamProxyTest : public BedrockEnv {
 protected:
  // Signs in the way an AWS SDK shapes its requests: the app secret stands where the access key ID
  // goes, as the first part of the Credential scope.
  Answer PostStream(std::string_view path, std::string body) {
    const std::string secret(kAppSecret);
    return Post(path, std::move(body),
                {{"Authorization", "AWS4-HMAC-SHA256 Credential=" + secret +
                                       "/20261217/us-east-1/bedrock/aws4_request, "
                                       "SignedHeaders=host;x-amz-date, Signature=00"},
                 {"X-Amz-Date", "20261217T000000Z"}});
  }
};

// Mixes what is forwarded with what is dropped: image blocks, empty texts and a tool configuration
// sit beside plain text. The assistant turn has nothing but an image, so it reaches Bedrock with
// an empty content list instead of disappearing.
constexpr std::string_view kBody =
    R"({"messages":[{"role":"user","content":[{"text":"hi"},{"image":{"format":"png"}},{"text":""},{"text":"there"}]},{"role":"assistant","content":[{"image":{}}]}],
        "system":[{"text":"be brief"},{"text":""}],
        "inferenceConfig":{"maxTokens":50,"temperature":0.25,"stopSequences":["END"]},
        "toolConfig":{"tools":[{"toolSpec":{"name":"f"}}]}})";

// Follows one successful stream from end to end: the model ID from the path, the bytes the client
// reads, the body Bedrock receives, and the two records written afterwards.
TEST_F(BedrockStreamProxyTest, WritesOneEventStreamMessagePerEvent) {
  std::string called_model;
  bedrock_.OnConverseStream([&](const FakeRequest&, const std::string& model) {
    called_model = model;
    // Two text pieces with 3 input and 2 output tokens; the same numbers come back in the metadata
    // event, with their total of 5, and in the chat record.
    return fakeaws::BedrockStreamAnswer(fakeaws::BedrockTextEvents({"Hel", "lo"}, 3, 2));
  });
  Start();
  // "%3A" arrives decoded: the model ID holds a ':'.
  Answer a = PostStream("/llm/stream/team-bedrock/model/vendor.model-v1%3A0/converse-stream",
                        std::string(kBody));
  ASSERT_EQ(a.status, 200) << a.body;
  // The status alone would not show a stream that broke off after its headers, so the client's
  // read error is checked too.
  EXPECT_TRUE(a.error.empty()) << a.error;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/vnd.amazon.eventstream");
  // Tells a buffering reverse proxy such as nginx to pass each event on at once.
  EXPECT_EQ(a.headers.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(called_model, "vendor.model-v1:0");

  const std::string delta_payload = R"({"contentBlockIndex":0,"delta":{"text":"Hel"}})";
  const std::string delta = EventFrame("contentBlockDelta", delta_payload);
  // The headers take 22 + 32 + 33 = 87 bytes: each has 4 bytes of lengths and type besides its
  // name and value, so ":event-type" with "contentBlockDelta" is 11 + 17 + 4 = 32. The fixed 16
  // bytes bring the overhead to 103.
  EXPECT_EQ(delta.size(), delta_payload.size() + 103);  // 87 bytes of headers
  // Compares the whole body, so a missing, extra or reordered message fails as surely as a wrong
  // byte.
  EXPECT_EQ(a.body,
            EventFrame("messageStart", R"({"role":"assistant"})") +
                EventFrame("contentBlockStart", R"({"contentBlockIndex":0,"start":{}})") + delta +
                EventFrame("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"lo"}})") +
                EventFrame("contentBlockStop", R"({"contentBlockIndex":0})") +
                EventFrame("messageStop", R"({"stopReason":"end_turn"})") +
                EventFrame("metadata",
                           R"({"metrics":{"latencyMs":42},"usage":{"inputTokens":3,"outputTokens":2,"totalTokens":5}})"));

  // Only text and the inference settings reach Bedrock; the tools do not.
  EXPECT_EQ(platform::json::Write(LastBedrockBody()),
            R"({"inferenceConfig":{"maxTokens":50,"stopSequences":["END"],"temperature":0.25},"messages":[{"content":[{"text":"hi"},{"text":"there"}],"role":"user"},{"content":[],"role":"assistant"}],"system":[{"text":"be brief"}]})");

  // The log is written after the stream, so it may not be there yet when the client has read the
  // last byte.
  auto logs = analytics_->WaitForProxyLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ModelName, "vendor.model-v1:0");
  // The log joins the text deltas, "Hel" and "lo", and leaves out the framing.
  EXPECT_EQ(logs[0].ResponseBody, "Hello");
  // The client's own bytes are logged, with the images and tools that were not sent to Bedrock.
  EXPECT_EQ(logs[0].RequestBody, kBody);
  // The chat record may arrive later than the proxy log; this polls for about a second (100 times
  // 10 ms) before the assertion decides.
  for (int i = 0; i < 100 && analytics_->chat_records().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(analytics_->chat_records().size(), 1u);
  EXPECT_EQ(analytics_->chat_records()[0].PromptTokens, 3);
  EXPECT_EQ(analytics_->chat_records()[0].ResponseTokens, 2);
}

// Feeds events with absent or unfamiliar parts and checks that each still yields one well-formed
// message.
TEST_F(BedrockStreamProxyTest, ToolUseAndUnknownEventsKeepTheirShapes) {
  using fakeaws::BedrockEvent;
  std::string called_model;
  bedrock_.OnConverseStream([&](const FakeRequest&, const std::string& model) {
    called_model = model;
    // The second start has neither tool name nor ID, and both are written as null. The tool input
    // is a fragment of JSON, passed on as a string and never parsed. The reasoning delta is a kind
    // that is not carried over, which leaves an empty delta. The metadata lacks metrics, which
    // stay absent, and a total, which becomes 0.
    return fakeaws::BedrockStreamAnswer({
        BedrockEvent("contentBlockStart",
                     R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t1","name":"f"}}})"),
        BedrockEvent("contentBlockStart", R"({"contentBlockIndex":2,"start":{"toolUse":{}}})"),
        BedrockEvent("contentBlockDelta",
                     R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"a\":"}}})"),
        BedrockEvent("contentBlockDelta",
                     R"({"contentBlockIndex":3,"delta":{"reasoningContent":{"text":"hm"}}})"),
        BedrockEvent("somethingNew", R"({"x":1})"),
        BedrockEvent("metadata", R"({"usage":{"inputTokens":0,"outputTokens":0}})"),
    });
  });
  Start();
  // No model segment in the path: the body names the model.
  Answer a = PostStream("/llm/stream/team-bedrock/converse-stream",
                        R"({"modelId":"from-body","messages":[]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(called_model, "from-body");
  // Members come out in name order, so "name" precedes "toolUseId" although the fake sent them the
  // other way round.
  EXPECT_EQ(a.body,
            EventFrame("contentBlockStart",
                       R"({"contentBlockIndex":1,"start":{"toolUse":{"name":"f","toolUseId":"t1"}}})") +
                EventFrame("contentBlockStart",
                           R"({"contentBlockIndex":2,"start":{"toolUse":{"name":null,"toolUseId":null}}})") +
                EventFrame("contentBlockDelta",
                           R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"a\":"}}})") +
                EventFrame("contentBlockDelta", R"({"contentBlockIndex":3,"delta":{}})") +
                EventFrame("unknown", "{}") +
                EventFrame("metadata", R"({"usage":{"inputTokens":0,"outputTokens":0,"totalTokens":0}})"));
  // No tokens were counted: nothing is recorded.
  std::this_thread::sleep_for(milliseconds(200));
  // An absence cannot be waited for, so the check follows a fixed pause that gives a late record
  // time to show up.
  EXPECT_TRUE(analytics_->proxy_logs().empty());
}

// The filter stops the stream at the first delta: the exception message takes that delta's place,
// and neither "more" nor the closing events follow.
TEST_F(BedrockStreamProxyTest, AFilterBlockEndsTheStreamWithAnExceptionMessage) {
  bedrock_llm().filters.push_back(ResponseFilter("no-secrets", BlockOnWord("secret")));
  bedrock_.OnConverseStream([](const FakeRequest&, const std::string&) {
    return fakeaws::BedrockStreamAnswer(fakeaws::BedrockTextEvents({"the secret", "more"}, 3, 2));
  });
  Start();
  Answer a = PostStream("/llm/stream/team-bedrock/model/m/converse-stream", std::string(kBody));
  // The status stays 200 because the headers and two events were on their way before the filter
  // saw the word.
  ASSERT_EQ(a.status, 200) << a.body;
  // The text is a fixed prefix followed by the reason the filter gave, "saw secret".
  const std::string exception = ExceptionFrame("Response blocked by filter: saw secret");
  const size_t payload = std::string_view(R"({"message":"Response blocked by filter: saw secret"})").size();
  // The headers add up as 26 + 38 + 33 = 97, where ":exception-type" with "validationException" is
  // 15 + 19 + 4 = 38.
  EXPECT_EQ(exception.size(), 16u + 97u + payload);  // 97 bytes of headers
  EXPECT_EQ(a.body, EventFrame("messageStart", R"({"role":"assistant"})") +
                        EventFrame("contentBlockStart", R"({"contentBlockIndex":0,"start":{}})") +
                        exception);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(analytics_->proxy_logs().empty());
}

// The dividing line is the start of the answer: before it a failure can still choose a status and
// a JSON body, after it the only signal left is a broken connection.
TEST_F(BedrockStreamProxyTest, FailuresBeforeTheStreamAreJSONErrorsAndAfterItCutTheStream) {
  models::LLM keyless = bedrock_llm();
  keyless.id = 45;
  keyless.name = "Keyless";
  // Replaces the metadata as a whole, which leaves an access key ID without a secret key.
  keyless.metadata = boost::json::object{{"aws_access_key_id", "AKID"}};
  service_->llms.push_back(keyless);
  // Atomic because the fake's handler may read it on another thread while the test changes it.
  std::atomic<bool> refuse{true};
  bedrock_.OnConverseStream([&](const FakeRequest&, const std::string&) {
    if (refuse) return fakeaws::BedrockError(400, "ValidationException", "no such model");
    auto events = fakeaws::BedrockTextEvents({"a", "b"}, 3, 2);
    // Keeps messageStart, contentBlockStart and the delta "a"; the exception then arrives in the
    // middle of the block.
    events.resize(3);
    events.push_back(fakeaws::BedrockException("modelStreamErrorException", "broke"));
    return fakeaws::BedrockStreamAnswer(events);
  });
  Start();
  // The message is the beginning of the expected text, not all of it.
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"body of the wrong shape", "/llm/stream/team-bedrock/model/m/converse-stream",
       R"({"messages":"hi"})", 400, "invalid Bedrock Converse request body"},
      {"no keys", "/llm/stream/keyless/model/m/converse-stream", R"({"messages":[]})", 500,
       "failed to create Bedrock client"},
      {"vendor refuses", "/llm/stream/team-bedrock/model/m/converse-stream", R"({"messages":[]})",
       502, "Bedrock ConverseStream failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = PostStream(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The searched text has no closing quote, so details may follow the message, as they do after
    // "Bedrock ConverseStream failed: ".
    EXPECT_NE(a.body.find("{\"status\":" + std::to_string(c.status) + ",\"message\":\"" + c.message),
              std::string::npos)
        << a.body;
  }

  // A vendor error inside the stream cuts it: no closing message, no record.
  refuse = false;
  Answer cut = PostStream("/llm/stream/team-bedrock/model/m/converse-stream", R"({"messages":[]})");
  EXPECT_EQ(cut.status, 200);
  // With the status already sent, the failure reaches the client as a read error.
  EXPECT_FALSE(cut.error.empty());
  EXPECT_TRUE(cut.body.starts_with(EventFrame("messageStart", R"({"role":"assistant"})")));
  // An exception message would show this word in its ":message-type" value and its
  // ":exception-type" name, so the vendor's error was not passed on in that form.
  EXPECT_EQ(cut.body.find("exception"), std::string::npos);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(analytics_->proxy_logs().empty());
}

}  // namespace
}  // namespace pontrel::proxy::bedrock

namespace pontrel::proxy::bedrock {
namespace {

// Blocks internal upstream addresses while it lives.
struct BlockInternalUpstreams {
  BlockInternalUpstreams() { setenv("LLM_UPSTREAM_BLOCK_INTERNAL", "true", 1); }
  // The environment belongs to the whole process: left set, the variable would also block the
  // loopback fakes of tests that run later.
  ~BlockInternalUpstreams() { unsetenv("LLM_UPSTREAM_BLOCK_INTERNAL"); }
};

// Checks the streamed and the plain call, since both must pass the guard before they connect.
TEST_F(BedrockStreamProxyTest, BedrockCallsGoThroughTheUpstreamAddressGuard) {
  Start();
  // Set after Start, so the guard has to heed the setting in a gateway that is already running.
  BlockInternalUpstreams block;
  Answer stream = PostStream("/llm/stream/team-bedrock/model/m/converse-stream", std::string(kBody));
  EXPECT_EQ(stream.status, 502) << stream.body;
  EXPECT_NE(stream.body.find("Bedrock ConverseStream failed: "), std::string::npos) << stream.body;
  // The same LLM through the Anthropic-style route, which uses Converse instead of ConverseStream,
  // as the error text shows.
  Answer anthropic = Post("/anthropic/team-bedrock/v1/messages",
                          R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(anthropic.status, 502) << anthropic.body;
  EXPECT_NE(anthropic.body.find("Bedrock Converse failed: "), std::string::npos) << anthropic.body;
  // The fake's address is loopback: nothing reached it.
  EXPECT_EQ(bedrock_.server().request_count(), 0u);
}

}  // namespace
}  // namespace pontrel::proxy::bedrock
