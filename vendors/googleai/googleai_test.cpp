/*
 * Checks the Google adapter through New() and the free function ModelFromGoogleURL, mostly with
 * tables whose rows pair an input with the exact result or error text. The proxy tests cover path
 * screening and the replacement of credentials, the analysis tests feed literal bodies and read
 * the record back through its getters, and the last test builds a driver and an embedder. Adapter
 * tests each create their own adapter and share only PathRequest. DriverAndEmbedder also changes
 * an environment variable, which stays changed for the rest of the process.
 */
#include "vendors/googleai/googleai.h"

#include <gtest/gtest.h>

namespace pontrel::vendors::googleai {
namespace {

// Sets target equal to path and leaves the query empty; a test that needs a query fills raw_query
// itself.
platform::http::Request PathRequest(std::string path) {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

// Covers the Vertex form, both Gemini versions, and two paths that must fail: an unsupported
// version and an empty model segment. In the last row two places match, and the leftmost one, "a",
// must win.
TEST(ModelFromGoogleURL, PathForms) {
  struct Case {
    const char* path;
    const char* model;  // empty when none
  };
  const Case cases[] = {
      {"/projects/p/locations/us-east1/publishers/google/models/gemini-1.5-pro:generateContent",
       "gemini-1.5-pro"},
      {"/llm/rest/g/v1beta/models/gemini-2.0-flash:generateContent", "gemini-2.0-flash"},
      {"/v1/models/gemini-pro", "gemini-pro"},
      {"/v1alpha/models/gemini-pro:generateContent", ""},
      {"/v1beta/models/", ""},
      {"/x/v1/models/a/v1beta/models/b", "a"},
  };
  for (const Case& c : cases) {
    auto got = ModelFromGoogleURL(c.path);
    // An empty expected model stands for failure, so the error text is compared instead of a
    // value.
    if (*c.model == '\0') {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), "model ID not found in URL");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.model);
    }
  }
}

// Runs both channel kinds against both endpoints. The upper-case row pins down that the method
// name is matched without regard to case.
TEST(GoogleAIAdapter, ProxyScreenRequestByPath) {
  struct Case {
    const char* path;
    bool streaming_channel;
    const char* error;  // null when it passes
  };
  const Case cases[] = {
      {"/v1beta/models/gemini-2.0-flash:streamGenerateContent", true, nullptr},
      {"/v1beta/models/gemini-2.0-flash:streamGenerateContent", false,
       "streaming is not allowed for this endpoint"},
      {"/v1beta/models/gemini-2.0-flash:STREAMGENERATECONTENT", false,
       "streaming is not allowed for this endpoint"},
      {"/v1beta/models/gemini-2.0-flash:generateContent", true,
       "streaming is required for this endpoint"},
      {"/v1beta/models/gemini-2.0-flash:generateContent", false, nullptr},
  };
  auto adapter = New();
  for (const Case& c : cases) {
    platform::http::Request r = PathRequest(c.path);
    r.raw_query = "alt=sse";  // the query plays no part
    Status got = adapter->ProxyScreenRequest({}, r, c.streaming_channel);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Each row starts with a client token in the header, and both the header and the final URL must
// end up with the LLM's key.
TEST(GoogleAIAdapter, ProxySetAuthHeaderReplacesClientCredentials) {
  struct Case {
    const char* url;
    const char* key;
    const char* want_url;
  };
  // In the row with key "k/1", "a+b" and "%2F" are decoded and encoded back to the same text,
  // while the new key is escaped to "k%2F1" and sorted between alpha and zeta. The last two rows
  // differ in one point: with an empty LLM key, a URL without a key stays as it is, but a client's
  // key is still overwritten, leaving "key=".
  const Case cases[] = {
      {"https://g.example/v1beta/models/m:streamGenerateContent?alt=sse&key=app-token",
       "llm-key", "https://g.example/v1beta/models/m:streamGenerateContent?alt=sse&key=llm-key"},
      // Already the LLM's key: left exactly as it was, order included.
      {"https://g.example/m?zeta=1&key=llm-key&alpha=2", "llm-key",
       "https://g.example/m?zeta=1&key=llm-key&alpha=2"},
      {"https://g.example/m?zeta=a+b&alpha=%2F", "k/1",
       "https://g.example/m?alpha=%2F&key=k%2F1&zeta=a+b"},
      {"https://g.example/m?key=a&key=b", "c", "https://g.example/m?key=c"},
      {"https://g.example/m", "k", "https://g.example/m?key=k"},
      {"https://g.example/m", "", "https://g.example/m"},
      {"https://g.example/m?key=app", "", "https://g.example/m?key="},
  };
  auto adapter = New();
  for (const Case& c : cases) {
    models::LLM llm;
    llm.api_key = c.key;
    platform::http::ClientRequest up;
    up.url = c.url;
    // Set under a lower-case name, so the check below also shows that header names are matched
    // without regard to case.
    up.headers.Set("x-goog-api-key", "app-token");
    ASSERT_TRUE(adapter->ProxySetAuthHeader(up, llm).has_value());
    EXPECT_EQ(up.url, c.want_url) << c.url;
    EXPECT_EQ(up.headers.Get("X-Goog-Api-Key"), c.key) << c.url;
  }
}

// Walks down the order of name sources: the body's "modelVersion", the path, then the fixed
// fallback. The first body also has a "model" field, which must not be used.
TEST(GoogleAIAdapter, AnalyzeResponseModelName) {
  struct Case {
    const char* body;
    const char* path;
    const char* model;
  };
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"model":"x","modelVersion":"gemini-2.0-flash-001"})",
       "/v1beta/models/gemini-pro:generateContent", "gemini-2.0-flash-001"},
      {R"({"candidates":[]})", "/v1beta/models/gemini-pro:generateContent", "gemini-pro"},
      {R"({"candidates":[]})", "/llm/rest/g/other", "googleai-gemini-no-id"},
  };
  auto adapter = New();
  for (const Case& c : cases) {
    auto got = adapter->AnalyzeResponse({}, {}, 200, c.body, PathRequest(c.path));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ((*got)->GetModel(), c.model);
  }
}

