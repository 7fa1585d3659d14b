/*
 * Exercises the vendor adapters themselves: the auth header, the screening of the stream flag, the
 * token figures read from whole answers and streams, and the chat models they build. The analysis
 * tests hand literal bodies to an adapter and read the figures back through the getters of the
 * returned response. Two of the driver tests start a FakeServer, set its routes, build models with
 * FetchDriver, call them inside RunAsync and then inspect the requests the server recorded. The
 * mock driver needs no server; its test watches the streaming callback and stdout instead.
 */
#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "switches/switches.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"
#include "vendors/anthropic/anthropic.h"
#include "vendors/mock/mock.h"

namespace pontrel::switches {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using tests::fakes::vendors::RunAsync;

platform::http::Request RequestWith(std::string path, std::string body, std::string query = "") {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  // Has to run before the next line moves `query` away. With "a=1" the target becomes
  // "/v1/chat/completions?a=1", the form that the screening errors quote.
  r.target = r.path + (query.empty() ? "" : "?" + query);
  r.raw_query = std::move(query);
  r.body = std::move(body);
  return r;
}

// Hands the caller a new adapter of its own. Pass only names the switch knows: EXPECT_TRUE records
// a failure but does not return, so the dereference below runs in either case.
std::unique_ptr<vendors::VendorProvider> Adapter(std::string_view name) {
  auto v = NewVendor(name);
  EXPECT_TRUE(v);
  return std::move(*v);
}

TEST(Adapters, PutTheVendorKeyOnTheUpstreamRequest) {
  struct Case {
    const char* vendor;
    const char* header;
    const char* key;
    const char* want;
  };
  // Each vendor has its own header and form: OpenAI and mock put "Bearer " before the key,
  // Anthropic sends the bare key in x-api-key. An empty key still sets the header, leaving "Bearer
  // " with its trailing blank.
  const Case cases[] = {{"openai", "Authorization", "sk-1", "Bearer sk-1"},
                        {"mock", "Authorization", "", "Bearer "},
                        {"anthropic", "x-api-key", "sk-ant", "sk-ant"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    models::LLM llm;
    llm.vendor = c.vendor;
    llm.api_key = c.key;
    platform::http::ClientRequest upstream;
    // Stands for the token the client used towards the gateway. It sits in the same header the
    // vendor key goes into, so it must be replaced and never reach the vendor.
    upstream.headers.Set(c.header, "client-app-token");
    ASSERT_TRUE(SetVendorAuthHeader(upstream, llm));
    // The second call shows that the adapter sets the header instead of adding to it: after both
    // calls there is still exactly one value.
    ASSERT_TRUE(SetVendorAuthHeader(upstream, llm));
    auto values = upstream.headers.Values(c.header);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], c.want);
  }
}

TEST(Adapters, ScreenTheStreamFlagAgainstTheChannel) {
  struct Case {
    const char* name;
    const char* vendor;
    const char* body;
    bool streaming_channel;
    const char* want;  // "" passes; "*" any error
  };
  // Flag and channel must agree in both directions, and a missing "stream" member counts as false,
  // so it fails on the streaming channel. The body must also decode: "stream":"yes" or
  // "max_tokens":"10" fails although the channel would fit. Content given as a list of parts has
  // to pass. Mock checks nothing, so even "nope" goes through on the streaming channel.
  const Case cases[] = {
      {"openai stream on plain", "openai", R"({"stream":true})", false,
       "streaming is not allowed for this endpoint"},
      {"openai plain on stream", "openai", R"({"model":"x"})", true,
       "streaming is required for this endpoint: /v1/chat/completions?a=1"},
      {"openai content parts pass", "openai",
       R"({"messages":[{"role":"user","content":[{"type":"text"},{"type":"image_url"}]}]})", false, ""},
      {"openai stream yes", "openai", R"({"stream":"yes"})", false, "*"},
      {"openai empty body", "openai", "", false, "*"},
      {"anthropic stream false", "anthropic", R"({"stream":false})", false, ""},
      {"anthropic plain on stream", "anthropic", R"({"max_tokens":10})", true,
       "streaming is required for this endpoint: /v1/chat/completions?a=1"},
      {"anthropic max tokens text", "anthropic", R"({"max_tokens":"10"})", false, "*"},
      {"anthropic not json", "anthropic", "nope", false, "*"},
      {"mock anything", "mock", "nope", true, ""},
  };
  // The vendor stays unset, because each adapter is picked by name through Adapter and not through
  // llm.vendor.
  models::LLM llm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Adapter(c.vendor)->ProxyScreenRequest(
        llm, RequestWith("/v1/chat/completions", c.body, "a=1"), c.streaming_channel);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      if (std::string_view(c.want) != "*") {
        EXPECT_EQ(s.error().message(), c.want);
      }
    }
  }
}

