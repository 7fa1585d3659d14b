#include "proxy/stages/model_check.h"

#include "logger/logger.h"
#include "platform/text/format.h"
#include "proxy/core/context.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/model_extractors.h"
#include "switches/switches.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;

namespace http = platform::http;
using platform::text::Sprintf;

http::Handler CheckModel(State& state, http::Handler next) {
  return [&state, next = std::move(next)](
             http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string slug(r.Param("llmSlug"));
    std::shared_ptr<const LoadedLLM> llm = state.GetLLM(slug);
    if (llm == nullptr) {
      RespondWithError(w, 404, Sprintf("[modelValidator] LLM '%s' not found", slug));
      co_return;
    }
    if (llm->model_extractor == nullptr) {
      RespondWithError(w, 400, "no model extractor for this vendor");
      co_return;
    }
    if (std::optional<std::string> repeated = RepeatedBodyKey(r.body)) {
      RespondWithError(w, 400, Sprintf("Bad request: %s", *repeated));
      co_return;
    }
    Result<std::string> model = (*llm->model_extractor)(r, r.body);
    if (!model) {
      if (model.error().kind() == ErrorKind::kInvalidArgument) {
        RespondWithError(w, 400, Sprintf("Bad request: %s", model.error().message()));
      } else if (model.error().kind() == ErrorKind::kPermissionDenied) {
        RespondWithError(w, 403, Sprintf("Model validation failed: %s", model.error().message()));
      } else {
        RespondWithError(w, 500, "Internal server error", model.error());
      }
      co_return;
    }
    if (!llm->allowed_models.Allows(*model)) {
      RespondWithError(w, 403, Sprintf("model '%s' is not allowed", *model));
      co_return;
    }
    r.context.Set(kModelNameKey, std::move(*model));
    co_await next(r, w);
  };
}

http::Handler DetectStream(State& state, http::Handler next) {
  return [&state, next = std::move(next)](
             http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string slug(r.Param("llmSlug"));
    logger::Debug()
        .Str("path", r.path)
        .Str("llmSlug", slug)
        .Int("content_length", static_cast<int64_t>(r.body.size()))
        .Msg("streamDetectionMiddleware entry");
    std::shared_ptr<const LoadedLLM> llm = state.GetLLM(slug);
    if (llm == nullptr) {
      RespondWithError(w, 404, "LLM not found");
      co_return;
    }
    Result<bool> streaming = switches::DetectStreamingIntent(llm->llm.vendor, r);
    if (!streaming) {
      logger::Error()
          .Err(streaming.error())
          .Str("vendor", llm->llm.vendor)
          .Msg("Failed to detect streaming intent");
      RespondWithError(w, 400, "Failed to detect streaming intent", streaming.error());
      co_return;
    }
    logger::Debug()
        .Bool("isStreaming", *streaming)
        .Str("vendor", llm->llm.vendor)
        .Msg("streamDetectionMiddleware detected");
    r.context.Set(kIsStreamingKey, *streaming);
    co_await next(r, w);
  };
}

}  // namespace pontrel::proxy::stages
