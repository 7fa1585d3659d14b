/*
 * Runs the Vertex model against a fake Google server and checks both the requests it sends and how
 * it maps the answers. The fixture points the metadata host at the fake, so New finds its
 * credentials there instead of needing an API key. Each model call is recorded in bodies_ and
 * calls_ before answer_, or a fixed greeting when it is unset, supplies the reply. The schema test
 * needs no server and calls ConvertToolsFlat directly.
 */
#include "quillet/llms/googleai/vertex/vertex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/fakes/google/fake_google.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::llms::googleai::vertex {
namespace {

namespace fake = tests::fakes::google;
namespace json = platform::json;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;

using tests::fakes::RunAsync;

class VertexModelTest : public ::testing::Test {
 protected:
  // A key file named in the environment would be used before the metadata server, so that variable
  // is cleared. This has to happen before Model() is called, because New looks up the credentials.
  VertexModelTest() : fake_("unused-key", "vertex-token") {
    fake_.EnableMetadata();
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    std::string host = fake_.url().substr(std::string("http://").size());
    ::setenv("GCE_METADATA_HOST", host.c_str(), 1);
    fake_.OnModel([this](const FakeRequest& req, const fake::ModelCall& call) {
      // The lock stays held while answer_ runs. A test's answer_ must therefore not lock mu_
      // itself, as std::mutex isn't recursive.
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      calls_.push_back(call);
      if (answer_) return answer_(req, call);
      return FakeAnswer::Fixed(200, fake::GeminiAnswer("hello", 4, 2));
    });
  }
  ~VertexModelTest() override { ::unsetenv("GCE_METADATA_HOST"); }

  std::unique_ptr<Vertex> Model() {
    // No API key is passed, which sends New down its default credentials path.
    auto m = New({WithCloudProject("p"), WithCloudLocation("l"), WithEndpoint(fake_.url())});
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return std::move(*m);
  }

  Result<ContentResponse> Generate(std::vector<MessageContent> messages,
                                   std::vector<CallOption> options = {}) {
    // The model is held in a local because the coroutine uses it by reference until RunAsync
    // returns.
    auto model = Model();
    return RunAsync([&]() -> boost::asio::awaitable<Result<ContentResponse>> {
      co_return co_await model->GenerateContent(std::move(messages), std::move(options));
    });
  }

  fake::FakeGoogle fake_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<fake::ModelCall> calls_;
  std::function<FakeAnswer(const FakeRequest&, const fake::ModelCall&)> answer_;
};

TEST_F(VertexModelTest, DefaultRequestWithHostCredentials) {
  auto got = Generate({TextMessage("human", "hi")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].vertex);
  EXPECT_EQ(calls_[0].project, "p");
  EXPECT_EQ(calls_[0].location, "l");
  EXPECT_EQ(calls_[0].model, "gemini-2.0-flash");
  auto body = json::Parse(bodies_[0])->as_object();
  // Comparing the written text pins the default values and the member names in one go.
  EXPECT_EQ(json::Write(body.at("generationConfig")),
            R"({"candidateCount":1,"maxOutputTokens":2048,"temperature":0.5,"topK":3,"topP":0.95})");
  ASSERT_EQ(body.at("safetySettings").as_array().size(), 4u);
  EXPECT_EQ(got->choices[0].content, "hello");
}

TEST_F(VertexModelTest, OnlyTheThreeTokenKeysAndVertexFinishNames) {
  // The first candidate has a finish reason with a name, the second one that comes out as a
  // number. The function call sits in the first candidate only, which shows that tool calls aren't
  // shared between choices.
  answer_ = [](const FakeRequest&, const fake::ModelCall&) {
    return FakeAnswer::Fixed(
        200,
        R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{}}}]},"finishReason":"SPII"},)"
        R"({"content":{"parts":[{"text":"b"}]},"finishReason":"MALFORMED_FUNCTION_CALL"}],)"
        R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":2,"totalTokenCount":12,"cachedContentTokenCount":5}})");
  };
  auto got = Generate({TextMessage("human", "x")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->choices.size(), 2u);
  EXPECT_EQ(got->choices[0].stop_reason, "FinishReasonSpii");
  EXPECT_EQ(got->choices[1].stop_reason, "FinishReason(9)");
  EXPECT_EQ(got->choices[0].tool_calls.size(), 1u);
  EXPECT_TRUE(got->choices[1].tool_calls.empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : got->choices[0].generation_info) {
    // Safety and citations are set aside, so the rest must be exactly the three token counts. The
    // answer also reports 5 cached tokens, and no key may appear for them.
    if (k != "safety" && k != "citations") keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"input_tokens", "output_tokens", "total_tokens"}));
  EXPECT_EQ(got->choices[0].generation_info.at("input_tokens"), InfoValue(Int32{10}));
}

