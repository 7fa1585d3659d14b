/*
 * Checks a pass-through request in a fixed order before any upstream call: LLM, path, app, budget,
 * screening. The first check that fails writes the reply and ends the route, and a request that
 * passes them all goes on to the relay with its state in the context. How much a refusal leaves
 * behind depends on how far it got: a 404 or a bad path touches no metrics, a missing app sets
 * only the metrics status, and a budget or screening refusal also queues an analytics record.
 */
#include "proxy/routes/pass_through_opening.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/path_rules.h"
#include "proxy/core/proxy_span.h"
#include "proxy/stages/pass_through_common.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;

namespace http = platform::http;
using platform::text::Sprintf;

boost::asio::awaitable<Next> OpenPassThrough(State& state, RequestContext& rc, http::Request& r,
                                             http::ResponseWriter& w,
                                             const PassThroughRoute& route) {
  const std::string_view slug = r.Param("llmSlug");
  const std::shared_ptr<const LoadedLLM>& loaded = RouteLLM(state, rc, slug);
  if (loaded == nullptr) {
    // With slug "abc" the whole route answers "[rest] LLM not found: abc"; the streamed route's
    // text has no "%s" and is sent as it stands.
    RespondWithError(w, 404,
                     route.not_found.find("%s") == std::string_view::npos
                         ? std::string(route.not_found)
                         : Sprintf(route.not_found, slug));
    co_return Next::kAnswered;
  }
  if (HasTraversalSegment(r.path)) {
    RespondWithError(w, 400, "invalid request path");
    co_return Next::kAnswered;
  }
  const models::LLM& llm = loaded->llm;
  MarkFailoverHop(state, r);
  // From here on the request counts in the metrics, whatever ends it.
  PassThroughState& pass = rc.pass_through.emplace(llm.vendor, llm.name, route.streaming);
  pass.slug = slug;
  StartProxySpan(rc, r, llm, RequestModelName(rc, llm), &pass.metrics.status);
  // RelayStream dereferences this pointer unchecked at the first delivery; the whole route leaves
  // it unset.
  if (route.streaming) {
    pass.timing = std::make_shared<StreamTiming>(platform::time::Now());
  }

  // Taken before a request filter may rewrite the body. The record keeps
  // no more than it stores; the whole body goes upstream, moved. The
  // end-of-stream hooks are handed the client's whole body, so a stream
  // with such hooks keeps all of it.
  const bool hooks_read_request = route.streaming && state.HasResponseHooks() &&
                                  !state.response_hooks()->PassesThrough();
  pass.request_body = hooks_read_request ? r.body : RecordedRequestBody(r.body, llm);
  // Must stay ahead of the budget check, which dereferences the app, as does the analysis behind
  // `record_refusal`; hence no record is queued here.
  if (RequireApp(rc, w, pass.metrics.status) == nullptr) co_return Next::kAnswered;
  // Set before the first possible `record_refusal`, which copies it into the record's snapshot.
  pass.record_context = RecordContextOf(r);

  if (Status budget = co_await CheckBudgetOf(state, rc, *rc.app, llm); !budget) {
    metrics::RecordPolicyBlock("budget", "rate_limit");
    route.record_refusal(state, rc, r, 403, BudgetRefusalBody(budget.error().message()));
    pass.metrics.status = 403;
    RespondWithError(w, 403, route.budget_refusal, budget.error());
    co_return Next::kAnswered;
  }
  if (Status screened =
          co_await ScreenRequest(state, rc, llm, r, route.streaming, pass.record_context);
      !screened) {
    pass.metrics.status = 400;
    metrics::RecordPolicyBlock("request_filter", "firewall");
    route.record_refusal(state, rc, r, 400, ScreeningRefusalBody(screened.error().message()));
    RespondWithError(w, 400, screened.error().message(), screened.error());
    co_return Next::kAnswered;
  }
  co_return Next::kContinue;
}

// Both relays call this before touching the metrics or the record context, which live in the
// missing state.
Next AnswerMissingOpening(http::ResponseWriter& w) {
  logger::Stderr().Error().Msg("Pass-through state missing in relay");
  RespondWithError(w, 500, "Internal routing error");
  return Next::kAnswered;
}

}  // namespace pontrel::proxy::routes
