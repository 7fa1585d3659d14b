/*
 * Checks the Ollama adapter on both of its sides. Analysis, screening, headers and token counts
 * are tested on values in memory, while chat and embedding calls run against a local FakeServer
 * whose recorded requests are then inspected. Several tests set a key on purpose and assert that
 * no Authorization header was sent. The driver tests also fix how the server address is chosen
 * when no endpoint is configured.
 */
#include "vendors/ollama/ollama.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "quillet/llms/ollama/ollama_llm.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"
#include "tests/fakes/vendors/ollama/fake_ollama.h"

namespace pontrel::vendors::ollama {
namespace {

using tests::fakes::FakeServer;
using tests::fakes::vendors::RunAsync;
using tests::fakes::vendors::ollama::ChatLine;
using tests::fakes::vendors::ollama::Ndjson;
namespace llms = quillet::llms;

// The path is moved into r.path first and the target copied from there, since the parameter can no
// longer be relied on after the move.
platform::http::Request RequestWith(std::string path, std::string body) {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.target = r.path;
  r.body = std::move(body);
  return r;
}

// The client's "Bearer app-token" must be gone in each case. "Bearer tok" shows that a stored
// scheme is sent unchanged and not doubled.
TEST(OllamaAdapter, AuthorizationIsTheKeyAsStored) {
  const struct {
    const char* key;
  } cases[] = {{"abc"}, {""}, {"Bearer tok"}};
  for (const auto& c : cases) {
    platform::http::ClientRequest upstream;
    upstream.headers.Set("Authorization", "Bearer app-token");
    models::LLM llm;
    llm.api_key = c.key;
    ASSERT_TRUE(New()->ProxySetAuthHeader(upstream, llm));
    // With an empty key the header is still present, holding an empty value. Checking presence
    // separately tells that from a header that was removed.
    EXPECT_TRUE(upstream.headers.Has("Authorization")) << c.key;
    EXPECT_EQ(upstream.headers.Get("Authorization"), c.key);
  }
}

// Values of another type are not converted: the text "10" and the float 5.0 each add 0. In the
// cache case the 3 raises the total from 15 to 18 and leaves the prompt at 10.
TEST(OllamaAdapter, TokenCountsReadOnlyMachineWordIntegers) {
  const struct {
    const char* name;
    llms::GenerationInfo info;
    TokenCounts want;
  } cases[] = {
      {"counts", {{"PromptTokens", llms::Int{10}}, {"CompletionTokens", llms::Int{5}}}, {15, 10, 5}},
      {"cache keys add to the total",
       {{"PromptTokens", llms::Int{10}},
        {"CompletionTokens", llms::Int{5}},
        {"CacheReadInputTokens", llms::Int{3}}},
       {18, 10, 5}},
      {"text and float count as 0",
       {{"PromptTokens", std::string("10")}, {"CompletionTokens", 5.0}}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    llms::ContentChoice choice;
    choice.generation_info = c.info;
    EXPECT_EQ(New()->GetTokenCounts(choice), c.want) << c.name;
  }
}

// Both calls pass the same answer body, so the path alone decides between the counts 4 and 2 and
// the error.
TEST(OllamaAdapter, AnalysesOnlyOpenAICompatiblePaths) {
  models::LLM llm;
  models::App app;
  const std::string body = R"({"model":"llama3","usage":{"prompt_tokens":4,"completion_tokens":2}})";
  auto compatible = New()->AnalyzeResponse(llm, app, 200, body, RequestWith("/v1/chat/completions", ""));
  ASSERT_TRUE(compatible) << compatible.error().message();
  EXPECT_EQ((*compatible)->GetPromptTokens(), 4);
  EXPECT_EQ((*compatible)->GetResponseTokens(), 2);
  auto native = New()->AnalyzeResponse(llm, app, 200, body, RequestWith("/api/chat", ""));
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message(), "[analyse response] unknown completions endpoint: /api/chat");
}

// The same body is sent through both channels: "stream":true is accepted on the streaming one and
// refused on the other.
TEST(OllamaAdapter, ScreensTheStreamFlagAgainstTheChannel) {
  models::LLM llm;
  EXPECT_TRUE(New()->ProxyScreenRequest(llm, RequestWith("/v1/chat/completions", R"({"stream":true})"),
                                        true));
  EXPECT_FALSE(New()->ProxyScreenRequest(
      llm, RequestWith("/v1/chat/completions", R"({"stream":true})"), false));
}

TEST(OllamaAdapter, DriverTalksToTheEndpointWithoutAuthorization) {
  FakeServer server;
  // The single line is marked as the final one and carries the counts 2 and 1, which come back
  // below as {3, 2, 1}.
  server.Route("POST", "/api/chat", Ndjson({ChatLine("hi", true, 2, 1)}));
  models::LLM llm;
  llm.api_endpoint = server.url();
  llm.api_key = "secret";
  models::LLMSettings settings;  // empty model name is passed on
  auto driver = New()->GetDriver(llm, &settings, nullptr);
  ASSERT_TRUE(driver) << driver.error().message();
  std::vector<llms::MessageContent> messages = {llms::TextMessage("human", "hi")};
  // The lambda captures by reference, which works because RunAsync returns the result only after
  // the coroutine has finished with the driver and messages.
  auto r = RunAsync([&]() -> boost::asio::awaitable<Result<llms::ContentResponse>> {
    co_return co_await (*driver)->GenerateContent(messages, {});
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(New()->GetTokenCounts(r->choices[0]), (TokenCounts{3, 2, 1}));
  auto request = server.requests().at(0);
  EXPECT_FALSE(request.headers.Has("Authorization"));
  auto body = platform::json::Parse(request.body);
  ASSERT_TRUE(body);
  // The empty model name reaches the server as an empty string; it is neither dropped nor
  // replaced.
  EXPECT_EQ(body->at("model"), "");
}

// The URLs are read after the variable has been unset, so the first result proves that the host is
// taken when the driver is created. A bare host gains the http scheme and port 11434.
TEST(OllamaAdapter, DriverWithoutEndpointUsesOllamaHost) {
  models::LLM llm;
  ::setenv("OLLAMA_HOST", "10.1.2.3", 1);
  auto from_env = New()->GetDriver(llm, nullptr, nullptr);
  ::unsetenv("OLLAMA_HOST");
  auto fallback = New()->GetDriver(llm, nullptr, nullptr);
  ASSERT_TRUE(from_env && fallback);
  auto url = [](const std::unique_ptr<llms::Model>& m) {
    return dynamic_cast<quillet::llms::ollama::LLM&>(*m).client().URL("/api/chat");
  };
  EXPECT_EQ(url(*from_env), "http://10.1.2.3:11434/api/chat");
  EXPECT_EQ(url(*fallback), "http://127.0.0.1:11434/api/chat");

  // A malformed address is refused when the driver is created, before any request is made.
  llm.api_endpoint = "::bad";
  auto bad = New()->GetDriver(llm, nullptr, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to create ollama driver: invalid server URL: ::bad");
}

// The first datasource has a URL but no model, and the missing model is what gets reported. The
// second sets a key to show that it is not sent, and expects the one row of "embeddings" back as
// the vector.
TEST(OllamaAdapter, Embedder) {
  models::Datasource no_model;
  no_model.embed_url = "http://127.0.0.1:1";
  auto refused = New()->GetEmbedder(no_model);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "missing embed model");

  FakeServer server;
  server.Route("POST", "/api/embed", tests::fakes::FakeAnswer::Fixed(200, R"({"embeddings":[[1,2]]})"));
  models::Datasource d;
  d.embed_url = server.url();
  d.embed_model = "nomic-embed-text";
  d.embed_api_key = "unused";
  auto embedder = New()->GetEmbedder(d);
  ASSERT_TRUE(embedder) << embedder.error().message();
  auto v = RunAsync([&]() -> boost::asio::awaitable<Result<quillet::embeddings::Vector>> {
    co_return co_await (*embedder)->EmbedQuery("a\nb");
  });
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (quillet::embeddings::Vector{1, 2}));
  auto request = server.requests().at(0);
  EXPECT_FALSE(request.headers.Has("Authorization"));
  auto body = platform::json::Parse(request.body);
  EXPECT_EQ(body->at("model"), "nomic-embed-text");
  EXPECT_TRUE(New()->ProvidesEmbedder());
}

}  // namespace
}  // namespace pontrel::vendors::ollama
