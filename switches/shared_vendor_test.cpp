// The shared adapters answer what a fresh adapter answers, from any number
// of threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "switches/switches.h"

namespace pontrel::switches {
namespace {

// The target is copied from r.path because the parameter itself has been moved from by then.
platform::http::Request RequestWith(std::string path, std::string body) {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.target = r.path;
  r.body = std::move(body);
  return r;
}

// Turning each result into text lets answers of different types stand in one list and be compared
// in one step.
std::string Outcome(const Status& s) { return s ? "ok" : "error: " + s.error().message(); }

// A successful result may hold a null pointer, which is reported as "null", apart from an error. A
// model m with 7 prompt tokens, 3 response tokens, one choice and nothing else reads "m p7 r3 c1
// t0 cr0 cw0".
std::string Outcome(const Result<std::unique_ptr<responses::TokenResponse>>& r) {
  if (!r) return "error: " + r.error().message();
  if (*r == nullptr) return "null";
  const responses::TokenResponse& t = **r;
  return t.GetModel() + " p" + std::to_string(t.GetPromptTokens()) + " r" +
         std::to_string(t.GetResponseTokens()) + " c" + std::to_string(t.GetChoiceCount()) +
         " t" + std::to_string(t.GetToolCount()) + " cr" +
         std::to_string(t.GetCacheReadPromptTokens()) + " cw" +
         std::to_string(t.GetCacheWritePromptTokens());
}

// Small answers in each vendor family's shape, on each family's path, so
// that every adapter meets one it reads and several it refuses.
struct Probe {
  const char* name;
  const char* path;
  const char* request_body;
  const char* answer;
};
constexpr Probe kProbes[] = {
    {"openai answer", "/v1/chat/completions", R"({"model":"gpt-4o","stream":false})",
     R"({"model":"gpt-4o","choices":[{"message":{"role":"assistant","content":"hi"}}],)"
     R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})"},
    {"openai stream request", "/v1/chat/completions", R"({"model":"gpt-4o","stream":true})",
     R"({"choices":[]})"},
    {"anthropic answer", "/v1/messages", R"({"model":"claude","max_tokens":10})",
     R"({"model":"claude","content":[{"type":"text","text":"hi"}],)"
     R"("usage":{"input_tokens":5,"output_tokens":2}})"},
    {"gemini answer", "/v1beta/models/gemini-pro:generateContent", R"({"contents":[]})",
     R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"modelVersion":"gemini-pro",)"
     R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1}})"},
    {"bedrock answer", "/model/m/converse", R"({"messages":[]})",
     R"({"output":{"message":{"content":[{"text":"hi"}]}},"usage":{"inputTokens":3,"outputTokens":1}})"},
    {"not json", "/v1/chat/completions", "nope", "nope"},
};

// What one adapter answers on the calls the request path makes through the
// shared instance, as text.
std::vector<std::string> Answers(vendors::VendorProvider& adapter, std::string_view vendor) {
  // The order is fixed, so an entry's position tells which call it came from: 5 entries for the
  // auth header, 3 for each of the 6 probes and 1 for the token counts, 24 in all.
  std::vector<std::string> out;
  models::LLM llm;
  llm.id = 3;
  llm.vendor = std::string(vendor);
  llm.api_key = "sk-test";
  models::App app;
  app.id = 9;
  // The request starts with a key in its URL and a token in its header, as if the client had sent
  // them, so the entries below show what the adapter replaces, removes or leaves.
  platform::http::ClientRequest upstream;
  upstream.url = "http://127.0.0.1:1/v1/chat/completions?key=client";
  upstream.headers.Set("Authorization", "client-app-token");
  out.push_back(Outcome(adapter.ProxySetAuthHeader(upstream, llm)));
  out.push_back(upstream.url);
  for (const char* header : {"Authorization", "x-api-key", "X-Goog-Api-Key"}) {
    out.push_back(std::string(upstream.headers.Get(header)));
  }
  for (const Probe& p : kProbes) {
    const platform::http::Request request = RequestWith(p.path, p.request_body);
    // Screening runs for both kinds of channel, so a verdict that depends on the channel is
    // compared both ways.
    for (bool streaming_channel : {false, true}) {
      out.push_back(Outcome(adapter.ProxyScreenRequest(llm, request, streaming_channel)));
    }
    out.push_back(Outcome(adapter.AnalyzeResponse(llm, app, 200, p.answer, request)));
  }
  // Both pairs of names are filled, so an adapter finds figures whether it reads prompt and
  // completion or input and output. The total is 9 and not 4 + 4 = 8, which tells a total that was
  // read from one that was added up.
  quillet::llms::ContentChoice choice;
  for (const char* key : {"PromptTokens", "CompletionTokens", "InputTokens", "OutputTokens"}) {
    choice.generation_info[key] = quillet::llms::Int{4};
  }
  choice.generation_info["TotalTokens"] = quillet::llms::Int32{9};
  const vendors::TokenCounts counts = adapter.GetTokenCounts(choice);
  out.push_back(std::to_string(counts.total) + "/" + std::to_string(counts.prompt) + "/" +
                std::to_string(counts.response));
  return out;
}

