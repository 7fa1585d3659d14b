// The streamed pass-through: the vendor's event stream is relayed to the
// client as it arrives, in pieces of at most 1 KiB, while the pieces are
// kept for analytics (once: the analysed body is joined from them off the
// request path) and the response filters look at every piece.

#include "proxy/routes/pass_through.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "models/vendor.h"
#include "platform/async/run_blocking.h"
#include "platform/http/client.h"
#include "platform/http/reverse_proxy.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proxy/stages/analyze.h"
#include "proxy/bedrock/bedrock_stream_proxy.h"
#include "proxy/core/error_reply.h"
#include "proxy/stages/filters.h"
#include "proxy/stages/pass_through_common.h"
#include "proxy/core/path_rules.h"
#include "proxy/routes/pass_through_opening.h"
#include "proxy/stages/response_capture.h"
#include "proxy/core/stream_timing.h"
#include "proxy/stages/upstream.h"
#include "proxy/stages/usage_scan.h"
#include "switches/switches.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;
using namespace pontrel::proxy::bedrock;
namespace {

namespace http = platform::http;
using platform::async::RunBlocking;
using platform::text::Sprintf;

constexpr size_t kPieceBytes = 1024;
// Bytes of pieces that already waited sent in one write at most.
constexpr size_t kMaxUnsentBytes = 64 << 10;

// What the client receives in place of a blocked piece.
std::string FilterBlockedErrorChunk(std::string_view message) {
  std::string out = "{\"error\":";
  platform::json::AppendString(out, "Response blocked by filter: " + std::string(message));
  out += '}';
  return out;
}

std::string FilterBlockedAnalyticsBody(std::string_view message, int64_t index,
                                       std::string_view partial) {
  std::string out = "{\"block_reason\":";
  platform::json::AppendString(out, message);
  out += ",\"chunk_index\":";
  platform::json::AppendInt(out, index);
  out += ",\"filter_blocked\":true,\"partial_response\":";
  platform::json::AppendString(out, partial);
  out += '}';
  return out;
}


// The verdict on a run of pieces: how many may go out, and the block that
// stops the rest, if any.
struct PiecesVerdict {
  size_t allowed = 0;
  std::optional<std::string> block;
};

// The analysis of a streamed answer, off the request path. `body` absent:
// the analysed body is the pieces joined, on the analysis thread.
void QueueStreamAnalysis(State& state, const RequestContext& rc, const http::Request& r,
                         int status, std::optional<std::string> body, std::string request_body,
                         std::vector<std::string> pieces, std::string encoding) {
  const PassThroughState& pass = *rc.pass_through;
  RequestSnapshot snapshot = SnapshotOf(r, {});
  snapshot.record_context = pass.record_context;
  snapshot.model_name = rc.model_name;
  snapshot.timing = pass.timing;
  state.GoAnalyze([service = state.gateway_service_ptr(), loaded = rc.llm, app = rc.app, status,
                   body = std::move(body), snapshot = std::move(snapshot),
                   request_body = std::move(request_body), pieces = std::move(pieces),
                   encoding = std::move(encoding), at = platform::time::Now()] {
    const std::string whole = body ? *body : JoinPieces(pieces);
    AnalyzeStreamingResponse(*service, loaded->llm, *app, status, whole, request_body, snapshot,
                             pieces, at, encoding);
  });
}

void RecordStreamRefusal(State& state, RequestContext& rc, const http::Request& r, int status,
                         std::string body) {
  QueueStreamAnalysis(state, rc, r, status, std::move(body),
                      std::move(rc.pass_through->request_body), {}, {});
}

constexpr PassThroughRoute kStreamRoute{.streaming = true,
                                        .not_found = "[streaming] LLM not found",
                                        .budget_refusal = "Budget limit exceeded for streaming",
                                        .record_refusal = &RecordStreamRefusal};

}  // namespace

// Not a coroutine: the opening's frame is the stage's own.
boost::asio::awaitable<Next> OpenPassThroughStream(State& state, RequestContext& rc,
                                                   http::Request& r, http::ResponseWriter& w) {
  return OpenPassThrough(state, rc, r, w, kStreamRoute);
}

