/*
 * Checks the JSON forms of messages and parts in both directions, the lookup of generation
 * information, provider error matching and call options. Table-driven cases carry a name that
 * SCOPED_TRACE adds to a failure. The expected JSON is compared as exact text, so a change in
 * member order or escaping breaks these tests even if the JSON means the same. The tests share no
 * state and can run in any order.
 */
#include "quillet/llms/messages.h"

#include <functional>

#include <gtest/gtest.h>

#include "quillet/llms/call_options.h"
#include "quillet/llms/model.h"

namespace pontrel::quillet::llms {
namespace {

// Covers the short shape for a single text and the "parts" shape for the rest, including null for
// no parts.
TEST(MessageJson, WritesTheTwoShapes) {
  struct Case {
    const char* name;
    MessageContent message;
    std::string want;
  };
  MessageContent mixed{"human", {TextContent{"hi"}, ImageURLContent{"http://x/a.png", ""}}};
  // The length is given so that the string holds exactly these two raw bytes; in base64 they are
  // the "AQI=" expected below.
  MessageContent binary{"human", {BinaryContent{"image/png", std::string("\x01\x02", 2)}}};
  MessageContent tool{"ai", {ToolCall{"c1", "function", FunctionCall{"f", "{}"}}}};
  MessageContent answer{"tool", {ToolCallResponse{"c1", "f", "<ok>"}}};
  const Case cases[] = {
      {"single text", TextMessage("human", "hi"), R"({"role":"human","text":"hi"})"},
      {"text and image", mixed,
       R"({"role":"human","parts":[{"text":"hi","type":"text"},{"type":"image_url","image_url":{"url":"http://x/a.png"}}]})"},
      {"binary", binary,
       R"({"role":"human","parts":[{"type":"binary","binary":{"data":"AQI=","mime_type":"image/png"}}]})"},
      {"tool call", tool,
       R"({"role":"ai","parts":[{"type":"tool_call","tool_call":{"function":{"name":"f","arguments":"{}"},"id":"c1","type":"function"}}]})"},
      {"tool response escapes", answer,
       R"({"role":"tool","parts":[{"type":"tool_response","tool_response":{"content":"\u003cok\u003e","name":"f","tool_call_id":"c1"}}]})"},
      {"no parts", MessageContent{"ai", {}}, R"({"role":"ai","parts":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageToJson(c.message), c.want);
  }
}

// One message holds five kinds of part, so a member lost on the way shows up as a difference in
// the text.
TEST(MessageJson, ReadsBackWhatItWrites) {
  MessageContent m{"human",
                   {TextContent{"a"}, ImageURLContent{"u", "high"},
                    BinaryContent{"image/gif", std::string("\0\xff", 2)},
                    ToolCall{"id1", "function", FunctionCall{"n", "{\"x\":1}"}},
                    ToolCallResponse{"id1", "n", "done"}}};
  // MessageContent has no equality operator, so the message read back is written again and the two
  // texts are compared.
  Result<MessageContent> back = MessageFromJson(MessageToJson(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(MessageToJson(*back), MessageToJson(m));
}

TEST(MessageJson, ReadingRules) {
  Result<MessageContent> text_only = MessageFromJson(R"({"role":"ai","text":"hello"})");
  ASSERT_TRUE(text_only);
  ASSERT_EQ(text_only->parts.size(), 1u);
  EXPECT_EQ(std::get<TextContent>(text_only->parts[0]).text, "hello");

  // When both members are present, "parts" wins and "text" is ignored, so the single part must be
  // "y" and not "x".
  Result<MessageContent> both =
      MessageFromJson(R"({"role":"ai","text":"x","parts":[{"type":"text","text":"y"}]})");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->parts.size(), 1u);
  EXPECT_EQ(std::get<TextContent>(both->parts[0]).text, "y");

  Result<MessageContent> audio = MessageFromJson(R"({"role":"ai","parts":[{"type":"audio"}]})");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "unknown content type: 'audio'");

  // The cause comes from the base64 decoder, so only the prefix added by MessageFromJson is
  // checked.
  Result<MessageContent> bad = MessageFromJson(
      R"({"role":"ai","parts":[{"type":"binary","binary":{"data":"!!","mime_type":"x"}}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode binary data: "));
}

TEST(PartJson, EachKindReadsWhatItWritesAndNamesWhatIsWrong) {
  std::string out;
  AppendPartJson(out, ToolCall{"id1", "function", FunctionCall{"f", "{\"a\":1}"}});
  Result<ToolCall> call = ToolCallFromJson(out);
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->id, "id1");
  EXPECT_EQ(call->type, "function");
  EXPECT_EQ(call->function_call->arguments, "{\"a\":1}");

  // AppendPartJson adds to what is already there; without the clear, out would hold two JSON
  // objects in a row and no longer parse as one.
  out.clear();
  AppendPartJson(out, BinaryContent{"image/png", std::string("\0\1", 2)});
  Result<BinaryContent> binary = BinaryContentFromJson(out);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->data, std::string("\0\1", 2));

