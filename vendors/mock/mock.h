#pragma once
// The "mock" vendor: lets the whole gateway run without a real LLM. Its
// adapter authenticates like a bearer-token vendor, screens nothing, reads
// usage from a simple JSON shape (a fixed record for streams without one)
// and builds DummyDriver, a chat model that always answers the same
// ten-word sentence and can stream it word by word.

#include <memory>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "vendors/provider.h"

namespace pontrel::vendors::mock {

inline constexpr std::string_view kAnswer = "this is a ten word sentence that should be sent.";
inline constexpr std::string_view kDefaultModel = "test-vendor";

struct MockUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(MockUsage, (),
                      (prompt_tokens, completion_tokens, total_tokens, cache_creation_input_tokens,
                       cache_read_input_tokens))

struct MockResponse final : responses::TokenResponse {
  std::string model{kDefaultModel};
  MockUsage usage;

  int64_t GetCacheReadPromptTokens() const override { return usage.cache_read_input_tokens; }
  int64_t GetCacheWritePromptTokens() const override { return usage.cache_creation_input_tokens; }
  int64_t GetChoiceCount() const override { return 1; }
  std::string GetModel() const override { return model; }
  int64_t GetPromptTokens() const override { return usage.prompt_tokens; }
  int64_t GetResponseTokens() const override { return usage.completion_tokens; }
  int64_t GetToolCount() const override { return 0; }
};
BOOST_DESCRIBE_STRUCT(MockResponse, (), (model, usage))

// Answers every call with kAnswer. With a streaming callback, each word
// goes to it first, 1 to 5 ms apart (timers on the calling coroutine's
// executor; nothing sleeps). Callback errors are printed to standard output
// and never stop the answer.
class DummyDriver final : public quillet::llms::Model {
 public:
  explicit DummyDriver(quillet::llms::StreamingFunc streaming_func)
      : streaming_func_(std::move(streaming_func)) {}

  boost::asio::awaitable<Result<std::string>> Call(
      std::string prompt, std::vector<quillet::llms::CallOption> options) override;
  boost::asio::awaitable<Result<quillet::llms::ContentResponse>> GenerateContent(
      std::vector<quillet::llms::MessageContent> messages,
      std::vector<quillet::llms::CallOption> options) override;

  std::vector<std::string> GetInputKeys() const { return {}; }
  std::vector<std::string> GetOutputKeys() const { return {"result"}; }

 private:
  quillet::llms::StreamingFunc streaming_func_;
};

// Streams `para` word by word (split at every blank) to `func`.
boost::asio::awaitable<void> FakeChunkedResponse(std::string_view para,
                                                 const quillet::llms::StreamingFunc& func);

std::unique_ptr<VendorProvider> New();

}  // namespace pontrel::vendors::mock
