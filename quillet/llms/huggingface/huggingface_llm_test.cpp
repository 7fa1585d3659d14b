/*
 * Checks token discovery, request bodies, answer decoding and error texts of the Hugging Face
 * model against a local fake server. The token test swaps the process environment for each case,
 * while the fixture passes its token and URL as options. The other tests route a canned answer,
 * run one call to its end and then compare the result and the last request the server saw. Bodies
 * are compared as whole strings, so the order of members matters too.
 */
#include "quillet/llms/huggingface/huggingface_llm.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"
#include "tests/fakes/vendors/huggingface/fake_huggingface.h"

namespace pontrel::quillet::llms::huggingface {
namespace {

namespace hc = internal::huggingfaceclient;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using tests::fakes::vendors::RunAsync;
using tests::fakes::vendors::huggingface::GeneratedTexts;
using tests::fakes::vendors::huggingface::Vectors;

// Sets the token variables for one test and puts the old values back.
class TokenEnvironment {
 public:
  // These are all the variables the token search reads. HOME and the cache variables belong here
  // as well, or a real token file on the machine could decide a result.
  static constexpr const char* kNames[] = {"HF_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "HF_TOKEN_PATH",
                                           "HF_HOME", "XDG_CACHE_HOME", "HOME"};
  TokenEnvironment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so the destructor can
      // restore either state exactly.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~TokenEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HuggingFaceToken, Discovery) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("hf-token-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home/.cache/huggingface");
  std::filesystem::create_directories(dir / "hfhome");
  std::filesystem::create_directories(dir / "xdg/huggingface");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // search reads it.
  auto write = [](const std::filesystem::path& p, const char* text) { std::ofstream(p) << text; };
  // The blanks in front and the newline behind must both be trimmed away.
  write(dir / "explicit", "  from-path\n");
  write(dir / "hfhome/token", "from-hf-home\n");
  write(dir / "xdg/huggingface/token", "from-xdg\n");
  write(dir / "home/.cache/huggingface/token", "from-home\n");

