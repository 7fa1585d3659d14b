/*
 * Holds three scans of chat JSON (an answer, a stream chunk, a request's stream flag) against a
 * full decode of the same text with FromJson. A scan returns an empty optional when it gives up,
 * and where it returns a value the tests demand the same result from the decode. For answers and
 * chunks both sides are turned into one line of text and compared as strings; for requests the two
 * bools are compared. Fixed tables pin which texts a scan must settle, and a generated set of near
 * misses checks agreement alone. Other tests run a scan right after one that gave up, to show that
 * no state carries over on the thread.
 */
#include "platform/json/chat_completion_scan.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

// Records of the answer's shape, decoded the slow way for comparison.
struct Function {
  std::string name, arguments;
};
BOOST_DESCRIBE_STRUCT(Function, (), (name, arguments))
struct ToolCall {
  std::string id, type;
  Function function;
};
BOOST_DESCRIBE_STRUCT(ToolCall, (), (id, type, function))
struct Message {
  // `content` is a plain string, so an answer whose content is a list of parts fails to decode
  // here, and the scan has to refuse it too.
  std::string role, content, name;
  // The elements are plain records, not optionals: the reader turns a null element into a default
  // ToolCall that still adds one to the size.
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content, name, tool_calls, tool_call_id))
struct Choice {
  int64_t index = 0;
  Message message;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(Choice, (), (index, message, finish_reason))
struct Details {
  int64_t reasoning_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(Details, (), (reasoning_tokens))
struct Usage {
  int64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  Details completion_tokens_details;
};
BOOST_DESCRIBE_STRUCT(Usage, (),
                      (prompt_tokens, completion_tokens, total_tokens, completion_tokens_details))
struct Answer {
  std::string id;
  int64_t created = 0;
  // A null element becomes an empty optional, so it still counts in size() while carrying no
  // message whose tool calls could be counted.
  std::vector<std::optional<Choice>> choices;
  std::string model, object;
  Usage usage;
  std::string system_fingerprint;
};
BOOST_DESCRIBE_STRUCT(Answer, (),
                      (id, created, choices, model, object, usage, system_fingerprint))

std::string Describe(const ChatCompletionCounts& c) {
  // Puts the counts the tests care about into one line, so a single string comparison covers them
  // and a failure prints both sets side by side.
  return "model=" + c.model + " prompt=" + std::to_string(c.prompt_tokens) +
         " completion=" + std::to_string(c.completion_tokens) +
         " total=" + std::to_string(c.total_tokens) + " choices=" + std::to_string(c.choices) +
         " tools=" + std::to_string(c.tool_calls);
}

// What decoding the whole answer gives, or its error.
std::string FromDecode(std::string_view body) {
  // A decode error becomes text starting with "error: ", which can't equal a line from Describe
  // starting with "model=". A scan that settles where decoding fails therefore shows up as a
  // mismatch.
  Result<Answer> a = FromJson<Answer>(body);
  if (!a) return "error: " + a.error().message();
  ChatCompletionCounts c;
  c.model = a->model;
  c.prompt_tokens = a->usage.prompt_tokens;
  c.completion_tokens = a->usage.completion_tokens;
  c.total_tokens = a->usage.total_tokens;
  // Null choices are part of the size: [null,{"message":null},null] gives choices=3.
  c.choices = static_cast<int64_t>(a->choices.size());
  for (const auto& choice : a->choices) {
    // Skips the null choices counted above. With two calls in the first choice and one in the
    // second, the sum is tools=3.
    if (choice) c.tool_calls += static_cast<int64_t>(choice->message.tool_calls.size());
  }
  return Describe(c);
}

// The adjacent literals join into one text that ends in its closing brace with no whitespace after
// it. The prefix test depends on that: with trailing whitespace, a cut there would still leave a
// complete answer.
constexpr std::string_view kPlain =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"logprobs":null,)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,)"
    R"("total_tokens":15,"completion_tokens_details":{"reasoning_tokens":0}},)"
    R"("system_fingerprint":"fp_1"})";

