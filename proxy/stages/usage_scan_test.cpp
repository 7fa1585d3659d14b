// The keepers against the vendors' own analyses: for answers past the
// capture cap, the analysis of what a keeper kept gives every figure the
// analysis of the whole answer gives, and the keeper holds a bounded part.

#include "proxy/stages/usage_scan.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "switches/switches.h"

namespace pontrel::proxy::stages {
namespace {

// The numbers and model name that must agree between the analysis of the whole answer and that of
// the kept part. The defaulted equality compares each member, so a new member joins the check by
// itself, though it has to be added to the printing and to Of.
struct Figures {
  int64_t prompt = 0, response = 0, cache_read = 0, cache_write = 0, choices = 0, tools = 0;
  std::string model;
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "prompt " << f.prompt << " response " << f.response << " cache " << f.cache_read
            << "/" << f.cache_write << " choices " << f.choices << " tools " << f.tools
            << " model " << f.model;
}

// For a stream, the keeper counts the choices and tool calls of lines it drops, and these are
// added to what the analysis finds in the kept text. The values fill Figures by position, so their
// order must match its members.
Figures Of(const responses::TokenResponse& r, int64_t more_choices = 0, int64_t more_tools = 0) {
  return {r.GetPromptTokens(),   r.GetResponseTokens(),         r.GetCacheReadPromptTokens(),
          r.GetCacheWritePromptTokens(), r.GetChoiceCount() + more_choices,
          r.GetToolCount() + more_tools, r.GetModel()};
}

models::LLM LLMOf(std::string vendor) {
  models::LLM llm;
  llm.vendor = std::move(vendor);
  return llm;
}

platform::http::Request RequestAt(std::string path) {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  return r;
}

// Text with escapes, a surrogate pair and multi-byte characters in every
// position relative to a cut.
std::string Text(size_t bytes, size_t shift = 0) {
  static const std::string kUnit =
      "ab \\\"q\\\" caf\xc3\xa9 \\u00e9 \\ud83d\\ude00 \xe2\x82\xac\xf0\x9f\x98\x80 \\\\ \\n ";
  // The leading letters move all that follows by shift bytes, so a cut at a fixed length lands on
  // another part of the unit. Whole units are appended, so the result may exceed the asked size
  // but does not end inside an escape.
  std::string out(shift, 'x');
  while (out.size() < bytes) out += kUnit;
  return out;
}

// Compares two runs of the same vendor analysis, one on the whole answer and one on the keeper's
// digest. In each case the usage follows the long text, so it is found only if the digest carries
// on past the cap.
TEST(ProxyUsageScan, AWholeAnswerPastTheCapIsAnalysedAsTheWholeAndStoredByItsFirstBytes) {
  struct Case {
    std::string name, vendor, path, answer;
  };
  const std::string big = Text(300u << 10);
  std::vector<Case> cases = {
      {"openai with tool calls", "openai", "/llm/rest/x/v1/chat/completions",
       R"({"id":"c","model":"gpt-4o-2024","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":")" + big + R"(","tool_calls":[{"id":"t1","type":"function","function":)"
       R"({"name":"f","arguments":")" + Text(5000) + R"("}},{"id":"t2","type":"function",)"
       R"("function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"},)"
       R"({"index":1,"message":{"role":"assistant","content":"short"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":3400,"total_tokens":3412}})"},
      {"anthropic, pretty-printed, usage last", "anthropic", "/llm/rest/x/v1/messages",
       "{\n  \"id\": \"m\",\n  \"type\": \"message\",\n  \"model\": \"claude-x\",\n"
       "  \"content\": [\n    {\"type\": \"text\", \"text\": \"" + big + "\"},\n"
       "    {\"type\": \"tool_use\", \"id\": \"tu\", \"name\": \"f\", \"input\": {\"q\": \"" +
           Text(4000, 1) + "\"}}\n  ],\n  \"stop_reason\": \"tool_use\",\n"
       "  \"usage\": {\"input_tokens\": 21, \"output_tokens\": 900,"
       " \"cache_creation_input_tokens\": 4, \"cache_read_input_tokens\": 5}\n}"},
      {"gemini", "google_ai", "/llm/rest/x/v1beta/models/gemini-pro:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":")" + Text(200u << 10, 2) +
           R"("}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":7,)"
           R"("candidatesTokenCount":70,"cachedContentTokenCount":2,"totalTokenCount":77},)"
           R"("modelVersion":"gemini-1.5-pro"})"},
      {"mock", "mock", "/llm/rest/x/anything",
       R"({"text":")" + big + R"(","usage":{"prompt_tokens":5,"completion_tokens":6,)"
       R"("total_tokens":11,"cache_write_tokens":1,"cache_read_tokens":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer within the cap would be kept as it came, and the checks below would say nothing
    // about the digest.
    ASSERT_GT(c.answer.size(), kMaxKeptAnswerBytes);
    const models::LLM llm = LLMOf(c.vendor);
    const platform::http::Request request = RequestAt(c.path);
    auto expected = switches::AnalyzeResponse(llm, {}, 200, c.answer, request);
    ASSERT_TRUE(expected) << expected.error().message();

    // Pieces of an odd size, so that cuts fall everywhere.
    WholeAnswerKeeper keeper(llm, "");
    for (size_t at = 0; at < c.answer.size(); at += 997) {
      keeper.Add(std::string_view(c.answer).substr(at, 997));
    }
    KeptAnswer kept = std::move(keeper).Finish();
    ASSERT_TRUE(kept.recorded.has_value());
    EXPECT_EQ(*kept.recorded, c.answer.substr(0, kMaxKeptAnswerBytes));
    // The long strings shrink to about 256 bytes each, so an answer of 200 KiB or more comes down
    // to its structure and short fields.
    EXPECT_LT(kept.analysed.size(), 4096u);
    boost::system::error_code ec;
    (void)boost::json::parse(kept.analysed, ec);
    EXPECT_FALSE(ec) << ec.message() << ": " << kept.analysed;
    auto got = switches::AnalyzeResponse(llm, {}, 200, kept.analysed, request);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Of(**got), Of(**expected));
  }
}

