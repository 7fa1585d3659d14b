/*
 * Checks the Ollama chat model, its client and the conversation cache, mostly against a fake HTTP
 * server. A server test registers an answer with Route, points an LLM or a client at
 * server_.url(), runs a coroutine to its end through RunAsync, and then looks at the result and at
 * the requests the server recorded. Route has to come before the call it answers, and a later
 * Route for the same path replaces the earlier answer. The cache tests inject a clock that reads a
 * local variable, so they move time by hand instead of sleeping.
 */
#include "quillet/llms/ollama/ollama_llm.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"
#include "tests/fakes/vendors/ollama/fake_ollama.h"

namespace pontrel::quillet::llms::ollama {
namespace {

namespace oc = internal::ollamaclient;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;
using tests::fakes::vendors::RunAsync;
using tests::fakes::vendors::ollama::ChatLine;
using tests::fakes::vendors::ollama::Ndjson;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A body that is not a
// JSON object yields an empty one, so the caller still gets a value to look into.
boost::json::object Body(const FakeRequest& r) {
  auto v = platform::json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

TEST(OllamaHost, BaseURLFromTheVariable) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"", "http://127.0.0.1:11434"},
      {"10.1.2.3", "http://10.1.2.3:11434"},
      {"[::1]", "http://[::1]:11434"},
      {"::1", "http://[::1]:11434"},
      {"example.com:8080", "http://example.com:8080"},
      {"https://ollama.internal:443", "https://ollama.internal:443"},
      {"not-an-ip", "http://127.0.0.1:11434"},
      {"[fe80::1]:9000", "http://[fe80::1]:9000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oc::BaseURLFromHost(c.value), c.want) << c.value;
  }
}

// The endpoint is appended to the base's own path, a trailing slash is not doubled, and dot
// segments are resolved: /a/./b/../c comes out as /a/c. A null HTTP client is enough, since
// nothing is sent.
TEST(OllamaClient, PathJoinKeepsThePrefix) {
  EXPECT_EQ(oc::Client("http://h:1/prefix/", nullptr).URL("/api/chat"),
            "http://h:1/prefix/api/chat");
  EXPECT_EQ(oc::Client("http://h:1", nullptr).URL("/api/chat"), "http://h:1/api/chat");
  EXPECT_EQ(oc::Client("http://h:1/a/./b/../c", nullptr).URL("/api/embed"),
            "http://h:1/a/c/api/embed");
}

// The parse failure comes out of New as an error Result, before a client is built, and quotes the
// URL as it was given.
TEST(OllamaClient, RefusesAServerURLThatDoesNotParse) {
  auto llm = New({WithServerURL("::not a url")});
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().message(), "invalid server URL: ::not a url");
}

// Temperature is written even at zero, while the other unset fields are left out. The exact
// strings also pin the member order and show that num_ctx, held in the nested runner struct, lands
// in the same flat object as the rest.
TEST(OllamaOptions, OnlyTemperatureWhenZero) {
  oc::Options o;
  EXPECT_EQ(platform::json::ToJson(o), R"({"temperature":0})");
  o.stop = {"x"};
  o.runner.num_ctx = 5;
  o.top_p = 0.5f;
  EXPECT_EQ(platform::json::ToJson(o), R"({"stop":["x"],"num_ctx":5,"temperature":0,"top_p":0.5})");
}

// gtest builds a new fixture object for each test, so routes and recorded requests do not carry
// over from one test to the next. The helpers wrap the coroutines so that tests read as plain
// blocking code.
class OllamaTest : public ::testing::Test {
 protected:
  std::unique_ptr<LLM> Model(std::string model = "llama3") {
    auto llm = New({WithServerURL(server_.url()), WithModel(std::move(model))});
    // gtest evaluates the streamed message only when the check fails, so error() is not touched on
    // success.
    EXPECT_TRUE(llm) << llm.error().message();
    return std::move(*llm);
  }
  // Goes through the cache variant even when no cache is given; a null cache is also what
  // GenerateContent passes.
  Result<ContentResponse> Generate(LLM& llm, std::vector<MessageContent> messages,
                                   std::vector<CallOption> options = {},
                                   ContextCache* cache = nullptr) {
    // Capturing by reference holds because RunAsync returns the coroutine's result, so the
    // coroutine has ended before these parameters go away.
    return RunAsync([&]() -> boost::asio::awaitable<Result<ContentResponse>> {
      co_return co_await llm.GenerateContentWithCache(messages, options, cache);
    });
  }
  Result<std::vector<embeddings::Vector>> Embed(LLM& llm, std::vector<std::string> texts) {
    return RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> {
      co_return co_await llm.CreateEmbedding(texts);
    });
  }
  FakeServer server_;
};

