/*
 * These tests pin down the Hugging Face adapter through its public functions, building a fresh
 * adapter with New() for nearly every call. Answer analysis, screening and header tests work on
 * in-memory requests, while the wrapper test sends a real HTTP request to a local FakeServer. The
 * driver and embedder test clears the process environment first, because a token found there would
 * turn its expected failures into successes.
 */
#include "vendors/huggingface/huggingface.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"
#include "tests/fakes/vendors/huggingface/fake_huggingface.h"

namespace pontrel::vendors::huggingface {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using tests::fakes::vendors::RunAsync;
namespace llms = quillet::llms;
namespace hf = quillet::llms::huggingface;

// The target is copied from r.path, not from the parameter, which has already been moved from by
// then. Path and target are therefore equal, with no query string.
platform::http::Request RequestWith(std::string path, std::string body) {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.target = r.path;
  r.body = std::move(body);
  return r;
}

// No token anywhere for the test's duration.
class NoTokenEnvironment {
 public:
  // Clears the variables one by one after saving each. nullopt marks a variable that was not set,
  // which keeps it apart from one set to an empty string.
  NoTokenEnvironment() {
    for (const char* name : {"HF_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "HF_TOKEN_PATH", "HF_HOME",
                             "XDG_CACHE_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied into a std::string before unsetenv, since the pointer from getenv may
      // not outlive a change to the environment.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Puts back just the variables that had a value. The others need no step, as the constructor
  // left them unset.
  ~NoTokenEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The model comes from the path alone: "/models/org/extra" gives "org", one segment, and the
// pipeline prefix is found even behind "/llm/rest/hf". Status 500 goes in with each case to show
// that it does not stop the analysis.
TEST(HuggingFaceAdapter, WholeAnswerAnalysisEstimatesTokens) {
  const struct {
    const char* path;
    const char* request_body;
    const char* answer;
    const char* model;
    int64_t prompt;
    int64_t response;
  } cases[] = {
      // {"inputs":"hi"}: the runs inputs and hi (2*1.3 = 2) and 7
      // punctuation characters. The answer: 4 runs (5) and 10 characters,
      // the underscore among them.
      {"/models/mymodel", R"({"inputs":"hi"})", R"([{"generated_text":"hello there"}])", "mymodel",
       9, 15},
      {"/llm/rest/hf/pipeline/feature-extraction/othermodel", "", "", "othermodel", 0, 0},
      {"/models/org/extra", "", "", "org", 0, 0},
      {"/v1/other", "", "", "huggingface-unspecified", 0, 0},
  };
  models::LLM llm;
  models::App app;
  for (const auto& c : cases) {
    auto r = New()->AnalyzeResponse(llm, app, 500, c.answer, RequestWith(c.path, c.request_body));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ((*r)->GetModel(), c.model) << c.path;
    EXPECT_EQ((*r)->GetPromptTokens(), c.prompt) << c.path;
    EXPECT_EQ((*r)->GetResponseTokens(), c.response) << c.path;
  }
  // A stream gives a record with a fixed model name, not the "m" of the path, and no token counts,
  // although both texts hold words.
  auto streamed = New()->AnalyzeStreamingResponse(llm, app, 200, "x y z", RequestWith("/models/m", "a b"), {"x"});
  ASSERT_TRUE(streamed);
  EXPECT_EQ((*streamed)->GetModel(), "huggingFace");
  EXPECT_EQ((*streamed)->GetPromptTokens() + (*streamed)->GetResponseTokens(), 0);
}

// Screening goes by the channel: the streaming channel is refused, while a body with "stream":true
// passes on the other one.
TEST(HuggingFaceAdapter, ScreeningAndAuthorization) {
  models::LLM llm;
  auto refused = New()->ProxyScreenRequest(llm, RequestWith("/models/m", "{}"), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "streaming is not supported for huggingface");
  EXPECT_TRUE(New()->ProxyScreenRequest(llm, RequestWith("/models/m", R"({"stream":true})"), false));

  // The app's own token must not reach the vendor, so the header is replaced even when the key is
  // empty, leaving "Bearer " with nothing after it.
  for (const char* key : {"abc", ""}) {
    platform::http::ClientRequest upstream;
    upstream.headers.Set("Authorization", "Bearer app-token");
    llm.api_key = key;
    ASSERT_TRUE(New()->ProxySetAuthHeader(upstream, llm));
    EXPECT_EQ(upstream.headers.Get("Authorization"), std::string("Bearer ") + key);
  }
}

// Counts of 10 and 5 are present under the keys other adapters read, yet the result stays all
// zero.
TEST(HuggingFaceAdapter, TokenCountsAreZero) {
  llms::ContentChoice choice;
  choice.generation_info = {{"PromptTokens", llms::Int{10}}, {"CompletionTokens", llms::Int{5}}};
  EXPECT_EQ(New()->GetTokenCounts(choice), (TokenCounts{0, 0, 0}));
}

// The environment guard must come before the first GetDriver call. The driver's error carries a
// prefix, whereas the embedder's is the bare client message.
TEST(HuggingFaceAdapter, DriverAndEmbedderNeedAToken) {
  NoTokenEnvironment env;
  models::LLM llm;
  auto driver = New()->GetDriver(llm, nullptr, nullptr);
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error().message(),
            std::string("failed to create huggingface driver: ") + std::string(hf::kErrMissingToken));
  models::Datasource d;
  d.embed_model = "sentence/mini";
  auto embedder = New()->GetEmbedder(d);
  ASSERT_FALSE(embedder);
  EXPECT_EQ(embedder.error().message(), hf::kErrMissingToken);

  llm.api_key = "k";
  // Null settings and settings with an empty model name differ: the first gives "gpt2", the second
  // passes the empty name on.
  auto default_model = New()->GetDriver(llm, nullptr, nullptr);
  ASSERT_TRUE(default_model);
  EXPECT_EQ(dynamic_cast<hf::LLM&>(**default_model).client().model(), "gpt2");
  EXPECT_EQ(dynamic_cast<hf::LLM&>(**default_model).client().token(), "k");
  models::LLMSettings settings;
  auto empty_model = New()->GetDriver(llm, &settings, nullptr);
  ASSERT_TRUE(empty_model);
  EXPECT_EQ(dynamic_cast<hf::LLM&>(**empty_model).client().model(), "");
  EXPECT_EQ(dynamic_cast<hf::LLM&>(**empty_model).client().url(), hf::kInferenceAPIURL);

  d.embed_api_key = "ek";
  EXPECT_TRUE(New()->GetEmbedder(d));
  EXPECT_TRUE(New()->ProvidesEmbedder());
}

// The client is built without a model, so the route matches only if the wrapper supplies
// "sentence/mini", its slash kept as a path separator.
TEST(HuggingFaceAdapter, WrapperEmbedsForItsModel) {
  FakeServer server;
  server.Route("POST", "/models/sentence/mini",
               FakeAnswer::Fixed(200, tests::fakes::vendors::huggingface::Vectors(1)));
  auto model = hf::New({hf::WithToken("ek"), hf::WithURL(server.url())});
  ASSERT_TRUE(model);
  auto wrapper = std::make_shared<HFWrapper>(std::shared_ptr<hf::LLM>(std::move(*model)), "sentence/mini");
  auto embedder = quillet::embeddings::NewEmbedder(wrapper);
  ASSERT_TRUE(embedder);
  auto v = RunAsync([&]() -> boost::asio::awaitable<Result<quillet::embeddings::Vector>> {
    co_return co_await (*embedder)->EmbedQuery("hello");
  });
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (quillet::embeddings::Vector{0, 0.5f}));
  EXPECT_EQ(server.requests().at(0).headers.Get("Authorization"), "Bearer ek");
}

}  // namespace
}  // namespace pontrel::vendors::huggingface
