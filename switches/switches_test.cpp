/*
 * Checks the switch by calling its free functions directly: the lookup of adapters by name, the
 * choice of driver, the detection of streaming requests and the extraction of answer text. The
 * first two tests call the lookup functions one by one. The other three put their inputs in a
 * table and run each row under SCOPED_TRACE, so a failure names its row. Many error texts are
 * compared word for word, so rewording a message in the switch or an adapter breaks a test here.
 */
#include "switches/switches.h"

#include <gtest/gtest.h>

#include "quillet/httputil/doer.h"

namespace pontrel::switches {
namespace {

// Sets no key and no endpoint; a test whose driver needs them adds them to the returned value.
models::LLM LLMOf(std::string vendor) {
  models::LLM llm;
  llm.id = 7;
  llm.vendor = std::move(vendor);
  return llm;
}

platform::http::Request RequestWith(std::string path, std::string body, std::string query = "") {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  // Copied from r.path because the parameter has already been moved from. The query is left out of
  // the target, so the "alt=sse" rows reach the detection through raw_query alone.
  r.target = r.path;
  r.raw_query = std::move(query);
  r.body = std::move(body);
  return r;
}

TEST(VendorSwitch, KnowsEveryVendorNameExactly) {
  // The count and the eight lookups work together: an added name fails the count, a renamed one
  // fails its lookup.
  EXPECT_EQ(VendorMap().size(), 8u);
  for (const char* name :
       {"openai", "anthropic", "mock", "ollama", "vertex", "google_ai", "huggingface", "bedrock"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(NewVendor(name));
  }
  models::App app;
  platform::http::Request request = RequestWith("/v1/chat/completions", "{}");
  platform::http::ClientRequest upstream;
  // Near misses: a name must match in full and in its exact case, and the empty name gets no
  // default adapter.
  for (const char* name : {"Mock", "google", "", "OpenAI"}) {
    SCOPED_TRACE(name);
    models::LLM llm = LLMOf(name);
    EXPECT_EQ(AnalyzeResponse(llm, app, 200, "{}", request).error().message(), "unsupported vendor");
    EXPECT_EQ(AnalyzeStreamingResponse(llm, app, 200, "", request, {}).error().message(),
              "unsupported vendor");
    EXPECT_EQ(SetVendorAuthHeader(upstream, llm).error().message(), "unsupported vendor");
    EXPECT_EQ(FetchDriver(llm, nullptr, nullptr).error().message(), "unsupported vendor");
    // This function has no error to return, so an unknown name shows up as all-zero counts.
    EXPECT_EQ(GetTokenCounts({}, name), vendors::TokenCounts{});
  }
  // One upstream request went through all four failing calls, so a header left behind by any of
  // them would show here.
  EXPECT_TRUE(upstream.headers.empty());
}

TEST(VendorSwitch, EmbeddersAndDriversWithAClient) {
  // One datasource meets three different failures: a known vendor without an embedder, a name
  // outside the map, and a vendor with an embedder but no model name set.
  models::Datasource d;
  d.embed_vendor = "anthropic";
  EXPECT_EQ(GetEmbedder(d).error().message(), "vendor does not provide an embedder");
  d.embed_vendor = "azure";
  EXPECT_EQ(GetEmbedder(d).error().message(), "unsupported vendor");
  d.embed_vendor = "openai";
  EXPECT_EQ(GetEmbedder(d).error().message(), "missing embed model");

  auto client = WithHTTPClient(quillet::httputil::NewClientDoer(nullptr));
  EXPECT_EQ(FetchDriver(LLMOf("huggingface"), nullptr, nullptr, {client}).error().message(),
            "vendor huggingface does not support custom HTTP client");
  EXPECT_EQ(FetchDriver(LLMOf("mock"), nullptr, nullptr, {client}).error().message(),
            "vendor mock does not support custom HTTP client");
  EXPECT_EQ(FetchDriver(LLMOf("bedrock"), nullptr, nullptr, {client}).error().message(),
            "vendor bedrock uses direct AWS SDK calls, not quillet HTTP clients");
  // The same vendor builds without the option, so the refusal above comes from the client and not
  // from the vendor.
  EXPECT_TRUE(FetchDriver(LLMOf("mock"), nullptr, nullptr));

  models::LLM openai = LLMOf("openai");
  openai.api_key = "k";
  EXPECT_TRUE(FetchDriver(openai, nullptr, nullptr, {client}));

  models::LLM ollama = LLMOf("ollama");
  // Nothing has to listen here, since the model is built but never called.
  ollama.api_endpoint = "http://127.0.0.1:11434";
  EXPECT_TRUE(FetchDriver(ollama, nullptr, nullptr, {client}));
  models::LLM gemini = LLMOf("google_ai");
  gemini.api_key = "k";
  // Compares the kind of the error, not its text, so only the wording may change freely.
  EXPECT_TRUE(FetchDriver(gemini, nullptr, nullptr, {client}).error().Is(ErrorKind::kNotImplemented));
}

TEST(DetectStreamingIntent, FollowsEachVendorsConvention) {
  struct Case {
    const char* name;
    const char* vendor;
    const char* path;
    const char* body;
    const char* query;
    std::optional<bool> want;  // nullopt: an error
    // Read only when `want` is nullopt. An empty string then accepts any message, as in "anthropic
    // broken".
    const char* error;
  };
  // The vendors differ in what they tolerate. An empty body is an error for OpenAI but plain false
  // for mock, which also takes garbage as false. Bedrock's path matches in any case and settles
  // the answer before the body matters: "/model/x/CONVERSE-STREAM" with the body "garbage" gives
  // true. The "alt=sse" value is case-sensitive, so "alt=SSE" gives false.
  const Case cases[] = {
      {"openai stream", "openai", "/v1/chat/completions", R"({"stream": true})", "", true, ""},
      {"openai no member", "openai", "/v1/chat/completions", R"({"model": "x"})", "", false, ""},
      {"openai null", "openai", "/x", "null", "", false, ""},
      {"openai empty", "openai", "/x", "", "", std::nullopt, "empty request body"},
      {"openai wrong kind", "openai", "/x", R"({"stream": "yes"})", "", std::nullopt,
       "failed to parse JSON: cannot unmarshal string into field stream of type bool"},
      {"anthropic broken", "anthropic", "/x", "{", "", std::nullopt, ""},
      {"mock empty", "mock", "/x", "", "", false, ""},
      {"mock garbage", "mock", "/x", "garbage", "", false, ""},
      {"mock stream", "mock", "/x", R"({"stream":true})", "", true, ""},
      {"bedrock path", "bedrock", "/model/x/CONVERSE-STREAM", "garbage", "", true, ""},
      {"bedrock body", "bedrock", "/model/x/converse", R"({"stream":true})", "", true, ""},
      {"gemini path", "google_ai", "/v1beta/models/g:streamGenerateContent", "", "", true, ""},
      {"gemini alt", "vertex", "/v1/models/g:generateContent", "", "alt=sse", true, ""},
      {"gemini alt capitals", "google_ai", "/v1/models/g:generateContent", "", "alt=SSE", false, ""},
      {"unknown", "palm", "/x", "{}", "", std::nullopt,
       "unsupported vendor for streaming detection: palm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Request r = RequestWith(c.path, c.body, c.query);
    Result<bool> got = DetectStreamingIntent(c.vendor, r);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      if (*c.error) {
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
    // Runs after failures as well as successes: the detection must leave the body whole for
    // whoever forwards the request.
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ExtractStreamingChunkText, ReadsTheDataLinesOfEachVendor) {
  struct Case {
    const char* name;
    const char* vendor;
    std::string chunk;
    const char* want;
  };
  // Only "data: " with its blank counts, so "data:{...}" adds nothing, while a "\r" at the line
  // end does no harm. Anthropic text is taken by delta type: an input_json_delta adds nothing even
  // with a "text" member. For Gemini the parts of the first candidate are joined, "a" and "b" to
  // "ab", and the second candidate's "c" is dropped.
  const Case cases[] = {
      {"openai two lines", "openai",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n",
       "Hello"},
      {"done only", "openai", "data: [DONE]\n\n", ""},
      {"no blank after colon", "openai", "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", ""},
      {"cut payload", "openai", "data: {\"choices\":[{\"delta\":{\"con", ""},
      {"anthropic text", "anthropic",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n",
       "hi"},
      {"anthropic json delta", "anthropic",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"text\":\"x\"}}\n",
       ""},
      {"gemini first candidate", "google_ai",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"},{\"text\":\"b\"}]}},"
       "{\"content\":{\"parts\":[{\"text\":\"c\"}]}}]}\n",
       "ab"},
      {"bedrock delta", "bedrock", "data: {\"contentBlockIndex\":0,\"delta\":{\"text\":\"z\"}}\n", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractStreamingChunkText(c.vendor, c.chunk), c.want);
  }
}

TEST(ExtractResponseText, TakesTheAnswerTextByVendor) {
  struct Case {
    const char* name;
    const char* vendor;
    const char* body;
    // An empty string is a successful answer without text; nullopt means the extraction must fail.
    std::optional<std::string> want;
    // Matched as a prefix, because a parse failure goes on with a cause this table does not spell
    // out.
    const char* error_prefix;
  };
  // An empty content or a null choice succeeds with "", but an empty choices list is an error.
  // Anthropic text blocks are joined across a tool_use block, "a" and "b" to "ab", and an answer
  // with tool calls alone fails. A vendor without a format of its own is tried as OpenAI:
  // huggingface yields "c" from that shape, and "[1]" gives the unsupported error.
  const Case cases[] = {
      {"openai empty content", "openai", R"({"choices":[{"message":{"content":""}}]})", "", ""},
      {"openai text", "ollama", R"({"choices":[{"message":{"content":"hi"}}]})", "hi", ""},
      {"openai parts", "openai", R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
       std::nullopt, "failed to parse OpenAI response: "},
      {"openai no choices", "openai", R"({"choices":[]})", std::nullopt,
       "no choices in OpenAI response"},
      {"openai null choice", "openai", R"({"choices":[null]})", "", ""},
      {"anthropic tools only", "anthropic",
       R"({"content":[{"type":"tool_use","id":"1","name":"f","input":{}}]})", std::nullopt,
       "no text content in Anthropic response"},
      {"anthropic text", "anthropic",
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","input":{}},{"type":"text","text":"b"}]})",
       "ab", ""},
      {"gemini", "vertex", R"({"candidates":[{"content":{"parts":[{"text":"x"},{"text":"y"}]}}]})",
       "xy", ""},
      {"gemini none", "google_ai", R"({"candidates":[]})", std::nullopt,
       "no candidates in Google AI response"},
      {"bedrock", "bedrock", R"({"output":{"message":{"content":[{"text":"q"}]}}})", "q", ""},
      {"other vendor list", "huggingface", "[1]", std::nullopt,
       "unsupported vendor for response extraction: huggingface"},
      {"other vendor openai shape", "huggingface", R"({"choices":[{"message":{"content":"c"}}]})",
       "c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ExtractResponseText(c.vendor, c.body);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace pontrel::switches