TEST_F(OllamaTest, ChatRequestShape) {
  // The last two numbers are the prompt and completion counts: 3 and 4 here, which give the total
  // of 7 checked at the end.
  server_.Route("POST", "/api/chat", Ndjson({ChatLine("ok", true, 3, 4)}));
  auto llm = Model();
  // One text beside two images is a valid message; a second text would be refused.
  MessageContent with_images{std::string(kRoleHuman),
                             {TextContent{"look"}, BinaryContent{"image/png", "ab"},
                              BinaryContent{"image/png", "c"}}};
  auto r = Generate(*llm,
                    {TextMessage(std::string(kRoleSystem), "be brief"), with_images,
                     TextMessage(std::string(kRoleAI), "sure"), TextMessage("robot", "?")},
                    {WithTopP(0.9), WithStopWords({"END"})});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(server_.request_count(), 1u);
  FakeRequest req = server_.requests()[0];
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.Get("Accept"), "application/x-ndjson");
  auto body = Body(req);
  EXPECT_EQ(body.at("model"), "llama3");
  // No streaming callback was given, so stream is false and is left out of the body, whereas an
  // empty format is written.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body.at("format"), "");
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_FALSE(messages[0].as_object().contains("images"));
  EXPECT_EQ(messages[1].at("role"), "user");
  EXPECT_EQ(messages[1].at("content"), "look");
  // The image bytes are sent as base64: "ab" is two bytes and ends in one padding sign, "c" is one
  // byte and ends in two.
  EXPECT_EQ(messages[1].at("images"), (boost::json::array{"YWI=", "Yw=="}));
  EXPECT_EQ(messages[2].at("role"), "assistant");
  // The role "robot" has no Ollama counterpart and goes out empty.
  EXPECT_EQ(messages[3].at("role"), "");
  const auto& options = body.at("options").as_object();
  EXPECT_EQ(options.at("temperature").to_number<double>(), 0.0);
  // A 32-bit value, written in its shortest 32-bit form.
  EXPECT_NE(req.body.find(R"("top_p":0.9)"), std::string::npos) << req.body;
  EXPECT_EQ(options.at("stop"), (boost::json::array{"END"}));
  // The call set no token limit, so the member is left out instead of being sent as a number.
  EXPECT_FALSE(options.contains("num_predict"));

  const auto& choice = r->choices.at(0);
  EXPECT_EQ(choice.content, "ok");
  EXPECT_EQ(InfoInt(choice.generation_info, "PromptTokens"), 3);
  EXPECT_EQ(InfoInt(choice.generation_info, "CompletionTokens"), 4);
  EXPECT_EQ(InfoInt(choice.generation_info, "TotalTokens"), 7);
  // Without a cache the key is absent, which tells "not looked up" apart from a miss, where it is
  // present and false.
  EXPECT_FALSE(choice.generation_info.contains("CacheHit"));
}