// In the good case the type names turn to upper case, and the outer description and the array's
// items and inner properties disappear. In the failing cases, want holds the error text instead of
// a schema.
TEST(VertexTools, FlatSchemas) {
  struct Case {
    const char* parameters;
    const char* want;
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"object","description":"dropped","properties":{"a":{"type":"array","description":"d","items":{"type":"string"},"properties":{}}},"required":["a"]})",
       R"({"properties":{"a":{"description":"d","type":"ARRAY"}},"required":["a"],"type":"OBJECT"})",
       true},
      {R"({"type":"object"})", "tool [0]: expected to find a map of properties", false},
      {R"({"type":"string"})", "tool [0]: expected to find a map of properties", false},
      {R"({"type":"object","properties":{},"required":[1]})",
       "tool [0]: expected string for required", false},
      {R"({"type":"object","properties":{"a":3}})",
       "tool [0], property [a]: expect to find a value map", false},
      {R"({"type":"object","properties":{"a":{"type":1}}})", "tool [0]: expected string for type",
       false},
  };
  for (const Case& c : cases) {
    Tool tool;
    tool.type = "function";
    tool.function.name = "f";
    tool.function.parameters = *json::Parse(c.parameters);
    auto got = ConvertToolsFlat({tool});
    if (!c.ok) {
      ASSERT_FALSE(got.has_value()) << c.parameters;
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(json::Write(*(*got)[0].functionDeclarations[0].parameters), c.want);
  }
}

TEST_F(VertexModelTest, EmbeddingsThroughPrediction) {
  // The handler captures this by reference, so changing it later shortens the next answer without
  // a new handler.
  int returned = 3;
  answer_ = [&](const FakeRequest& req, const fake::ModelCall& call) {
    EXPECT_EQ(call.method, "predict");
    auto body = json::Parse(req.body)->as_object();
    EXPECT_EQ(body.at("instances").as_array().size(), 3u);
    std::string out = R"({"predictions":[)";
    for (int i = 0; i < returned; ++i) {
      // The comma goes before every element but the first: two elements give {...},{...}.
      out += (i ? "," : "") + std::string(R"({"embeddings":{"values":[0.25,1]}})");
    }
    return FakeAnswer::Fixed(200, out + "]}");
  };
  auto model = Model();
  auto embed = [&] {
    return RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> {
      std::vector<std::string> texts = {"a", "b", "c"};
      co_return co_await model->CreateEmbedding(std::move(texts));
    });
  };
  auto got = embed();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // Exact comparison works because 0.25 and 1 have exact float values.
  EXPECT_EQ((*got)[0], (embeddings::Vector{0.25f, 1.0f}));
  EXPECT_EQ(calls_.back().model, "embedding-001");
  EXPECT_EQ(calls_.back().location, "l");
  // Three texts now get two vectors, which trips the count check in CreateEmbedding.
  returned = 2;
  auto short_answer = embed();
  ASSERT_FALSE(short_answer.has_value());
  EXPECT_EQ(short_answer.error().message(), "returned 2 embeddings for 3 texts");
}

}  // namespace
}  // namespace pontrel::quillet::llms::googleai::vertex