TEST(SharedVendor, AnswersWhatAFreshAdapterAnswersForEveryVendor) {
  for (const auto& [name, make] : VendorMap()) {
    SCOPED_TRACE(name);
    vendors::VendorProvider* shared = SharedVendor(name);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(SharedVendor(name), shared) << "one instance per vendor";
    auto fresh = NewVendor(name);
    ASSERT_TRUE(fresh);
    // The expected answers come from a fresh adapter and are not written down, so a vendor added
    // to VendorMap is covered without a new case here.
    const std::vector<std::string> want = Answers(**fresh, name);
    EXPECT_EQ(Answers(*shared, name), want);
    // Twice: nothing the first round did stays behind in the shared one.
    EXPECT_EQ(Answers(*shared, name), want);
  }
}

TEST(SharedVendor, UnknownNamesKeepTheirErrors) {
  EXPECT_EQ(SharedVendor("nope"), nullptr);
  EXPECT_EQ(SharedVendor(""), nullptr);
  models::LLM llm;
  llm.vendor = "nope";
  platform::http::ClientRequest upstream;
  upstream.headers.Set("Authorization", "client-app-token");
  Status auth = SetVendorAuthHeader(upstream, llm);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(), "unsupported vendor");
  // The lookup fails before an adapter can touch the request, so the client's header is still in
  // place.
  EXPECT_EQ(upstream.headers.Get("Authorization"), "client-app-token");
  const platform::http::Request request = RequestWith("/v1/chat/completions", "{}");
  auto analysis = AnalyzeResponse(llm, models::App{}, 200, "{}", request);
  ASSERT_FALSE(analysis);
  EXPECT_EQ(analysis.error().message(), "unsupported vendor");
  auto stream = AnalyzeStreamingResponse(llm, models::App{}, 200, "", request, {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "unsupported vendor");
  // GetTokenCounts has no way to return an error, so an unknown vendor shows only as default
  // counts.
  EXPECT_EQ(GetTokenCounts(quillet::llms::ContentChoice{}, "nope"), vendors::TokenCounts{});
}

// Run under the sanitizers, this catches an adapter that keeps state.
TEST(SharedVendor, ServesManyThreadsAtOnce) {
  // Filled before the first thread starts and only read afterwards, so the threads share it
  // without a lock.
  std::vector<std::pair<std::string, std::vector<std::string>>> want;
  for (const auto& [name, make] : VendorMap()) {
    auto fresh = NewVendor(name);
    ASSERT_TRUE(fresh);
    want.emplace_back(name, Answers(**fresh, name));
  }
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  // Each thread counts in its own element, so the counters need no atomics.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The threads join when this vector goes out of scope at the end of the block. The counts are
    // read after that, when no thread can still be writing.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run; the other
      // captured variables outlive the threads.
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // Each thread walks the vendors from a different start, so that
          // different adapters and the same adapter overlap.
          for (size_t i = 0; i < want.size(); ++i) {
            // With eight vendors, thread 5 visits 5, 6, 7 and then 0 to 4.
            const auto& [name, answers] = want[(i + t) % want.size()];
            // If this test runs on its own, the first SharedVendor calls come from several threads
            // at once, so building the shared table is exercised as well.
            if (Answers(*SharedVendor(name), name) != answers) ++mismatches[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace pontrel::switches