// Response tokens are 5 + 3 = 8, since thoughts are added to the candidates' count. The part with
// a "name" and no text is what makes the tool count 1.
TEST(GoogleAIAdapter, AnalyzeResponseUsageAndErrors) {
  auto adapter = New();
  auto got = adapter->AnalyzeResponse(
      {}, {}, 200,
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"name":"f","args":{}}]}}],)"
      R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":3,"cachedContentTokenCount":4}})",
      PathRequest("/v1/models/m"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->GetPromptTokens(), 10);
  EXPECT_EQ((*got)->GetResponseTokens(), 8);
  EXPECT_EQ((*got)->GetCacheReadPromptTokens(), 4);
  EXPECT_EQ((*got)->GetToolCount(), 1);
  EXPECT_EQ((*got)->GetChoiceCount(), 1);

  // A vendor error in JSON still decodes, giving a record with zero counts instead of a failure.
  auto vendor_error = adapter->AnalyzeResponse(
      {}, {}, 400, R"({"error":{"code":400,"message":"bad"}})", PathRequest("/v1/models/m"));
  ASSERT_TRUE(vendor_error.has_value());
  EXPECT_EQ((*vendor_error)->GetPromptTokens(), 0);
  EXPECT_EQ((*vendor_error)->GetChoiceCount(), 0);

  // This fails because the body is not JSON; the 502 plays no part, as the adapter ignores the
  // status.
  EXPECT_FALSE(adapter->AnalyzeResponse({}, {}, 502, "bad gateway", PathRequest("/")).has_value());
}