// Where the scan settles, it says what decoding says; where decoding fails
// or might read otherwise, the scan leaves the answer to it.
TEST(ScanChatCompletion, SettlesOnlyWhereDecodingAgrees) {
  struct Case {
    std::string_view name;
    // Owns its text because several rows are built by concatenation; a view would dangle once the
    // temporary string is gone.
    std::string body;
    // False means that the scan must give up, not that decoding fails. The reader accepts 5.0 for
    // an integer, for instance, yet the scan has to leave that text to it.
    bool settles;
  };
  const std::string long_model = "m" + std::string(3000, 'x') + "\\u00e9\\\"end";
  // The settled rows come first, the refused ones after. Some settled rows place known names at
  // the wrong depth: "unknown members anywhere" must give model=outer, choices=1 and tools=0
  // although "model", "choices" and "tool_calls" also occur inside unknown members. Number rows
  // sit on the edge of int64: 9223372036854775807 settles, one more does not. Keys differing in
  // case are refused because the reader falls back to a match that ignores case, so it would fill
  // the field where a scan by exact key would miss it.
  const Case cases[] = {
      {"plain answer", std::string(kPlain), true},
      {"tool calls in two choices",
       R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"a","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}},{"id":"b"}]}},)"
       R"({"message":{"tool_calls":[{"function":null}]}}],"usage":{"prompt_tokens":1}})",
       true},
      {"null choice counts", R"({"choices":[null,{"message":null},null]})", true},
      {"null members leave defaults",
       R"({"id":null,"created":null,"model":null,"choices":null,"usage":null})", true},
      {"null usage counts", R"({"usage":{"prompt_tokens":null,"total_tokens":7}})", true},
      {"unknown members anywhere",
       R"({"x":{"model":"inner","choices":[1,2]},"choices":[{"extra":[{"tool_calls":[1]}],)"
       R"("message":{"audio":{"usage":1},"refusal":null}}],"usage":{"cost":1.5,"x":[true]},)"
       R"("model":"outer","service_tier":"default"})",
       true},
      {"escaped model", R"({"model":"gpt\u002d4o \"x\"\n"})", true},
      {"long model in pieces", "{\"model\":\"" + long_model + "\"}", true},
      {"escaped keys", R"({"mod\u0065l":"m","usag\u0065":{"prompt_tok\u0065ns":4}})", true},
      {"empty object", "{}", true},
      {"whitespace around", " \n{ \"model\" : \"m\" }\t", true},
      {"negative and large tokens",
       R"({"usage":{"prompt_tokens":-3,"completion_tokens":9223372036854775807}})", true},
      {"empty choices and tool calls", R"({"choices":[{"message":{"tool_calls":[]}}]})", true},
      {"deep unknown nesting", R"({"x":)" + std::string(500, '[') + std::string(500, ']') + "}",
       true},

      {"key matching only ignoring case", R"({"Model":"m"})", false},
      {"usage key ignoring case", R"({"usage":{"Prompt_Tokens":3}})", false},
      {"member twice", R"({"model":"a","model":"b"})", false},
      {"choices twice", R"({"choices":[null],"choices":[null,null]})", false},
      {"fractional integer", R"({"created":1.5})", false},
      {"whole double integer", R"({"usage":{"prompt_tokens":5.0}})", false},
      {"integer beyond int64", R"({"usage":{"total_tokens":9223372036854775808}})", false},
      {"string where integer", R"({"created":"1700000000"})", false},
      {"integer where string", R"({"model":4})", false},
      {"content as parts", R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})", false},
      {"choices as object", R"({"choices":{"index":0}})", false},
      {"choice as number", R"({"choices":[1]})", false},
      {"usage as array", R"({"usage":[]})", false},
      {"null tool call", R"({"choices":[{"message":{"tool_calls":[null]}}]})", false},
      {"finish reason as number", R"({"choices":[{"finish_reason":1}]})", false},
      {"bool where string", R"({"id":true})", false},
      {"array body", "[]", false},
      {"null body", "null", false},
      {"cut off", R"({"model":"m")", false},
      {"trailing text", R"({"model":"m"} x)", false},
      {"invalid UTF-8 in an unknown member", "{\"x\":\"\xff\",\"model\":\"m\"}", false},
      {"number beyond double", R"({"x":1e400,"model":"m"})", false},
      {"comment", R"({"model":"m" /* c */})", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ChatCompletionCounts> scanned = ScanChatCompletion(c.body);
    // EXPECT lets the remaining rows run after a mismatch, and the trace above names the row that
    // failed.
    EXPECT_EQ(scanned.has_value(), c.settles);
    // Tests the result and not `settles`, so a row that settles against its expectation still gets
    // its counts compared.
    if (scanned) {
      EXPECT_EQ(Describe(*scanned), FromDecode(c.body));
    }
  }
}