TEST(Adapters, AnalyseWholeAnswers) {
  models::LLM llm;
  models::App app;
  auto openai = Adapter("openai");
  // The request path decides how the body is read. A deployment prefix before "/chat/completions"
  // and a path in capitals must both still be recognised.
  for (const char* path : {"/v1/chat/completions", "/openai/deployments/x/chat/completions",
                           "/V1/EMBEDDINGS"}) {
    SCOPED_TRACE(path);
    auto r = openai->AnalyzeResponse(llm, app, 200,
                                     R"({"model":"gpt","usage":{"prompt_tokens":4,"completion_tokens":2}})",
                                     RequestWith(path, ""));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->GetPromptTokens(), 4);
  }
  // "{}" is valid JSON, so this failure comes from the path alone.
  auto responses_path = openai->AnalyzeResponse(llm, app, 200, "{}", RequestWith("/v1/responses", ""));
  ASSERT_FALSE(responses_path);
  EXPECT_EQ(responses_path.error().message(),
            "[analyse response] unknown completions endpoint: /v1/responses");
  // An upstream error answer is analysed like any other: it has no usage member, so it yields 0
  // tokens and not a failure. Only a body that does not parse, as in the next call, fails.
  auto error_body = openai->AnalyzeResponse(llm, app, 429, R"({"error":{"message":"slow"}})",
                                            RequestWith("/v1/chat/completions", ""));
  ASSERT_TRUE(error_body);
  EXPECT_EQ((*error_body)->GetPromptTokens(), 0);
  auto not_json = openai->AnalyzeResponse(llm, app, 200, "x", RequestWith("/v1/chat/completions", ""));
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message().starts_with("failed to unmarshal llm rest response: "));

  auto anthropic = Adapter("anthropic");
  // Cached prompt tokens have a getter of their own, and the messages path is matched in any case.
  auto caps = anthropic->AnalyzeResponse(llm, app, 200,
                                         R"({"model":"c","usage":{"input_tokens":3,"cache_read_input_tokens":1}})",
                                         RequestWith("/V1/MESSAGES", ""));
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_EQ((*caps)->GetCacheReadPromptTokens(), 1);
  auto legacy = anthropic->AnalyzeResponse(llm, app, 200, "{}", RequestWith("/v1/complete", ""));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message(), "unknown response type: /v1/complete");

  auto mock = Adapter("mock");
  // Mock accepts any path, here "/x", and reports one choice although the body lists none.
  auto m1 = mock->AnalyzeResponse(llm, app, 200,
                                  R"({"model":"m1","usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
                                  RequestWith("/x", ""));
  ASSERT_TRUE(m1);
  EXPECT_EQ((*m1)->GetModel(), "m1");
  EXPECT_EQ((*m1)->GetResponseTokens(), 4);
  EXPECT_EQ((*m1)->GetChoiceCount(), 1);
  // Without a model in the body the mock adapter falls back to its own name for it, "test-vendor".
  auto empty = mock->AnalyzeResponse(llm, app, 200, "{}", RequestWith("/x", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->GetModel(), "test-vendor");
  EXPECT_FALSE(mock->AnalyzeResponse(llm, app, 200, "nope", RequestWith("/x", "")));
}

TEST(Adapters, AnalyseOpenAIStreams) {
  models::LLM llm;
  models::App app;
  auto openai = Adapter("openai");
  // Choices add up over the events: the first four carry one each and the usage event has an empty
  // list, which makes 4. The two empty objects in tool_calls count as 2 tools. The usage event
  // supplies 11 and 6. Unlike ExtractStreamingChunkText, this analysis also accepts "data:"
  // without a blank, both for a payload and for [DONE].
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
      "data: {\"choices\":[{\"finish_reason\":\"tool_calls\",\"delta\":{\"tool_calls\":[{},{}]}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":6}}\n\n"
      "data:[DONE]\n\n";
  auto r = openai->AnalyzeStreamingResponse(llm, app, 200, stream, RequestWith("/x", ""), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->GetChoiceCount(), 4);
  EXPECT_EQ((*r)->GetToolCount(), 2);
  EXPECT_EQ((*r)->GetPromptTokens(), 11);
  EXPECT_EQ((*r)->GetResponseTokens(), 6);
  // No event names a model; that leaves the name empty and is no error.
  EXPECT_EQ((*r)->GetModel(), "");

  // With "\r\n" line ends the analysis fails on a chunk, whereas the text extraction accepts such
  // lines.
  auto crlf = openai->AnalyzeStreamingResponse(
      llm, app, 200, "data: {\"choices\":[]}\r\n\r\ndata: [DONE]\r\n", RequestWith("/x", ""), {});
  ASSERT_FALSE(crlf);
  EXPECT_TRUE(crlf.error().message().starts_with("failed to unmarshal streaming chunk ")) << crlf.error().message();
}

