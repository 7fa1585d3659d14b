/*
 * Runs the Gemini and Vertex clients against a fake Google server and checks both the requests
 * that the server recorded and the values the clients decode from its answers. The fixture owns
 * the fake and builds Gemini clients that point at its URL, while RunAsync turns a coroutine into
 * a plain return value. A test that needs a particular answer installs a handler with OnModel
 * before the call, then reads the recorded requests by index in the order they arrived. Settings
 * that must be refused are tested without the fixture, since no client comes out of them.
 */
#include "platform/google/generative_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/json/writer.h"
#include "tests/fakes/google/fake_google.h"
#include "tests/fakes/run_async.h"

namespace pontrel::platform::google {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
namespace fake = tests::fakes::google;

using tests::fakes::RunAsync;

// Named, not a temporary: g++ 12 mishandles temporaries in co_await
// arguments.
const GenerateContentRequest kEmpty;

// The body check in GenerateContentRequestAndAnswer spells out this request byte by byte, so a
// change here needs the same change there. Stream() and the Vertex test send it too, but do not
// look at its body.
GenerateContentRequest SampleRequest() {
  GenerateContentRequest r;
  Part text;
  text.text = "Hi";
  Part blob;
  // Binary data travels as base64: the bytes 1, 2, 3 appear in the expected body as AQID.
  blob.inlineData = Blob{"image/png", json::Bytes{1, 2, 3}};
  Part call;
  call.functionCall = FunctionCall{"f", boost::json::object{{"x", 1}}};
  Part resp;
  resp.functionResponse = FunctionResponse{"f", boost::json::object{{"response", "ok"}}};
  r.contents = {{"user", {text, blob}}, {"model", {call}}, {"user", {resp}}};
  Part sys;
  sys.text = "Be brief";
  r.systemInstruction = Content{"system", {sys}};
  // The schema is built with type before properties, yet the expected body has properties first.
  // The test thereby pins that these keys are written in alphabetical order, not in insertion
  // order.
  r.tools = {Tool{{FunctionDeclaration{
      "f", "does f",
      boost::json::object{{"type", "OBJECT"}, {"properties", boost::json::object{}}}}}}};
  // The order of kHarmCategories shows in the expected body, so reordering that list breaks the
  // comparison. Threshold number 3 is written as BLOCK_ONLY_HIGH.
  for (std::string_view c : kHarmCategories) {
    r.safetySettings.push_back({std::string(c), std::string(HarmBlockThresholdName(3))});
  }
  GenerationConfig g;
  g.candidateCount = 1;
  g.maxOutputTokens = 2048;
  g.temperature = 0.5f;
  // 0.95 has no exact float form. The body must still read 0.95, so the writer may not widen the
  // float to a double and print its extra digits.
  g.topP = 0.95f;
  g.topK = 3;
  r.generationConfig = g;
  return r;
}

class GeminiClientTest : public ::testing::Test {
 protected:
  // The two credentials the fake is built with: the key Gemini() sends by default and the bearer
  // token of the Vertex test. Another key is answered with status 400, as the wrong key case in
  // Failures shows.
  GeminiClientTest() : fake_("gm-key", "ya29.token") {}

