// The vendor-native pass-through for whole answers: the client speaks the
// vendor's own API to the gateway, which checks, forwards and accounts.

#include "proxy/routes/pass_through.h"

#include <functional>
#include <optional>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "platform/async/run_blocking.h"
#include "platform/http/client.h"
#include "platform/http/reverse_proxy.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "proxy/stages/analyze.h"
#include "proxy/stages/decompress.h"
#include "proxy/core/error_reply.h"
#include "proxy/stages/filters.h"
#include "proxy/stages/pass_through_common.h"
#include "proxy/core/path_rules.h"
#include "proxy/routes/pass_through_opening.h"
#include "proxy/stages/response_capture.h"
#include "proxy/stages/upstream.h"
#include "proxy/stages/usage_scan.h"
#include "switches/switches.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;
namespace {

namespace http = platform::http;
using platform::async::RunBlocking;
using platform::text::Sprintf;

// Bound of an answer held whole for hooks and filters; the decoders'
// bound, so nothing accepted here fails to decode for its size.
constexpr size_t kMaxBufferedAnswerBytes = kMaxDecompressedBytes;

// The analytics body of an answer a response filter refused: the vendor's
// answer goes in as it is when it is JSON, as a string otherwise, so the
// record stays one JSON document.
std::string FilterBlockedBody(std::string_view reason, std::string_view original) {
  std::string body = "{\"filter_blocked\":true,\"block_reason\":";
  platform::json::AppendString(body, reason);
  body += ",\"original_response\":";
  if (!original.empty() && platform::json::Parse(original)) {
    body += original;
  } else {
    platform::json::AppendString(body, original);
  }
  body += '}';
  return body;
}

// The analysis of an answer, off the request path. `finish`, when given,
// turns the captured bytes into the analysed body on the blocking pool
// (decoding, the block record), off the I/O thread.
void QueueAnalysis(State& state, const RequestContext& rc, const http::Request& r, int status,
                   std::string body, std::string request_body,
                   std::function<std::string(std::string)> finish = nullptr) {
  RequestSnapshot snapshot = SnapshotOf(r, {});
  snapshot.record_context = rc.pass_through->record_context;
  snapshot.model_name = rc.model_name;
  state.GoAnalyze([service = state.gateway_service_ptr(), loaded = rc.llm, app = rc.app, status,
                   body = std::move(body), snapshot = std::move(snapshot),
                   request_body = std::move(request_body), finish = std::move(finish)]() mutable {
    if (finish) body = finish(std::move(body));
    AnalyzeResponse(*service, loaded->llm, *app, status, body, snapshot, request_body);
  });
}

void RecordRefusal(State& state, RequestContext& rc, const http::Request& r, int status,
                   std::string body) {
  QueueAnalysis(state, rc, r, status, std::move(body), std::move(rc.pass_through->request_body));
}

constexpr PassThroughRoute kWholeRoute{.streaming = false,
                                       .not_found = "[rest] LLM not found: %s",
                                       .budget_refusal = "Budget limit exceeded",
                                       .record_refusal = &RecordRefusal};

}  // namespace

// Not a coroutine: the opening's frame is the stage's own.
boost::asio::awaitable<Next> OpenPassThroughWhole(State& state, RequestContext& rc,
                                                  http::Request& r, http::ResponseWriter& w) {
  return OpenPassThrough(state, rc, r, w, kWholeRoute);
}

