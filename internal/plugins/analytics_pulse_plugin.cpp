/*
 * Turns records handed over by the data-collection hooks into protobuf messages, gathers them in
 * five in-memory buffers and delivers them as numbered pulses. The handlers run on their callers'
 * threads and append under one mutex; a single worker thread wakes on a timer, on a full buffer or
 * on a stop request, and runs a round that first resends failed pulses and then drains the
 * buffers. Sending happens without the mutex, so a slow call does not block the handlers. The
 * order of calls is factory, Initialize to start the worker, then Stop, which joins the worker
 * before it runs the last round itself.
 */
#include "internal/plugins/analytics_pulse_plugin.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "logger/logger.h"
#include "platform/time/time.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::plugins {
namespace {

namespace ifc = ::pontrel::plugins::interfaces;
using Clock = std::chrono::system_clock;
using Time = platform::time::Time;

// Splits nanoseconds since the epoch into the seconds and nanos of a Timestamp, whose nanos must
// lie in 0 to 999,999,999 even before 1970. Integer division rounds towards zero, so times before
// the epoch need the correction below: -1 ns first gives s = 0 and n = -1, then s = -1 and n =
// 999,999,999.
void SetTime(google::protobuf::Timestamp* ts, Time t) {
  int64_t ns = platform::time::ToUnixNanos(t);
  int64_t s = ns / 1'000'000'000, n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  ts->set_seconds(s);
  ts->set_nanos(static_cast<int32_t>(n));
}

Time Now() { return Time(Clock::now()); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error ConfigError(const std::string& why) {
  return Error("invalid plugin configuration: failed to unmarshal config: " + why);
}

// Leaves `out` untouched when the key is absent, null or zero, so the caller's default stays in
// force; a value of another kind is an error that names the key.
Status ReadInt(const boost::json::object& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  const auto& v = it->value();
  int64_t n = 0;
  if (v.is_int64()) {
    n = v.as_int64();
  } else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    // The bound checked in the condition keeps this cast from wrapping to a negative number;
    // larger unsigned values end in the error branch.
    n = static_cast<int64_t>(v.as_uint64());
  } else if (v.is_double() && v.as_double() == static_cast<double>(static_cast<int64_t>(v.as_double()))) {
    // A double counts as an integer when truncation does not change it: 300.0 is read as 300,
    // while 1.5 becomes 1, compares unequal and is refused.
    n = static_cast<int64_t>(v.as_double());
  } else {
    return Fail(ConfigError(std::string(key) + ": expected an integer"));
  }
  if (n != 0) out = n;
  return {};
}

Status ReadBool(const boost::json::object& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_bool()) return Fail(ConfigError(std::string(key) + ": expected true or false"));
  out = it->value().as_bool();
  return {};
}

}  // namespace