  // Varies only the stream form and the key. A wrong key still yields a client, because the key is
  // judged by the server when a call is made and not when the client is built.
  std::shared_ptr<GenerativeClient> Gemini(StreamForm form = StreamForm::kSse,
                                           std::string key = "gm-key") {
    GeminiOptions o;
    o.api_key = std::move(key);
    o.endpoint = fake_.url();
    o.stream_form = form;
    auto c = NewGeminiClient(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  // open_error means the stream never started, error means it broke after opening. In the second
  // case chunks still holds what arrived before the break; with both unset the stream reached its
  // normal end.
  struct Streamed {
    std::optional<CallError> open_error, error;
    std::vector<GenerateContentResponse> chunks;
  };

  // Reads a stream to its end and keeps a failure as data rather than asserting on it, so the same
  // helper serves the tests that expect success and those that expect an error.
  Streamed Stream(GenerativeClient& client, std::string_view model) {
    return RunAsync([&]() -> boost::asio::awaitable<Streamed> {
      Streamed out;
      // A named local in the coroutine frame, so the request stays alive across every suspension
      // until the last chunk is read.
      const GenerateContentRequest req = SampleRequest();
      auto s = co_await client.StreamGenerateContent(model, req);
      if (!s) {
        out.open_error = s.error();
        co_return out;
      }
      for (;;) {
        // Next() has three outcomes: an error, an empty value for the normal end, or a chunk.
        // Hence the two tests below, first on the result and then on the optional inside it,
        // before the double dereference.
        auto c = co_await (*s)->Next();
        if (!c) {
          out.error = c.error();
          break;
        }
        if (!*c) break;
        out.chunks.push_back(std::move(**c));
      }
      co_return out;
    });
  }

  fake::FakeGoogle fake_;
};

// No handler is installed, so the values checked at the end come from the fake's default answer.
TEST_F(GeminiClientTest, GenerateContentRequestAndAnswer) {
  auto client = Gemini();
  const GenerateContentRequest req_in = SampleRequest();
  auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
    co_return co_await client->GenerateContent("gemini-2.0-flash", req_in);
  });
  ASSERT_TRUE(got.has_value()) << got.error().error.message();
  const FakeRequest req = fake_.server().requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-2.0-flash:generateContent");
  EXPECT_EQ(req.headers.Get("X-Goog-Api-Key"), "gm-key");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  // Comparing the whole body as one string pins the member order, the lack of whitespace and the
  // absence of unset fields, not just the values.
  EXPECT_EQ(req.body,
            R"({"contents":[{"role":"user","parts":[{"text":"Hi"},{"inlineData":{"mimeType":"image/png","data":"AQID"}}]},)"
            R"({"role":"model","parts":[{"functionCall":{"name":"f","args":{"x":1}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":{"response":"ok"}}}]}],)"
            R"("systemInstruction":{"role":"system","parts":[{"text":"Be brief"}]},)"
            R"("tools":[{"functionDeclarations":[{"name":"f","description":"does f","parameters":{"properties":{},"type":"OBJECT"}}]}],)"
            R"("safetySettings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"},)"
            R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_ONLY_HIGH"}],)"
            R"("generationConfig":{"candidateCount":1,"maxOutputTokens":2048,"temperature":0.5,"topP":0.95,"topK":3}})");
  ASSERT_EQ(got->candidates.size(), 1u);
  EXPECT_EQ(got->candidates[0].content->parts[0].text, "Hello");
  EXPECT_EQ(got->candidates[0].finishReason, "STOP");
  EXPECT_EQ(FinishReasonNumber(got->candidates[0].finishReason), 1);
  EXPECT_EQ(got->candidates[0].safetyRatings[0].probability, "NEGLIGIBLE");
  EXPECT_EQ(got->usageMetadata->promptTokenCount, 4);
  EXPECT_EQ(got->usageMetadata->totalTokenCount, 6);
  EXPECT_EQ(got->modelVersion, "gemini-2.0-flash-001");
}

// Decoding must cope with what the client has no type for. The answer holds an executableCode
// part, which has to surface as IsOther(), a finish reason that is not known, and a second
// candidate with no content at all.
TEST_F(GeminiClientTest, AnswerPartsOfEveryKind) {
  fake_.OnModel([](const FakeRequest&, const fake::ModelCall&) {
    return FakeAnswer::Fixed(
        200,
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"},{"text":"b","thought":true},)"
        R"({"functionCall":{"name":"g","args":{"q":[1]}}},{"executableCode":{"code":"x"}}]},"finishReason":"SPII"},)"
        R"({"finishReason":"SOMETHING_NEW","index":1}],)"
        R"("usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":5,"totalTokenCount":113,)"
        R"("cachedContentTokenCount":40,"thoughtsTokenCount":8}})");
  });
  auto client = Gemini();
  auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
    // The name already carries the models/ prefix here. The target checked below has it once, so
    // the client must not add it a second time.
    co_return co_await client->GenerateContent("models/gemini-pro", kEmpty);
  });
  ASSERT_TRUE(got.has_value()) << got.error().error.message();
  EXPECT_EQ(fake_.server().requests()[0].target, "/v1beta/models/gemini-pro:generateContent");
  const auto& parts = got->candidates[0].content->parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1].thought, true);
  EXPECT_EQ(json::Write(parts[2].functionCall->args), R"({"q":[1]})");
  EXPECT_TRUE(parts[3].IsOther());
  EXPECT_EQ(FinishReasonNumber(got->candidates[0].finishReason), 8);
  EXPECT_FALSE(got->candidates[1].content.has_value());
  // An unknown reason does not fail the call, it just has no number; SPII above maps to 8.
  EXPECT_EQ(FinishReasonNumber(got->candidates[1].finishReason), std::nullopt);
  // The counts add up as 100 prompt + 5 candidate + 8 thought tokens = 113 in total. The 40 cached
  // tokens are thus part of the prompt count and not added to it.
  EXPECT_EQ(got->usageMetadata->cachedContentTokenCount, 40);
  EXPECT_EQ(got->usageMetadata->thoughtsTokenCount, 8);
}

