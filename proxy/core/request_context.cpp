#include "proxy/core/request_context.h"

#include "proxy/core/context.h"
#include "proxy/core/proxy_span.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::core {

boost::asio::awaitable<Next> RunStages(std::span<const Stage> stages, State& state,
                                       platform::http::Request& r,
                                       platform::http::ResponseWriter& w) {
  RequestContext rc;
  // Ends the request's span on every way out, a cancelled request
  // included, while the rest of the context (the status it reads) lives.
  struct SpanEnd {
    RequestContext& rc;
    const platform::http::ResponseWriter& w;
    ~SpanEnd() {
      if (rc.trace.span) EndProxySpan(rc, w.status());
    }
  } span_end{rc, w};
  // The server's request-ID middleware keeps its value in the request.
  rc.request_id = TextOf(r, kRequestIDKey);
  for (Stage stage : stages) {
    if (co_await stage(state, rc, r, w) == Next::kAnswered) co_return Next::kAnswered;
  }
  co_return Next::kContinue;
}

const std::shared_ptr<const LoadedLLM>& RouteLLM(const State& state, RequestContext& rc,
                                                 std::string_view slug) {
  if (rc.llm == nullptr || rc.llm->slug != slug) {
    std::shared_ptr<const LoadedLLM> found = state.GetLLM(slug);
    if (found == nullptr) {
      static const std::shared_ptr<const LoadedLLM> kNone;
      return kNone;
    }
    rc.llm = std::move(found);
  }
  return rc.llm;
}

}  // namespace pontrel::proxy::core
