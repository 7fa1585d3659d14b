/*
 * Two request steps that resolve the addressed LLM from the route's slug, then either answer the
 * request themselves or record one fact about it in the context. The returned value carries
 * control: kAnswered goes with a response already handed to `w`, kContinue with a filled context
 * field and no answer. Neither step reads what the other stores, so they do not depend on each
 * other's order.
 */
#include "proxy/stages/model_check.h"

#include "logger/logger.h"
#include "platform/text/format.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/model_extractors.h"
#include "proxy/core/state.h"
#include "switches/switches.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;

namespace http = platform::http;
using platform::text::Sprintf;

boost::asio::awaitable<Next> CheckModel(State& state, RequestContext& rc, http::Request& r,
                                        http::ResponseWriter& w) {
  const std::string_view slug = r.Param("llmSlug");
  const std::shared_ptr<const LoadedLLM>& llm = RouteLLM(state, rc, slug);
  if (llm == nullptr) {
    RespondWithError(w, 404, Sprintf("[modelValidator] LLM '%s' not found", slug));
    co_return Next::kAnswered;
  }
  if (llm->model_extractor == nullptr) {
    RespondWithError(w, 400, "no model extractor for this vendor");
    co_return Next::kAnswered;
  }
  // Must come before the extractor: JSON readers differ on which of two equal keys wins, so the
  // model checked here could otherwise differ from the one the upstream serves.
  if (std::optional<std::string> repeated = RepeatedBodyKey(r.body)) {
    RespondWithError(w, 400, Sprintf("Bad request: %s", *repeated));
    co_return Next::kAnswered;
  }
  Result<std::string> model = (*llm->model_extractor)(r, r.body);
  if (!model) {
    // The error's kind picks the answer: an unreadable request gives 400 and a refusal 403, both
    // with the extractor's own text; other kinds give 500 under a fixed text.
    if (model.error().kind() == ErrorKind::kInvalidArgument) {
      RespondWithError(w, 400, Sprintf("Bad request: %s", model.error().message()));
    } else if (model.error().kind() == ErrorKind::kPermissionDenied) {
      RespondWithError(w, 403, Sprintf("Model validation failed: %s", model.error().message()));
    } else {
      RespondWithError(w, 500, "Internal server error", model.error());
    }
    co_return Next::kAnswered;
  }
  if (!llm->allowed_models.Allows(*model)) {
    RespondWithError(w, 403, Sprintf("model '%s' is not allowed", *model));
    co_return Next::kAnswered;
  }
  // Stored only after the allow check, so a refused model never reaches the context from here. The
  // move is the last use of `model`.
  rc.model_name = std::move(*model);
  co_return Next::kContinue;
}

boost::asio::awaitable<Next> DetectStream(State& state, RequestContext& rc, http::Request& r,
                                          http::ResponseWriter& w) {
  const std::string_view slug = r.Param("llmSlug");
  logger::Debug()
      .Str("path", r.path)
      .Str("llmSlug", slug)
      .Int("content_length", static_cast<int64_t>(r.body.size()))
      .Msg("streamDetectionMiddleware entry");
  const std::shared_ptr<const LoadedLLM>& llm = RouteLLM(state, rc, slug);
  if (llm == nullptr) {
    RespondWithError(w, 404, "LLM not found");
    co_return Next::kAnswered;
  }
  Result<bool> streaming = switches::DetectStreamingIntent(llm->llm.vendor, r);
  // Tests whether detection failed, not what it found: a detected `false` passes this point and is
  // stored below.
  if (!streaming) {
    logger::Error()
        .Err(streaming.error())
        .Str("vendor", llm->llm.vendor)
        .Msg("Failed to detect streaming intent");
    RespondWithError(w, 400, "Failed to detect streaming intent", streaming.error());
    co_return Next::kAnswered;
  }
  logger::Debug()
      .Bool("isStreaming", *streaming)
      .Str("vendor", llm->llm.vendor)
      .Msg("streamDetectionMiddleware detected");
  rc.is_streaming = *streaming;
  co_return Next::kContinue;
}

}  // namespace pontrel::proxy::stages
