#include "vendors/vertex/vertex.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pontrel::vendors::vertex {
namespace {

constexpr std::string_view kRefusal =
    "vertex APIs are strongly tied to the gcloud client libraries and use gRPC, so they are not "
    "available in the proxy";

platform::http::Request PathRequest(std::string path) {
  platform::http::Request r;
  r.path = std::move(path);
  return r;
}

TEST(VertexAdapter, RefusesEveryProxiedRequest) {
  auto adapter = New();
  for (bool streaming : {false, true}) {
    for (const char* path : {"/v1/projects/p/locations/l/publishers/google/models/m:generateContent",
                             "/", "/models/m:streamGenerateContent"}) {
      platform::http::Request r = PathRequest(path);
      r.body = R"({"stream":true})";
      Status got = adapter->ProxyScreenRequest({}, r, streaming);
      ASSERT_FALSE(got.has_value()) << path;
      EXPECT_EQ(got.error().message(), kRefusal);
    }
  }
}

TEST(VertexAdapter, AuthorizationReplacesTheClients) {
  models::LLM llm;
  llm.api_key = "ya29.token";
  platform::http::ClientRequest up;
  up.headers.Set("Authorization", "Bearer app-token");
  ASSERT_TRUE(New()->ProxySetAuthHeader(up, llm).has_value());
  EXPECT_EQ(up.headers.Get("Authorization"), "Bearer ya29.token");
}

TEST(VertexAdapter, AnalyzeResponseModel) {
  struct Case {
    const char* body;
    const char* path;
    const char* model;
  };
  const Case cases[] = {
      {R"({"modelVersion":"gemini-1.5-pro-002"})", "/models/other", "gemini-1.5-pro-002"},
      {"{}", "/x/models/gemini-1.5-pro:generateContent", "gemini-1.5-pro:generateContent"},
      {"{}", "/x/models/a/b", "googleai-gemini-no-id"},
      {R"({"error":"policy_violation","detail":"x"})", "/nowhere", "googleai-gemini-no-id"},
  };
  auto adapter = New();
  for (const Case& c : cases) {
    auto got = adapter->AnalyzeResponse({}, {}, 200, c.body, PathRequest(c.path));
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
    EXPECT_EQ((*got)->GetModel(), c.model) << c.path;
    EXPECT_EQ((*got)->GetPromptTokens(), 0);
  }
  EXPECT_FALSE(adapter->AnalyzeResponse({}, {}, 200, "not json", PathRequest("/")).has_value());
}

TEST(VertexAdapter, StreamsAreNotCounted) {
  for (const char* body : {"", "data: {\"usageMetadata\":{\"promptTokenCount\":5}}\n"}) {
    auto got = New()->AnalyzeStreamingResponse({}, {}, 200, body, PathRequest("/"), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->GetModel(), "vertex");
    EXPECT_EQ((*got)->GetPromptTokens(), 0);
    EXPECT_EQ((*got)->GetResponseTokens(), 0);
  }
}

TEST(VertexAdapter, EndpointFormats) {
  auto adapter = New();
  for (const char* endpoint : {"https://host:443", "my-project", ""}) {
    models::LLM llm;
    llm.api_endpoint = endpoint;
    EXPECT_EQ(adapter->GetDriver(llm, nullptr, nullptr).error().message(),
              "invalid API endpoint format (must be project:location)")
        << endpoint;
  }
  models::Datasource ds;
  ds.db_conn_string = "postgres://u:p@h:5432/db";
  EXPECT_EQ(adapter->GetEmbedder(ds).error().message(),
            "Connection string endpoint format (must be project:location)");
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  models::LLM llm;
  llm.api_endpoint = "my-project:us-central1";
  auto driver = adapter->GetDriver(llm, nullptr, nullptr);
  EXPECT_TRUE(driver.has_value()) << driver.error().message();
  models::Datasource vertex_ds;
  vertex_ds.db_conn_string = "my-project:europe-west4";
  vertex_ds.db_conn_api_key = "k";
  auto embedder = adapter->GetEmbedder(vertex_ds);
  EXPECT_TRUE(embedder.has_value()) << embedder.error().message();
  models::LLM bad_location;
  bad_location.api_endpoint = "p:not a host";
  auto refused = adapter->GetDriver(bad_location, nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to create vertex driver: "))
      << refused.error().message();
  auto split = SplitProjectLocation("my-project:us-central1");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->project, "my-project");
  EXPECT_EQ(split->location, "us-central1");
}

TEST(VertexAdapter, TokenCounts) {
  quillet::llms::ContentChoice choice;
  choice.generation_info = {{"input_tokens", quillet::llms::Int32{7}}};
  EXPECT_EQ(New()->GetTokenCounts(choice), (TokenCounts{7, 7, 0}));
}

}  // namespace
}  // namespace pontrel::vendors::vertex
