/*
 * Pins the Converse conversions, mostly by writing the result as JSON and comparing it with an
 * expected text. Those texts depend on the writer's form: record members come in a fixed order,
 * members of a free JSON object come sorted by name, and "<" is written as an escape. A change in
 * the writer can therefore fail these tests although the conversions still work.
 */
#include "vendors/bedrock/converse.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::vendors::bedrock {
namespace {

namespace aws = platform::aws;
namespace json = platform::json;

// The parse result is used unchecked, so the text must be a valid JSON object.
boost::json::object Obj(std::string_view text) { return json::Parse(text)->as_object(); }

AnthropicBlock Text(std::string text, bool cache = false) {
  AnthropicBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  b.CachePoint = cache;
  return b;
}

// Each case converts a single message. Types and roles must match exactly: a block of type "Text"
// is unknown and dropped, and the role "Assistant" becomes "user".
TEST(AnthropicMessagesToConverse, BlocksAndRoles) {
  struct Case {
    const char* name;
    AnthropicMsg msg;
    const char* want;  // messages as JSON
  };
  // Stands for any type the converter does not know. Its cache point is set to show that the point
  // survives when the block itself is left out.
  AnthropicBlock image;
  image.Type = "image";
  image.CachePoint = true;
  AnthropicBlock tool_use;
  tool_use.Type = "tool_use";
  tool_use.ToolUseID = "tu1";
  tool_use.Name = "lookup";
  // Given with q before a and with a "<", while the expected text has a first and the sign
  // escaped: the input is written anew, not copied.
  tool_use.Input = Obj(R"({"q":"x<y","a":1})");
  AnthropicBlock failed;
  failed.Type = "tool_result";
  failed.ToolUseID = "tu1";
  failed.IsError = true;
  // Copied from the failed result, so IsError has to be switched back or the status would stay
  // "error".
  AnthropicBlock ok = failed;
  ok.IsError = false;
  ok.ResultText = "42";
  AnthropicBlock upper = Text("x");
  upper.Type = "Text";

  const Case cases[] = {
      {"empty text with cache point is dropped", {"user", {Text("", true)}}, "[]"},
      {"text then cache point", {"user", {Text("hi", true)}},
       R"([{"role":"user","content":[{"text":"hi"},{"cachePoint":{"type":"default"}}]}])"},
      {"unknown block keeps its cache point", {"user", {image}},
       R"([{"role":"user","content":[{"cachePoint":{"type":"default"}}]}])"},
      {"ai is assistant", {"ai", {Text("a")}},
       R"([{"role":"assistant","content":[{"text":"a"}]}])"},
      {"assistant", {"assistant", {Text("a")}},
       R"([{"role":"assistant","content":[{"text":"a"}]}])"},
      {"capitalised assistant is user", {"Assistant", {Text("a")}},
       R"([{"role":"user","content":[{"text":"a"}]}])"},
      {"system role is user", {"system", {Text("a")}},
       R"([{"role":"user","content":[{"text":"a"}]}])"},
      {"tool use", {"assistant", {tool_use}},
       R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"tu1","name":"lookup","input":{"a":1,"q":"x\u003cy"}}}]}])"},
      {"failed tool result with empty text", {"user", {failed}},
       R"([{"role":"user","content":[{"toolResult":{"toolUseId":"tu1","content":[{"text":""}],"status":"error"}}]}])"},
      {"tool result", {"user", {ok}},
       R"([{"role":"user","content":[{"toolResult":{"toolUseId":"tu1","content":[{"text":"42"}],"status":"success"}}]}])"},
      {"type names are case-sensitive", {"user", {upper}}, "[]"},
  };
  for (const Case& c : cases) {
    ConverseMessages out = AnthropicMessagesToConverse({c.msg}, {});
    EXPECT_EQ(json::ToJson(out.messages), c.want) << c.name;
    EXPECT_TRUE(out.system.empty()) << c.name;
  }
}