// An answer cut anywhere is refused, and so is its complete form followed
// by anything but whitespace.
TEST(ScanChatCompletion, RefusesEveryPrefixOfAnAnswer) {
  // `cut` stops one short of the full length, so each text tried lacks at least the final brace.
  // The first one, at cut 0, is empty.
  for (size_t cut = 0; cut < kPlain.size(); ++cut) {
    EXPECT_FALSE(ScanChatCompletion(kPlain.substr(0, cut))) << "cut " << cut;
  }
  // The uncut text has to settle with the right counts; otherwise the refusals above would also
  // hold for a scan that refuses everything.
  std::optional<ChatCompletionCounts> whole = ScanChatCompletion(kPlain);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Describe(*whole), "model=gpt-4o-mini prompt=12 completion=3 total=15 choices=1 tools=0");
}

// The per-thread parser starts clean after an answer it gave up on.
TEST(ScanChatCompletion, AGivenUpScanLeavesNothingForTheNext) {
  // Ends inside five open containers below the top object, right after a key with no value, so
  // leftover nesting would upset the next scan.
  EXPECT_FALSE(ScanChatCompletion(R"({"choices":[{"message":{"tool_calls":[{"id":)"));
  // Gives up at a different point: the first model has already been read when the key differing in
  // case arrives. A model kept from here would appear as "model=a" in the last check.
  EXPECT_FALSE(ScanChatCompletion(R"({"model":"a","Model":"b"})"));
  std::optional<ChatCompletionCounts> next = ScanChatCompletion(R"({"choices":[null]})");
  ASSERT_TRUE(next);
  EXPECT_EQ(Describe(*next), "model= prompt=0 completion=0 total=0 choices=1 tools=0");
}

