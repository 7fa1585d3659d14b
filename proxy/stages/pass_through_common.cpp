/*
 * Building blocks for forwarding a request: they recognise a failover hop, require an app, check
 * the budget, screen the request and settle the upstream URL. Steps that answer the client
 * themselves set `status` to the code they sent and return an empty value, while the budget and
 * screening checks only return a Status and leave the answer to the caller. Work that may block
 * goes to the blocking pool, and it borrows its arguments by reference, so these must live until
 * the await ends.
 */
#include "proxy/stages/pass_through_common.h"

#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/failover.h"
#include "proxy/stages/filters.h"
#include "proxy/core/state.h"
#include "services/budget_service_interface.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;

using platform::async::RunBlocking;

void MarkFailoverHop(const core::State& proxy, platform::http::Request& r) {
  if (r.headers.Get(kFailoverTokenHeader).empty()) return;
  LLMLookup lookup = [&proxy](std::string_view slug) -> std::shared_ptr<const models::LLM> {
    std::shared_ptr<const LoadedLLM> loaded = proxy.GetLLM(slug);
    if (loaded == nullptr) return nullptr;
    // Shares ownership with `loaded` but points at its `llm` member, so the whole LoadedLLM stays
    // alive as long as the caller holds the record.
    return std::shared_ptr<const models::LLM>(loaded, &loaded->llm);
  };
  // A header that yields no marker is not an error: the context stays unmarked and the request
  // goes on.
  if (std::optional<FailoverMarker> marker =
          ParseFailoverMarker(r, proxy.failover_token(), lookup)) {
    r.context.Set(kFailoverMarkerKey, *marker);
  }
}

AppPtr RequireApp(const RequestContext& rc, platform::http::ResponseWriter& w, int& status) {
  if (rc.app == nullptr) {
    status = 401;
    RespondWithError(w, 401, "App context not found, authentication likely failed.",
                     std::string_view{}, true);
    return nullptr;
  }
  return rc.app;
}

boost::asio::awaitable<Status> CheckBudgetOf(core::State& proxy, const models::App& app,
                                             const models::LLM& llm) {
  services::BudgetServiceInterface& budgets = proxy.budgets();
  // Skips the thread switch when the service already has an answer that passes.
  if (budgets.KnownBudget(app, &llm)) co_return Status();
  auto check = [&budgets, &app, &llm]() -> Status {
    // Only success or failure counts here; the BudgetStatus value itself is dropped.
    Result<services::BudgetStatus> status = budgets.CheckBudget(app, &llm);
    if (!status) return Fail(status.error());
    return {};
  };
  co_return co_await RunBlocking(std::move(check));
}

boost::asio::awaitable<Status> CheckBudgetOf(core::State& proxy, const RequestContext& rc,
                                             const models::App& app, const models::LLM& llm) {
  const std::optional<BudgetCheckResult>& made = rc.budget;
  // Both IDs must match. A check made for app 3 and LLM 7 is not reused when the request moves on
  // to LLM 9, which gets its own check. A stored refusal is reused just like a pass.
  if (made && made->app_id == app.id && made->llm_id == llm.id) co_return made->status;
  co_return co_await CheckBudgetOf(proxy, app, llm);
}

openai::TargetBudgetCheck BudgetCheckOf(core::State& state) {
  return [&state](const models::App& app, const models::LLM& target) {
    // Picks the overload without a request context, so a result kept from the credential check is
    // not consulted for failover targets.
    return CheckBudgetOf(state, app, target);
  };
}

boost::asio::awaitable<Status> ScreenRequest(core::State& proxy, const RequestContext& rc,
                                             const models::LLM& llm,
                                             platform::http::Request& r, bool streaming,
                                             const analytics::RecordContext& record_context) {
  // `r` is captured as mutable, so nothing else may touch the request until the screening has
  // returned.
  auto screen = [&proxy, &rc, &llm, &r, streaming, &record_context]() -> Status {
    return ScreenProxyRequestByVendor(llm, rc, r, streaming, DefaultMessageExtractors(),
                                      DefaultMessageReconstructors(), &proxy.gateway_service(),
                                      record_context);
  };
  if (!HasRequestFilters(llm)) co_return screen();
  co_return co_await RunBlocking(std::move(screen));
}

std::optional<UpstreamURL> UpstreamOf(const RequestContext& rc, const models::LLM& llm,
                                      platform::http::ResponseWriter& w,
                                      const UpstreamCheckTexts& texts, int& status) {
  Result<UpstreamURL> upstream = CheckUpstreamURL(UpstreamBase(rc, llm, texts.override_log));
  if (upstream) return std::move(*upstream);
  // A refusal by the address guard gives 502 and a log line; the remaining errors, such as a URL
  // that does not parse, give 500 with the route's own text.
  if (upstream.error().kind() == ErrorKind::kPermissionDenied) {
    logger::Errorf(texts.blocked_log, upstream.error().message());
    status = 502;
    RespondWithError(w, 502, "upstream endpoint not permitted", upstream.error());
  } else {
    status = 500;
    RespondWithError(w, 500, texts.invalid, upstream.error());
  }
  return std::nullopt;
}

std::string BudgetRefusalBody(std::string_view cause) {
  std::string body = "{\"error\":";
  // AppendString adds the quotes and escapes, so the cause `limit "x"` becomes {"error":"budget
  // exceeded: limit \"x\""}.
  platform::json::AppendString(body, "budget exceeded: " + std::string(cause));
  body += '}';
  return body;
}

std::string ScreeningRefusalBody(std::string_view cause) {
  std::string body = "{\"error\":\"policy_violation\",\"detail\":";
  platform::json::AppendString(body, cause);
  body += '}';
  return body;
}

std::string_view RemainingPath(std::string_view path, std::string_view prefix,
                               std::string_view slug) {
  // The length test comes first so that the index and both substr calls stay in range. With prefix
  // "/llm/call" and slug "gpt", "/llm/call/gpt/v1/chat" loses 9 + 1 + 3 characters and gives
  // "/v1/chat". The result is a view into `path` and lives no longer than its text.
  if (path.size() >= prefix.size() + 1 + slug.size() && path.starts_with(prefix) &&
      path[prefix.size()] == '/' && path.substr(prefix.size() + 1, slug.size()) == slug) {
    return path.substr(prefix.size() + 1 + slug.size());
  }
  return path;
}

}  // namespace pontrel::proxy::stages
