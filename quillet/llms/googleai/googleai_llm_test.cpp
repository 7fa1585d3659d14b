/*
 * Checks a chat and embedding model from both ends: the requests it sends and what it makes of the
 * answers. Most tests use a fixture whose fake server records each model call and replies with a
 * small default answer, or with whatever the test put in `answer_`. Such a test runs a call to its
 * end, then compares the recorded request or the returned result. The tool conversion is called
 * directly, without a server, and the key lookup is tested through New and the process
 * environment.
 */
#include "quillet/llms/googleai/googleai_llm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/fakes/google/fake_google.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::llms::googleai {
namespace {

namespace fake = tests::fakes::google;
namespace json = platform::json;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;


using tests::fakes::RunAsync;

// The handler and the test bodies share the recorded vectors and `answer_`. The handler holds
// `mu_`, but the test bodies use them without it, so they must do so only while no request is
// being answered.
class GeminiModelTest : public ::testing::Test {
 protected:
  GeminiModelTest() : fake_("gem-key", "unused") {
    // The request is recorded before the answer is chosen, so a test whose answer makes the model
    // fail can still see what was sent. `answer_` runs with `mu_` held, so it must not call
    // LastBody, which would lock the same non-recursive mutex again.
    fake_.OnModel([this](const FakeRequest& req, const fake::ModelCall& call) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      calls_.push_back(call);
      keys_.emplace_back(req.headers.Get("x-goog-api-key"));
      if (answer_) return answer_(req, call);
      return FakeAnswer::Fixed(200, fake::GeminiAnswer("hello", 4, 2));
    });
  }

  std::shared_ptr<GoogleAI> Model(std::vector<Option> extra = {}) {
    std::vector<Option> options = {WithAPIKey("gem-key"), WithEndpoint(fake_.url())};
    for (auto& o : extra) options.push_back(std::move(o));
    auto m = New(std::move(options));
    // ASSERT_TRUE cannot stand here: it returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return std::shared_ptr<GoogleAI>(std::move(*m));
  }

  // Builds a new model for each call, so no remembered model name carries over to the next. The
  // lambda captures the model and the arguments by reference; they outlive the coroutine because
  // RunAsync returns the finished result before this frame ends.
  Result<ContentResponse> Generate(std::vector<MessageContent> messages,
                                   std::vector<CallOption> options = {}) {
    auto model = Model();
    return RunAsync([&]() -> boost::asio::awaitable<Result<ContentResponse>> {
      co_return co_await model->GenerateContent(std::move(messages), std::move(options));
    });
  }

  // Needs at least one recorded request, as back() on an empty vector is undefined. After a call
  // that failed before sending, it would still return the body of an earlier one.
  boost::json::object LastBody() {
    std::lock_guard lock(mu_);
    return json::Parse(bodies_.back())->as_object();
  }

  fake::FakeGoogle fake_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<fake::ModelCall> calls_;
  std::vector<std::string> keys_;
  std::function<FakeAnswer(const FakeRequest&, const fake::ModelCall&)> answer_;
};

TEST_F(GeminiModelTest, DefaultRequestShape) {
  auto got = Generate({TextMessage("human", "hi")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->choices.size(), 1u);
  EXPECT_EQ(got->choices[0].content, "hello");
  EXPECT_EQ(got->choices[0].stop_reason, "FinishReasonStop");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].model, "gemini-2.0-flash");
  EXPECT_EQ(calls_[0].method, "generateContent");
  EXPECT_EQ(keys_[0], "gem-key");
  boost::json::object body = LastBody();
  // These are the defaults of Options written out: one candidate, 2048 tokens, temperature 0.5,
  // top-k 3 and top-p 0.95. The written text is compared, so a changed default or key order fails
  // here.
  EXPECT_EQ(json::Write(body.at("generationConfig")),
            R"({"candidateCount":1,"maxOutputTokens":2048,"temperature":0.5,"topK":3,"topP":0.95})");
  EXPECT_EQ(json::Write(body.at("contents")), R"([{"parts":[{"text":"hi"}],"role":"user"}])");
  const auto& safety = body.at("safetySettings").as_array();
  ASSERT_EQ(safety.size(), 4u);
  EXPECT_EQ(safety[0].at("category"), "HARM_CATEGORY_DANGEROUS_CONTENT");
  EXPECT_EQ(safety[3].at("category"), "HARM_CATEGORY_SEXUALLY_EXPLICIT");
  for (const auto& s : safety) EXPECT_EQ(s.at("threshold"), "BLOCK_ONLY_HIGH");
  // The 4 and 2 come from the fixture's default answer; ThinkingTokens is expected as a zero
  // although no such count was passed in.
  EXPECT_EQ(got->choices[0].generation_info.at("input_tokens"), InfoValue(Int32{4}));
  EXPECT_EQ(got->choices[0].generation_info.at("output_tokens"), InfoValue(Int32{2}));
  EXPECT_EQ(got->choices[0].generation_info.at("ThinkingTokens"), InfoValue(Int64{0}));
}