// Sends the same two chunks once as server-sent events and once as a JSON array, and expects the
// same decoded result from both.
TEST_F(GeminiClientTest, StreamsInBothForms) {
  const std::vector<std::string> chunks = {
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"He"}]}}],"modelVersion":"m1"})",
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"llo"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":30,"totalTokenCount":50,)"
      R"("cachedContentTokenCount":4,"thoughtsTokenCount":8},"modelVersion":"m1"})"};
  fake_.OnModel([&](const FakeRequest&, const fake::ModelCall& call) {
    EXPECT_EQ(call.method, "streamGenerateContent");
    // The framing follows what the request asked for, so the test passes only if the client's
    // query and its choice of decoder agree.
    return call.sse ? fake::GeminiSseStream(chunks) : fake::GeminiArrayStream(chunks);
  });
  for (StreamForm form : {StreamForm::kSse, StreamForm::kJsonArray}) {
    SCOPED_TRACE(form == StreamForm::kSse ? "sse" : "array");
    auto client = Gemini(form);
    auto got = Stream(*client, "gemini-2.0-flash");
    ASSERT_FALSE(got.open_error.has_value()) << got.open_error->error.message();
    ASSERT_FALSE(got.error.has_value()) << got.error->error.message();
    ASSERT_EQ(got.chunks.size(), 2u);
    EXPECT_EQ(got.chunks[0].candidates[0].content->parts[0].text, "He");
    EXPECT_EQ(got.chunks[1].usageMetadata->thoughtsTokenCount, 8);
  }
  // Indexes follow the loop above: the event form came first and asks for alt=sse, the array form
  // came second and has no query.
  const auto reqs = fake_.server().requests();
  EXPECT_EQ(reqs[0].target, "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(reqs[1].target, "/v1beta/models/gemini-2.0-flash:streamGenerateContent");
}

// Each case makes one call fail and checks the status and the text of the error. want_status is 0
// for the two cases whose failure lies in the stream body instead of the HTTP status, and an empty
// want_text skips the text comparison.
TEST_F(GeminiClientTest, Failures) {
  struct Case {
    std::string name;
    std::string key, model;
    FakeAnswer answer;
    bool stream;
    int want_status;
    std::string want_text;
  };
  // The connection is reset before the array is complete. The client has to report that as an
  // error and must not take it for the end of the stream.
  auto cut_array = fake::GeminiArrayStream({R"({"candidates":[]})", R"({"candidates":[]})"});
  cut_array.end = FakeAnswer::End::kReset;
  cut_array.end_after = 1;
  const std::string ok = fake::GeminiAnswer("x", 1, 1);
  // The wrong key case has a 200 answer ready but expects 400, so it relies on the fake rejecting
  // the key before it uses the handler's answer.
  const Case cases[] = {
      {"wrong key", "bad", "gemini-pro", FakeAnswer::Fixed(200, ok), false, 400,
       "generateContent: status 400, INVALID_ARGUMENT: API key not valid. Please pass a valid API key."},
      {"quota", "gm-key", "gemini-pro", fake::GoogleError(429, "RESOURCE_EXHAUSTED", "quota"), false,
       429, "generateContent: status 429, RESOURCE_EXHAUSTED: quota"},
      {"stream refused", "gm-key", "gemini-pro", fake::GoogleError(404, "NOT_FOUND", "no model"),
       true, 404, "streamGenerateContent: status 404, NOT_FOUND: no model"},
      {"error inside the stream", "gm-key", "gemini-pro",
       fake::GeminiSseStream({R"({"candidates":[]})",
                              R"({"error":{"code":500,"message":"boom","status":"INTERNAL"}})"}),
       true, 0, "streamGenerateContent: INTERNAL: boom"},
      {"array cut short", "gm-key", "gemini-pro", cut_array, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.OnModel([&](const FakeRequest&, const fake::ModelCall&) { return c.answer; });
    // The cut array needs the array form and is picked out by its name, so renaming that case
    // means changing the string here as well.
    auto client = Gemini(c.name == "array cut short" ? StreamForm::kJsonArray : StreamForm::kSse, c.key);
    std::optional<CallError> err;
    if (c.stream) {
      auto got = Stream(*client, c.model);
      // A stream can fail on opening, like the 404 case, or later while it is read, like the error
      // inside the stream. Either one counts as the failure of the case.
      err = got.open_error ? got.open_error : got.error;
    } else {
      auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
        co_return co_await client->GenerateContent(c.model, kEmpty);
      });
      if (!got) err = got.error();
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->http_status, c.want_status);
    if (!c.want_text.empty()) {
      EXPECT_EQ(err->error.message(), c.want_text);
    }
    // Error texts tend to end up in logs, so the key may not appear in them, whatever went wrong.
    EXPECT_EQ(err->error.message().find("gm-key"), std::string::npos);
  }
}

