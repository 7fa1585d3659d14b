#pragma once
// The opening both pass-through routes share, whole and streamed: the
// LLM the route names, the path check, the failover hop marker, the
// request metrics, the caller's app, and the budget and screening checks.
// A refusal is answered here, after `refuse` has queued its analytics
// record; the route then returns.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "analytics/analytics.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/context.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"
#include "proxy/core/stream_timing.h"
#include "proxy/stages/upstream.h"

namespace pontrel::proxy::routes {

// The answers that tell the two routes apart.
struct PassThroughTexts {
  bool streaming = false;
  std::string_view not_found;       // 404 text; "%s" takes the slug
  std::string_view budget_refusal;  // 403 text of an exceeded budget
};

// What the opening established, for the rest of the route. `loaded` and
// `app` are the context's.
struct PassThroughStart {
  std::string_view slug;
  std::shared_ptr<const core::LoadedLLM> loaded;
  core::AppPtr app;
  analytics::RecordContext record_context;
  // The body as the client sent it, before any rewrite: what the analytics
  // record (RecordedRequestBody), or the whole body on a stream whose
  // end-of-stream hooks read it.
  std::string request_body;
  // Streams only: when the route began, for the time to first token.
  std::shared_ptr<core::StreamTiming> timing;
};

// The analytics of a refusal: the status and the body to record; the
// route's own request body is in `start` still.
using RefusalRecord = std::function<void(int status, std::string body)>;

// Runs the opening into `start` and `metrics`; false when it answered the
// client itself (a refusal) and the route must end.
boost::asio::awaitable<bool> OpenPassThrough(core::State& state, core::RequestContext& rc,
                                             platform::http::Request& r,
                                             platform::http::ResponseWriter& w,
                                             const PassThroughTexts& texts,
                                             PassThroughStart& start,
                                             std::optional<stages::RequestMetrics>& metrics,
                                             const RefusalRecord& refuse);

}  // namespace pontrel::proxy::routes