TEST_F(GeminiModelTest, ConversationsAndRoles) {
  struct Case {
    const char* name;
    std::vector<MessageContent> messages;
    const char* contents;  // null when the call fails
    const char* system_or_error;
  };
  // In a passing case `system_or_error` holds the expected systemInstruction. The place of an "ai"
  // message decides its role: in the middle of the history it is sent as "model", at the end as
  // "user".
  const Case cases[] = {
      {"system alone", {TextMessage("system", "s")}, nullptr, "got system message role, want human"},
      {"system then human", {TextMessage("system", "be brief"), TextMessage("human", "q")},
       R"([{"parts":[{"text":"q"}],"role":"user"}])", R"({"parts":[{"text":"be brief"}]})"},
      {"history", {TextMessage("human", "a"), TextMessage("ai", "b"), TextMessage("human", "c")},
       R"([{"parts":[{"text":"a"}],"role":"user"},{"parts":[{"text":"b"}],"role":"model"},)"
       R"({"parts":[{"text":"c"}],"role":"user"}])",
       ""},
      {"ai last goes as the user turn", {TextMessage("human", "a"), TextMessage("ai", "b")},
       R"([{"parts":[{"text":"a"}],"role":"user"},{"parts":[{"text":"b"}],"role":"user"}])", ""},
      {"unknown role", {TextMessage("human", "a"), TextMessage("function", "b")}, nullptr,
       "role function not supported"},
  };
  for (const Case& c : cases) {
    auto got = Generate(c.messages);
    if (c.contents == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.system_or_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    boost::json::object body = LastBody();
    EXPECT_EQ(json::Write(body.at("contents")), c.contents) << c.name;
    if (*c.system_or_error != '\0') {
      EXPECT_EQ(json::Write(body.at("systemInstruction")), c.system_or_error) << c.name;
    } else {
      EXPECT_FALSE(body.contains("systemInstruction")) << c.name;
    }
  }
}

TEST_F(GeminiModelTest, ResponseMimeType) {
  auto json_mode = Generate({TextMessage("human", "x")}, {WithJSONMode()});
  ASSERT_TRUE(json_mode.has_value());
  EXPECT_EQ(LastBody().at("generationConfig").at("responseMimeType"), "application/json");
  // Giving both is refused outright; neither option takes precedence over the other.
  auto both = Generate({TextMessage("human", "x")},
                       {WithJSONMode(), WithResponseMIMEType("text/x.enum")});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "conflicting options, can't use JSONMode and ResponseMIMEType together");
}