boost::asio::awaitable<Next> RelayStream(State& state, RequestContext& rc, http::Request& r,
                                         http::ResponseWriter& w) {
  if (!rc.pass_through) co_return AnswerMissingOpening(w);
  PassThroughState& pass = *rc.pass_through;
  RequestMetrics* const metrics = &pass.metrics;
  auto dispatch = [&state, &rc, &r](int status, std::optional<std::string> body,
                                    std::string request_body, std::vector<std::string> pieces,
                                    std::string encoding) {
    QueueStreamAnalysis(state, rc, r, status, std::move(body), std::move(request_body),
                        std::move(pieces), std::move(encoding));
  };
  auto dispatch_kept = [&state, &pass, &rc, &r](int status, KeptAnswer kept) {
    RequestSnapshot snapshot = SnapshotOf(r, {});
    snapshot.record_context = pass.record_context;
    snapshot.model_name = rc.model_name;
    snapshot.timing = pass.timing;
    state.GoAnalyze([service = state.gateway_service_ptr(), loaded = rc.llm, app = rc.app,
                     status, kept = std::move(kept), snapshot = std::move(snapshot),
                     request_body = std::move(pass.request_body), at = platform::time::Now()] {
      AnalyzeKeptStreamingResponse(*service, loaded->llm, *app, status, kept, request_body,
                                   snapshot, at, {});
    });
  };
  const std::shared_ptr<const LoadedLLM>& loaded = rc.llm;
  const models::LLM& llm = loaded->llm;
  const std::string_view slug = pass.slug;
  std::string& request_body = pass.request_body;
  const AppPtr& app = rc.app;
  const analytics::RecordContext& record_context = pass.record_context;
  StreamTiming* const timing = pass.timing.get();

  if (switches::BehaviourOf(llm.vendor).called_directly) {
    co_await HandleBedrockStreamingProxy(state, rc, r, w, loaded, app, request_body);
    metrics->status = w.status();
    co_return Next::kAnswered;
  }

  const std::optional<UpstreamURL> upstream =
      UpstreamOf(rc, llm, w,
                 {.override_log = "Using upstream override from plugin for streaming: %s",
                  .blocked_log = "Streaming upstream URL blocked by SSRF policy: %v",
                  .invalid = "invalid upstream URL for streaming"},
                 metrics->status);
  if (!upstream) co_return Next::kAnswered;
  logger::Debugf("LLM streaming proxy upstream host: %s (llm=%s)", upstream->host, llm.name);

  const std::string_view rest = RemainingPath(r.path, "/llm/stream", slug);
  if (logger::Enabled(logger::Level::kDebug)) {
    logger::Debugf("Stream proxy path: upstreamPath=%s + remainingPath=%s = %s", upstream->path,
                   rest, JoinUpstreamPath(upstream->path, rest));
  }
  http::ClientRequest outgoing = BuildUpstreamRequest(rc, r, *upstream, rest, std::move(r.body));
  const bool filtered = HasResponseFilters(llm);
  // Filters read the text of each piece; a compressed piece has none, so a
  // client could otherwise slip an answer past them by asking for gzip.
  if (filtered) outgoing.headers.Set("Accept-Encoding", "identity");
  if (Status s = switches::SetVendorAuthHeader(outgoing, llm); !s) {
    metrics->status = 500;
    RespondWithError(w, 500, "failed to set vendor auth header for streaming", s.error());
    co_return Next::kAnswered;
  }
  outgoing.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(EffectiveLLMTimeout(state.config()));

  Result<std::unique_ptr<http::ResponseStream>> opened =
      co_await state.upstream_client().Open(std::move(outgoing));
  if (!opened) {
    metrics->status = 500;
    RespondWithError(w, 500, "failed to make upstream request for streaming", opened.error());
    co_return Next::kAnswered;
  }
  http::ResponseStream& answer = **opened;
  const int upstream_status = answer.status();
  metrics->status = upstream_status;
  {
    http::Headers& out = w.header();
    for (const http::HeaderField& field : answer.headers()) out.Set(field.name, field.value);
    // The relay frames the body itself: a blocked piece changes its length.
    http::RemoveHopByHopHeaders(out);
    out.Del("Content-Length");
  }
  w.WriteHeader(upstream_status);
  // A first piece already here goes out with the headers.
  if (answer.WhatIsReady() != http::ResponseStream::Ready::kPiece) {
    if (Status flushed = co_await w.Flush(); !flushed) co_return Next::kAnswered;
  }

  // Filters (a blocked piece's record holds the pieces so far), the
  // end-of-stream hooks and the decoding of a compressed stream need the
  // whole stream: it is kept in `pieces`. Otherwise each delivery's pieces
  // go to the keeper once relayed, and it keeps what the record and the
  // analysis need, within its bounds (usage_scan.h).
  const bool hooked = state.HasResponseHooks() && !state.response_hooks()->PassesThrough();
  const bool keep_whole = filtered || hooked || !answer.headers().Get("Content-Encoding").empty();
  StreamKeeper kept(llm);
  bool first_delivery = true;
  std::vector<std::string> pieces;
  std::string accumulated;
  int64_t index = 0;
  size_t unsent = 0;  // relayed since the last flush
  const ResponseFilterRequest filter_request =
      filtered ? ResponseFilterRequestOf(rc.model_name, app.get(), r, record_context)
               : ResponseFilterRequest{};
  services::ServiceInterface* service = &state.gateway_service();

  while (true) {
    Result<std::string_view> delivery = co_await answer.Next();
    if (!delivery) {
      // The vendor broke off (or the time limit passed): the client must
      // see a cut stream, not a finished one.
      w.Abort();
      co_return Next::kAnswered;
    }
    if (delivery->empty()) break;

    const size_t first_new = pieces.size();
    for (size_t at = 0; at < delivery->size(); at += kPieceBytes) {
      pieces.emplace_back(delivery->substr(at, kPieceBytes));
    }
    if (first_delivery) {
      first_delivery = false;
      timing->MarkFirstChunk(platform::time::Now());
      if (auto ttft = timing->TimeToFirstToken()) {
        metrics::ObserveTimeToFirstToken(llm.vendor, llm.name,
                                         std::chrono::duration<double>(*ttft).count());
      }
    }

    // Filters see the pieces of this delivery one by one, in one trip to
    // the blocking pool.
    PiecesVerdict verdict{.allowed = pieces.size() - first_new};
    if (filtered) {
      auto run = [&] {
        PiecesVerdict v;
        for (size_t i = first_new; i < pieces.size(); ++i) {
          const int64_t piece_index = index + static_cast<int64_t>(i - first_new);
          std::string text = switches::ExtractStreamingChunkText(llm.vendor, pieces[i]);
          accumulated += text;
          Result<FilterVerdict> result =
              ExecuteResponseFilters(llm, service, pieces[i], upstream_status, true, piece_index,
                                     accumulated, filter_request);
          if (!result) {
            logger::Errorf("Response filter execution error on chunk %d: %v", piece_index,
                           result.error().message());
          } else if (result->blocked) {
            v.block = std::move(result->message);
            return v;
          }
          ++v.allowed;
        }
        return v;
      };
      verdict = co_await RunBlocking(std::move(run));
    }

    for (size_t i = 0; i < verdict.allowed; ++i) {
      w.Write(pieces[first_new + i]);
    }
    index += static_cast<int64_t>(verdict.allowed);
    if (verdict.block) {
      const int64_t blocked_index = index;
      pieces.resize(first_new + verdict.allowed + 1);
      metrics::RecordPolicyBlock("response_filter", "filter");
      logger::Warnf("Streaming response blocked by filter at chunk %d: %s", blocked_index,
                    *verdict.block);
      w.Write(FilterBlockedErrorChunk(*verdict.block));
      (void)co_await w.Flush();
      dispatch(400, FilterBlockedAnalyticsBody(*verdict.block, blocked_index, JoinPieces(pieces)),
               std::move(request_body), std::move(pieces), {});
      co_return Next::kAnswered;
    }
    if (!keep_whole) {
      for (std::string& piece : pieces) kept.Add(std::move(piece));
      pieces.clear();
    }
    // What is already waiting goes out in the same write, up to a bound;
    // the vendor's last piece usually comes with the stream's end, which
    // the server sends with it. The first flush is never skipped, so the
    // answer keeps its chunked framing however fast the vendor is.
    unsent += delivery->size();
    if (w.headers_sent() && unsent < kMaxUnsentBytes &&
        answer.WhatIsReady() != http::ResponseStream::Ready::kNothing) {
      continue;
    }
    if (Status flushed = co_await w.Flush(); !flushed) co_return Next::kAnswered;
    unsent = 0;
  }

  if (!keep_whole) {
    dispatch_kept(upstream_status, std::move(kept).Finish());
    co_return Next::kAnswered;
  }
  std::string encoding(answer.headers().Get("Content-Encoding"));
  if (!state.HasResponseHooks() || state.response_hooks()->PassesThrough()) {
    dispatch(upstream_status, std::nullopt, std::move(request_body), std::move(pieces),
             std::move(encoding));
    co_return Next::kAnswered;
  }
  // The end-of-stream hooks keep their own copies of the answer and the
  // request body; the analysis has its own.
  std::string whole_answer = JoinPieces(pieces);
  dispatch(upstream_status, std::nullopt, RecordedRequestBody(request_body, llm), std::move(pieces),
           std::move(encoding));
  PluginContext plugin_context{.RequestID = std::string(rc.request_id),
                               .LLMSlug = llm.name,
                               .LLMID = llm.id,
                               .AppID = app->id,
                               .UserID = app->user_id,
                               .Metadata = {{"vendor", llm.vendor}}};
  StreamCompleteRequest complete{.AccumulatedResponse = std::move(whole_answer),
                                 .Headers = FirstValues(answer.headers()),
                                 .StatusCode = upstream_status,
                                 .Context = std::make_shared<const PluginContext>(
                                     std::move(plugin_context)),
                                 .ChunkCount = static_cast<int>(index),
                                 .RequestBody = std::move(request_body)};
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      [hooks = state.response_hooks(), complete = std::move(complete)]() -> boost::asio::awaitable<void> {
        Result<StreamCompleteResponse> result = co_await hooks->ExecuteOnStreamComplete(complete);
        if (!result) {
          logger::Errorf("Stream complete hook failed: %v", result.error().message());
        } else if (result->Cached) {
          logger::Debugf("Streaming response cached for request %s",
                         complete.Context->RequestID);
        }
      },
      boost::asio::detached);
  co_return Next::kAnswered;
}