// Records of a stream chunk's shape, decoded the slow way for comparison.
struct StreamChoice {
  int64_t index = 0;
  // An object keeps the delta's members as they came, so the tool calls can be looked up later
  // whatever kind they are. A delta that is neither an object nor null fails the decode.
  boost::json::object delta;
  // A plain JSON value takes whatever kind arrives, null included, so logprobs can't make the
  // decode fail.
  boost::json::value logprobs;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(StreamChoice, (), (index, delta, logprobs, finish_reason))
struct StreamUsage {
  int64_t completion_tokens = 0, prompt_tokens = 0, total_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(StreamUsage, (), (completion_tokens, prompt_tokens, total_tokens))
struct Chunk {
  std::string id, object;
  int64_t created = 0;
  std::string model, system_fingerprint;
  // Unlike in Answer the elements are not optional: a null choice would decode to a default record
  // and count as one. The scan must refuse that text instead of settling it.
  std::vector<StreamChoice> choices;
  // Optional so that absent usage differs from zero usage: null or a missing member leaves it
  // empty, while {} creates it with three zeros.
  std::optional<StreamUsage> usage;
};
BOOST_DESCRIBE_STRUCT(Chunk, (), (id, object, created, model, system_fingerprint, choices, usage))

std::string DescribeChunk(const ChatCompletionChunkCounts& c) {
  // Token counts appear only when usage was given, so {"usage":{}} reads " prompt=0 completion=0"
  // and {"usage":null} reads " no usage". The total is left out of the comparison.
  return "choices=" + std::to_string(c.choices) + " tools=" + std::to_string(c.tool_calls) +
         (c.has_usage ? " prompt=" + std::to_string(c.prompt_tokens) +
                            " completion=" + std::to_string(c.completion_tokens)
                      : std::string(" no usage"));
}

// Derives the expected chunk counts from a full decode. Every choice counts, but tool calls count
// only in a choice whose finish reason is "tool_calls". The decoded members are complete by then,
// so their order in the text makes no difference.
std::string ChunkFromDecode(std::string_view body) {
  Result<Chunk> chunk = FromJson<Chunk>(body);
  if (!chunk) return "error: " + chunk.error().message();
  ChatCompletionChunkCounts c;
  c.choices = static_cast<int64_t>(chunk->choices.size());
  for (const StreamChoice& choice : chunk->choices) {
    if (choice.finish_reason != "tool_calls") continue;
    // if_contains matches the exact key, unlike the reader's record fields. "Tool_Calls" inside a
    // delta is therefore another key and adds nothing.
    const boost::json::value* calls = choice.delta.if_contains("tool_calls");
    if (calls != nullptr && calls->is_array()) {
      // Counts elements of any kind: a list of one object, a null and the number 3 adds 3.
      c.tool_calls += static_cast<int64_t>(calls->get_array().size());
    }
  }
  if (chunk->usage) {
    c.has_usage = true;
    c.prompt_tokens = chunk->usage->prompt_tokens;
    c.completion_tokens = chunk->usage->completion_tokens;
  }
  return DescribeChunk(c);
}

// The finish reason is null and there is no usage, so the expected line is "choices=1 tools=0 no
// usage".
constexpr std::string_view kChunk =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"gpt-4o-mini","system_fingerprint":"fp_1","choices":[{"index":0,)"
    R"("delta":{"role":"assistant","content":"Hel"},"logprobs":null,"finish_reason":null}]})";

// The chunk's version of the table test for answers: a settled row must give the same line as
// ChunkFromDecode, and a refused row must give no value.
TEST(ScanChatCompletionChunk, SettlesOnlyWhereDecodingAgrees) {
  struct Case {
    std::string_view name;
    std::string body;
    bool settles;
  };
  // Two rows put the finish reason before and after the delta. With the finish first,
  // {"tool_calls":[{},{}]} must still count 2, so a scan can't rely on one order of members. A
  // tool_calls member that is not a list settles with no calls, whereas a delta naming it twice is
  // refused.
  const Case cases[] = {
      {"content piece", std::string(kChunk), true},
      {"tool calls counted at their finish",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}},null,3]},)"
       R"("finish_reason":"tool_calls"}]})",
       true},
      {"finish before the delta",
       R"({"choices":[{"finish_reason":"tool_calls","delta":{"tool_calls":[{},{}]}}]})", true},
      {"tool calls without their finish count none",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0}]},"finish_reason":"stop"}]})", true},
      {"tool calls that are not a list count none",
       R"({"choices":[{"delta":{"tool_calls":{"a":[1]}},"finish_reason":"tool_calls"}]})", true},
      {"other cased tool calls are another key",
       R"({"choices":[{"delta":{"Tool_Calls":[1]},"finish_reason":"tool_calls"}]})", true},
      {"escaped finish reason",
       R"({"choices":[{"delta":{"tool_calls":[1]},"finish_reason":"tool\u005fcalls"}]})", true},
      {"two choices", R"({"choices":[{"delta":{}},{"delta":null,"logprobs":{"content":[1]}}]})",
       true},
      {"usage of the last chunk",
       R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,)"
       R"("completion_tokens_details":{"reasoning_tokens":1}}})",
       true},
      {"empty usage", R"({"usage":{}})", true},
      {"null usage", R"({"choices":null,"usage":null})", true},
      {"unknown members", R"({"x":{"choices":[1]},"choices":[{"delta":{"x":{"tool_calls":[1]}}}]})",
       true},

      {"null choice", R"({"choices":[null]})", false},
      {"delta as text", R"({"choices":[{"delta":"x"}]})", false},
      {"delta naming tool calls twice",
       R"({"choices":[{"delta":{"tool_calls":[1],"tool_calls":[1,2]},)"
       R"("finish_reason":"tool_calls"}]})",
       false},
      {"finish reason as number", R"({"choices":[{"finish_reason":1}]})", false},
      {"member matching ignoring case", R"({"choices":[{"Delta":{}}]})", false},
      {"usage as array", R"({"usage":[]})", false},
      {"fractional tokens", R"({"usage":{"prompt_tokens":1.5}})", false},
      {"cut off", std::string(kChunk.substr(0, kChunk.size() - 1)), false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ChatCompletionChunkCounts> scanned = ScanChatCompletionChunk(c.body);
    EXPECT_EQ(scanned.has_value(), c.settles);
    if (scanned) {
      EXPECT_EQ(DescribeChunk(*scanned), ChunkFromDecode(c.body));
    }
  }
}

