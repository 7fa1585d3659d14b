#pragma once
// Failover planning for the OpenAI-compatible chat route: which LLMs a
// request tries, in which order, with which model and deadline, and the
// record of each move from one attempt to the next.
//
// A plan starts with the addressed LLM (the primary) and goes on with the
// primary's failover targets in their configured order; a target's own
// targets are never followed, and a target listed twice is tried twice. A
// target is skipped (one warning "failover target skipped" each) when it is
// not loaded, is the primary itself, no longer allows its model, or the
// request's app has no budget left on it. Skipped targets use up no index,
// so the attempts are numbered 0 (the primary), 1, 2, ... without gaps.
//
// The targets are looked up once, when the plan is made; the budget test is
// made for a target only when the route is about to move on to it, in the
// same order, so a request that the primary serves costs no budget query
// and the attempts that are made are exactly those an up-front test would
// give. Planning never fails.
//
// The route's loop, with Next standing in for "was this the last attempt":
//
//   LLMAttempt current = plan.primary();
//   for (;;) {
//     ... run `current`; served: break ...
//     if (overall_deadline_passed) break;
//     const bool moved = co_await MoveOn(plan, r, failure, current);
//     if (!moved) break;  // `current` was the last attempt
//   }
//
// A plan belongs to the task serving its request; not thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "proxy/core/context.h"
#include "proxy/core/request_context.h"
#include "proxy/core/state.h"

namespace pontrel::platform::otel {
class Span;
}

namespace pontrel::proxy::openai {

struct AttemptFailure;


// Served headers on the answers of the chat route.
inline constexpr std::string_view kFailoverHeader = "X-Norq-Failover";
inline constexpr std::string_view kServedLLMHeader = "X-Norq-Served-LLM";
inline constexpr std::string_view kServedModelHeader = "X-Norq-Served-Model";

// One step of a plan.
struct LLMAttempt {
  std::shared_ptr<const core::LoadedLLM> llm;  // the LLM to call
  std::string slug;                      // its slug, as the proxy keys it
  // The requested model for the primary, the target's configured model for
  // a fallback.
  std::string model;
  int64_t index = 0;  // 0 for the primary, then 1, 2, ... in plan order
  std::shared_ptr<const core::LoadedLLM> origin;  // the primary; null for the primary

  bool is_primary() const { return index == 0; }
};

// Finds a loaded LLM by ID (the proxy's GetLLMByID).
using LLMByIDLookup = std::function<std::shared_ptr<const core::LoadedLLM>(uint64_t id)>;
// Whether `app` may still spend on `target`; an error skips the target with
// "budget exceeded: <error>". Runs the budget service's check, which blocks:
// an implementation moves it off the I/O thread (stages::BudgetCheckOf
// does).
using TargetBudgetCheck = std::function<boost::asio::awaitable<Status>(
    const models::App& app, const models::LLM& target)>;

class FailoverPlan {
 public:
  // `primary` must not be null. `app` may be null (no budget test then), as
  // may `budget_check` (no budget service). `llm_timeout` is the proxy's limit of one vendor call;
  // zero or less means 300 s.
  FailoverPlan(std::shared_ptr<const core::LoadedLLM> primary, std::string requested_model, core::AppPtr app,
               const LLMByIDLookup& lookup, std::chrono::nanoseconds llm_timeout,
               TargetBudgetCheck budget_check);

  // The primary's triggers with the defaults filled in.
  const models::ResolvedFailoverTriggers& triggers() const { return triggers_; }
  // The deadline of one attempt: the triggers' attempt time-out when set,
  // else the proxy's LLM time-out.
  std::chrono::nanoseconds attempt_timeout() const { return attempt_timeout_; }

  // The first attempt.
  const LLMAttempt& primary() const { return attempts_.front(); }
  // The attempt after the ones handed out so far, testing the remaining
  // targets in order and skipping those that fail; none once no target is
  // left. Each target is tested at most once.
  boost::asio::awaitable<std::optional<LLMAttempt>> Next();
  // The attempts handed out so far (the primary first).
  const std::vector<LLMAttempt>& attempts() const { return attempts_; }

 private:
  struct Candidate {
    uint64_t llm_id = 0;
    std::string model;
    std::shared_ptr<const core::LoadedLLM> llm;  // null when not loaded at planning
  };
  // The reason `c` is skipped, or empty when it may be tried; the budget
  // part is left to Next.
  std::string StaticSkipReason(const Candidate& c) const;
  void LogSkip(const Candidate& c, size_t position, std::string_view reason) const;

  models::ResolvedFailoverTriggers triggers_;
  std::chrono::nanoseconds attempt_timeout_;
  core::AppPtr app_;
  TargetBudgetCheck budget_check_;
  std::vector<Candidate> candidates_;
  size_t next_candidate_ = 0;
  std::vector<LLMAttempt> attempts_;
};

// The plan of one request to `primary` for `requested_model`: the proxy's
// loaded LLMs and LLM time-out, the context's app.
FailoverPlan PlanFailover(const core::State& proxy, std::shared_ptr<const core::LoadedLLM> primary,
                          std::string requested_model, const core::RequestContext& rc,
                          TargetBudgetCheck budget_check);

// The hop headers of a fallback's loopback call (origin slug, index,
// `token`); none for the primary.
std::optional<platform::http::Headers> FailoverHeaders(const LLMAttempt& attempt,
                                                       std::string_view token);

// The request an attempt that does not go through the loopback (Bedrock)
// works with: `r` itself for the primary; for a fallback a copy of `r`,
// kept in `storage`, whose context carries the failover marker {origin's
// ID, index}, so that its analytics record the move.
const platform::http::Request& RequestForAttempt(const platform::http::Request& r,
                                                 const LLMAttempt& attempt,
                                                 platform::http::Request& storage);

// Sets X-Norq-Served-LLM and X-Norq-Served-Model to the attempt's slug and
// model, and X-Norq-Failover to "true" for a fallback (removing it for the
// primary).
void SetServedHeaders(platform::http::Headers& headers, const LLMAttempt& attempt);
// Removes the three served headers.
void ClearServedHeaders(platform::http::Headers& headers);

// Records one move from `from` to `to` (the next attempt of the plan): a
// warning "LLM failover", the failover metric, and on the route's span
// (when it records) "loomdesk.failover.reason", "loomdesk.failover.to" and
// "loomdesk.failover.attempt", a later move overwriting them.
void NoteFailover(const platform::http::Request& r, const LLMAttempt& from, const LLMAttempt& to,
                  const AttemptFailure& failure, std::string_view reason,
                  platform::otel::Span* span = nullptr);

// After `current` failed with `failure`: when the triggers move on from it
// and the plan has a next attempt, notes the move (on `span` too, when
// given), makes that attempt `current` and answers true; else false,
// `current` being the last.
boost::asio::awaitable<bool> MoveOn(FailoverPlan& plan, const platform::http::Request& r,
                                    const AttemptFailure& failure, LLMAttempt& current,
                                    platform::otel::Span* span = nullptr);

}  // namespace pontrel::proxy::openai