// Starts from the struct's defaults and overwrites only what the object sets, stopping at the
// first key that does not decode. Keys it does not know are ignored.
Result<PulsePluginConfig> ParsePulsePluginConfig(const boost::json::object& o) {
  PulsePluginConfig c;
  // The first entry spells out std::pair so that the element type can be deduced; the entries in
  // plain braces then convert to it. Each pointer aims into `c`, so ReadInt writes straight into
  // the result.
  for (auto [key, field] : {std::pair{"interval_seconds", &c.interval_seconds},
                            {"max_batch_size", &c.max_batch_size},
                            {"max_buffer_size", &c.max_buffer_size},
                            {"edge_retention_hours", &c.edge_retention_hours},
                            {"timeout_seconds", &c.timeout_seconds},
                            {"max_retries", &c.max_retries},
                            {"retry_interval_secs", &c.retry_interval_secs}}) {
    if (Status s = ReadInt(o, key, *field); !s) return Fail(s.error());
  }
  for (auto [key, field] : {std::pair{"compression_enabled", &c.compression_enabled},
                            {"include_proxy_summaries", &c.include_proxy_summaries},
                            {"include_request_response_data", &c.include_request_response_data}}) {
    if (Status s = ReadBool(o, key, *field); !s) return Fail(s.error());
  }
  if (auto it = o.find("excluded_vendors"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return Fail(ConfigError("excluded_vendors: expected a list of texts"));
    for (const auto& v : it->value().as_array()) {
      if (!v.is_string()) return Fail(ConfigError("excluded_vendors: expected a list of texts"));
      c.excluded_vendors.emplace_back(v.as_string());
    }
  }
  // Negative values mean nothing sensible: they take the defaults too.
  PulsePluginConfig d;
  if (c.interval_seconds < 0) c.interval_seconds = d.interval_seconds;
  if (c.max_buffer_size < 0) c.max_buffer_size = d.max_buffer_size;
  if (c.timeout_seconds < 0) c.timeout_seconds = d.timeout_seconds;
  // A negative retry count becomes 0, not the default of 3. As ReadInt skips an explicit 0, a
  // negative value such as -1 is how a configuration turns retries off.
  if (c.max_retries < 0) c.max_retries = 0;
  if (c.retry_interval_secs < 0) c.retry_interval_secs = d.retry_interval_secs;
  return c;
}

// The plugin's whole state and the worker's logic. Methods ending in Locked expect the caller to
// hold `mu`; Send, Requeue and Pulse take it themselves, so they must be called without it.
struct AnalyticsPulsePlugin::Impl {
  // A pulse on its way, kept for its retries.
  struct Pending {
    pontrel::AnalyticsPulse pulse;  // records, sequence number and data_from set
    // Counts calls already made, including the first one, and survives requeuing, so the retry
    // limit holds across rounds.
    int64_t attempts = 0;
  };

  std::string edge_id, edge_namespace;
  // Asked again for each attempt, so a retry can go out over a different connection than the
  // attempt before it.
  PulseSenderGetter sender;
  PulsePluginConfig config;

  std::mutex mu;
  // The _any variant is needed for the wait in Run, which takes a stop token.
  std::condition_variable_any wake;
  // The five buffers, guarded by mu.
  std::vector<pontrel::AnalyticsEvent> analytics;
  std::vector<pontrel::BudgetUsageEvent> budget;
  std::vector<pontrel::ProxyLogSummary> proxy;
  std::vector<pontrel::ComplianceEventProto> compliance;
  std::vector<pontrel::ToolCallProto> tools;
  std::deque<Pending> pending;  // guarded by mu: failed pulses to send again
  // Used up when a pulse is built, not when it is sent, so a retry keeps its number and a dropped
  // pulse leaves a gap.
  uint64_t next_sequence = 1;   // guarded by mu
  Time last_pulse{};            // guarded by mu: the last answered pulse
  // Set by CheckFullLocked to cut the worker's wait short, and cleared at the start of each round.
  bool immediate = false;       // guarded by mu
  uint64_t pulses_sent = 0, records_sent = 0;  // guarded by mu
  // Empty until Initialize; Stop moves it out under `mu`, so that only one caller joins it.
  std::jthread thread;
  // Never goes back to false, which keeps Initialize from starting a new worker after Stop.
  bool stopped = false;  // guarded by mu

  // Pulses waiting in `pending` are not counted, so a backlog of failed sends does not make the
  // buffers look full.
  size_t BufferedLocked() const {
    return analytics.size() + budget.size() + proxy.size() + compliance.size() + tools.size();
  }

  // Asks for a pulse at once when the buffers are full.
  void CheckFullLocked() {
    if (config.max_buffer_size > 0 && BufferedLocked() >= static_cast<size_t>(config.max_buffer_size)) {
      // Warns only on the first crossing: with a limit of 10000, the 10000th record logs and wakes
      // the worker, and the 10001st stays quiet until a round has cleared the flag.
      if (!immediate) {
        logger::Warn().Int("buffered", static_cast<int64_t>(BufferedLocked())).Msg(
            "Analytics buffer is full, triggering immediate pulse");
      }
      immediate = true;
      wake.notify_all();
    }
  }

  // Moves the next pulse's records out of the buffers: all compliance
  // events and tool calls, and analytics, budget and proxy records up to
  // the control side's limit, oldest first. Empty when nothing is buffered.
  std::optional<Pending> TakePulseLocked() {
    if (BufferedLocked() == 0) return std::nullopt;
    Pending p;
    pontrel::AnalyticsPulse& m = p.pulse;
    // `room` is shared by the three capped kinds and used up in the order of the calls below. With
    // 7000 analytics, 4000 budget and 500 proxy records, this pulse takes 7000, 3000 and 0, and
    // the next one takes the other 1000 and 500.
    size_t room = kMaxPulseRecords;
    auto take = [&room](auto& from, auto* to) {
      size_t n = std::min(room, from.size());
      for (size_t i = 0; i < n; ++i) *to->Add() = std::move(from[i]);
      from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
      room -= n;
    };
    take(analytics, m.mutable_analytics_events());
    take(budget, m.mutable_budget_events());
    take(proxy, m.mutable_proxy_summaries());
    // Compliance events and tool calls do not draw on `room`, so a pulse can hold more than
    // kMaxPulseRecords in total.
    for (auto& c : compliance) *m.add_compliance_events() = std::move(c);
    for (auto& t : tools) *m.add_tool_calls() = std::move(t);
    compliance.clear();
    tools.clear();
    m.set_edge_id(edge_id);
    m.set_edge_namespace(edge_namespace);
    m.set_sequence_number(next_sequence++);
    // The window opens at the last answered pulse or, before there is one, at the plugin's
    // creation. It is fixed here and not changed by retries.
    SetTime(m.mutable_data_from(), last_pulse);
    m.set_is_compressed(config.compression_enabled);
    m.set_total_records(static_cast<uint32_t>(m.analytics_events_size() + m.budget_events_size() +
                                              m.proxy_summaries_size() + m.compliance_events_size() +
                                              m.tool_calls_size()));
    m.set_data_size_bytes(0);
    return p;
  }

  // Sends one pulse; true when the control side answered.
  bool Send(Pending& p) {
    const Time now = Now();
    // Both times are set afresh on each attempt, so a pulse resent later carries the time of that
    // attempt, while its data_from and sequence number stay as built.
    SetTime(p.pulse.mutable_pulse_timestamp(), now);
    SetTime(p.pulse.mutable_data_to(), now);
    ++p.attempts;
    logger::Info()
        .Uint("sequence", p.pulse.sequence_number())
        .Int("analytics_events", p.pulse.analytics_events_size())
        .Int("budget_events", p.pulse.budget_events_size())
        .Int("proxy_summaries", p.pulse.proxy_summaries_size())
        .Int("compliance_events", p.pulse.compliance_events_size())
        .Int("tool_calls", p.pulse.tool_calls_size())
        .Uint("total_records", p.pulse.total_records())
        .Msg("Sending analytics pulse to control server");
    PulseSender send = sender ? sender() : PulseSender();
    // A missing getter or a null sender becomes an ordinary failed result, so being offline
    // follows the same retry path as a failed call and also uses up an attempt.
    Result<pontrel::AnalyticsPulseResponse> answer =
        send ? send(p.pulse, std::chrono::seconds(config.timeout_seconds))
             : Result<pontrel::AnalyticsPulseResponse>(Fail("no connection to the control server"));
    if (!answer) {
      logger::Error().Err(answer.error()).Uint("sequence", p.pulse.sequence_number()).Msg(
          "Failed to send analytics pulse");
      return false;
    }
    {
      std::lock_guard lock(mu);
      ++pulses_sent;
      records_sent += p.pulse.total_records();
      // Takes the time from before the call, the same value as data_to, so a pulse built after
      // this one starts its window where this one ended.
      last_pulse = now;
    }
    if (answer->success()) {
      logger::Info().Uint("processed_records", answer->processed_records()).Msg(
          "Analytics pulse sent successfully");
    } else {
      // A rejection is still an answer: the pulse counts as sent and is not tried again.
      logger::Error().Str("message", answer->message()).Msg("Analytics pulse rejected by control server");
    }
    return true;
  }

  // Keeps a failed pulse for later, within the bounds.
  void Requeue(Pending p) {
    // With max_retries at 3, the first failure leaves attempts at 1 and the pulse is kept; the
    // fourth failure makes it 4, and the pulse is dropped.
    if (p.attempts > config.max_retries) {
      logger::Error()
          .Uint("sequence", p.pulse.sequence_number())
          .Uint("records", p.pulse.total_records())
          .Msg("Dropping analytics pulse after its retries");
      return;
    }
    std::lock_guard lock(mu);
    pending.push_back(std::move(p));
    while (pending.size() > kMaxPendingPulses) {
      logger::Error()
          .Uint("sequence", pending.front().pulse.sequence_number())
          .Uint("records", pending.front().pulse.total_records())
          .Msg("Dropping analytics pulse: too many pulses waiting");
      pending.pop_front();
    }
  }

  // One round: what waits for a retry, then the buffers (in as many pulses
  // as they need). A `final` round (Stop) retries each pulse at once, up to
  // max_retries, and goes on with the next one whatever happened. True
  // when something failed and waits.
  bool Pulse(bool final) {
    // Taking the whole queue lets the round work on it without `mu`. Nothing else touches
    // `pending` meanwhile, because rounds do not overlap: Run calls this on the worker, and Stop
    // only after joining it.
    std::deque<Pending> retries;
    {
      std::lock_guard lock(mu);
      retries = std::exchange(pending, {});
      // Cleared before the buffers are drained, so a buffer that fills up during the sends below
      // asks for another round.
      immediate = false;
    }
    auto deliver = [&](Pending& p) {
      if (Send(p)) return true;
      if (!final) return false;
      // Attempts from earlier rounds count here. A pulse that has failed twice, with max_retries
      // at 3, gets its third attempt above and its fourth in this loop, then is given up.
      while (p.attempts <= config.max_retries) {
        if (Send(p)) return true;
      }
      logger::Error()
          .Uint("sequence", p.pulse.sequence_number())
          .Uint("records", p.pulse.total_records())
          .Msg("Dropping analytics pulse after its retries");
      return false;
    };
    for (size_t i = 0; i < retries.size(); ++i) {
      if (deliver(retries[i]) || final) continue;
      // The connection is down: this one and those behind it wait again.
      Requeue(std::move(retries[i]));
      std::lock_guard lock(mu);
      // The pulses behind the failed one were not tried, so they go back in order with their
      // attempts unchanged.
      for (size_t j = i + 1; j < retries.size(); ++j) pending.push_back(std::move(retries[j]));
      return true;
    }
    // Builds and sends one pulse after another until the buffers are empty. The lock is held only
    // while a pulse is taken, so records that arrive during a send go out in this same round.
    for (bool first = true;; first = false) {
      std::optional<Pending> p;
      {
        std::lock_guard lock(mu);
        p = TakePulseLocked();
      }
      if (!p) {
        if (first && retries.empty()) logger::Debug().Msg("No analytics data to pulse - skipping");
        return false;
      }
      // A normal round stops at the first failure and leaves the remaining records in the buffers,
      // where they need no sequence number yet. A final round carries on, as no later round will
      // follow.
      if (!deliver(*p) && !final) {
        Requeue(std::move(*p));
        return true;  // the rest waits for the next round
      }
    }
  }

  void Run(std::stop_token stop) {
    // The steady clock keeps the schedule unaffected by changes to the system time.
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(config.interval_seconds);
    for (;;) {
      {
        std::unique_lock lock(mu);
        // Returns at the deadline, when `immediate` is set, or on a stop request. The predicate
        // makes a spurious wake-up go back to waiting.
        wake.wait_until(lock, stop, next, [&] { return immediate; });
      }
      // Leaves without sending; the last round belongs to Stop, which runs it once this thread has
      // ended.
      if (stop.stop_requested()) return;
      bool failed = Pulse(false);
      // Counted from the end of the round, so a slow send pushes the next one back instead of
      // letting rounds pile up. After a failure the wait is the shorter retry interval, at least
      // one second.
      next = std::chrono::steady_clock::now() +
             std::chrono::seconds(failed ? std::max<int64_t>(config.retry_interval_secs, 1)
                                         : config.interval_seconds);
      logger::Debug().Msg("Next analytics pulse scheduled");
    }
  }
};

// Parses the configuration before anything is built, so a bad one yields an error and no plugin.
// The result already accepts records, but no pulses are sent on a timer until Initialize has run.
Result<std::shared_ptr<AnalyticsPulsePlugin>> NewAnalyticsPulsePlugin(std::string edge_id,
                                                                      std::string edge_namespace,
                                                                      PulseSenderGetter sender,
                                                                      const boost::json::object& config) {
  Result<PulsePluginConfig> parsed = ParsePulsePluginConfig(config);
  if (!parsed) return Fail(parsed.error());
  // Uses new because the constructor is private, which std::make_shared could not reach; this
  // function is a friend.
  std::shared_ptr<AnalyticsPulsePlugin> plugin(new AnalyticsPulsePlugin());
  plugin->impl_ = std::make_unique<AnalyticsPulsePlugin::Impl>();
  auto& impl = *plugin->impl_;
  impl.edge_id = std::move(edge_id);
  impl.edge_namespace = std::move(edge_namespace);
  impl.sender = std::move(sender);
  impl.config = std::move(*parsed);
  // Gives the first pulse a data_from at the creation time instead of the epoch.
  impl.last_pulse = Now();
  logger::Info()
      .Str("edge_id", impl.edge_id)
      .Int("interval_seconds", impl.config.interval_seconds)
      .Int("max_batch_size", impl.config.max_batch_size)
      .Msg("Analytics pulse plugin created");
  return plugin;
}

// Can block while the final round makes its calls and retries; after an earlier Stop it returns at
// once.
AnalyticsPulsePlugin::~AnalyticsPulsePlugin() { (void)Stop(); }

Status AnalyticsPulsePlugin::Initialize(const std::map<std::string, boost::json::value>&) {
  logger::Info().Msg("Initializing built-in analytics pulse plugin");
  std::lock_guard lock(impl_->mu);
  // Makes a repeated call harmless: a running worker is kept, and a stopped plugin stays stopped,
  // though both cases still report success.
  if (!impl_->thread.joinable() && !impl_->stopped) {
    // The thread holds a plain pointer to the Impl. That holds up because the destructor calls
    // Stop, which joins the thread before impl_ is destroyed.
    impl_->thread = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Run(stop); });
  }
  logger::Info().Msg("Analytics pulse plugin initialized successfully");
  return {};
}

