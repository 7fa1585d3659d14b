/*
 * Answers both Bedrock attempts of the OpenAI-compatible route, whole and streamed, with one
 * shared 501 failure, without calling a vendor.
 */
#include "proxy/bedrock_attempts.h"

namespace pontrel::proxy {

namespace {
AttemptFailure NotImplemented() {
  AttemptFailure f;
  f.err = DriverSetupError(
      Error("Bedrock attempts of the OpenAI-compatible route are not implemented"));
  f.status = 501;
  f.driver_error = true;
  return f;
}
}  // namespace

boost::asio::awaitable<BedrockChatAttemptResult> BedrockChatCompletionAttempt(
    Proxy&, const platform::http::Request&, const openai::ChatCompletionRequest&, std::string_view,
    const LLMAttempt&, std::chrono::nanoseconds) {
  // The answer part stays empty; the result carries only the failure.
  co_return BedrockChatAttemptResult{{}, NotImplemented()};
}

boost::asio::awaitable<BedrockStreamAttemptResult> BedrockStreamAttempt(
    Proxy&, platform::http::ResponseWriter&, const platform::http::Request&,
    const openai::ChatCompletionRequest&, std::string_view, const LLMAttempt&, std::string_view,
    int64_t) {
  // The response writer is left untouched, so the caller can still send an answer of its own.
  co_return BedrockStreamAttemptResult{false, NotImplemented()};
}

}  // namespace pontrel::proxy