// A chunk scan and an answer scan on one thread leave nothing to each other.
TEST(ScanChatCompletionChunk, SharesTheThreadsParserCleanly) {
  // Stops inside the list of tool calls, leaving the parser deep in a chunk before it has to read
  // an answer.
  EXPECT_FALSE(ScanChatCompletionChunk(R"({"choices":[{"delta":{"tool_calls":[)"));
  std::optional<ChatCompletionCounts> answer = ScanChatCompletion(R"({"choices":[null]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->choices, 1);
  // The same text that the answer scan has just settled with one choice must be refused here, so
  // the two scans must not mix up their rules for null choices.
  EXPECT_FALSE(ScanChatCompletionChunk(R"({"choices":[null]})"));
  std::optional<ChatCompletionChunkCounts> chunk = ScanChatCompletionChunk(kChunk);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(DescribeChunk(*chunk), "choices=1 tools=0 no usage");
}

}  // namespace
// A chat request's records, decoded the slow way for comparison.
struct RequestMessage {
  std::string role;
  // A JSON value takes text, lists of parts, objects and null alike, so in a message only `role`
  // has a kind to check.
  boost::json::value content;
};
BOOST_DESCRIBE_STRUCT(RequestMessage, (), (role, content))
struct RequestStreamOptions {
  bool include_usage = false;
};
BOOST_DESCRIBE_STRUCT(RequestStreamOptions, (), (include_usage))
struct ChatRequest {
  std::string model;
  // A null element decodes to a default message. The scan may settle such a text, since its result
  // is the stream flag and not a count of messages.
  std::vector<RequestMessage> messages;
  // Stays false when the member is missing or null, which is what the scan has to report for those
  // requests.
  bool stream = false;
  RequestStreamOptions stream_options;
};
BOOST_DESCRIBE_STRUCT(ChatRequest, (), (model, messages, stream, stream_options))

constexpr std::string_view kRequest =
    R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are brief."},)"
    R"({"role":"user","content":"Say hello."}],"max_tokens":32})";

TEST(ScanChatRequestStream, SettlesOnlyWhereDecodingAgrees) {
  struct Case {
    std::string_view name;
    std::string body;
    bool settles;
  };
  // Members named "stream" at other depths, as in an image_url or a function's parameters, must
  // not affect the flag, and "Stream_x" is simply unknown. The limits of the known members still
  // apply when they have no bearing on the flag: a numeric role or a textual include_usage makes
  // the scan give up.
  const Case cases[] = {
      {"plain request", std::string(kRequest), true},
      {"streamed", R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})", true},
      {"stream off", R"({"stream":false,"messages":[]})", true},
      {"nulls everywhere",
       R"({"model":null,"messages":[null,{"role":null,"content":null}],"stream":null,)"
       R"("stream_options":null})",
       true},
      {"content of any kind",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
       R"({"type":"image_url","image_url":{"url":"x","stream":1}}]},{"content":{"a":[1,2]}}]})",
       true},
      {"unknown members of any kind",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"stream":"x"}}}],)"
       R"("temperature":0.5,"n":1,"stream":true,"Stream_x":1})",
       true},
      {"escaped key", R"({"stream":true})", true},
      {"empty object", "{}", true},

      {"stream as text", R"({"stream":"true"})", false},
      {"stream as number", R"({"stream":1})", false},
      {"stream given twice", R"({"stream":true,"stream":false})", false},
      {"stream matching ignoring case", R"({"Stream":true})", false},
      {"model as number", R"({"model":4})", false},
      {"messages as text", R"({"messages":"hi"})", false},
      {"message as number", R"({"messages":[1]})", false},
      {"role as number", R"({"messages":[{"role":1}]})", false},
      {"role matching ignoring case", R"({"messages":[{"ROLE":"user"}]})", false},
      {"include_usage as text", R"({"stream_options":{"include_usage":"yes"}})", false},
      {"stream options as list", R"({"stream_options":[]})", false},
      {"a number no double holds", R"({"temperature":1e400})", false},
      {"invalid UTF-8", "{\"model\":\"\xff\"}", false},
      {"null body", "null", false},
      {"list body", "[]", false},
      {"cut off", std::string(kRequest.substr(0, kRequest.size() - 1)), false},
      {"trailing text", std::string(kRequest) + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<bool> scanned = ScanChatRequestStream(c.body);
    EXPECT_EQ(scanned.has_value(), c.settles);
    if (scanned) {
      Result<ChatRequest> decoded = FromJson<ChatRequest>(c.body);
      // Must come before decoded->stream is read, since a failed Result has no value to compare.
      // It also ends the test at the first settled text that does not decode.
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*scanned, decoded->stream);
    }
  }
}