// The second message holds only an empty text and disappears, so three messages become two. Three
// system blocks become four entries: the empty one leaves just its cache point, and the last one
// gives a text and a point.
TEST(AnthropicMessagesToConverse, SystemBlocksAndOrder) {
  ConverseMessages out = AnthropicMessagesToConverse(
      {{"user", {Text("one")}}, {"user", {Text("")}}, {"assistant", {Text("two"), Text("three")}}},
      {{"be brief", false}, {"", true}, {"cached", true}});
  EXPECT_EQ(json::ToJson(out.messages),
            R"([{"role":"user","content":[{"text":"one"}]},)"
            R"({"role":"assistant","content":[{"text":"two"},{"text":"three"}]}])");
  EXPECT_EQ(json::ToJson(out.system),
            R"([{"text":"be brief"},{"cachePoint":{"type":"default"}},)"
            R"({"text":"cached"},{"cachePoint":{"type":"default"}}])");
}

// The one tool has a cache point and so gives two entries in the tools list. That list is the same
// in each case; only the choice varies.
TEST(AnthropicToolsToToolConfig, ToolsCachePointsAndChoice) {
  std::vector<AnthropicToolSpec> tools = {{"get", "", Obj(R"({"type":"object"})"), true}};
  const std::string spec =
      R"({"toolSpec":{"name":"get","description":"","inputSchema":{"json":{"type":"object"}}}},)"
      R"({"cachePoint":{"type":"default"}})";
  struct Case {
    std::optional<AnthropicToolChoice> choice;
    // Appended right behind the tools array, hence the leading comma in the texts.
    const char* want_choice;  // empty for none
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {AnthropicToolChoice{"auto", ""}, R"(,"toolChoice":{"auto":{}})"},
      {AnthropicToolChoice{"any", ""}, R"(,"toolChoice":{"any":{}})"},
      {AnthropicToolChoice{"tool", "get"}, R"(,"toolChoice":{"tool":{"name":"get"}})"},
      {AnthropicToolChoice{"tool", ""}, ""},
      {AnthropicToolChoice{"none", ""}, ""},
      {AnthropicToolChoice{"Auto", ""}, ""},
  };
  for (const Case& c : cases) {
    auto config = AnthropicToolsToToolConfig(tools, c.choice);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(json::ToJson(*config), R"({"tools":[)" + spec + "]" + c.want_choice + "}")
        << (c.choice ? c.choice->type : "no choice");
  }
  // Even a valid choice yields no configuration when there are no tools.
  EXPECT_FALSE(AnthropicToolsToToolConfig({}, AnthropicToolChoice{"any", ""}).has_value());
}

// Four blocks go in and three come out in order: the reasoning block is skipped, while the tool
// use whose input is an array is kept.
TEST(ConverseOutputToAnthropicBlocks, KeepsTextAndToolUse) {
  auto output = json::FromJson<aws::ConverseOutput>(
      R"({"message":{"role":"assistant","content":[)"
      R"({"reasoningContent":{"reasoningText":{"text":"hmm"}}},)"
      R"({"text":"answer"},)"
      R"({"toolUse":{"toolUseId":"t9","name":"calc","input":{"n":2}}},)"
      R"({"toolUse":{"toolUseId":"t10","name":"raw","input":[1,2]}}]}})");
  ASSERT_TRUE(output.has_value()) << output.error().message();
  std::vector<AnthropicOutBlock> blocks = ConverseOutputToAnthropicBlocks(&*output);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Type, "text");
  EXPECT_EQ(blocks[0].Text, "answer");
  EXPECT_EQ(blocks[1].Type, "tool_use");
  EXPECT_EQ(blocks[1].ID, "t9");
  EXPECT_EQ(blocks[1].Name, "calc");
  EXPECT_EQ(json::Write(blocks[1].Input), R"({"n":2})");
  EXPECT_TRUE(blocks[2].Input.empty());  // not an object: no members

  EXPECT_TRUE(ConverseOutputToAnthropicBlocks(nullptr).empty());
  // Holds no message, which must give the same empty list as a null pointer.
  aws::ConverseOutput not_message;
  EXPECT_TRUE(ConverseOutputToAnthropicBlocks(&not_message).empty());
}