TEST_F(OllamaTest, CallOptionsOverrideDefaultsAndJsonMode) {
  server_.Route("POST", "/api/chat", Ndjson({ChatLine("{}", true)}));
  Options defaults;
  defaults.server_url = server_.url();
  // This name counts as a reasoning model. ThinkingEnabled below depends on it, although the call
  // itself asks for "other".
  defaults.model = "qwq";
  defaults.ollama_options.temperature = 0.8f;
  defaults.ollama_options.runner.num_ctx = 4096;
  defaults.keep_alive = "5m";
  // This Option replaces the whole struct, which reaches fields such as keep_alive and
  // ollama_options that the With functions of this namespace do not set. Options placed before it
  // in the list would be lost.
  auto llm = New({[&](Options& o) { o = defaults; }});
  ASSERT_TRUE(llm);
  Metadata metadata;
  // A mode other than "none" turns think on in the request.
  metadata[std::string(kThinkingConfigKey)] = ThinkingConfig{"high"};
  // The qualified WithModel is a call option and holds for this call; the unqualified one in this
  // namespace sets the model of an LLM when it is built.
  auto r = Generate(**llm, {TextMessage(std::string(kRoleHuman), "hi")},
                    {WithJSONMode(), llms::WithModel("other"), WithMaxTokens(12), WithMetadata(metadata)});
  ASSERT_TRUE(r) << r.error().message();
  auto body = Body(server_.requests()[0]);
  EXPECT_EQ(body.at("model"), "other");
  EXPECT_EQ(body.at("format"), "json");
  EXPECT_EQ(body.at("keep_alive"), "5m");
  const auto& options = body.at("options").as_object();
  EXPECT_EQ(options.at("temperature").to_number<double>(), 0.0) << "a call without temperature sends 0";
  // Comes from the defaults, because the call overwrites a fixed set of fields and num_ctx is not
  // among them.
  EXPECT_EQ(options.at("num_ctx"), 4096);
  EXPECT_EQ(options.at("num_predict"), 12);
  EXPECT_EQ(options.at("think"), true);
  EXPECT_EQ(std::get<bool>(r->choices[0].generation_info.at("ThinkingEnabled")), true);
}

// Messages are converted before the chat is sent, so a bad one costs no round trip. One server
// stands behind the whole table, so the single count at the end covers every case.
TEST_F(OllamaTest, ConversionErrorsSendNothing) {
  auto llm = Model();
  const struct {
    const char* name;
    MessageContent message;
    const char* want;
  } cases[] = {
      {"two texts", {"human", {TextContent{"a"}, TextContent{"b"}}}, "expecting a single Text content"},
      {"image url", {"human", {ImageURLContent{"http://x/y.png", ""}}},
       "only support Text and BinaryContent parts right now"},
      {"tool call", {"ai", {ToolCall{"1", "function", {}}}},
       "only support Text and BinaryContent parts right now"},
  };
  for (const auto& c : cases) {
    auto r = Generate(*llm, {c.message});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// The answer may come in several lines even though no streaming was asked for. The texts are
// joined, and the counts are those of the last line, since each line overwrites the final answer.
TEST_F(OllamaTest, NonStreamingJoinsTheLines) {
  server_.Route("POST", "/api/chat",
                Ndjson({ChatLine("Hel", false), ChatLine("lo", false), ChatLine("", true, 11, 2)}));
  auto llm = Model();
  auto r = Generate(*llm, {TextMessage("human", "hi")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].content, "Hello");
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "PromptTokens"), 11);
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "CompletionTokens"), 2);
}

// The closing line has no text but is handed on too, so the callback sees three chunks while the
// joined text stays "Hello". Its counts, 11 and 2, make the total of 13.
TEST_F(OllamaTest, StreamingHandsOnEveryLine) {
  server_.Route("POST", "/api/chat",
                Ndjson({ChatLine("Hel", false), ChatLine("lo", false), ChatLine("", true, 11, 2)}));
  auto llm = Model();
  std::vector<std::string> chunks;
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([&](std::string_view c) -> Status {
                      chunks.emplace_back(c);
                      return {};
                    })});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(chunks, (std::vector<std::string>{"Hel", "lo", ""}));
  EXPECT_EQ(r->choices[0].content, "Hello");
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "TotalTokens"), 13);
  EXPECT_EQ(Body(server_.requests()[0]).at("stream"), true);

  // The route above answers this second call as well. The callback refuses the second chunk, and
  // its own message has to come back unchanged as the error of the whole call.
  int calls = 0;
  auto failed = Generate(*llm, {TextMessage("human", "hi")},
                         {WithStreamingFunc([&](std::string_view) -> Status {
                           if (++calls == 2) return Fail("client went away");
                           return {};
                         })});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "client went away");
}