TEST_F(GeminiModelTest, AnswerConversion) {
  // The first candidate puts a function call between two texts: the texts join to "ab", and the
  // call moves to tool_calls with its args turned back into JSON text. Its finish reason is
  // expected in the numbered form rather than as a name.
  answer_ = [](const FakeRequest&, const fake::ModelCall&) {
    return FakeAnswer::Fixed(
        200,
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"x":1}}},{"text":"b"}]},"finishReason":"PROHIBITED_CONTENT"},)"
        R"({"content":{"role":"model","parts":[{"text":"c"}]},"finishReason":"MAX_TOKENS"}],)"
        R"("usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":5,"totalTokenCount":105,"cachedContentTokenCount":40}})");
  };
  auto got = Generate({TextMessage("human", "x")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->choices.size(), 2u);
  EXPECT_EQ(got->choices[0].content, "ab");
  ASSERT_EQ(got->choices[0].tool_calls.size(), 1u);
  EXPECT_EQ(got->choices[0].tool_calls[0].function_call->name, "f");
  EXPECT_EQ(got->choices[0].tool_calls[0].function_call->arguments, R"({"x":1})");
  EXPECT_EQ(got->choices[0].stop_reason, "FinishReason(7)");
  EXPECT_TRUE(got->choices[1].tool_calls.empty());
  EXPECT_EQ(got->choices[1].stop_reason, "FinishReasonMaxTokens");
  // usageMetadata belongs to the whole answer, yet its counts are expected in the info of a single
  // choice, here the second. Of 100 prompt tokens 40 were cached, which leaves 60 not cached,
  // while input_tokens stays at the full 100.
  const auto& info = got->choices[1].generation_info;
  EXPECT_EQ(info.at("CachedTokens"), InfoValue(Int32{40}));
  EXPECT_EQ(info.at("CacheReadInputTokens"), InfoValue(Int32{40}));
  EXPECT_EQ(info.at("NonCachedInputTokens"), InfoValue(Int32{60}));
  EXPECT_EQ(info.at("input_tokens"), InfoValue(Int32{100}));

  // A part of an unknown kind fails the whole generation instead of being skipped.
  answer_ = [](const FakeRequest&, const fake::ModelCall&) {
    return FakeAnswer::Fixed(200, R"({"candidates":[{"content":{"parts":[{"executableCode":{}}]}}]})");
  };
  auto unknown = Generate({TextMessage("human", "x")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown part type in generation response");

  answer_ = [](const FakeRequest&, const fake::ModelCall&) {
    return FakeAnswer::Fixed(200, R"({"candidates":[]})");
  };
  auto none = Generate({TextMessage("human", "x")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no content in generation response");
}

TEST_F(GeminiModelTest, StreamingReachesTheCallbackPartByPart) {
  answer_ = [](const FakeRequest&, const fake::ModelCall&) {
    return fake::GeminiSseStream(
        {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"one "}]}}]})",
         R"({"candidates":[{"content":{"role":"model","parts":[{"text":"two "}]}}]})",
         R"({"candidates":[{"content":{"role":"model","parts":[{"text":"three"}]},"finishReason":"STOP"}],)"
         R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":3,"totalTokenCount":6}})"});
  };
  // The same three-event stream is read twice. A callback that returns an error ends the reading
  // after "one ", but the generation still succeeds with the text received so far. Read to the
  // end, the pieces join into one choice, and the stop reason and token counts come from the last
  // event, the only one that carries them.
  for (bool stop_early : {false, true}) {
    std::vector<std::string> pieces;
    StreamingFunc f = [&](std::string_view chunk) -> Status {
      pieces.emplace_back(chunk);
      if (stop_early) return Fail("enough");
      return {};
    };
    auto got = Generate({TextMessage("human", "x")}, {WithStreamingFunc(f)});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->choices.size(), 1u);
    if (stop_early) {
      EXPECT_EQ(pieces, (std::vector<std::string>{"one "}));
      EXPECT_EQ(got->choices[0].content, "one ");
    } else {
      EXPECT_EQ(pieces, (std::vector<std::string>{"one ", "two ", "three"}));
      EXPECT_EQ(got->choices[0].content, "one two three");
      EXPECT_EQ(got->choices[0].stop_reason, "FinishReasonStop");
      EXPECT_EQ(got->choices[0].generation_info.at("output_tokens"), InfoValue(Int32{3}));
    }
    EXPECT_EQ(calls_.back().method, "streamGenerateContent");
  }
}