TEST(ProxyUsageScan, AnswersUnderTheCapOrKeptWholeAreKeptAsTheyCame) {
  const std::string small = R"({"usage":{"prompt_tokens":1}})";
  const std::string big = "{\"text\":\"" + Text(200u << 10) + "\"}";
  struct Case {
    std::string name, vendor, encoding, answer;
    bool whole;
  };
  // The answer of exactly the cap is all spaces, which a digest would drop, so equality shows that
  // it was not digested. The last two cases share the text and differ in vendor alone: huggingface
  // keeps it whole, openai does not.
  const std::vector<Case> cases = {
      {"under the cap", "openai", "", small, true},
      {"exactly the cap", "openai", "", std::string(kMaxKeptAnswerBytes, ' '), true},
      {"compressed", "openai", "gzip", big, true},
      {"hugging face estimates from the text", "huggingface", "", big, true},
      {"past the cap", "openai", "", big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeAnswerKeeper keeper(LLMOf(c.vendor), c.encoding);
    for (size_t at = 0; at < c.answer.size(); at += 4096) {
      keeper.Add(std::string_view(c.answer).substr(at, 4096));
    }
    KeptAnswer kept = std::move(keeper).Finish();
    EXPECT_EQ(!kept.recorded.has_value(), c.whole);
    if (c.whole) {
      EXPECT_EQ(kept.analysed, c.answer);
    }
  }
  // Bodies that are not logged are not kept past the cap either.
  models::LLM quiet = LLMOf("openai");
  quiet.dont_log_bodies = true;
  WholeAnswerKeeper keeper(quiet, "");
  // One piece crosses the cap by itself here, with nothing held before it. recorded is then
  // present but empty, which still tells this answer from one kept whole.
  keeper.Add(big);
  KeptAnswer kept = std::move(keeper).Finish();
  ASSERT_TRUE(kept.recorded.has_value());
  EXPECT_EQ(*kept.recorded, "");
}

// An SSE stream of the given "data:" payloads, as a vendor sends it.
std::string Sse(const std::vector<std::string>& events, std::string_view event_names = "") {
  std::string out;
  for (const std::string& e : events) {
    // With a name given, each event also has a line without data, which the keeper's line-by-line
    // folding has to cope with.
    if (!event_names.empty()) out += "event: " + std::string(event_names) + "\n";
    out += "data: " + e + "\n\n";
  }
  return out;
}

// The whole stream's analysis sets the expected figures, and the kept head, middle events, tail
// and counts must add up to them. Events that matter stand at the start, in the middle and at the
// end, to exercise each part.
TEST(ProxyUsageScan, AStreamPastTheCapIsAnalysedAsTheWholeStream) {
  const std::string content = Text(700);
  std::vector<std::string> openai;
  for (int i = 0; i < 600; ++i) {
    openai.push_back(R"({"id":"s","model":"gpt-4o","choices":[{"index":0,"delta":{"content":")" +
                     content + R"("},"finish_reason":null}]})");
    // More than 200 KB of events follow this point, far beyond the 64 KiB tail, and it lies about
    // halfway through a stream over three caps long. Neither head nor tail can hold these two
    // events, so the figures depend on folding.
    if (i == 300) {
      // A tool call and a usage event in the middle of the stream.
      openai.push_back(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"a"},{"id":"b"}]},)"
                       R"("finish_reason":"tool_calls"}]})");
      openai.push_back(R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":5}})");
    }
  }
  std::vector<std::string> openai_usage_last = openai;
  openai_usage_last.push_back(
      R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":600}})");
  openai_usage_last.push_back("[DONE]");
  std::vector<std::string> broken = openai;
  // Truncated JSON makes the whole stream's analysis fail. The kept part must fail with the same
  // message, so a bad event may not vanish on the way.
  broken[200] = R"({"choices":[)";

  std::vector<std::string> anthropic = {
      R"({"type":"message_start","message":{"id":"m","model":"claude-x","usage":{"input_tokens":30,)"
      R"("output_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3}}})"};
  for (int i = 0; i < 600; ++i) {
    // Holds for i of 50, 150 and so on to 550, giving six tool starts across the stream. Those in
    // dropped lines must come from the keeper's counts.
    if (i % 100 == 50) {
      anthropic.push_back(R"({"type":"content_block_start","index":1,"content_block":)"
                          R"({"type":"tool_use","id":"t","name":"f","input":{}}})");
    }
    anthropic.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                        R"("text":")" + content + R"("}})");
    if (i == 400) {
      anthropic.push_back(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":7}})");
    }
  }
  anthropic.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                      R"("usage":{"output_tokens":650}})");
  anthropic.push_back(R"({"type":"message_stop"})");

  std::vector<std::string> gemini;
  // The candidates count runs from 0 to 299, so figures taken from the wrong chunk would not
  // match.
  for (int i = 0; i < 300; ++i) {
    gemini.push_back(R"({"candidates":[{"content":{"parts":[{"text":")" + content +
                     R"("}]}}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":)" +
                     std::to_string(i) + R"(},"modelVersion":"gemini-x"})");
  }

  // Gemini without "alt=sse": one JSON array of chunks, pretty-printed.
  std::string gemini_array = "[";
  for (size_t i = 0; i < gemini.size(); ++i) {
    // Strips each chunk's outer braces and puts them back on lines of their own. The document is
    // thus full of newlines, yet no line is an event, so folding it by lines would break it up.
    gemini_array += (i == 0 ? "{\n" : ",\r\n{\n") + gemini[i].substr(1, gemini[i].size() - 2) +
                    "\n}";
  }
  gemini_array += "]";
  std::string gemini_one_line = "[";
  // There is no newline at all here, so a keeper that waited for line ends would hold the entire
  // stream.
  for (size_t i = 0; i < gemini.size(); ++i) gemini_one_line += (i == 0 ? "" : ",") + gemini[i];
  gemini_one_line += "]";

  // What a digest of events may hold: the head, the tail, a last line.
  constexpr size_t kEvents = kMaxKeptAnswerBytes + kStreamTailBytes + 8192;
  struct Case {
    std::string name, vendor, path, stream;
    // An upper limit that shows the keeper dropped something. The arrays get two thirds of their
    // size, as each chunk's structure stays and just its text shrinks.
    size_t max_kept = kEvents;
    bool fails = false;  // the whole stream's analysis fails
  };
  const std::vector<Case> cases = {
      {"openai, usage in the middle", "openai", "/v1/chat/completions", Sse(openai)},
      {"openai, usage last", "openai", "/v1/chat/completions", Sse(openai_usage_last)},
      {"openai, a broken event", "openai", "/v1/chat/completions", Sse(broken), kEvents, true},
      {"anthropic", "anthropic", "/v1/messages", Sse(anthropic, "x")},
      {"gemini", "google_ai", "/v1beta/models/gemini-x:streamGenerateContent", Sse(gemini)},
      // Every chunk stays, its text cut.
      {"gemini, one JSON array", "google_ai", "/v1beta/models/gemini-x:streamGenerateContent",
       gemini_array, gemini_array.size() * 2 / 3},
      {"gemini, one JSON array on one line", "google_ai",
       "/v1beta/models/gemini-x:streamGenerateContent", gemini_one_line,
       gemini_one_line.size() * 2 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.stream.size(), 3 * kMaxKeptAnswerBytes);
    const models::LLM llm = LLMOf(c.vendor);
    const platform::http::Request request = RequestAt(c.path);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < c.stream.size(); at += 1024) pieces.push_back(c.stream.substr(at, 1024));
    auto expected = switches::AnalyzeStreamingResponse(llm, {}, 200, c.stream, request, pieces);
    ASSERT_EQ(expected.has_value(), !c.fails) << (expected ? "" : expected.error().message());

    StreamKeeper keeper(llm);
    // Add takes its argument by value, so pieces stays intact for the comparison with the last
    // chunk below.
    for (const std::string& piece : pieces) keeper.Add(piece);
    KeptAnswer kept = std::move(keeper).Finish();
    ASSERT_TRUE(kept.recorded.has_value());
    EXPECT_EQ(*kept.recorded, c.stream.substr(0, kMaxKeptAnswerBytes));
    EXPECT_LT(kept.analysed.size(), c.max_kept);
    ASSERT_FALSE(kept.chunks.empty());
    EXPECT_EQ(kept.chunks.back(), pieces.back());
    auto got = switches::AnalyzeStreamingResponse(llm, {}, 200, kept.analysed, request, kept.chunks);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error().message(), expected.error().message());
      continue;
    }
    EXPECT_EQ(Of(**got, kept.more_choices, kept.more_tool_calls), Of(**expected));
  }
}

// Two pieces in give two chunks out, and the analysed text is their plain concatenation.
TEST(ProxyUsageScan, AStreamUnderTheCapIsKeptPieceByPiece) {
  StreamKeeper keeper(LLMOf("openai"));
  keeper.Add("data: {\"choices\":[]}\n\n");
  keeper.Add("data: [DONE]\n\n");
  KeptAnswer kept = std::move(keeper).Finish();
  EXPECT_FALSE(kept.recorded.has_value());
  EXPECT_EQ(kept.analysed, "data: {\"choices\":[]}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(kept.chunks.size(), 2u);
}

}  // namespace
}  // namespace pontrel::proxy::stages