Status AnalyticsPulsePlugin::Shutdown() { return Stop(); }

Status AnalyticsPulsePlugin::Stop() {
  if (!impl_) return {};
  // Moved out of the Impl so that the join below happens without `mu`. The worker locks `mu`
  // during its round, so joining while holding it would deadlock.
  std::jthread thread;
  {
    std::lock_guard lock(impl_->mu);
    // Only the first call does the work; later ones return success without waiting for it.
    if (impl_->stopped) return {};
    impl_->stopped = true;
    thread = std::move(impl_->thread);
  }
  logger::Info().Msg("Stopping analytics pulse plugin");
  if (thread.joinable()) {
    thread.request_stop();
    impl_->wake.notify_all();
    thread.join();
  }
  // Runs even if Initialize was never called, so records buffered without a worker are sent too.
  // It must come after the join, which leaves this thread alone with the retry queue.
  impl_->Pulse(true);
  std::lock_guard lock(impl_->mu);
  logger::Info()
      .Uint("total_pulses_sent", impl_->pulses_sent)
      .Uint("total_records_sent", impl_->records_sent)
      .Msg("Analytics pulse plugin stopped");
  return {};
}

Result<ifc::DataCollectionResponse> AnalyticsPulsePlugin::HandleAnalytics(const ifc::AnalyticsData& r,
                                                                          const ifc::PluginContext&) {
  const std::string vendor = Lower(r.Vendor);
  for (const std::string& ex : impl_->config.excluded_vendors) {
    // Matches part of the name, ignoring case: an entry "acme" excludes the vendor "Acme-EU".
    // Empty entries are skipped because an empty text is found in every string and would exclude
    // all vendors.
    if (!ex.empty() && vendor.find(Lower(ex)) != std::string::npos) {
      logger::Debug().Str("vendor", r.Vendor).Msg("Vendor excluded from analytics pulse");
      // Handled = false tells an excluded record apart from a buffered one; it is not reported as
      // an error.
      return ifc::DataCollectionResponse{.Success = true, .Handled = false};
    }
  }
  pontrel::AnalyticsEvent e;
  e.set_request_id(r.RequestID);
  e.set_app_id(static_cast<uint32_t>(r.AppID));
  e.set_llm_id(static_cast<uint32_t>(r.LLMID));
  e.set_user_id(static_cast<uint32_t>(r.UserID));
  e.set_endpoint("/" + r.Vendor);
  e.set_method("POST");
  // A record without a status code is reported as 200.
  e.set_status_code(static_cast<int32_t>(r.StatusCode == 0 ? 200 : r.StatusCode));
  e.set_model_name(r.ModelName);
  e.set_vendor(r.Vendor);
  e.set_interaction_type("proxy");
  e.set_choices(static_cast<uint32_t>(r.Choices));
  e.set_tool_calls(static_cast<uint32_t>(r.ToolCalls));
  e.set_currency(r.Currency);
  e.set_request_tokens(static_cast<uint32_t>(r.PromptTokens));
  e.set_response_tokens(static_cast<uint32_t>(r.ResponseTokens));
  e.set_total_tokens(static_cast<uint32_t>(r.TotalTokens));
  e.set_cache_write_prompt_tokens(static_cast<uint32_t>(r.CacheWritePromptTokens));
  e.set_cache_read_prompt_tokens(static_cast<uint32_t>(r.CacheReadPromptTokens));
  e.set_cost(r.Cost);
  SetTime(e.mutable_timestamp(), r.Timestamp);
  // 0 stands for "no failover" when the optional id is absent.
  e.set_failover_from_llm_id(static_cast<uint32_t>(r.FailoverFromLLMID.value_or(0)));
  e.set_failover_attempt(static_cast<uint32_t>(r.FailoverAttempt));
  // Bodies leave the edge only when the configuration asks for them; otherwise both fields stay
  // empty.
  if (impl_->config.include_request_response_data) {
    e.set_request_body(r.RequestBody);
    e.set_response_body(r.ResponseBody);
  }
  {
    // The event is built before the lock is taken, which keeps the locked part down to an append
    // and the check.
    std::lock_guard lock(impl_->mu);
    impl_->analytics.push_back(std::move(e));
    impl_->CheckFullLocked();
  }
  logger::Debug().Str("request_id", r.RequestID).Msg("Analytics event buffered for pulse");
  return ifc::DataCollectionResponse{.Success = true, .Handled = true};
}