  // Where two sources are set, the second is the next one in the search order, so a swapped order
  // would give the wrong token. An empty want means no token may be found.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    const char* want;
  } cases[] = {
      {"HF_TOKEN first", {{"HF_TOKEN", "a"}, {"HUGGINGFACEHUB_API_TOKEN", "b"}}, "a"},
      {"empty HF_TOKEN falls through", {{"HF_TOKEN", ""}, {"HUGGINGFACEHUB_API_TOKEN", "b"}}, "b"},
      {"token path", {{"HF_TOKEN_PATH", (dir / "explicit").string()},
                      {"HF_HOME", (dir / "hfhome").string()}}, "from-path"},
      {"hf home", {{"HF_HOME", (dir / "hfhome").string()},
                   {"XDG_CACHE_HOME", (dir / "xdg").string()}}, "from-hf-home"},
      {"xdg cache", {{"XDG_CACHE_HOME", (dir / "xdg").string()},
                     {"HOME", (dir / "home").string()}}, "from-xdg"},
      {"home", {{"HOME", (dir / "home").string()}}, "from-home"},
      {"unreadable file", {{"HF_TOKEN_PATH", (dir / "missing").string()}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    // Created before the case's variables are set and destroyed at the end of each pass, so no
    // case sees the values of the one before.
    TokenEnvironment env;
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    EXPECT_EQ(TokenFromEnvironment(), c.want) << c.name;
    // New runs while the case's environment is still in place, so it must fail for want of a
    // token.
    if (std::string_view(c.want).empty()) {
      auto llm = New({});
      ASSERT_FALSE(llm) << c.name;
      EXPECT_EQ(llm.error().message(), kErrMissingToken);
    }
  }
  std::filesystem::remove_all(dir);
}

class HuggingFaceTest : public ::testing::Test {
 protected:
  std::unique_ptr<LLM> Model() {
    // The explicit token wins over the environment, so these tests don't depend on the machine's
    // own settings.
    auto llm = New({WithToken("hf-test"), WithModel("org/model"), WithURL(server_.url())});
    EXPECT_TRUE(llm) << llm.error().message();
    return std::move(*llm);
  }
  Result<ContentResponse> Generate(LLM& llm, std::vector<MessageContent> messages,
                                   std::vector<CallOption> options = {}) {
    return RunAsync([&]() -> boost::asio::awaitable<Result<ContentResponse>> {
      // Both lists are lvalues here and are copied into the call, whose parameters are taken by
      // value.
      co_return co_await llm.GenerateContent(messages, options);
    });
  }
  FakeServer server_;
};

TEST_F(HuggingFaceTest, GenerationRequest) {
  // The server returns two texts, but the model must hand back only the first as its single
  // choice.
  server_.Route("POST", "/models/org/model", FakeAnswer::Fixed(200, GeneratedTexts({"one", "two"})));
  auto llm = Model();
  const struct {
    const char* name;
    std::vector<CallOption> options;
    const char* parameters;
  } cases[] = {
      {"no options", {}, R"({"temperature":0})"},
      {"temperature only", {WithTemperature(0.7)}, R"({"temperature":0.7})"},
      {"all", {WithTemperature(0.5), WithTopP(0.9), WithTopK(5), WithMinLength(1), WithMaxLength(20),
               WithRepetitionPenalty(1.1), WithSeed(7), WithMaxTokens(99), WithStopWords({"x"})},
       R"({"temperature":0.5,"top_p":0.9,"top_k":5,"min_length":1,"max_length":20,"repetition_penalty":1.1,"seed":7})"},
  };
  for (const auto& c : cases) {
    // The prompt is taken from the first message whatever its role, so "sys prompt" is sent and
    // the human message is not.
    auto r = Generate(*llm,
                      {TextMessage(std::string(kRoleSystem), "sys prompt"),
                       TextMessage(std::string(kRoleHuman), "ignored")},
                      c.options);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->choices.size(), 1u);
    EXPECT_EQ(r->choices[0].content, "one") << c.name;
    EXPECT_TRUE(r->choices[0].generation_info.empty());
    auto request = server_.requests().back();
    EXPECT_EQ(request.headers.Get("Authorization"), "Bearer hf-test");
    EXPECT_EQ(request.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(request.body, std::string(R"({"inputs":"sys prompt","parameters":)") + c.parameters + "}")
        << c.name;
  }
}

// The answer spells the member "Generated_Text", and its value must still arrive. A number in the
// same member must fail instead of being turned into text.
TEST_F(HuggingFaceTest, AnswerMembersMatchIgnoringCase) {
  server_.Route("POST", "/models/org/model", FakeAnswer::Fixed(200, R"([{"Generated_Text":"x"}])"));
  auto llm = Model();
  auto r = Generate(*llm, {TextMessage("human", "hi")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->choices[0].content, "x");
  server_.Route("POST", "/models/org/model", FakeAnswer::Fixed(200, R"([{"generated_text":5}])"));
  EXPECT_FALSE(Generate(*llm, {TextMessage("human", "hi")})) << "a member of the wrong type fails";
}

// A bad status gets the "failed to run inference" prefix because the call itself failed. An empty
// list comes from a call that succeeded, so its message stands alone.
TEST_F(HuggingFaceTest, GenerationErrors) {
  auto llm = Model();
  const struct {
    const char* name;
    FakeAnswer answer;
    const char* want;
  } cases[] = {
      {"status with body", FakeAnswer::Fixed(503, R"({"error":"loading"})"),
       R"(failed to run inference: unexpected status code: 503, body: {"error":"loading"})"},
      {"status without body", FakeAnswer::Fixed(500, ""),
       "failed to run inference: unexpected status code: 500"},
      {"no elements", FakeAnswer::Fixed(200, "[]"), "empty response"},
  };
  for (const auto& c : cases) {
    server_.Route("POST", "/models/org/model", c.answer);
    auto r = Generate(*llm, {TextMessage("human", "hi")});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // The three refused inputs are no message at all, a message without parts, and one that starts
  // with an image. An unchanged request count proves that the check comes before the network call.
  const size_t sent = server_.request_count();
  const std::vector<std::vector<MessageContent>> refused = {
      {}, {MessageContent{"human", {}}}, {MessageContent{"human", {BinaryContent{"image/png", "x"}}}}};
  for (const auto& messages : refused) EXPECT_FALSE(Generate(*llm, messages));
  EXPECT_EQ(server_.request_count(), sent) << "refused before anything is sent";
}

TEST_F(HuggingFaceTest, ProviderChat) {
  server_.Route("POST", "/groq/v1/chat/completions",
                FakeAnswer::Fixed(200, R"({"choices":[{"message":{"content":"hey"},"index":0}]})"));
  // The client is built directly because the model's New would replace the URL with the router's,
  // and the fake server would never be reached.
  auto client = hc::New("tok", "meta/llama", server_.url(), {hc::WithProvider("groq")});
  ASSERT_TRUE(client);
  hc::InferenceRequest request{.model = "meta/llama", .prompt = "hi", .task = "text-generation"};
  auto run = [&](const hc::InferenceRequest& r) {
    return RunAsync([&]() -> boost::asio::awaitable<Result<hc::InferenceResponse>> {
      co_return co_await client->RunInference(r);
    });
  };
  auto r = run(request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hey");
  EXPECT_EQ(server_.requests().back().body,
            R"({"model":"meta/llama","messages":[{"role":"user","content":"hi"}],"stream":false})");
  // The first body had neither field, as both were zero. Now 0.2 appears as the temperature and
  // the maximum length of 30 as max_tokens.
  request.temperature = 0.2;
  request.max_length = 30;
  ASSERT_TRUE(run(request));
  EXPECT_EQ(server_.requests().back().body,
            R"({"model":"meta/llama","messages":[{"role":"user","content":"hi"}],"stream":false,"temperature":0.2,"max_tokens":30})");

  // Routing the same path again swaps the answer for the calls that follow.
  server_.Route("POST", "/groq/v1/chat/completions", FakeAnswer::Fixed(200, R"({"choices":[]})"));
  auto none = run(request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to run inference: no choices in response");

  // WithURL comes after the provider and still loses to the router URL. No request is sent here;
  // only the stored URL is read.
  auto model = New({WithToken("t"), WithInferenceProvider("groq"), WithURL(server_.url())});
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->client().url(), kProviderRouterURL);
  EXPECT_EQ(hc::New("", "m", "u").error().message(), "invalid token");
}

TEST_F(HuggingFaceTest, Embeddings) {
  auto llm = Model();
  auto embed = [&](std::vector<std::string> texts) {
    return RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<std::vector<float>>>> {
      co_return co_await llm->CreateEmbedding(texts, "sentence/mini", "embedding");
    });
  };
  // Two vectors come back whatever is asked, which suits the two texts here and is one short for
  // the three texts further down.
  server_.Route("POST", "/models/sentence/mini", FakeAnswer::Fixed(200, Vectors(2)));
  auto two = embed({"a", "b"});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, (std::vector<std::vector<float>>{{0, 0.5f}, {1, 1.5f}}));
  // The two options sit at the top level next to the inputs, not in an object of their own.
  EXPECT_EQ(server_.requests().back().body,
            R"({"inputs":["a","b"],"use_gpu":false,"wait_for_model":true})");
  EXPECT_EQ(server_.requests().back().headers.Get("Authorization"), "Bearer hf-test");

  auto three = embed({"a", "b", "c"});
  ASSERT_FALSE(three);
  // The client accepts any non-empty list, so this error comes from the count check in the model.
  EXPECT_EQ(three.error().message(), kErrUnexpectedResponseLength);

  const std::string url = server_.url() + "/models/sentence/mini";
  const struct {
    FakeAnswer answer;
    std::string want;
  } cases[] = {
      {FakeAnswer::Fixed(404, "no such model", "text/plain"),
       "API returned unexpected status code: 404 for URL: " + url +
           ", body: no such model: unable to create embeddings"},
      {FakeAnswer::Fixed(500, ""),
       "API returned unexpected status code: 500 for URL: " + url + ": unable to create embeddings"},
      {FakeAnswer::Fixed(200, "[]"), "empty response"},
      {FakeAnswer::Fixed(200, R"({"x":1})"), "*decode response: "},
  };
  for (const auto& c : cases) {
    server_.Route("POST", "/models/sentence/mini", c.answer);
    auto r = embed({"a"});
    ASSERT_FALSE(r) << c.want;
    // A leading * asks for a prefix match only, since the rest of the message is the JSON reader's
    // own wording.
    if (c.want.starts_with("*")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(1))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace pontrel::quillet::llms::huggingface
