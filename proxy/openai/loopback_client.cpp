/*
 * Sends a chat attempt back into this gateway through a vendor client. The failover and trace
 * headers are gathered first and handed to a transport, because the client builds its own HTTP
 * requests and the transport can still change their headers on the way out. A private copy of the
 * LLM record is then pointed at the gateway's own address, the client is built from it, and the
 * call is awaited. Each attempt gets its own transport and client, while the underlying HTTP
 * client comes from the gateway's state.
 */
#include "proxy/openai/loopback_client.h"

#include <utility>

#include "internal/tracing/tracing.h"
#include "logger/logger.h"
#include "platform/text/format.h"
#include "proxy/openai/attempt_failure.h"
#include "proxy/core/state.h"
#include "switches/switches.h"

namespace pontrel::proxy::openai {
using namespace pontrel::proxy::core;
namespace {

namespace http = platform::http;
using platform::text::Sprintf;

class InternalRoutingTransport final : public quillet::httputil::Doer {
 public:
  InternalRoutingTransport(std::shared_ptr<http::Client> underlying, std::string original_auth,
                           std::optional<http::Headers> extra, bool tls)
      : underlying_(std::move(underlying)),
        original_auth_(std::move(original_auth)),
        extra_(std::move(extra)),
        tls_(tls) {}

  boost::asio::awaitable<Result<std::unique_ptr<http::ResponseStream>>> Open(
      http::ClientRequest request) override {
    logger::Debug()
        .Str("url", request.url)
        .Str("method", request.method)
        .Int("body_size", static_cast<int64_t>(request.body.size()))
        .Int("content_length", static_cast<int64_t>(request.body.size()))
        .Msg("InternalRoutingTransport.RoundTrip");
    // Both names are cleared before anything is set, so a caller without Authorization sends none
    // rather than the client's placeholder. Extra headers come last and win over same-named ones.
    request.headers.Del("x-api-key");
    request.headers.Del("Authorization");
    if (!original_auth_.empty()) request.headers.Set("Authorization", original_auth_);
    if (extra_) {
      for (const http::HeaderField& field : *extra_) request.headers.Set(field.name, field.value);
    }
    if (tls_) request.insecure_skip_verify = true;
    co_return co_await underlying_->Open(std::move(request));
  }

 private:
  std::shared_ptr<http::Client> underlying_;
  std::string original_auth_;
  std::optional<http::Headers> extra_;
  bool tls_;
};

}  // namespace

std::string InternalLLMBaseURL(const Config& config, std::string_view slug,
                               std::string_view vendor) {
  std::string url = Sprintf("%s://127.0.0.1:%d/llm/call/%s", config.TLSEnabled ? "https" : "http",
                            config.Port, slug);
  // The suffix goes after the slug, so for such a vendor the slug backup-a ends in
  // /llm/call/backup-a/v1.
  if (switches::BehaviourOf(vendor).base_url_ends_in_v1) url += "/v1";
  return url;
}

std::shared_ptr<quillet::httputil::Doer> NewInternalRoutingTransport(
    std::shared_ptr<http::Client> underlying, std::string original_auth,
    std::optional<http::Headers> extra, bool tls) {
  return std::make_shared<InternalRoutingTransport>(std::move(underlying),
                                                    std::move(original_auth), std::move(extra),
                                                    tls);
}

boost::asio::awaitable<Result<quillet::llms::ContentResponse>> RunDriverAttempt(
    core::State& proxy, const http::Request& r, const openai::ChatCompletionRequest& request,
    quillet::llms::StreamingFunc streaming_func, const LLMAttempt& attempt,
    const internal::tracing::TraceContext& trace) {
  std::optional<http::Headers> extra = FailoverHeaders(attempt, proxy.failover_token());
  // A primary has no failover headers, so the set may have to be created here. Baggage alone is
  // reason enough, even without a valid span.
  if (trace.span.IsValid() || !trace.baggage.empty()) {
    if (!extra) extra.emplace();
    internal::tracing::InjectOutgoing(trace, *extra);
  }
  std::shared_ptr<quillet::httputil::Doer> transport = NewInternalRoutingTransport(
      proxy.SharedLoopbackTransport(), std::string(r.headers.Get("Authorization")),
      std::move(extra), proxy.config().TLSEnabled);

  // The loaded LLM is shared and const, so endpoint and key are replaced on a copy.
  models::LLM llm = attempt.llm->llm;
  llm.api_endpoint = InternalLLMBaseURL(proxy.config(), attempt.slug, llm.vendor);
  llm.api_key = std::string(kLoopbackPlaceholderKey);
  logger::Debug()
      .Str("llmSlug", attempt.slug)
      .Str("internalEndpoint", llm.api_endpoint)
      .Str("vendor", llm.vendor)
      .Str("model", attempt.model)
      .Int("attempt", attempt.index)
      .Int("messageCount", static_cast<int64_t>(request.messages.size()))
      .Msg("CreateChatCompletionHandler internal routing");

  // An empty callback becomes one that accepts each chunk, as the client below is given one in any
  // case. It must be in place before both uses, and only the second may move it.
  if (!streaming_func) streaming_func = [](std::string_view) -> Status { return {}; };
  Result<std::unique_ptr<quillet::llms::Model>> driver = switches::FetchDriver(
      llm, nullptr, streaming_func, {switches::WithHTTPClient(std::move(transport))});
  // The wrapper marks this as a setup failure, which ShouldFailover lets move on even with the
  // triggers off.
  if (!driver) co_return Fail(DriverSetupError(driver.error()));

  // The primary asks for the requested model, so the request serves as it
  // is; a fallback names its own model and works on a copy.
  std::optional<openai::ChatCompletionRequest> copy;
  if (request.model != attempt.model) {
    copy = request;
    copy->model = attempt.model;
  }
  // copy lives in the coroutine frame, so this reference holds across the await.
  const openai::ChatCompletionRequest& effective = copy ? *copy : request;
  std::vector<quillet::llms::CallOption> options = effective.ToQuilletOptions(llm);
  options.push_back(quillet::llms::WithStreamingFunc(std::move(streaming_func)));
  std::vector<quillet::llms::MessageContent> messages = effective.GetMessages();
  co_return co_await (*driver)->GenerateContent(std::move(messages), std::move(options));
}

}  // namespace pontrel::proxy::openai