// Copies one usage record together with its budget period. There is no vendor filter here, so
// excluded_vendors has no effect on budget events.
Result<ifc::DataCollectionResponse> AnalyticsPulsePlugin::HandleBudgetUsage(const ifc::BudgetUsageData& r,
                                                                            const ifc::PluginContext&) {
  pontrel::BudgetUsageEvent e;
  e.set_app_id(static_cast<uint32_t>(r.AppID));
  e.set_llm_id(static_cast<uint32_t>(r.LLMID));
  e.set_tokens_used(r.TokensUsed);
  e.set_cost(r.Cost);
  e.set_prompt_tokens(r.PromptTokens);
  e.set_completion_tokens(r.CompletionTokens);
  e.set_requests_count(static_cast<uint32_t>(r.RequestsCount));
  SetTime(e.mutable_timestamp(), r.Timestamp);
  SetTime(e.mutable_period_start(), r.PeriodStart);
  SetTime(e.mutable_period_end(), r.PeriodEnd);
  {
    std::lock_guard lock(impl_->mu);
    impl_->budget.push_back(std::move(e));
    impl_->CheckFullLocked();
  }
  logger::Debug().Uint("app_id", r.AppID).Msg("Budget usage buffered for pulse");
  return ifc::DataCollectionResponse{.Success = true, .Handled = true};
}