// A refusing connect_check must fail the call, pass its own message on to the caller and keep the
// request from reaching the server.
TEST_F(GeminiClientTest, TheConnectCheckIsAskedBeforeAnythingIsSent) {
  int asked = 0;
  GeminiOptions o;
  o.api_key = "gm-key";
  o.endpoint = fake_.url();
  o.connect_check = [&](const http::ConnectTarget&) -> Status {
    ++asked;
    return Fail("refused by the test's guard");
  };
  auto client = NewGeminiClient(std::move(o));
  ASSERT_TRUE(client.has_value());
  auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
    co_return co_await (*client)->GenerateContent("gemini-pro", kEmpty);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().error.message().find("refused by the test's guard"), std::string::npos)
      << got.error().error.message();
  // Pins that the check is asked, but not how often, so a client that asks more than once per call
  // still passes.
  EXPECT_GE(asked, 1);
  EXPECT_EQ(fake_.server().request_count(), 0u);
}

// The model name becomes part of the URL path. Names with dot segments or empty segments are
// refused, while other odd characters are percent-encoded and sent.
TEST_F(GeminiClientTest, ModelNamesStayInTheirCollection) {
  auto client = Gemini();
  for (std::string_view model : {"../../v1/files", "models/..", "", "a//b"}) {
    SCOPED_TRACE(model);
    auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
      co_return co_await client->GenerateContent(model, kEmpty);
    });
    EXPECT_FALSE(got.has_value());
  }
  // A refusal has to come before any traffic, so none of the four names may have produced a
  // request.
  EXPECT_EQ(fake_.server().request_count(), 0u);
  auto odd = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
    co_return co_await client->GenerateContent("gemini pro?x", kEmpty);
  });
  EXPECT_TRUE(odd.has_value());
  // The space becomes %20 and the question mark %3F, which keeps the rest of the name in the path
  // instead of starting a query. Index 0 is right because the refused names sent nothing.
  EXPECT_EQ(fake_.server().requests()[0].target, "/v1beta/models/gemini%20pro%3Fx:generateContent");
}

// The body is checked inside the handler, when the fake receives it, and the answer covers a
// fraction, a negative integer and an exponent.
TEST_F(GeminiClientTest, BatchEmbedContents) {
  fake_.OnModel([](const FakeRequest& req, const fake::ModelCall& call) {
    EXPECT_EQ(call.method, "batchEmbedContents");
    EXPECT_EQ(req.body,
              R"({"requests":[{"model":"models/embedding-001","content":{"parts":[{"text":"a"}]}}]})");
    return FakeAnswer::Fixed(200, R"({"embeddings":[{"values":[0.5,-1,2e-3]}]})");
  });
  auto client = Gemini();
  BatchEmbedContentsRequest req;
  Part p;
  p.text = "a";
  // The empty role must be left out of the body, not written as an empty string. The inner model
  // name needs its models/ prefix spelled out, while the call below takes the bare name.
  req.requests = {{"models/embedding-001", Content{"", {p}}}};
  auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<BatchEmbedContentsResponse>> {
    co_return co_await client->BatchEmbedContents("embedding-001", req);
  });
  ASSERT_TRUE(got.has_value()) << got.error().error.message();
  // Vector equality on floats is exact, so 2e-3 has to decode to the very float that 0.002f
  // denotes.
  EXPECT_EQ(got->embeddings[0].values, (std::vector<float>{0.5f, -1.0f, 0.002f}));
}

