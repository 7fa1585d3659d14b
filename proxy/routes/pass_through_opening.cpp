#include "proxy/routes/pass_through_opening.h"

#include "metrics/metrics.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/path_rules.h"
#include "proxy/stages/pass_through_common.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;

namespace http = platform::http;
using platform::text::Sprintf;

boost::asio::awaitable<bool> OpenPassThrough(State& state, RequestContext& rc, http::Request& r,
                                             http::ResponseWriter& w,
                                             const PassThroughTexts& texts,
                                             PassThroughStart& start,
                                             std::optional<RequestMetrics>& metrics,
                                             const RefusalRecord& refuse) {
  start.slug = r.Param("llmSlug");
  start.loaded = RouteLLM(state, rc, start.slug);
  if (start.loaded == nullptr) {
    RespondWithError(w, 404,
                     texts.not_found.find("%s") == std::string_view::npos
                         ? std::string(texts.not_found)
                         : Sprintf(texts.not_found, start.slug));
    co_return false;
  }
  if (HasTraversalSegment(r.path)) {
    RespondWithError(w, 400, "invalid request path");
    co_return false;
  }
  const models::LLM& llm = start.loaded->llm;
  MarkFailoverHop(state, r);
  metrics.emplace(llm.vendor, llm.name, texts.streaming);
  if (texts.streaming) {
    start.timing = std::make_shared<StreamTiming>(platform::time::Now());
  }

  // Taken before a request filter may rewrite the body. The record keeps
  // no more than it stores; the whole body goes upstream, moved. The
  // end-of-stream hooks are handed the client's whole body, so a stream
  // with such hooks keeps all of it.
  const bool hooks_read_request = texts.streaming && state.HasResponseHooks() &&
                                  !state.response_hooks()->PassesThrough();
  start.request_body = hooks_read_request ? r.body : RecordedRequestBody(r.body, llm);
  start.app = RequireApp(rc, w, metrics->status);
  if (start.app == nullptr) co_return false;
  start.record_context = RecordContextOf(r);

  if (Status budget = co_await CheckBudgetOf(state, rc, *start.app, llm); !budget) {
    metrics::RecordPolicyBlock("budget", "rate_limit");
    refuse(403, BudgetRefusalBody(budget.error().message()));
    metrics->status = 403;
    RespondWithError(w, 403, texts.budget_refusal, budget.error());
    co_return false;
  }
  if (Status screened =
          co_await ScreenRequest(state, rc, llm, r, texts.streaming, start.record_context);
      !screened) {
    metrics->status = 400;
    metrics::RecordPolicyBlock("request_filter", "firewall");
    refuse(400, ScreeningRefusalBody(screened.error().message()));
    RespondWithError(w, 400, screened.error().message(), screened.error());
    co_return false;
  }
  co_return true;
}

}  // namespace pontrel::proxy::routes
