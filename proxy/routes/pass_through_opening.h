#pragma once
// The opening both pass-through routes share, whole and streamed: the LLM
// the route names, the path check, the failover hop marker, the request
// metrics, the caller's app, and the budget and screening checks. It is a
// stage of its own in each route's list (OpenPassThroughWhole,
// OpenPassThroughStream in pass_through.h), so that what should run between
// the screening and the upstream call is one more entry in the list.
//
// What it establishes goes into the context's `pass_through` for the
// relay. A refusal is answered here, after the route's `record_refusal`
// queued its analytics record.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::routes {

// What tells the two routes' openings apart; one constant per route, so a
// stage of the opening carries no per-request state of its own.
struct PassThroughRoute {
  bool streaming = false;
  std::string_view not_found;       // 404 text; "%s" takes the slug
  std::string_view budget_refusal;  // 403 text of an exceeded budget
  // Queues the analytics record of a budget or screening refusal: its
  // status and recorded body, with the context's `pass_through` (whose
  // request body it may move) and the request as the opening left them.
  void (*record_refusal)(core::State& state, core::RequestContext& rc,
                         const platform::http::Request& r, int status, std::string body) = nullptr;
};

// Runs the opening of `route` (a constant that outlives the call). On
// kContinue the context's `pass_through` holds the route's state; on
// kAnswered the client has its refusal.
boost::asio::awaitable<core::Next> OpenPassThrough(core::State& state, core::RequestContext& rc,
                                                   platform::http::Request& r,
                                                   platform::http::ResponseWriter& w,
                                                   const PassThroughRoute& route);

// A relay's answer when its route ran no opening before it (a route list
// out of order): 500, logged.
core::Next AnswerMissingOpening(platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::routes