// A request scan given up half way leaves nothing for the next scan of
// either kind on the thread.
TEST(ScanChatRequestStream, AGivenUpScanLeavesNothingForTheNext) {
  // Gives up after "stream":true has been read, so a flag left behind would turn the next result
  // into true.
  EXPECT_FALSE(ScanChatRequestStream(R"({"stream":true,"messages":[{"role":)"));
  // Compares with an optional holding false, because EXPECT_FALSE on the optional itself would
  // pass for a scan that gave up.
  EXPECT_EQ(ScanChatRequestStream(R"({"messages":[]})"), std::optional<bool>(false));
  EXPECT_FALSE(ScanChatRequestStream(R"({"messages":[{"content":[)"));
  std::optional<ChatCompletionCounts> answer = ScanChatCompletion(kPlain);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->choices, 1);
}

namespace {

// Texts near the common ones: an answer, a chunk and a request with one
// byte cut, dropped, changed or added. Most of them break the JSON or its
// shape somewhere; wherever a scan still settles, decoding says the same.
std::vector<std::string> NearTexts(std::string_view text) {
  // Besides single bytes there are short tokens, escapes and long digit runs. Put before the 12 of
  // a token count, the 19-digit run makes a 21-digit number, beyond what 64 bits hold.
  static constexpr std::string_view kBytes[] = {
      "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\n", "0", "9", "-", ".", "e", "x",
      "t", "n", "\x01", "\x7f", "\xc3", "\xff", "\\u0041", "\\n", "\\\"", "1.5", "-0",
      "123456789012345678", "1234567890123456789", "null", "true", "[]", "{}"};
  std::vector<std::string> out;
  out.emplace_back(text);
  // Runs up to and including the end, so pieces are also appended after the last byte; the two
  // steps that remove a byte are guarded because none is left there. With the 33 pieces above, a
  // text of n bytes yields 68n + 35 results, some of them equal.
  for (size_t i = 0; i <= text.size(); ++i) {
    const std::string head(text.substr(0, i));
    out.push_back(head);
    if (i < text.size()) out.push_back(head + std::string(text.substr(i + 1)));
    for (std::string_view b : kBytes) {
      // Adds the piece before byte i, while the next line puts it in that byte's place. For "ab",
      // i = 1 and piece "x" the results are "axb" and "ax".
      out.push_back(head + std::string(b) + std::string(text.substr(i)));
      if (i < text.size()) out.push_back(head + std::string(b) + std::string(text.substr(i + 1)));
    }
  }
  return out;
}

TEST(ChatCompletionScans, AgreeWithDecodingOnTextsNearTheCommonOnes) {
  // Complements kPlain with a tool call, escaped quotes inside its arguments and a negative token
  // count, so the edits also hit those parts.
  const std::string tool_answer =
      R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"a","type":"function",)"
      R"("function":{"name":"f","arguments":"{\"q\":1}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":-1,"completion_tokens":0,"total_tokens":7}})";
  const std::string last_chunk =
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0}]},)"
      R"("finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})";
  size_t settled = 0, texts = 0;
  // Both elements must be string_views for the braced list to have one type, hence the conversion.
  // The string it views lives until the end of the test.
  for (std::string_view answer : {kPlain, std::string_view(tool_answer)}) {
    for (const std::string& t : NearTexts(answer)) {
      ++texts;
      // A refusal is accepted without a check, as nothing says which of these texts should settle;
      // what is tested is that a settled one agrees with the decode.
      if (std::optional<ChatCompletionCounts> scanned = ScanChatCompletion(t)) {
        ++settled;
        // ASSERT stops at the first disagreement and prints the text, which avoids a flood of
        // failures from neighbouring edits.
        ASSERT_EQ(Describe(*scanned), FromDecode(t)) << t;
      }
    }
  }
  for (std::string_view chunk : {kChunk, std::string_view(last_chunk)}) {
    for (const std::string& t : NearTexts(chunk)) {
      ++texts;
      if (std::optional<ChatCompletionChunkCounts> scanned = ScanChatCompletionChunk(t)) {
        ++settled;
        ASSERT_EQ(DescribeChunk(*scanned), ChunkFromDecode(t)) << t;
      }
    }
  }
  for (const std::string& t : NearTexts(kRequest)) {
    ++texts;
    if (std::optional<bool> scanned = ScanChatRequestStream(t)) {
      ++settled;
      Result<ChatRequest> decoded = FromJson<ChatRequest>(t);
      ASSERT_TRUE(decoded) << t << ": " << decoded.error().message();
      ASSERT_EQ(*scanned, decoded->stream) << t;
    }
  }
  // Plenty of them are still sound, so both readers were exercised.
  EXPECT_GT(settled, texts / 10);
}

}  // namespace

}  // namespace pontrel::platform::json