TEST(Adapters, AnalyseAnthropicStreams) {
  models::LLM llm;
  models::App app;
  auto anthropic = Adapter("anthropic");
  // Usage arrives in two places. message_start brings the 20 input tokens, both cache figures and
  // a first output token; message_delta brings 25 more. The adapter adds the output figures, 1 +
  // 25 = 26. Each content_block_start of type tool_use counts as a tool, also after "data:"
  // without a blank, and ping and message_stop change nothing.
  const std::string stream =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude\",\"usage\":{\"input_tokens\":20,\"output_tokens\":1,\"cache_creation_input_tokens\":4,\"cache_read_input_tokens\":6}}}\n\n"
      "event: content_block_start\n"
      "data:{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\"}}\n\n"
      "data: {\"type\":\"ping\"}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":25}}\n\n"
      "data: {\"type\":\"message_stop\"}\n";
  auto r = anthropic->AnalyzeStreamingResponse(llm, app, 200, stream, RequestWith("/x", ""), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->GetResponseTokens(), 26);
  EXPECT_EQ((*r)->GetPromptTokens(), 20);
  EXPECT_EQ((*r)->GetCacheWritePromptTokens(), 4);
  EXPECT_EQ((*r)->GetCacheReadPromptTokens(), 6);
  EXPECT_EQ((*r)->GetToolCount(), 2);
  // None of these events carries a choices list; the whole message counts as one choice.
  EXPECT_EQ((*r)->GetChoiceCount(), 1);
  EXPECT_EQ((*r)->GetModel(), "claude");

  // Without message_start the stream is still accepted, and the delta's 25 stands alone.
  auto no_start = anthropic->AnalyzeStreamingResponse(
      llm, app, 200, "data: {\"type\":\"message_delta\",\"delta\":{},\"usage\":{\"output_tokens\":25}}\n",
      RequestWith("/x", ""), {});
  ASSERT_TRUE(no_start);
  EXPECT_EQ((*no_start)->GetResponseTokens(), 25);
  // A stream with no data line at all is an error, not an empty result.
  EXPECT_FALSE(anthropic->AnalyzeStreamingResponse(llm, app, 200, ": comment\n", RequestWith("/x", ""), {}));
}

TEST(Adapters, MockStreamsFallBackToTheFixedRecord) {
  models::LLM llm;
  models::App app;
  auto mock = Adapter("mock");
  auto none = mock->AnalyzeStreamingResponse(llm, app, 200, "", RequestWith("/x", ""), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no chunks received");
  // The chunk parses, but its total_tokens is 0, so the fixed figures checked below take its
  // place. The body "data: x" is not JSON and does not make the call fail.
  auto fixed = mock->AnalyzeStreamingResponse(llm, app, 200, "data: x",
                                              RequestWith("/x", ""), {R"({"usage":{"total_tokens":0}})"});
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->GetModel(), "test-vendor");
  EXPECT_EQ((*fixed)->GetPromptTokens(), 5);
  EXPECT_EQ((*fixed)->GetResponseTokens(), 10);
  EXPECT_EQ((*fixed)->GetCacheWritePromptTokens(), 2);
  EXPECT_EQ((*fixed)->GetCacheReadPromptTokens(), 8);
  // The figures come from the chunk list, since the body is empty here. The chunk "a" does not
  // parse and is passed over; the next one has a total of 3, so its own usage is reported.
  auto own = mock->AnalyzeStreamingResponse(llm, app, 200, "", RequestWith("/x", ""),
                                            {"a", R"({"usage":{"prompt_tokens":1,"total_tokens":3}})"});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->GetPromptTokens(), 1);
}

