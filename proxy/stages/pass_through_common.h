#pragma once
// Steps the two pass-through handlers (whole and streamed answers) share:
// the failover marker, the app of the request, the budget and screening
// checks, and the analytics bodies of refused requests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "analytics/analytics.h"
#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/context.h"
#include "proxy/core/request_context.h"
#include "proxy/openai/failover_plan.h"
#include "proxy/stages/upstream.h"

namespace pontrel::proxy::core {
class State;
}

namespace pontrel::proxy::stages {


// Stores the marker of a trusted failover hop in the request context.
void MarkFailoverHop(const core::State& proxy, platform::http::Request& r);

// The request's app; answers 401 and returns null when the credential
// check left none. `status` gets the answered code.
core::AppPtr RequireApp(const core::RequestContext& rc, platform::http::ResponseWriter& w,
                        int& status);

// The budget check: from what the budget service knows without a read, or
// on the blocking pool.
boost::asio::awaitable<Status> CheckBudgetOf(core::State& proxy, const models::App& app,
                                             const models::LLM& llm);
// The same, taken from the context when the credential check already made
// it for this app and LLM.
boost::asio::awaitable<Status> CheckBudgetOf(core::State& proxy, const core::RequestContext& rc,
                                             const models::App& app, const models::LLM& llm);

// The budget check of a failover plan: the budget service of `state`, on
// the blocking pool. `state` must outlive every plan given the check.
openai::TargetBudgetCheck BudgetCheckOf(core::State& state);

// The request filters and the vendor's screening; scripts run on the
// blocking pool, a request without request filters is screened in place.
boost::asio::awaitable<Status> ScreenRequest(core::State& proxy, const core::RequestContext& rc,
                                             const models::LLM& llm,
                                             platform::http::Request& r, bool streaming,
                                             const analytics::RecordContext& record_context);

// Texts of the upstream URL check, per route.
struct UpstreamCheckTexts {
  std::string_view override_log;  // debug line when a plugin replaced the endpoint
  std::string_view blocked_log;   // error line when the address guard refuses
  std::string_view invalid;       // 500 answer for a URL that does not parse
};
// The LLM's upstream URL (or the context's override), checked by the
// address guard; answers 500 or 502 (setting `status`) and returns nothing
// when it may not be used.
std::optional<UpstreamURL> UpstreamOf(const core::RequestContext& rc, const models::LLM& llm,
                                      platform::http::ResponseWriter& w,
                                      const UpstreamCheckTexts& texts, int& status);

// Analytics bodies of refused requests. They carry the refusal's text as
// a proper JSON string, whatever characters it holds.
std::string BudgetRefusalBody(std::string_view cause);
std::string ScreeningRefusalBody(std::string_view cause);

// The remainder of `path` after "<prefix>/<slug>", or the whole path when
// it does not start with that.
std::string_view RemainingPath(std::string_view path, std::string_view prefix,
                               std::string_view slug);

}  // namespace pontrel::proxy::stages
