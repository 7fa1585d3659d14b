/*
 * Answers analytics questions about one app from the analytics_events table and writes buffered
 * event rows into it. Pages of events come through the repository, while the summary and cost
 * figures are aggregate SQL sharing one filter on app and creation time; a failed read returns at
 * once with a prefix naming the step. Rows go the other way through RecordRequest, which appends
 * under the mutex and calls Flush once the buffer reaches its configured size. Rows still in the
 * buffer do not show in any of the queries until a flush has stored them.
 */
#include "internal/services/analytics_service.h"

#include <chrono>
#include <utility>

#include "internal/database/mapper.h"
#include "logger/logger.h"
#include "platform/text/format.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::text::Errorf;
using platform::time::Time;

// Begins with a space so that it can follow a select list directly, and ends in a condition so
// that more can be added with AND. Its placeholders must be bound in the order app_id, start, end.
constexpr const char* kRange =
    " FROM \"analytics_events\" WHERE app_id = ? AND created_at BETWEEN ? AND ?";

// Metadata is the one view field not copied from the row; it keeps its default.
AnalyticsEventView View(const db::AnalyticsEvent& e) {
  AnalyticsEventView v;
  v.ID = e.id;
  v.RequestID = e.request_id;
  v.AppID = e.app_id;
  v.LLMID = e.llm_id;
  v.CredentialID = e.credential_id;
  v.UserID = e.user_id;
  v.Name = e.name;
  v.Vendor = e.vendor;
  v.InteractionType = e.interaction_type;
  v.Choices = e.choices;
  v.ToolCalls = e.tool_calls;
  v.ChatID = e.chat_id;
  v.Currency = e.currency;
  v.Endpoint = e.endpoint;
  v.Method = e.method;
  v.StatusCode = e.status_code;
  v.PromptTokens = e.prompt_tokens;
  v.ResponseTokens = e.response_tokens;
  v.TotalTokens = e.total_tokens;
  v.CacheWritePromptTokens = e.cache_write_prompt_tokens;
  v.CacheReadPromptTokens = e.cache_read_prompt_tokens;
  v.Cost = e.cost;
  v.TotalTimeMS = e.total_time_ms;
  v.ErrorMessage = e.error_message;
  v.TimeStamp = e.time_stamp;
  v.CreatedAt = e.created_at;
  return v;
}

}  // namespace

DatabaseAnalyticsService::DatabaseAnalyticsService(std::shared_ptr<platform::sql::Database> db,
                                                   db::Repository repo,
                                                   config::AnalyticsConfig config)
    : db_(std::move(db)), repo_(std::move(repo)), config_(std::move(config)) {
  // A size of zero or less skips the reservation, since a negative number cast to size_t would
  // become huge. The same test in RecordRequest then turns off flushing by size.
  if (config_.BufferSize > 0) buffer_.reserve(static_cast<size_t>(config_.BufferSize));
}

std::shared_ptr<DatabaseAnalyticsService> NewDatabaseAnalyticsService(
    std::shared_ptr<platform::sql::Database> db, db::Repository repo,
    config::AnalyticsConfig config) {
  return std::make_shared<DatabaseAnalyticsService>(std::move(db), std::move(repo),
                                                    std::move(config));
}

Result<std::pair<std::vector<AnalyticsEventView>, int64_t>> DatabaseAnalyticsService::GetEvents(
    uint64_t app_id, int page, int limit) {
  // The total is passed on beside the rows and can exceed them: four stored events read with a
  // limit of 3 give three rows and a total of 4.
  auto p = repo_.GetAnalyticsEvents(app_id, page, limit);
  if (!p) return Fail(Errorf("failed to get analytics events: %w", p.error()));
  std::vector<AnalyticsEventView> out;
  out.reserve(p->rows.size());
  for (const db::AnalyticsEvent& e : p->rows) out.push_back(View(e));
  return std::pair{std::move(out), p->total};
}

Result<AnalyticsSummary> DatabaseAnalyticsService::GetSummary(uint64_t app_id, Time start,
                                                              Time end) {
  AnalyticsSummary s;
  // The static strings are built on the first call and shared by later ones; the language makes
  // that first initialisation thread-safe.
  static const std::string kCount = std::string("SELECT count(*)") + kRange;
  // The range is half open: 200 and 299 count as successful, 199 and 300 do not.
  static const std::string kOk =
      std::string("SELECT count(*)") + kRange + " AND status_code >= 200 AND status_code < 300";
  // SUM over no rows is NULL in SQL; COALESCE turns it into 0, so an empty range reads as zero.
  static const std::string kSums =
      std::string("SELECT COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cost), 0)") + kRange;
  static const std::string kLatency =
      std::string("SELECT COALESCE(AVG(total_time_ms), 0)") + kRange;
  auto total = db::Count(*db_, kCount, app_id, start, end);
  if (!total) return Fail(Errorf("failed to get total requests: %w", total.error()));
  s.TotalRequests = *total;
  auto ok = db::Count(*db_, kOk, app_id, start, end);
  if (!ok) return Fail(Errorf("failed to get successful requests: %w", ok.error()));
  s.SuccessfulRequests = *ok;
  // Derived, not queried, so every request outside the 2xx range counts as failed, redirects
  // included.
  s.FailedRequests = s.TotalRequests - s.SuccessfulRequests;
  // An aggregate without GROUP BY yields exactly one row, so the callback runs once. Its column
  // numbers follow the select list of kSums.
  Status st = db_->Query(
      kSums,
      [&](const platform::sql::Row& r) -> Status {
        s.TotalTokens = r.Int64(0);
        s.TotalCost = r.Double(1);
        return {};
      },
      app_id, start, end);
  if (!st) return Fail(Errorf("failed to get tokens and cost: %w", st.error()));
  // The average has no status filter, so failed requests weigh in too: 100, 200, 300 and 400 ms
  // give 250.
  st = db_->Query(
      kLatency,
      [&](const platform::sql::Row& r) -> Status {
        s.AverageLatency = r.Double(0);
        return {};
      },
      app_id, start, end);
  if (!st) return Fail(Errorf("failed to get average latency: %w", st.error()));
  // A floating-point duration keeps part hours: 90 minutes become 1.5, not 1.
  const double hours = std::chrono::duration<double, std::ratio<3600>>(end - start).count();
  // An empty or reversed range leaves the rate at 0 and avoids dividing by zero.
  if (hours > 0) s.RequestsPerHour = static_cast<double>(s.TotalRequests) / hours;
  return s;
}