// Feeds the accepted body forms (SSE, array, single object) and the ways a body can yield no
// chunk. Failures come in two kinds: the body could not be decoded, or it was readable but held
// nothing.
TEST(GoogleAIAdapter, AnalyzeStreamingResponseForms) {
  // Spliced into several bodies below, where it must give 12 prompt tokens, 30 + 8 = 38 completion
  // tokens and 4 cached ones.
  const std::string usage =
      R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":30,"thoughtsTokenCount":8,"cachedContentTokenCount":4})";
  struct Case {
    const char* name;
    std::string body;
    const char* path;
    int64_t prompt;
    int64_t completion;
    int64_t cache_read;
    const char* model;
    const char* error_prefix;  // null on success
  };
  // The first body mixes an indented first line, an earlier usage count of 1, a broken chunk, an
  // event line, "data:" without a blank, a "\r\n" ending and the "[DONE]" mark. Only the last
  // decodable chunk may show in the result. The row with usage in its first chunk alone expects
  // zeros, because earlier chunks are not consulted.
  const Case cases[] = {
      {"sse, last chunk counts",
       "\n  data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n\n"
       "data: {\"usageMetadata\":{\"promptTokenCount\":1}}\n"
       "data: {broken\n"
       "event: message\n"
       "data:{\"modelVersion\":\"gemini-2.0-flash-001\"," + usage + "}\r\n"
       "data: [DONE]\n",
       "/v1beta/models/gemini-pro:streamGenerateContent", 12, 38, 4, "gemini-2.0-flash-001",
       nullptr},
      {"json array", "[{\"candidates\":[]},\n{" + usage + "}]",
       "/v1beta/models/gemini-pro:streamGenerateContent", 12, 38, 4, "gemini-pro", nullptr},
      {"one object", "{" + usage + "}", "/nowhere", 12, 38, 4, "googleai-gemini-no-id", nullptr},
      {"last chunk without usage", "[{" + usage + "},{\"candidates\":[]}]", "/v1/models/m", 0, 0,
       0, "m", nullptr},
      {"event line first is no SSE", "event: x\ndata: {}\n", "/", 0, 0, 0, "",
       "failed to unmarshal googleai streaming response: "},
      {"plain text", "hello", "/", 0, 0, 0, "", "failed to unmarshal googleai streaming response: "},
      {"empty array", "[]", "/", 0, 0, 0, "", "googleai streaming response contained no chunks"},
      {"sse without chunks", "data: [DONE]\n", "/", 0, 0, 0, "",
       "googleai streaming response contained no chunks"},
  };
  auto adapter = New();
  for (const Case& c : cases) {
    auto got = adapter->AnalyzeStreamingResponse({}, {}, 200, c.body, PathRequest(c.path), {});
    if (c.error_prefix != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the beginning is compared, since the rest of a decoding message comes from the JSON
      // reader.
      EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ((*got)->GetPromptTokens(), c.prompt) << c.name;
    EXPECT_EQ((*got)->GetResponseTokens(), c.completion) << c.name;
    EXPECT_EQ((*got)->GetCacheReadPromptTokens(), c.cache_read) << c.name;
    EXPECT_EQ((*got)->GetChoiceCount(), 1) << c.name;
    EXPECT_EQ((*got)->GetModel(), c.model) << c.name;
  }
}

// Token entries count only when stored as Int32. In the first choice the 7 thinking tokens are an
// Int and are ignored, so the total is 10 + 5 = 15. The second has no output entry, and its 2
// thinking tokens alone form the response.
TEST(GoogleAIAdapter, TokenCountsOnlyFrom32BitIntegers) {
  using quillet::llms::Int;
  using quillet::llms::Int32;
  using quillet::llms::Int64;
  auto adapter = New();
  quillet::llms::ContentChoice c32;
  c32.generation_info = {{"input_tokens", Int32{10}}, {"output_tokens", Int32{5}},
                         {"ThinkingTokens", Int{7}}};
  EXPECT_EQ(adapter->GetTokenCounts(c32), (TokenCounts{15, 10, 5}));
  quillet::llms::ContentChoice thinking;
  thinking.generation_info = {{"input_tokens", Int32{1}}, {"ThinkingTokens", Int32{2}}};
  EXPECT_EQ(adapter->GetTokenCounts(thinking), (TokenCounts{3, 1, 2}));
  // Neither entry is an Int32, so the counts equal a default TokenCounts.
  quillet::llms::ContentChoice c64;
  c64.generation_info = {{"input_tokens", Int64{10}}, {"output_tokens", Int{5}}};
  EXPECT_EQ(adapter->GetTokenCounts(c64), (TokenCounts{}));
  EXPECT_TRUE(adapter->ProvidesEmbedder());
}

}  // namespace
}  // namespace pontrel::vendors::googleai

namespace pontrel::vendors::googleai {
namespace {

// GOOGLE_API_KEY is blanked first, so that a key set on the machine running the test cannot stand
// in for the missing one. Without a key the driver must be refused, with the adapter's own prefix
// on the message; with one, driver and embedder are both created.
TEST(GoogleAIAdapter, DriverAndEmbedder) {
  ::setenv("GOOGLE_API_KEY", "", 1);
  auto adapter = New();
  models::LLM keyless;
  auto refused = adapter->GetDriver(keyless, nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to create google_ai driver: "))
      << refused.error().message();

  models::LLM llm;
  llm.api_key = "k";
  // Null settings are allowed: the driver is then built without a default model from the adapter.
  EXPECT_TRUE(adapter->GetDriver(llm, nullptr, nullptr).has_value());
  models::Datasource ds;
  ds.embed_api_key = "k";
  ds.embed_model = "text-embedding-004";
  auto embedder = adapter->GetEmbedder(ds);
  ASSERT_TRUE(embedder.has_value()) << embedder.error().message();
  EXPECT_NE(embedder->get(), nullptr);
}

}  // namespace
}  // namespace pontrel::vendors::googleai