  struct Case {
    const char* name;
    std::function<Status()> read;
    std::string want;
  };
  // Reduces the readers' different result types to a plain Status, keeping only the error, so that
  // they fit into one table.
  auto status = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return {};
  };
  // An empty want means that only the failure itself is checked in the loop. Those two cases have
  // their prefix checked after it.
  const Case cases[] = {
      {"text wrong type", [&] { return status(TextContentFromJson(R"({"type":"image","text":"x"})")); },
       "invalid type for TextContent: image"},
      {"text number member", [&] { return status(TextContentFromJson(R"({"type":"text","n":1})")); },
       "json: cannot unmarshal number into Go value of type string"},
      {"image no type", [&] { return status(ImageURLContentFromJson(R"({"image_url":{"url":"u"}})")); },
       "missing \"type\" field in ImageURLContent"},
      {"image url number",
       [&] { return status(ImageURLContentFromJson(R"({"type":"image_url","image_url":{"url":1}})")); },
       "invalid url field in ImageURLContent"},
      {"binary bad base64",
       [&] {
         return status(BinaryContentFromJson(
             R"({"type":"binary","binary":{"mime_type":"x","data":"!!"}})"));
       },
       ""},
      {"tool call no id",
       [&] { return status(ToolCallFromJson(R"({"type":"tool_call","tool_call":{"type":"function"}})")); },
       "invalid id field in ToolCall"},
      {"tool call bad function",
       [&] {
         // The function is a string instead of an object, which is refused, whereas a null or
         // missing function would be accepted.
         return status(ToolCallFromJson(
             R"({"type":"tool_call","tool_call":{"id":"1","type":"f","function":"x"}})"));
       },
       ""},
      {"tool response no content",
       [&] {
         return status(ToolCallResponseFromJson(
             R"({"type":"tool_response","tool_response":{"tool_call_id":"1","name":"n"}})"));
       },
       "invalid content field in ToolCallResponse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.read();
    // Ends the test if a reader succeeded, since there would be no error to read below.
    ASSERT_FALSE(s);
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  Status base64 = status(BinaryContentFromJson(R"({"type":"binary","binary":{"mime_type":"x","data":"!!"}})"));
  EXPECT_TRUE(base64.error().message().starts_with("error decoding base64 data: "));
  Status function = status(ToolCallFromJson(R"({"type":"tool_call","tool_call":{"id":"1","type":"f","function":"x"}})"));
  EXPECT_TRUE(function.error().message().starts_with("error unmarshalling function call: "));
}

// With no data the prefix stays, including its trailing comma. The two bytes of "ab" fill 16 bits,
// which base64 writes as three characters and one "=": "YWI=".
TEST(PartString, BinaryWithoutDataIsTheBarePrefix) {
  EXPECT_EQ(PartString(BinaryContent{"image/png", ""}), "data:image/png;base64,");
  EXPECT_EQ(PartString(BinaryContent{"image/png", "ab"}), "data:image/png;base64,YWI=");
}

// The five entries all stand for five, yet only the one stored as Int is returned; the others give
// the same 0 as a key that is not there.
TEST(GenerationInfo, OnlyTheMachineWordKindCounts) {
  GenerationInfo info{{"a", Int{5}}, {"b", Int32{5}}, {"c", Int64{5}}, {"d", 5.0}, {"e", "5"}};
  EXPECT_EQ(InfoInt(info, "a"), 5);
  for (const char* key : {"b", "c", "d", "e", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(InfoInt(info, key), 0);
  }
}

TEST(ProviderError, TextAndMatching) {
  ProviderError with{"rate_limit", "slow down", "openai", {}, std::nullopt};
  ProviderError without{"rate_limit", "other", "", {}, std::nullopt};
  EXPECT_EQ(with.Text(), "openai: rate_limit: slow down");
  EXPECT_EQ(without.Text(), "rate_limit: other");
  // The two errors differ in message and provider and share only "rate_limit", which is enough for
  // a match.
  EXPECT_TRUE(with.Is(without));
  ProviderError timeout{"timeout", "t", "", {}, std::nullopt};
  // The deadline error is wrapped first, so this also checks that matching looks beneath the added
  // context. A canceled error must not pass for a timeout.
  EXPECT_TRUE(timeout.Is(Wrap("call", Error("deadline", ErrorKind::kDeadlineExceeded))));
  EXPECT_FALSE(timeout.Is(Error("canceled", ErrorKind::kCanceled)));
}

// Options are applied in the order given, so the second WithModel replaces "a" with "b". A
// temperature of 0 is a real choice, which temperature_set records because the number alone could
// not show that it was given.
TEST(CallOptions, LaterOptionsWinAndTemperatureZeroIsGiven) {
  CallOptions o = ApplyCallOptions({WithModel("a"), WithModel("b"), WithTemperature(0),
                                    WithJSONMode(), WithN(2)});
  EXPECT_EQ(o.model, "b");
  EXPECT_TRUE(o.temperature_set);
  EXPECT_TRUE(o.json_mode);
  EXPECT_EQ(o.n, 2);
}

}  // namespace
}  // namespace pontrel::quillet::llms