boost::asio::awaitable<Next> RelayWholeAnswer(State& state, RequestContext& rc, http::Request& r,
                                              http::ResponseWriter& w) {
  if (!rc.pass_through) co_return AnswerMissingOpening(w);
  PassThroughState& pass = *rc.pass_through;
  RequestMetrics* const metrics = &pass.metrics;
  // The unbuffered relay's analysis, of what its keeper kept.
  auto dispatch_kept = [&state, &pass, &rc, &r](int status, KeptAnswer kept,
                                                std::string encoding) {
    RequestSnapshot snapshot = SnapshotOf(r, {});
    snapshot.record_context = pass.record_context;
    snapshot.model_name = rc.model_name;
    state.GoAnalyze([service = state.gateway_service_ptr(), loaded = rc.llm, app = rc.app,
                     status, kept = std::move(kept), encoding = std::move(encoding),
                     snapshot = std::move(snapshot),
                     request_body = std::move(pass.request_body)] {
      AnalyzeKeptResponse(*service, loaded->llm, *app, status, kept, encoding, snapshot,
                          request_body);
    });
  };
  const models::LLM& llm = rc.llm->llm;
  const std::string_view slug = pass.slug;
  std::string& request_body = pass.request_body;
  const AppPtr& app = rc.app;
  const analytics::RecordContext& record_context = pass.record_context;

  const std::optional<UpstreamURL> upstream =
      UpstreamOf(rc, llm, w,
                 {.override_log = "Using upstream override from plugin: %s",
                  .blocked_log = "Upstream URL blocked by SSRF policy: %v",
                  .invalid = "invalid upstream URL"},
                 metrics->status);
  if (!upstream) co_return Next::kAnswered;
  logger::Debugf("LLM proxy upstream host: %s (llm=%s)", upstream->host, llm.name);

  const std::string_view rest = RemainingPath(r.path, "/llm/rest", slug);
  http::ClientRequest outgoing = BuildUpstreamRequest(rc, r, *upstream, rest, std::move(r.body));
  if (logger::Enabled(logger::Level::kDebug)) {
    logger::Debugf("REST proxy path: upstreamPath=%s + remainingPath=%s = %s", upstream->path,
                   rest, JoinUpstreamPath(upstream->path, rest));
  }
  // A failed header hook does not stop the whole-answer route: the request
  // goes on without the vendor's credentials and the client gets the
  // vendor's own refusal, which is this route's answer for that case (the
  // streamed route answers 500 instead).
  if (Status s = switches::SetVendorAuthHeader(outgoing, llm); !s) {
    logger::Errorf("ERROR setting vendor auth header in director: %v", s.error().message());
  }
  outgoing.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(EffectiveLLMTimeout(state.config()));

  Result<std::unique_ptr<http::ResponseStream>> opened =
      co_await state.upstream_client().Open(std::move(outgoing));
  if (!opened) {
    logger::PrintLine(Sprintf("http: proxy error: %v", opened.error().message()));
  }
  // Filters and hooks that may change the answer need it whole. Hooks that
  // all pass it through (the server always sets the plugin adapter, which
  // passes through while no plugin hooks answers) leave it to the relay,
  // except an encoded answer: held back, it reaches the client decoded.
  const bool hooks_change = state.HasResponseHooks() && !state.response_hooks()->PassesThrough();
  const bool encoded = opened && !(*opened)->headers().Get("Content-Encoding").empty();
  const bool buffered =
      hooks_change || HasResponseFilters(llm) || (state.HasResponseHooks() && encoded);

  if (!buffered) {
    if (!opened) {
      metrics->status = 502;
      w.WriteHeader(502);
      QueueAnalysis(state, rc, r, 502, {}, std::move(request_body));
      co_return Next::kAnswered;
    }
    http::ResponseStream& answer = **opened;
    metrics->status = answer.status();
    http::Headers& out = w.header();
    for (const http::HeaderField& field : answer.headers()) out.Add(field.name, field.value);
    http::RemoveHopByHopHeaders(out);
    w.WriteHeader(answer.status());
    // The client gets every byte; the keeper holds what the record and the
    // analysis need, within its bounds (usage_scan.h).
    std::string encoding(answer.headers().Get("Content-Encoding"));
    WholeAnswerKeeper kept(llm, encoding);
    while (true) {
      Result<std::string_view> piece = co_await answer.Next();
      if (!piece) {
        w.Abort();
        co_return Next::kAnswered;
      }
      if (piece->empty()) break;
      kept.Add(*piece);
      w.Write(*piece);
      if (Status flushed = co_await w.Flush(); !flushed) co_return Next::kAnswered;
    }
    dispatch_kept(answer.status(), std::move(kept).Finish(), std::move(encoding));
    co_return Next::kAnswered;
  }

  BufferedCapture capture;
  if (!opened) {
    capture.status = 502;
  } else {
    http::ResponseStream& answer = **opened;
    capture.status = answer.status();
    capture.header = answer.headers();
    http::RemoveHopByHopHeaders(capture.header);
    metrics->status = capture.status;
    Result<std::string> body = co_await answer.ReadAll(kMaxBufferedAnswerBytes);
    if (!body) {
      w.Abort();
      co_return Next::kAnswered;
    }
    capture.buffer = std::move(*body);
  }
  metrics->status = capture.status;

  if (state.HasResponseHooks()) {
    if (Status s = co_await ExecuteBufferedResponseHooks(state.GetResponseHookManager(), capture, llm, *app, r); !s) {
      logger::Errorf("Response hook execution failed: %v", s.error().message());
    }
  }
  if (HasResponseFilters(llm)) {
    const ResponseFilterRequest filter_request =
        ResponseFilterRequestOf(rc.model_name, app.get(), r, record_context);
    services::ServiceInterface* service = &state.gateway_service();
    auto run = [&llm, service, &capture, &filter_request] {
      const std::string captured = capture.CapturedBody();
      return ExecuteResponseFilters(llm, service, captured, capture.status, false, 0, {},
                                    filter_request);
    };
    Result<FilterVerdict> verdict = co_await RunBlocking(std::move(run));
    if (!verdict) {
      logger::Errorf("Response filter execution failed: %v", verdict.error().message());
    } else if (verdict->blocked) {
      metrics::RecordPolicyBlock("response_filter", "filter");
      metrics->status = 400;
      RespondWithError(w, 400, verdict->message);
      QueueAnalysis(state, rc, r, 400, std::move(capture.buffer), std::move(request_body),
                    [reason = verdict->message](std::string raw) {
                      return FilterBlockedBody(reason, raw);
                    });
      co_return Next::kAnswered;
    }
  }
  capture.WriteToClient(w);
  QueueAnalysis(state, rc, r, capture.status, std::move(capture.buffer), std::move(request_body));
  co_return Next::kAnswered;
}

}  // namespace pontrel::proxy::routes