// The line carries text and the counts 5 and 5, but done is false. With a callback set, only a
// done line fills the final answer, so the choice stays empty and the total is 0, even though the
// callback was given "Hel".
TEST_F(OllamaTest, StreamWithoutDoneGivesAnEmptyChoice) {
  server_.Route("POST", "/api/chat", Ndjson({ChatLine("Hel", false, 5, 5)}));
  auto llm = Model();
  auto r = Generate(*llm, {TextMessage("human", "hi")},
                    {WithStreamingFunc([](std::string_view) -> Status { return {}; })});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->choices[0].content, "");
  EXPECT_EQ(InfoInt(r->choices[0].generation_info, "TotalTokens"), 0);
}

// An error line ends the call even after good lines of a successful response. With an error
// status, the error member of the body is the message; if there is none, the status code and its
// text are used.
TEST_F(OllamaTest, ChatErrors) {
  // Ten bytes above the client's limit for one line, so reading it has to fail.
  const std::string long_line(oc::kMaxLineBytes + 10, 'x');
  const struct {
    const char* name;
    FakeAnswer answer;
    const char* want;
  } cases[] = {
      {"error line mid-stream", Ndjson({ChatLine("a", false), R"({"error":"model crashed"})"}),
       "model crashed"},
      {"error status with error line", Ndjson({R"({"error":"model \"x\" not found"})"}, 404),
       "model \"x\" not found"},
      {"error status without error member", Ndjson({R"({"foo":1})"}, 500),
       "500 Internal Server Error"},
      {"error status with empty body", FakeAnswer::Fixed(500, ""), "500 Internal Server Error"},
      {"line too long", Ndjson({long_line}), "bufio.Scanner: token too long"},
  };
  auto llm = Model();
  for (const auto& c : cases) {
    // Replaces the previous case's answer, which lets one LLM serve the whole table.
    server_.Route("POST", "/api/chat", c.answer);
    auto r = Generate(*llm, {TextMessage("human", "hi")});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// The connection is reset before the done line gets out. Text received up to then must not pass
// for a complete answer, so the call fails; the wording of the error is left open.
TEST_F(OllamaTest, BrokenConnectionEndsTheStream) {
  FakeAnswer answer = Ndjson({ChatLine("a", false), ChatLine("b", false), ChatLine("", true)});
  answer.end = FakeAnswer::End::kReset;
  answer.end_after = 1;
  server_.Route("POST", "/api/chat", answer);
  auto llm = Model();
  auto r = Generate(*llm, {TextMessage("human", "hi")});
  EXPECT_FALSE(r);
}

// Embedding errors are worded differently from chat errors. Status and error members are joined as
// "bad: no input", a plain text body is itself the message, and an empty body gets a fixed
// sentence. The last case has a successful status; there the LLM's own check for an empty vector
// list reports "no response".
TEST_F(OllamaTest, EmbedErrors) {
  const struct {
    const char* name;
    FakeAnswer answer;
    const char* want;
  } cases[] = {
      {"json error", FakeAnswer::Fixed(404, R"({"error":"model not found"})"), "model not found"},
      {"plain text", FakeAnswer::Fixed(500, "boom", "text/plain"), "boom"},
      {"empty", FakeAnswer::Fixed(503, ""),
       "something went wrong, please see the ollama server logs for details"},
      {"status and error", FakeAnswer::Fixed(400, R"({"status":"bad","error":"no input"})"),
       "bad: no input"},
      {"no vectors", FakeAnswer::Fixed(200, R"({"embeddings":[]})"), "no response"},
  };
  auto llm = Model("nomic");
  for (const auto& c : cases) {
    server_.Route("POST", "/api/embed", c.answer);
    auto r = Embed(*llm, {"a"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(OllamaTest, EmbedsOneTextPerRequest) {
  int n = 0;
  // n counts requests across both Embed calls below: the first and third are answered with one
  // vector, the second with two.
  server_.Route("POST", "/api/embed", [&](const FakeRequest&) {
    return FakeAnswer::Fixed(200, ++n == 2 ? R"({"embeddings":[[1,2],[3,4]]})"
                                           : R"({"embeddings":[[0.5]]})");
  });
  auto llm = Model("nomic");
  // Two texts bring 1 + 2 = 3 vectors, so the comparison with the number of texts fails although
  // each request succeeded.
  auto two = Embed(*llm, {"a", "b"});
  ASSERT_FALSE(two) << "the second answer holds two vectors";
  EXPECT_EQ(two.error().message(), "not all input got embedded");
  auto body = Body(server_.requests()[0]);
  EXPECT_EQ(body.at("model"), "nomic");
  EXPECT_EQ(body.at("input"), "a");
  // CreateEmbedding sets no options, so the object holds just the temperature, which is written
  // even at zero.
  EXPECT_EQ(body.at("options"), (boost::json::object{{"temperature", 0}}));

  // This is the third request, so one text gets one vector and the sizes agree.
  auto one = Embed(*llm, {"c"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, (std::vector<embeddings::Vector>{{0.5f}}));
}

TEST_F(OllamaTest, ContextCacheNotesRepeatedConversations) {
  server_.Route("POST", "/api/chat", Ndjson({ChatLine("x", true, 42, 1)}));
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  // The clock reads now by reference, so adding to the variable later moves the cache's time.
  ContextCache cache(10, std::chrono::minutes(5), [&] { return now; });
  auto llm = Model();
  auto conversation = std::vector<MessageContent>{TextMessage("human", "hi")};
  auto info = [&](int64_t prompt) {
    // A different prompt count for each call shows which call's number the cache hands back.
    server_.Route("POST", "/api/chat", Ndjson({ChatLine("x", true, static_cast<int>(prompt), 1)}));
    auto r = Generate(*llm, conversation, {}, &cache);
    EXPECT_TRUE(r);
    return r ? r->choices[0].generation_info : GenerationInfo{};
  };
  // Nothing is stored yet, so the call reports 0 cached tokens and stores its own 42.
  auto first = info(42);
  EXPECT_EQ(std::get<bool>(first.at("CacheHit")), false);
  EXPECT_EQ(InfoInt(first, "CachedTokens"), 0);
  // Reports the 42 of the first call, not the 50 of this answer; a hit does not overwrite the
  // stored count.
  auto second = info(50);
  EXPECT_EQ(std::get<bool>(second.at("CacheHit")), true);
  EXPECT_EQ(InfoInt(second, "CachedTokens"), 42);
  // Six minutes exceed the ttl of five, so the entry counts as a miss. The Put that follows stores
  // 60 under the same key with a new creation time, and the last call finds it.
  now += std::chrono::minutes(6);
  auto stale = info(60);
  EXPECT_EQ(std::get<bool>(stale.at("CacheHit")), false);
  auto fresh = info(70);
  EXPECT_EQ(InfoInt(fresh, "CachedTokens"), 60);
}

// Adding an image keeps the key equal, while another role changes it. The literal catches a change
// in how role and text are fed to the hash, which comparing keys with each other could miss.
TEST(ContextCache, KeyIgnoresImagesAndSeesRolesAndText) {
  MessageContent plain{"human", {TextContent{"hi"}}};
  MessageContent with_image{"human", {TextContent{"hi"}, BinaryContent{"image/png", "zz"}}};
  EXPECT_EQ(ContextCache::Key({plain}), ContextCache::Key({with_image}));
  EXPECT_NE(ContextCache::Key({plain}), ContextCache::Key({TextMessage("ai", "hi")}));
  EXPECT_EQ(ContextCache::Key({plain}).size(), 16u);
  // SHA-256("humanhi") starts with these digits.
  EXPECT_EQ(ContextCache::Key({plain}), "715b819ddf117908");
}

TEST(ContextCache, Eviction) {
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  ContextCache cache(3, std::chrono::minutes(5), [&] { return now; });
  auto conv = [](const char* t) { return std::vector<MessageContent>{TextMessage("human", t)}; };
  // The three entries are created at 0, 1 and 2 seconds and fill the cache.
  cache.Put(conv("a"), 1);
  now += std::chrono::seconds(1);
  cache.Put(conv("b"), 2);
  now += std::chrono::seconds(1);
  cache.Put(conv("c"), 3);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(cache.Get(conv("a")));  // a is now the most recently used
  // Last accesses now stand at 3 seconds for a, 1 for b and 2 for c. Nothing is stale, so b makes
  // room for d.
  cache.Put(conv("d"), 4);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Get(conv("b"))) << "least recently accessed goes";
  EXPECT_TRUE(cache.Get(conv("a")));

  // All stale: every stale entry goes, the new one stays.
  now += std::chrono::minutes(10);
  // Ten minutes put a, c and d past the ttl. They are erased together, the map is empty, and the
  // search for the least recently accessed entry is not reached.
  cache.Put(conv("e"), 5);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Get(conv("e"))->context_tokens, 5);
}

// Upper case does not matter, nor does the place of the match: "thinking" sits in the middle of
// its name. No request is made, so New needs no server URL.
TEST(OllamaModel, SupportsReasoning) {
  const struct {
    const char* model;
    bool want;
  } cases[] = {{"DeepSeek-R1:7b", true}, {"qwq", true}, {"my-thinking-model", true},
               {"llama3", false}, {"", false}};
  for (const auto& c : cases) {
    auto llm = New({WithModel(c.model)});
    ASSERT_TRUE(llm);
    EXPECT_EQ((*llm)->SupportsReasoning(), c.want) << c.model;
  }
}

}  // namespace
}  // namespace pontrel::quillet::llms::ollama

namespace pontrel::quillet::llms::ollama {
namespace {

// A failed pull ends the call before the chat. The LLM puts "ollama model pull error" in front of
// the client's message, which itself starts with "error during pull".
TEST_F(OllamaTest, PullBeforeGenerating) {
  Options options;
  options.server_url = server_.url();
  options.model = "llama3";
  options.pull_model = true;
  auto llm = New({[&](Options& o) { o = options; }});
  ASSERT_TRUE(llm);
  server_.Route("POST", "/api/chat", Ndjson({ChatLine("ok", true)}));
  const struct {
    const char* name;
    FakeAnswer pull;
    const char* want;  // empty: the generation succeeds
  } cases[] = {
      {"pulled", Ndjson({R"({"status":"pulling"})", R"({"status":"success"})"}), ""},
      {"error line", Ndjson({R"({"status":"pulling"})", R"({"error":"disk full"})"}),
       "ollama model pull error: error during pull: disk full"},
      {"error status", Ndjson({R"({"status":"x"})"}, 404),
       "ollama model pull error: error during pull: 404 Not Found"},
  };
  for (const auto& c : cases) {
    server_.Route("POST", "/api/pull", c.pull);
    auto r = Generate(**llm, {TextMessage("human", "hi")});
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The chat is the last recorded request and the pull the one before it. Counting from the
      // end holds however many requests earlier cases have made.
      auto pull = server_.requests().at(server_.request_count() - 2);
      EXPECT_EQ(pull.path, "/api/pull");
      EXPECT_EQ(pull.body, R"({"model":"llama3","stream":true})");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace pontrel::quillet::llms::ollama

namespace pontrel::quillet::llms::ollama {
namespace {

// The switch hands its own client in; the default one carries the
// library's User-Agent.
TEST_F(OllamaTest, RequestsGoThroughTheGivenClient) {
  server_.Route("POST", "/api/chat", Ndjson({ChatLine("ok", true)}));
  // Counts and marks each request, then passes it to the default client, so it still reaches the
  // fake server.
  struct CountingDoer final : httputil::Doer {
    std::shared_ptr<httputil::Doer> inner = httputil::DefaultClient();
    int calls = 0;
    boost::asio::awaitable<Result<std::unique_ptr<platform::http::ResponseStream>>> Open(
        platform::http::ClientRequest request) override {
      ++calls;
      request.headers.Set("X-Through", "doer");
      co_return co_await inner->Open(std::move(request));
    }
  };
  // The test keeps its own shared pointer so that it can read calls after the LLM has used the
  // client.
  auto doer = std::make_shared<CountingDoer>();
  auto llm = New({WithServerURL(server_.url()), WithHTTPClient(doer)});
  ASSERT_TRUE(llm);
  ASSERT_TRUE(Generate(**llm, {TextMessage("human", "hi")}));
  EXPECT_EQ(doer->calls, 1);
  EXPECT_EQ(server_.requests().back().headers.Get("X-Through"), "doer");
  // The wrapped default client still adds its User-Agent, so a wrapper does not have to set one.
  EXPECT_EQ(server_.requests().back().headers.Get("User-Agent"), httputil::UserAgent());
}

}  // namespace
}  // namespace pontrel::quillet::llms::ollama

namespace pontrel::quillet::llms::ollama {
namespace {

// Durations are in nanoseconds, so 1'500'000'000 prints as 1.5s. A rate is the count divided by
// the seconds: 10 / 0.5 = 20.00 and 30 / 2 = 15.00.
TEST(OllamaSummary, PrintsOnlyTheMetricsAboveZero) {
  oc::Metrics m;
  EXPECT_EQ(oc::SummaryText(m), "");
  m.total_duration = 1'500'000'000;
  m.load_duration = 2'000'000;
  m.prompt_eval_count = 10;
  m.prompt_eval_duration = 500'000'000;
  m.eval_count = 30;
  m.eval_duration = 2'000'000'000;
  EXPECT_EQ(oc::SummaryText(m),
            "total duration:       1.5s\n"
            "load duration:        2ms\n"
            "prompt eval count:    10 token(s)\n"
            "prompt eval duration: 500ms\n"
            "prompt eval rate:     20.00 tokens/s\n"
            "eval count:           30 token(s)\n"
            "eval duration:        2s\n"
            "eval rate:            15.00 tokens/s\n");
  // A count without its duration prints no rate line, as there is no time to divide by.
  oc::Metrics counts_only;
  counts_only.eval_count = 3;
  EXPECT_EQ(oc::SummaryText(counts_only), "eval count:           3 token(s)\n");
}

// Drives the client's Generate directly, without an LLM in between. Run copies each response given
// to the handler, so the size of its result tells how often the handler ran.
class OllamaGenerateTest : public ::testing::Test {
 protected:
  // Takes a pointer so that a test can pass null.
  Result<std::vector<oc::GenerateResponse>> Run(const oc::GenerateRequest* request) {
    oc::Client client = oc::NewClient(server_.url(), nullptr);
    return RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<oc::GenerateResponse>>> {
      std::vector<oc::GenerateResponse> got;
      Status s = co_await client.Generate(request, [&](oc::GenerateResponse& r) -> Status {
        got.push_back(r);
        return {};
      });
      if (!s) co_return Fail(s.error());
      co_return got;
    });
  }
  FakeServer server_;
};

// No route is registered, since the call has to fail before it reaches the server.
TEST_F(OllamaGenerateTest, NullRequestIsRefusedBeforeAnyCall) {
  auto r = Run(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request cannot be nil");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(OllamaGenerateTest, StreamFlagDecidesBetweenLinesAndOneJoinedAnswer) {
  server_.Route("POST", "/api/generate",
                Ndjson({R"({"model":"m","response":"Hel","done":false})",
                        R"({"model":"m","response":"lo","done":false})",
                        R"({"model":"m","response":"","done":true,"eval_count":2,"context":[1,2]})"}));
  oc::GenerateRequest request;
  request.model = "m";
  request.prompt = "hi";
  auto streamed = Run(&request);  // stream unset: every line
  ASSERT_TRUE(streamed) << streamed.error().message();
  ASSERT_EQ(streamed->size(), 3u);
  EXPECT_EQ((*streamed)[0].response, "Hel");
  auto body = Body(server_.requests()[0]);
  // An unset flag is written as null rather than left out, and the three lines arrive one by one.
  EXPECT_TRUE(body.at("stream").is_null());
  EXPECT_EQ(body.at("template"), "");
  EXPECT_EQ(body.at("system"), "");
  // An empty context is left out, unlike the empty template and system, which are written.
  EXPECT_FALSE(body.contains("context"));

  // The server sends the same three lines as before. With the flag false the client joins their
  // texts and calls the handler once, with the eval count and context of the last line.
  request.stream = false;
  auto joined = Run(&request);
  ASSERT_TRUE(joined) << joined.error().message();
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_EQ(joined->front().response, "Hello");
  EXPECT_EQ(joined->front().metrics.eval_count, 2);
  EXPECT_EQ(joined->front().context, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Body(server_.requests()[1]).at("stream"), false);
}

}  // namespace
}  // namespace pontrel::quillet::llms::ollama
