#pragma once
// The read side of analytics for the management API: an app's events by
// page, its summary and cost analysis over a time range (both ends
// included), and buffer statistics. It also keeps a buffer of event rows
// written in batches of 100 by Flush (the gateway records through the
// analytics handler, so the buffer normally stays empty).
//
// Calls block on the database. Safe for concurrent use; the buffer's lock is
// never held during database work.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/repository.h"
#include "models/json_map.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {

struct AnalyticsEventView {
  uint64_t ID = 0;
  std::string RequestID;
  uint64_t AppID = 0;
  std::optional<uint64_t> LLMID;
  std::optional<uint64_t> CredentialID;
  uint64_t UserID = 0;
  std::string Name, Vendor, InteractionType;
  int64_t Choices = 0, ToolCalls = 0;
  std::string ChatID, Currency, Endpoint, Method;
  int64_t StatusCode = 0, PromptTokens = 0, ResponseTokens = 0, TotalTokens = 0,
          CacheWritePromptTokens = 0, CacheReadPromptTokens = 0;
  double Cost = 0;
  int64_t TotalTimeMS = 0;
  std::string ErrorMessage;
  models::JSONMap Metadata;  // always absent
  platform::time::Time TimeStamp{}, CreatedAt{};
};
BOOST_DESCRIBE_STRUCT(AnalyticsEventView, (),
                      (ID, RequestID, AppID, LLMID, CredentialID, UserID, Name, Vendor,
                       InteractionType, Choices, ToolCalls, ChatID, Currency, Endpoint, Method,
                       StatusCode, PromptTokens, ResponseTokens, TotalTokens,
                       CacheWritePromptTokens, CacheReadPromptTokens, Cost, TotalTimeMS,
                       ErrorMessage, Metadata, TimeStamp, CreatedAt))

struct EndpointStats {
  std::string Endpoint;
  int64_t RequestCount = 0, ErrorCount = 0;
  double AverageLatency = 0;
};
BOOST_DESCRIBE_STRUCT(EndpointStats, (), (Endpoint, RequestCount, ErrorCount, AverageLatency))

struct ErrorStats {
  int64_t StatusCode = 0;
  std::string ErrorMessage;
  int64_t Count = 0;
  double Percentage = 0;
};
BOOST_DESCRIBE_STRUCT(ErrorStats, (), (StatusCode, ErrorMessage, Count, Percentage))

struct AnalyticsSummary {
  int64_t TotalRequests = 0, SuccessfulRequests = 0, FailedRequests = 0, TotalTokens = 0;
  double TotalCost = 0;  // ten-thousandths
  double AverageLatency = 0;
  double RequestsPerHour = 0;
  std::optional<std::vector<EndpointStats>> TopEndpoints;       // always absent
  std::optional<std::vector<services::ErrorStats>> ErrorStats;  // always absent
};
BOOST_DESCRIBE_STRUCT(AnalyticsSummary, (),
                      (TotalRequests, SuccessfulRequests, FailedRequests, TotalTokens, TotalCost,
                       AverageLatency, RequestsPerHour, TopEndpoints, ErrorStats))

struct CostAnalysis {
  double TotalCost = 0;
  std::map<std::string, double> CostByLLM;                 // LLMs that share a name are summed
  std::optional<std::map<std::string, double>> CostByDay;  // always absent
  double PromptTokensCost = 0, CompletionTokensCost = 0;
  double AverageCostPerRequest = 0;
};
BOOST_DESCRIBE_STRUCT(CostAnalysis, (),
                      (TotalCost, CostByLLM, CostByDay, PromptTokensCost, CompletionTokensCost,
                       AverageCostPerRequest))

struct AnalyticsStats {
  int64_t buffer_size = 0;
  int64_t max_buffer_size = 0;
  int64_t flush_interval = 0;  // nanoseconds
  bool enabled = false;
  bool realtime = false;
};
BOOST_DESCRIBE_STRUCT(AnalyticsStats, (),
                      (buffer_size, max_buffer_size, flush_interval, enabled, realtime))

class AnalyticsServiceInterface {
 public:
  virtual ~AnalyticsServiceInterface() = default;
  virtual Status Flush() = 0;
  virtual Result<CostAnalysis> GetCostAnalysis(uint64_t app_id, platform::time::Time start,
                                               platform::time::Time end) = 0;
  virtual Result<std::pair<std::vector<AnalyticsEventView>, int64_t>> GetEvents(uint64_t app_id,
                                                                                int page,
                                                                                int limit) = 0;
  virtual Result<AnalyticsSummary> GetSummary(uint64_t app_id, platform::time::Time start,
                                              platform::time::Time end) = 0;
  // Buffers a ready event row (no placeholder rows are ever made up).
  virtual Status RecordRequest(database::AnalyticsEvent event) = 0;
};

class DatabaseAnalyticsService final : public AnalyticsServiceInterface {
 public:
  DatabaseAnalyticsService(std::shared_ptr<platform::sql::Database> db, database::Repository repo,
                           config::AnalyticsConfig config);

  Status Flush() override;
  Result<CostAnalysis> GetCostAnalysis(uint64_t app_id, platform::time::Time start,
                                       platform::time::Time end) override;
  Result<std::pair<std::vector<AnalyticsEventView>, int64_t>> GetEvents(uint64_t app_id, int page,
                                                                        int limit) override;
  Result<AnalyticsSummary> GetSummary(uint64_t app_id, platform::time::Time start,
                                      platform::time::Time end) override;
  Status RecordRequest(database::AnalyticsEvent event) override;
  AnalyticsStats GetStats();
  // Deletes events older than RetentionDays.
  Status CleanupOldEvents();

 private:
  std::shared_ptr<platform::sql::Database> db_;
  database::Repository repo_;
  config::AnalyticsConfig config_;
  std::mutex mu_;  // guards buffer_
  std::vector<database::AnalyticsEvent> buffer_;
};

std::shared_ptr<DatabaseAnalyticsService> NewDatabaseAnalyticsService(
    std::shared_ptr<platform::sql::Database> db, database::Repository repo,
    config::AnalyticsConfig config);

}  // namespace pontrel::internal::services