TEST(Adapters, CountTokensOfChatModelChoices) {
  quillet::llms::ContentChoice anthropic_choice;
  anthropic_choice.generation_info = {{"InputTokens", quillet::llms::Int{10}},
                                      {"OutputTokens", quillet::llms::Int{5}},
                                      {"CacheCreationInputTokens", quillet::llms::Int{3}},
                                      {"CacheReadInputTokens", quillet::llms::Int{2}}};
  // The fields are total, prompt and response. For Anthropic the total includes the cache tokens,
  // 10 + 5 + 3 + 2 = 20, while prompt stays at the 10 uncached ones.
  EXPECT_EQ(GetTokenCounts(anthropic_choice, "anthropic"), (vendors::TokenCounts{20, 10, 5}));
  quillet::llms::ContentChoice floats;
  // The counts must be stored as exactly quillet::llms::Int. A double or an Int64 is not converted
  // but read as 0, so a model that stores another type loses its counts without an error.
  floats.generation_info = {{"InputTokens", 10.0}, {"OutputTokens", quillet::llms::Int64{5}}};
  EXPECT_EQ(GetTokenCounts(floats, "anthropic"), vendors::TokenCounts{});
  // The total is computed as 10 + 5 = 15; the 99 under TotalTokens is ignored. Mock, below, gives
  // zeros for the same choice.
  quillet::llms::ContentChoice openai_choice;
  openai_choice.generation_info = {{"PromptTokens", quillet::llms::Int{10}},
                                   {"CompletionTokens", quillet::llms::Int{5}},
                                   {"TotalTokens", quillet::llms::Int{99}}};
  EXPECT_EQ(GetTokenCounts(openai_choice, "openai"), (vendors::TokenCounts{15, 10, 5}));
  EXPECT_EQ(GetTokenCounts(openai_choice, "mock"), vendors::TokenCounts{});
}

TEST(AnthropicDriverBaseURL, AddsAVersionSegmentOnlyWhenMissing) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  const Case cases[] = {{"  https://h/proxy//  ", "https://h/proxy/v1"},
                        {"https://h/v1", "https://h/v1"},
                        {"https://h/v1beta/", "https://h/v1beta"},
                        {"https://h", "https://h/v1"},
                        {"https://h/video", "https://h/video/v1"},
                        {"   ", ""},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(vendors::anthropic::DriverBaseURL(c.endpoint), c.want);
  }
}

TEST(Drivers, AdaptersBuildModelsThatReachTheEndpoint) {
  FakeServer server;
  server.Route("POST", "/v1/chat/completions",
               FakeAnswer::Fixed(200, tests::fakes::vendors::OpenAIChatAnswer("hi", 3, 4)));
  server.Route("POST", "/v1/messages",
               tests::fakes::vendors::AnthropicTextStream({"a", "b"}, 8, 9));
  models::LLMSettings settings;
  settings.model_name = "chosen-model";

  models::LLM openai;
  openai.vendor = "openai";
  openai.api_key = "k1";
  // The OpenAI base must bring its own "/v1", as only "/chat/completions" is added to it. The
  // Anthropic endpoint below goes without, because its adapter adds the version segment.
  openai.api_endpoint = server.url() + "/v1";
  // Passes no client, so the adapter's GetDriver builds this model. The Anthropic one below is
  // built around a given client, so both ways through FetchDriver are run against the server.
  auto openai_model = FetchDriver(openai, &settings, nullptr);
  ASSERT_TRUE(openai_model) << openai_model.error().message();

  models::LLM anthropic;
  anthropic.vendor = "anthropic";
  anthropic.api_key = "k2";
  anthropic.api_endpoint = server.url();
  auto anthropic_model = FetchDriver(anthropic, nullptr, nullptr,
                                     {WithHTTPClient(quillet::httputil::DefaultClient())});
  ASSERT_TRUE(anthropic_model) << anthropic_model.error().message();

  std::string streamed;
  // Both results start as failures, so a coroutine that ends before assigning them fails the
  // checks below with "not run".
  Result<std::string> called = Fail("not run");
  Result<quillet::llms::ContentResponse> generated = Fail("not run");
  // The lambda captures locals by reference and the results are read right after it, so RunAsync
  // must not return before the coroutine has finished.
  RunAsync([&]() -> boost::asio::awaitable<void> {
    // The calls are awaited one after the other, which fixes the order of the recorded requests:
    // OpenAI at index 0, Anthropic at index 1.
    called = co_await (*openai_model)->Call("hello", {});
    std::vector<quillet::llms::MessageContent> m = {quillet::llms::TextMessage("human", "hi")};
    std::vector<quillet::llms::CallOption> options = {
        quillet::llms::WithStreamingFunc([&](std::string_view p) -> Status {
          // Appends a copy, since the view need not stay valid after the callback returns.
          streamed += p;
          return {};
        })};
    generated = co_await (*anthropic_model)->GenerateContent(m, options);
  });
  ASSERT_TRUE(called) << called.error().message();
  EXPECT_EQ(*called, "hi");
  ASSERT_TRUE(generated) << generated.error().message();
  EXPECT_EQ(streamed, "ab");
  // The 9 is the last argument given to AnthropicTextStream above, here carried through the
  // stream, the model's generation info and the token count.
  EXPECT_EQ(GetTokenCounts(generated->choices[0], "anthropic").response, 9);

  auto requests = server.requests();
  // Exactly two: a retry or an extra request by either model would fail here. It is an ASSERT
  // because both entries are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(platform::json::Parse(requests[0].body)->as_object().at("model").as_string(),
            "chosen-model");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer k1");
  EXPECT_EQ(requests[1].headers.Get("x-api-key"), "k2");
}