// No configuration at all differs from one with zero or empty members: max_tokens 0 and the stop
// list [] both count as given.
TEST(BuildInferenceConfig, MembersAndStopShapes) {
  struct Case {
    const char* name;
    std::optional<int64_t> max_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    // The table has two kinds of null: a null pointer passes no stop at all, while the text "null"
    // passes a JSON null value. Neither sets anything.
    const char* stop;  // JSON, or null for none
    const char* want;  // JSON, or null for no configuration
  };
  // The fractions 0.5 and 0.25 are exact in binary, so narrowing them to float does not change the
  // expected text.
  const Case cases[] = {
      {"nothing", {}, {}, {}, nullptr, nullptr},
      {"stop of another shape", {}, {}, {}, "5", nullptr},
      {"null stop", {}, {}, {}, "null", nullptr},
      {"empty text", {}, {}, {}, R"("")", R"({"stopSequences":[""]})"},
      {"empty list", {}, {}, {}, "[]", R"({"stopSequences":[]})"},
      {"texts", {}, {}, {}, R"(["a","b"])", R"({"stopSequences":["a","b"]})"},
      {"mixed list keeps texts", {}, {}, {}, R"([1,"end"])", R"({"stopSequences":["end"]})"},
      {"mixed list without texts", {}, {}, {}, "[1,null]", nullptr},
      {"numbers", 256, 0.5, 0.25, nullptr, R"({"maxTokens":256,"temperature":0.5,"topP":0.25})"},
      {"max tokens narrowed", int64_t{1} << 32 | 7, {}, {}, nullptr, R"({"maxTokens":7})"},
      {"zero values count", 0, 0.0, {}, nullptr, R"({"maxTokens":0,"temperature":0})"},
  };
  for (const Case& c : cases) {
    // Kept in a local because BuildInferenceConfig takes a pointer to it, which must stay valid
    // during the call.
    std::optional<boost::json::value> stop;
    if (c.stop != nullptr) stop = *json::Parse(c.stop);
    auto config = BuildInferenceConfig(c.max_tokens, c.temperature, c.top_p,
                                       stop ? &*stop : nullptr);
    if (c.want == nullptr) {
      EXPECT_FALSE(config.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(config.has_value()) << c.name;
    EXPECT_EQ(json::ToJson(*config), c.want) << c.name;
  }
}

// Of the three tools one remains: "retrieval" is another type and "Function" differs in case. A
// list that is empty from the start and one that filtering empties both give no configuration.
TEST(BuildToolConfig, FunctionToolsOnly) {
  EXPECT_FALSE(BuildToolConfig({}).has_value());
  EXPECT_FALSE(BuildToolConfig({{"retrieval", {"r", "", {}}}}).has_value());
  auto config = BuildToolConfig({{"retrieval", {"r", "", {}}},
                                 {"function", {"f", "does f", Obj(R"({"type":"object"})")}},
                                 {"Function", {"g", "", {}}}});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(json::ToJson(*config),
            R"({"tools":[{"toolSpec":{"name":"f","description":"does f",)"
            R"("inputSchema":{"json":{"type":"object"}}}}]})");
}

// The document with blanks after its colon and comma comes back with them, which shows that valid
// text is passed through and not rewritten. It need not be an object: [1] is returned as well.
TEST(MarshalToolInput, EmptyAndBrokenDocuments) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"", "{}"},
      {" \n ", "{}"},
      {"{not json", "{}"},
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {"[1]", "[1]"},
  };
  for (const Case& c : cases) {
    aws::JsonDocument doc{c.doc};
    EXPECT_EQ(MarshalToolInput(&doc), c.want) << c.doc;
  }
  EXPECT_EQ(MarshalToolInput(nullptr), "{}");
}

// The second tool use has no id in its JSON. It still becomes a call, with an empty "id", and the
// text block before them adds nothing.
TEST(ExtractToolCallsFromContentBlocks, ToolUseBlocksInOrder) {
  auto message = json::FromJson<aws::Message>(
      R"({"role":"assistant","content":[{"text":"x"},)"
      R"({"toolUse":{"toolUseId":"a","name":"f","input":{"k":"v"}}},)"
      R"({"toolUse":{"name":"g","input":{}}}]})");
  ASSERT_TRUE(message.has_value()) << message.error().message();
  auto calls = ExtractToolCallsFromContentBlocks(message->content);
  ASSERT_EQ(calls.size(), 2u);
  // The arguments are JSON text inside JSON, so their quotes appear escaped once more.
  EXPECT_EQ(json::Write(calls[0]),
            R"({"function":{"arguments":"{\"k\":\"v\"}","name":"f"},"id":"a","type":"function"})");
  EXPECT_EQ(json::Write(calls[1]),
            R"({"function":{"arguments":"{}","name":"g"},"id":"","type":"function"})");
  EXPECT_TRUE(ExtractToolCallsFromContentBlocks({}).empty());
}

}  // namespace
}  // namespace pontrel::vendors::bedrock