TEST(ConvertTools, SchemasAndErrors) {
  struct Case {
    const char* type;
    const char* parameters;
    const char* want;  // the declaration's parameters, or the error
    bool ok;
  };
  // In the errors, an empty path `[]` means the top level, and nested properties are joined with
  // dots, as in `[a.b]`. The first case also pins that `enum` is left out of the result and that
  // type names go upper case. An object without properties is refused at the top level but
  // accepted as a property, as `o` shows.
  const Case cases[] = {
      {"function",
       R"({"type":"object","description":"d","properties":{"tags":{"type":"array","items":{"type":"string"}},"n":{"type":"integer","enum":[1]}},"required":["n"]})",
       R"({"description":"d","properties":{"n":{"type":"INTEGER"},"tags":{"items":{"type":"STRING"},"type":"ARRAY"}},"required":["n"],"type":"OBJECT"})",
       true},
      {"function", R"({"type":"object","properties":{"o":{"type":"object"}}})",
       R"({"properties":{"o":{"type":"OBJECT"}},"type":"OBJECT"})", true},
      {"retrieval", "{}", "tool [0]: unsupported type \"retrieval\", want 'function'", false},
      {"function", R"("text")", "tool [0]: unsupported type string of Parameters", false},
      {"function", R"({"type":"object"})", "tool [0]: expected to find a map of properties", false},
      {"function", R"({"type":3})", "tool [0], property []: expected string for type", false},
      {"function", R"({"type":"object","properties":{"tags":{"type":"array","items":[1]}}})",
       "tool [0], property [tags]: expect to find a map for array items", false},
      {"function", R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":3}}}})",
       "tool [0], property [a.b]: expect to find a value map", false},
      {"function", R"({"type":"object","properties":{},"required":[1]})",
       "tool [0], property []: expected string for required", false},
      {"function", R"({"type":"object","properties":{},"required":"n"})",
       "tool [0], property []: expected array for required", false},
  };
  for (const Case& c : cases) {
    Tool tool;
    tool.type = c.type;
    tool.function.name = "f";
    tool.function.parameters = *json::Parse(c.parameters);
    auto got = ConvertTools({tool});
    if (!c.ok) {
      ASSERT_FALSE(got.has_value()) << c.parameters;
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(json::Write(*(*got)[0].functionDeclarations[0].parameters), c.want);
  }
  EXPECT_TRUE(ConvertTools({})->empty());
}

TEST_F(GeminiModelTest, EmbeddingsInBatchesOfAHundred) {
  std::atomic<int> batches{0};
  std::vector<size_t> sizes;
  // Answers with one embedding per request in the batch, so 250 results can only be the batches of
  // 100, 100 and 50 joined. The sizes are compared in order, so the short batch must come last.
  answer_ = [&](const FakeRequest& req, const fake::ModelCall&) {
    auto body = json::Parse(req.body)->as_object();
    size_t n = body.at("requests").as_array().size();
    sizes.push_back(n);
    ++batches;
    std::string out = R"({"embeddings":[)";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"values":[0.5]})");
    return FakeAnswer::Fixed(200, out + "]}");
  };
  auto model = Model();
  std::vector<std::string> texts(250, "t");
  auto got = RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> {
    co_return co_await model->CreateEmbedding(texts);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 250u);
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(calls_.back().model, "embedding-001");
}

TEST(GeminiModelNew, KeyFromEnvironment) {
  ::unsetenv("GOOGLE_API_KEY");
  EXPECT_FALSE(New({}).has_value());
  // An empty key counts as no key at all, so with the variable unset this fails like the call
  // without options.
  EXPECT_FALSE(New({WithAPIKey("")}).has_value());
  ::setenv("GOOGLE_API_KEY", "env-key", 1);
  auto got = New({WithAPIKey("")});
  ::unsetenv("GOOGLE_API_KEY");
  // The variable is cleared before the assertions, so a failing ASSERT cannot leave it set for
  // later tests.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& opts = (*got)->options().ClientOptions;
  // The caller's empty key stays at index 0, and the one from the environment is appended after
  // it.
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(std::get<APIKeyOption>(opts[1]).key, "env-key");
  // An explicitly empty model name is kept; the default does not replace it.
  auto empty_model = New({WithAPIKey("k"), WithDefaultModel("")});
  ASSERT_TRUE(empty_model.has_value());
  EXPECT_EQ((*empty_model)->options().DefaultModel, "");
}

}  // namespace
}  // namespace pontrel::quillet::llms::googleai