// Makes two calls through one client, generateContent and then predict, and checks that both use
// the project and location path.
TEST_F(GeminiClientTest, VertexPathsTokensAndPredict) {
  VertexOptions o;
  o.project = "my-project";
  o.location = "europe-west4";
  o.endpoint = fake_.url();
  o.tokens = NewStaticTokenSource("ya29.token");
  auto client = NewVertexClient(std::move(o));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  fake_.OnModel([](const FakeRequest&, const fake::ModelCall& call) {
    EXPECT_TRUE(call.vertex);
    EXPECT_EQ(call.project, "my-project");
    EXPECT_EQ(call.location, "europe-west4");
    // One handler serves both calls and tells them apart by the method in the URL.
    if (call.method == "predict") {
      return FakeAnswer::Fixed(200, R"({"predictions":[{"embeddings":{"values":[0.25]}}]})");
    }
    return FakeAnswer::Fixed(200, fake::GeminiAnswer("v", 1, 1, "gemini-1.5-pro-002"));
  });
  const GenerateContentRequest sample = SampleRequest();
  auto gen = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
    co_return co_await (*client)->GenerateContent("gemini-1.5-pro", sample);
  });
  ASSERT_TRUE(gen.has_value()) << gen.error().error.message();
  EXPECT_EQ(gen->modelVersion, "gemini-1.5-pro-002");

  boost::json::array instances{boost::json::object{{"content", "a"}}};
  boost::json::value params = boost::json::object{{"temperature", 0.2}};
  auto pred = RunAsync([&]() -> boost::asio::awaitable<CallResult<boost::json::array>> {
    co_return co_await (*client)->Predict("embedding-001", instances, params);
  });
  ASSERT_TRUE(pred.has_value()) << pred.error().error.message();
  // Predict hands back the array found under predictions, without the object around it.
  EXPECT_EQ(json::Write(*pred), R"([{"embeddings":{"values":[0.25]}}])");

  const auto reqs = fake_.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target,
            "/v1/projects/my-project/locations/europe-west4/publishers/google/models/"
            "gemini-1.5-pro:generateContent");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer ya29.token");
  // With a token source the bearer header is the only credential; the key header must be absent,
  // not merely empty.
  EXPECT_FALSE(reqs[0].headers.Has("X-Goog-Api-Key"));
  EXPECT_EQ(reqs[1].target,
            "/v1/projects/my-project/locations/europe-west4/publishers/google/models/"
            "embedding-001:predict");
  EXPECT_EQ(reqs[1].body, R"({"instances":[{"content":"a"}],"parameters":{"temperature":0.2}})");
}

TEST_F(GeminiClientTest, VertexWithAnApiKeySendsNoBearer) {
  VertexOptions o;
  o.project = "p";
  o.location = "us-central1";
  o.endpoint = fake_.url();
  o.api_key = "vx-key";
  auto client = NewVertexClient(std::move(o));
  ASSERT_TRUE(client.has_value());
  auto got = RunAsync([&]() -> boost::asio::awaitable<CallResult<GenerateContentResponse>> {
    co_return co_await (*client)->GenerateContent("gemini-2.0-flash", kEmpty);
  });
  // The fake wants a bearer token for Vertex paths.
  ASSERT_FALSE(got.has_value());
  // The 401 is expected. The fake records the request even though it refuses it, so the headers
  // can still be examined below.
  EXPECT_EQ(got.error().http_status, 401);
  const auto req = fake_.server().requests().at(0);
  EXPECT_EQ(req.headers.Get("X-Goog-Api-Key"), "vx-key");
  EXPECT_FALSE(req.headers.Has("Authorization"));
}

// Bad settings have to fail in the factory functions, before a client exists and without a server.
TEST(GenerativeClientOptions, RefusesBadSettings) {
  GeminiOptions g;
  g.endpoint = "generativelanguage.googleapis.com";
  EXPECT_FALSE(NewGeminiClient(g).has_value());
  struct Case {
    std::string name, project, location;
    bool tokens;
  };
  // Each case spoils one Vertex setting and leaves the others valid, so a refusal points at that
  // setting. A location must be a single host label, which rules out dots and a port.
  const Case cases[] = {{"no project", "", "us-central1", true},
                        {"location that is not a host label", "p", "us-central1.evil.example", true},
                        {"location with a port", "p", "x:1", true},
                        {"neither token source nor key", "p", "us-central1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VertexOptions v;
    v.project = c.project;
    v.location = c.location;
    if (c.tokens) v.tokens = NewStaticTokenSource("t");
    EXPECT_FALSE(NewVertexClient(std::move(v)).has_value());
  }
}

}  // namespace
}  // namespace pontrel::platform::google
