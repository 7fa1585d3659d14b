/*
 * Walks a request through its primary LLM and then the usable targets, and marks requests,
 * answers, logs and metrics with the attempt in use. The constructor resolves the targets into
 * candidates_, and Next moves a cursor over them, appending each accepted one to attempts_, whose
 * size supplies the next index. MoveOn ties this together: it asks ShouldFailover first, then
 * Next, then records the move and replaces the caller's current attempt. FailoverHeaders,
 * RequestForAttempt and SetServedHeaders tell primary from fallback by the attempt's index.
 */
#include "proxy/openai/failover_plan.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "proxy/openai/attempt_failure.h"
#include "proxy/core/failover.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::openai {
using namespace pontrel::proxy::core;

FailoverPlan::FailoverPlan(std::shared_ptr<const LoadedLLM> primary, std::string requested_model,
                           AppPtr app, const LLMByIDLookup& lookup,
                           std::chrono::nanoseconds llm_timeout, TargetBudgetCheck budget_check)
    : triggers_(primary->llm.failover.EffectiveTriggers()),
      attempt_timeout_(llm_timeout >= std::chrono::nanoseconds(1) ? llm_timeout
                                                                  : std::chrono::seconds(300)),
      app_(std::move(app)),
      budget_check_(std::move(budget_check)) {
  if (triggers_.attempt_timeout_seconds > 0) {
    // Overrides the proxy's limit: with an llm_timeout of 0 and a trigger of 20, the value goes
    // from 300 s to 20 s.
    attempt_timeout_ = std::chrono::seconds(triggers_.attempt_timeout_seconds);
  }
  // The targets are resolved now, so that a reload while the primary runs
  // does not change which LLMs the request may fall over to.
  candidates_.reserve(primary->llm.failover.targets.size());
  for (const models::LLMFailoverTarget& t : primary->llm.failover.targets) {
    // A target that is not found stays in the list with a null llm, so Next can log the skip and
    // the later positions still match the configuration.
    candidates_.push_back(Candidate{t.llm_id, t.model, lookup ? lookup(t.llm_id) : nullptr});
  }
  LLMAttempt first;
  first.slug = primary->slug;
  first.model = std::move(requested_model);
  // Moved last, because the loop and the slug above still read through primary.
  first.llm = std::move(primary);
  attempts_.push_back(std::move(first));
}

std::string FailoverPlan::StaticSkipReason(const Candidate& c) const {
  // Must come first: the tests below, and the budget check in Next, dereference c.llm.
  if (c.llm == nullptr) return "target LLM not loaded (deleted or inactive)";
  if (c.llm->llm.id == primary().llm->llm.id) return "target is the primary";
  if (!c.llm->allowed_models.Allows(c.model)) {
    return "model is no longer in the target's allowed models";
  }
  return {};
}

void FailoverPlan::LogSkip(const Candidate& c, size_t position, std::string_view reason) const {
  const LoadedLLM& p = *primary().llm;
  logger::Warn()
      .Uint("primary_llm_id", p.llm.id)
      .Str("primary_slug", p.slug)
      .Uint("target_llm_id", c.llm_id)
      .Uint("target_index", position)
      .Str("reason", reason)
      .Msg("failover target skipped");
}

boost::asio::awaitable<std::optional<LLMAttempt>> FailoverPlan::Next() {
  while (next_candidate_ < candidates_.size()) {
    const size_t position = next_candidate_ + 1;  // 1-based, as operators count them
    // The cursor advances before the budget check suspends, so a target is used up whether it is
    // accepted, skipped or its check fails.
    const Candidate& c = candidates_[next_candidate_++];
    std::string reason = StaticSkipReason(c);
    if (reason.empty() && app_ != nullptr && budget_check_) {
      Status budget = co_await budget_check_(*app_, c.llm->llm);
      if (!budget) reason = "budget exceeded: " + budget.error().message();
    }
    if (!reason.empty()) {
      LogSkip(c, position, reason);
      continue;
    }
    LLMAttempt attempt;
    attempt.llm = c.llm;
    attempt.slug = c.llm->slug;
    attempt.model = c.model;
    // Counts accepted attempts, unlike position: if the first of two targets is skipped, the
    // second has position 2 but index 1.
    attempt.index = static_cast<int64_t>(attempts_.size());
    attempt.origin = primary().llm;
    // May reallocate attempts_, so a reference taken from primary() or out of attempts() must not
    // be held across Next; the caller gets its own copy.
    attempts_.push_back(attempt);
    co_return attempt;
  }
  co_return std::nullopt;
}