Result<ifc::DataCollectionResponse> AnalyticsPulsePlugin::HandleProxyLog(const ifc::ProxyLogData& r,
                                                                         const ifc::PluginContext&) {
  // With summaries switched off, the record is discarded but still answered as handled.
  if (impl_->config.include_proxy_summaries) {
    pontrel::ProxyLogSummary s;
    s.set_app_id(static_cast<uint32_t>(r.AppID));
    s.set_user_id(static_cast<uint32_t>(r.UserID));
    s.set_vendor(r.Vendor);
    s.set_response_code(static_cast<int32_t>(r.ResponseCode));
    // Each log entry becomes its own summary and nothing is merged here, hence a count of 1 and
    // the same time for the first and last request. Only the body sizes are sent, not the bodies.
    s.set_request_count(1);
    s.set_total_request_bytes(r.RequestBody.size());
    s.set_total_response_bytes(r.ResponseBody.size());
    SetTime(s.mutable_first_request(), r.Timestamp);
    SetTime(s.mutable_last_request(), r.Timestamp);
    {
      std::lock_guard lock(impl_->mu);
      impl_->proxy.push_back(std::move(s));
      impl_->CheckFullLocked();
    }
    logger::Debug().Uint("app_id", r.AppID).Msg("Proxy log summary buffered for pulse");
  }
  return ifc::DataCollectionResponse{.Success = true, .Handled = true};
}