TEST(Drivers, AnEmptyModelNameInSettingsOverridesTheEnvironment) {
  FakeServer server;
  // The route has no "/v1" because the endpoint below is the bare server URL, to which the OpenAI
  // model adds only "/chat/completions".
  server.Route("POST", "/chat/completions",
               FakeAnswer::Fixed(200, tests::fakes::vendors::OpenAIChatAnswer("hi", 1, 1)));
  ::setenv("OPENAI_MODEL", "env-model", 1);
  models::LLM llm;
  llm.vendor = "openai";
  llm.api_key = "k";
  llm.api_endpoint = server.url();
  models::LLMSettings empty_name;
  // Both models are built while OPENAI_MODEL is set and called after it is removed, so "env-model"
  // in the second request shows that the variable is read at build time. No ASSERT may stand
  // between setting and removing it: an early return would leave the variable set for later tests
  // in the process.
  auto with_settings = FetchDriver(llm, &empty_name, nullptr);
  auto without = FetchDriver(llm, nullptr, nullptr);
  ::unsetenv("OPENAI_MODEL");
  ASSERT_TRUE(with_settings);
  ASSERT_TRUE(without);
  RunAsync([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await (*with_settings)->Call("a", {}));
    EXPECT_TRUE(co_await (*without)->Call("b", {}));
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Settings that are present but have an empty name hide the environment variable, and the
  // default name is sent. Only null settings, as in the second model, let the variable through.
  EXPECT_EQ(platform::json::Parse(requests[0].body)->as_object().at("model").as_string(),
            "gpt-3.5-turbo");
  EXPECT_EQ(platform::json::Parse(requests[1].body)->as_object().at("model").as_string(),
            "env-model");
}

TEST(MockDriver, StreamsTheSentenceWordByWordAndAnswersIt) {
  std::vector<std::string> words;
  // The callback goes in through FetchDriver here, not as a call option, and the driver keeps it
  // for the later GenerateContent.
  auto driver = FetchDriver([] {
    models::LLM l;
    l.vendor = "mock";
    return l;
  }(), nullptr, [&](std::string_view w) -> Status {
    words.emplace_back(w);
    // Fails on every word. The driver must go on regardless: it logs each failure, still delivers
    // all ten words and still returns the full answer.
    return Fail("client gone");
  });
  ASSERT_TRUE(driver);
  testing::internal::CaptureStdout();
  auto r = RunAsync([&]() -> boost::asio::awaitable<Result<quillet::llms::ContentResponse>> {
    co_return co_await (*driver)->GenerateContent({}, {});
  });
  // Ends the capture before the first ASSERT that follows, so that a failing check cannot return
  // with stdout still redirected.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].content, vendors::mock::kAnswer);
  EXPECT_EQ(words, (std::vector<std::string>{"this", "is", "a", "ten", "word", "sentence", "that",
                                             "should", "be", "sent."}));
  size_t lines = 0;
  // The step ++pos moves past the start of the last hit; without it find would return the same
  // position forever. Ten failed callbacks must give ten log lines.
  for (size_t pos = 0; (pos = out.find("[DUMMY HANDLER STREAMING ERROR] client gone\n", pos)) !=
                       std::string::npos;
       ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, 10u);
}

}  // namespace
}  // namespace pontrel::switches