FailoverPlan PlanFailover(const core::State& proxy, std::shared_ptr<const LoadedLLM> primary,
                          std::string requested_model, const RequestContext& rc,
                          TargetBudgetCheck budget_check) {
  // The reference to proxy need not outlive this call, as the constructor uses lookup and does not
  // store it.
  LLMByIDLookup lookup = [&proxy](uint64_t id) { return proxy.GetLLMByID(id); };
  return FailoverPlan(std::move(primary), std::move(requested_model), rc.app, lookup,
                      proxy.config().LLMTimeout, std::move(budget_check));
}

std::optional<platform::http::Headers> FailoverHeaders(const LLMAttempt& attempt,
                                                       std::string_view token) {
  if (attempt.is_primary() || attempt.origin == nullptr) return std::nullopt;
  platform::http::Headers headers;
  headers.Set(kFailoverOriginHeader, attempt.origin->slug);
  headers.Set(kFailoverAttemptHeader, std::to_string(attempt.index));
  headers.Set(kFailoverTokenHeader, token);
  return headers;
}

const platform::http::Request& RequestForAttempt(const platform::http::Request& r,
                                                 const LLMAttempt& attempt,
                                                 platform::http::Request& storage) {
  if (attempt.is_primary() || attempt.origin == nullptr) return r;
  // The returned reference points to the caller's storage, which must outlive its use; a second
  // call with the same storage overwrites the earlier request.
  storage = r;
  storage.context.Set(kFailoverMarkerKey, FailoverMarker{attempt.origin->llm.id, attempt.index});
  return storage;
}

namespace {

// Set() would write "X-Norq-Served-Llm"; clients see the names exactly as
// the gateway has always spelled them.
void SetAsSpelled(platform::http::Headers& headers, std::string_view name,
                  std::string_view value) {
  // Clears a value left by an earlier attempt, since adding alone would not replace it.
  headers.Del(name);
  headers.AddCanonical(std::string(name), std::string(value));
}

}  // namespace

void SetServedHeaders(platform::http::Headers& headers, const LLMAttempt& attempt) {
  SetAsSpelled(headers, kServedLLMHeader, attempt.slug);
  SetAsSpelled(headers, kServedModelHeader, attempt.model);
  if (attempt.index > 0) {
    SetAsSpelled(headers, kFailoverHeader, "true");
  } else {
    headers.Del(kFailoverHeader);
  }
}

void ClearServedHeaders(platform::http::Headers& headers) {
  headers.Del(kServedLLMHeader);
  headers.Del(kServedModelHeader);
  headers.Del(kFailoverHeader);
}

void NoteFailover(const platform::http::Request& r, const LLMAttempt& from, const LLMAttempt& to,
                  const AttemptFailure& failure, std::string_view reason,
                  platform::otel::Span* span) {
  logger::Event line = logger::Warn();
  if (std::string_view id = TextOf(r, kRequestIDKey); !id.empty()) line.Str("request_id", id);
  line.Str("from_llm", from.slug)
      .Str("from_model", from.model)
      .Str("to_llm", to.slug)
      .Str("to_model", to.model)
      .Int("attempt", to.index)
      .Str("reason", reason)
      .Int("status", failure.status);
  if (failure.err) line.Err(*failure.err);
  line.Msg("LLM failover");
  metrics::RecordFailover(from.slug, to.slug, reason);
  if (span != nullptr) {
    span->SetAttribute("loomdesk.failover.reason", std::string(reason));
    span->SetAttribute("loomdesk.failover.to", to.slug);
    span->SetAttribute("loomdesk.failover.attempt", static_cast<int64_t>(to.index));
  }
}

boost::asio::awaitable<bool> MoveOn(FailoverPlan& plan, const platform::http::Request& r,
                                    const AttemptFailure& failure, LLMAttempt& current,
                                    platform::otel::Span* span) {
  // The primary's triggers govern every move, also when current is a fallback. Asking them first
  // means a failure that stays costs no budget check.
  FailoverDecision decision = ShouldFailover(failure, plan.triggers());
  if (!decision.move_on) co_return false;
  std::optional<LLMAttempt> next = co_await plan.Next();
  if (!next) co_return false;
  // Runs before current is overwritten, as it logs the attempt being left.
  NoteFailover(r, current, *next, failure, decision.reason, span);
  current = std::move(*next);
  co_return true;
}

}  // namespace pontrel::proxy::openai