boost::asio::awaitable<Next> HandleUnifiedLLMRequest(std::span<const Stage> whole,
                                                     std::span<const Stage> stream, State& state,
                                                     RequestContext& rc, http::Request& r,
                                                     http::ResponseWriter& w) {
  const std::optional<bool>& streaming = rc.is_streaming;
  if (!streaming) {
    logger::Stderr().Error().Msg("Streaming detection context missing in unified handler");
    RespondWithError(w, 500, "Internal routing error");
    co_return Next::kAnswered;
  }
  const std::string slug(r.Param("llmSlug"));
  const std::string from = "/llm/call/" + slug;
  const std::string to = (*streaming ? "/llm/stream/" : "/llm/rest/") + slug;
  // The stages read only the path; it is put back afterwards so that the
  // caller's request is left as it came (no copy of the body for this).
  const std::string original = r.path;
  if (size_t at = r.path.find(from); at != std::string::npos) r.path.replace(at, from.size(), to);
  logger::Stderr()
      .Debug()
      .Str("original_path", original)
      .Str("rewritten_path", r.path)
      .Str("llm_slug", slug)
      .Msg(*streaming ? "Unified handler routing to streaming" : "Unified handler routing to REST");
  // The runner's loop, over this request's context: a loop of our own
  // rather than a nested runner, which would cost the request another
  // coroutine frame.
  for (Stage stage : *streaming ? stream : whole) {
    if (co_await stage(state, rc, r, w) == Next::kAnswered) break;
  }
  r.path = original;
  co_return Next::kAnswered;
}

}  // namespace pontrel::proxy::routes