void AnalyticsPulsePlugin::BufferComplianceEvents(std::vector<internal::services::ComplianceEventBuffer> events) {
  if (events.empty()) return;
  // One lock covers the whole batch, so its events stay together in the buffer. The fullness check
  // runs once after the loop, so a large batch can take the buffers past max_buffer_size before
  // the worker is woken.
  std::lock_guard lock(impl_->mu);
  for (const auto& c : events) {
    pontrel::ComplianceEventProto e;
    e.set_app_id(c.AppID);
    e.set_user_id(c.UserID);
    e.set_llm_id(c.LLMID);
    e.set_filter_name(c.FilterName);
    e.set_filter_scope(c.FilterScope);
    e.set_event_type(c.EventType);
    e.set_severity(c.Severity);
    e.set_description(c.Description);
    e.set_metadata(c.Metadata);
    e.set_vendor(c.Vendor);
    e.set_model_name(c.ModelName);
    SetTime(e.mutable_timestamp(), c.Timestamp);
    impl_->compliance.push_back(std::move(e));
  }
  impl_->CheckFullLocked();
  logger::Debug()
      .Int("count", static_cast<int64_t>(events.size()))
      .Int("buffer_size", static_cast<int64_t>(impl_->compliance.size()))
      .Msg("Compliance events buffered for pulse");
}

// Works like BufferComplianceEvents: an empty batch returns early, the rest is appended under one
// lock, and fullness is checked once at the end.
void AnalyticsPulsePlugin::BufferToolCalls(std::vector<internal::services::ToolCallBuffer> calls) {
  if (calls.empty()) return;
  std::lock_guard lock(impl_->mu);
  for (const auto& c : calls) {
    pontrel::ToolCallProto t;
    t.set_tool_id(c.ToolID);
    t.set_operation_id(c.OperationID);
    t.set_exec_time_ms(c.ExecTimeMs);
    SetTime(t.mutable_timestamp(), c.Timestamp);
    impl_->tools.push_back(std::move(t));
  }
  impl_->CheckFullLocked();
  logger::Debug()
      .Int("count", static_cast<int64_t>(calls.size()))
      .Int("buffer_size", static_cast<int64_t>(impl_->tools.size()))
      .Msg("Tool calls buffered for pulse");
}

}  // namespace pontrel::internal::plugins