Result<CostAnalysis> DatabaseAnalyticsService::GetCostAnalysis(uint64_t app_id, Time start,
                                                               Time end) {
  CostAnalysis c;
  static const std::string kTotal = std::string("SELECT COALESCE(SUM(cost), 0)") + kRange;
  Status st = db_->Query(
      kTotal,
      [&](const platform::sql::Row& r) -> Status {
        c.TotalCost = r.Double(0);
        return {};
      },
      app_id, start, end);
  if (!st) return Fail(Errorf("failed to get total cost: %w", st.error()));
  // The inner join drops events without a matching LLM, so the per-LLM costs can add up to less
  // than TotalCost. Grouping by id as well as name gives one row per LLM even where names repeat.
  static const std::string kByLLM =
      "SELECT l.name, COALESCE(SUM(e.cost), 0) FROM \"analytics_events\" e JOIN \"llms\" l ON "
      "l.id = e.llm_id WHERE e.app_id = ? AND e.created_at BETWEEN ? AND ? GROUP BY l.id, l.name";
  st = db_->Query(
      kByLLM,
      [&](const platform::sql::Row& r) -> Status {
        // Summed, so that LLMs sharing a name do not overwrite each other.
        c.CostByLLM[std::string(r.Text(0))] += r.Double(1);
        return {};
      },
      app_id, start, end);
  if (!st) return Fail(Errorf("failed to get cost by LLM: %w", st.error()));
  static const std::string kCount = std::string("SELECT count(*)") + kRange;
  auto n = db::Count(*db_, kCount, app_id, start, end);
  if (!n) return Fail(Errorf("failed to get request count: %w", n.error()));
  // With no requests the average stays 0; otherwise 26000 over 4 requests gives 6500.
  if (*n > 0) c.AverageCostPerRequest = c.TotalCost / static_cast<double>(*n);
  return c;
}

Status DatabaseAnalyticsService::RecordRequest(db::AnalyticsEvent event) {
  // While analytics is disabled the event is dropped and the call still reports success.
  if (!config_.Enabled) return {};
  size_t size;
  {
    std::lock_guard lock(mu_);
    buffer_.push_back(std::move(event));
    // Read under the lock, because other threads may change the buffer as soon as it is released.
    size = buffer_.size();
  }
  // Runs after the lock's scope has ended: Flush takes the same non-recursive mutex and would
  // deadlock otherwise. If two threads both pass the limit, the later Flush may find the buffer
  // empty and simply succeed.
  if (config_.BufferSize > 0 && size >= static_cast<size_t>(config_.BufferSize)) return Flush();
  return {};
}

Status DatabaseAnalyticsService::Flush() {
  std::vector<db::AnalyticsEvent> taken;
  {
    std::lock_guard lock(mu_);
    if (buffer_.empty()) return {};
    // The swap empties the buffer in one short step, so new events can be recorded while the
    // insert runs. On failure the rows are not put back.
    taken.swap(buffer_);
  }
  Status s = db::InsertBatch(*db_, std::span<db::AnalyticsEvent>(taken), 100);
  if (!s) {
    logger::Error()
        .Err(s.error())
        .Int("count", static_cast<int64_t>(taken.size()))
        .Msg("Failed to flush analytics buffer");
    return s;
  }
  logger::Debug()
      .Int("count", static_cast<int64_t>(taken.size()))
      .Msg("Flushed analytics events to database");
  return {};
}

AnalyticsStats DatabaseAnalyticsService::GetStats() {
  AnalyticsStats st;
  {
    std::lock_guard lock(mu_);
    st.buffer_size = static_cast<int64_t>(buffer_.size());
  }
  // Only the buffer needs the lock; the configuration is not changed after construction.
  st.max_buffer_size = config_.BufferSize;
  st.flush_interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.FlushInterval).count();
  st.enabled = config_.Enabled;
  st.realtime = config_.EnableRealtime;
  return st;
}

Status DatabaseAnalyticsService::CleanupOldEvents() {
  // A retention of 30 days puts the bound 720 hours back; a row created exactly at the bound is
  // kept.
  const Time bound = platform::time::Now() - std::chrono::hours(24) * config_.RetentionDays;
  auto n = db_->Exec("DELETE FROM \"analytics_events\" WHERE created_at < ?", bound);
  if (!n) return Fail(Errorf("failed to cleanup old events: %w", n.error()));
  if (*n > 0) logger::Info().Int("deleted", *n).Msg("Cleaned up old analytics events");
  return {};
}

}  // namespace pontrel::internal::services
