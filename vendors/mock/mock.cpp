/*
 * Supplies a vendor adapter and chat model that need no network. The adapter reads usage from JSON
 * bodies and, for streams, falls back step by step to a fixed record. The driver it builds returns
 * one constant sentence; GenerateContent first plays that sentence through the callback, if there
 * is one, and then returns it whole. Apart from a random engine per thread, the calls share no
 * changing state.
 */
#include "vendors/mock/mock.h"

#include <chrono>
#include <cstdio>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json/reader.h"

namespace pontrel::vendors::mock {
namespace {

namespace json = platform::json;
namespace llms = quillet::llms;

// Both ends of the range are included. The engine is thread_local because drawing a number changes
// it, so threads can draw without a lock.
int RandomWaitMs() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(1, 5)(engine);
}

// The fixed record of a stream that carried no usage of its own.
std::unique_ptr<MockResponse> FixedRecord() {
  // The values follow MockUsage's field order: prompt 5, completion 10, total 15, cache creation
  // 2, cache read 8. The total covers only the first two.
  auto r = std::make_unique<MockResponse>();
  r->usage = MockUsage{5, 10, 15, 2, 8};
  return r;
}

class Mock final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request&) override {
    // The record starts out with kDefaultModel and zero counts. Unlike the streaming case, a
    // decoded answer with a zero total is accepted as it is.
    auto record = std::make_unique<MockResponse>();
    if (Status s = json::FromJsonInto(body, *record); !s) return Fail(s.error());
    return record;
  }

  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request&, const std::vector<std::string>& chunks) override {
    // No chunks is an error even if the body holds usage.
    if (chunks.empty()) return Fail("no chunks received");
    auto record = std::make_unique<MockResponse>();
    // The last chunk is tried first, then the whole body, then the fixed record. A positive total
    // is what counts as usage: prompt 3 and completion 4 with total 0 is passed over.
    if (json::FromJsonInto(chunks.back(), *record) && record->usage.total_tokens > 0) {
      return record;
    }
    if (json::FromJsonInto(body, *record) && record->usage.total_tokens > 0) return record;
    return FixedRecord();
  }

  Result<std::unique_ptr<llms::Model>> GetDriver(const models::LLM&, const models::LLMSettings*,
                                                 llms::StreamingFunc streaming_func) override {
    return std::make_unique<DummyDriver>(std::move(streaming_func));
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource&) override {
    // This is a success holding a null pointer, so a caller must test the pointer or ask
    // ProvidesEmbedder first.
    return std::unique_ptr<quillet::embeddings::Embedder>();
  }

  TokenCounts GetTokenCounts(const llms::ContentChoice&) override { return {}; }
  bool ProvidesEmbedder() override { return false; }

  Status ProxyScreenRequest(const models::LLM&, const platform::http::Request&, bool) override {
    return {};
  }

  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    upstream.headers.Set("Authorization", "Bearer " + llm.api_key);
    return {};
  }
};

}  // namespace

// Both parameters are references into the caller's data and are used after each suspension, so
// they must outlive the coroutine. Two blanks in a row, or one at the end, yield an empty word; an
// empty text yields one call with an empty word.
boost::asio::awaitable<void> FakeChunkedResponse(std::string_view para,
                                                 const llms::StreamingFunc& func) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  size_t start = 0;
  for (;;) {
    size_t blank = para.find(' ', start);
    std::string_view word =
        para.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    timer.expires_after(std::chrono::milliseconds(RandomWaitMs()));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (Status s = func(word); !s) {
      std::string line = "[DUMMY HANDLER STREAMING ERROR] " + s.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    // The check comes after the callback so that the last word is delivered too. Words go out
    // without their blanks: kAnswer makes ten calls, from "this" to "sent.".
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
}

// Does not use the streaming callback, even when the driver has one.
boost::asio::awaitable<Result<std::string>> DummyDriver::Call(std::string,
                                                              std::vector<llms::CallOption>) {
  co_return std::string(kAnswer);
}

boost::asio::awaitable<Result<llms::ContentResponse>> DummyDriver::GenerateContent(
    std::vector<llms::MessageContent>, std::vector<llms::CallOption>) {
  // Waits for the last word before building the response. The callback is a member, so the driver
  // must stay alive until this coroutine ends.
  if (streaming_func_) co_await FakeChunkedResponse(kAnswer, streaming_func_);
  llms::ContentResponse response;
  response.choices.emplace_back();
  response.choices.back().content = std::string(kAnswer);
  co_return response;
}

std::unique_ptr<VendorProvider> New() { return std::make_unique<Mock>(); }

}  // namespace pontrel::vendors::mock
