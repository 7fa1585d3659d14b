#pragma once
// PontrelAnalyticsHandler: the gateway's AnalyticsHandler. Each record is
// queued and returns at once; one worker thread stores it off the request
// path:
//  - a proxy log becomes a skeleton analytics event (with the model router's
//    decision for its request, when there is one) that waits up to 10 s for
//    its chat record;
//  - the chat record of the same request (same task id, else same app and
//    second) is merged into that row; without one it becomes a row of its
//    own;
//  - each priced chat record is charged to the app's budget through a
//    BudgetChargeQueue (charges of one app and period are applied as one
//    update);
//  - proxy logs and analytics records are offered to the data-collection
//    plugins, with the bodies whole.
// Request and response bodies are stored in event rows only when
// StoreRequestBodies / StoreResponseBodies are set (both default to false:
// prompts and answers may hold secrets and personal data), cut to
// MaxBodySize.
//
// The worker takes up to 256 queued records at a time and writes them in one
// transaction; their budget charges, plugin offers and pairing state take
// effect only once it committed. When the transaction fails nothing of it
// stays, and the same records are written again one at a time, so that one
// bad record costs no other its row and no charge is taken twice.
//
// The queue is bounded: when it is full a record is dropped and counted
// (dropped()) and logged, but the budget charge of a dropped chat record is
// still taken. Safe for concurrent use.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "analytics/analytics.h"
#include "internal/config/config.h"
#include "internal/services/budget_charge_queue.h"
#include "internal/services/budget_service.h"
#include "internal/services/model_router_service.h"
#include "internal/services/plugin_manager.h"
#include "platform/sql/database.h"

namespace pontrel::internal::database {
struct AnalyticsEvent;
}  // namespace pontrel::internal::database

namespace pontrel::analytics {

struct PontrelAnalyticsHandlerOptions {
  std::shared_ptr<platform::sql::Database> db;  // required
  // Body storage and limits; absent: bodies are not stored.
  std::optional<internal::config::AnalyticsConfig> config;
  std::shared_ptr<internal::services::PluginManagerInterface> plugins;  // may be null
  std::shared_ptr<internal::services::DatabaseBudgetService> budgets;   // may be null
  // Records waiting at most; 0 takes the configured BufferSize (1000
  // without settings).
  size_t queue_capacity = 0;
  // False leaves records queued until Drain() (tests).
  bool start_worker = true;
};

class PontrelAnalyticsHandler final : public AnalyticsHandler,
                                      public std::enable_shared_from_this<PontrelAnalyticsHandler> {
 public:
  explicit PontrelAnalyticsHandler(PontrelAnalyticsHandlerOptions options);
  ~PontrelAnalyticsHandler() override;

  void RecordChatLogEntry(const RecordContext& ctx, const models::LLMChatLogEntry& e) override;
  void RecordChatRecord(const RecordContext& ctx, const models::LLMChatRecord& r) override;
  void RecordChatRecord(const RecordContext& ctx, models::LLMChatRecord&& r) override;
  void RecordChatRecordsBatch(const RecordContext& ctx,
                              std::vector<models::LLMChatRecord> records) override;
  void RecordComplianceEvents(const RecordContext& ctx,
                              const std::vector<models::ComplianceEvent>& events) override;
  void RecordProxyLog(const RecordContext& ctx, const models::ProxyLog& log) override;
  void RecordProxyLog(const RecordContext& ctx, models::ProxyLog&& log) override;
  void RecordProxyLogsBatch(const RecordContext& ctx, std::vector<models::ProxyLog> logs) override;
  void RecordToolCall(const RecordContext& ctx, std::string_view tool_name, platform::time::Time at,
                      int64_t exec_time_ms, uint64_t tool_id) override;

  // Installs this handler in the facade.
  void SetAsGlobalHandler();
  // Stores everything queued so far and applies the pending budget charges,
  // on the calling thread.
  void Drain();
  // Ends the worker after it stored what was queued; later records are
  // dropped.
  void Stop();
  uint64_t dropped() const { return dropped_.load(); }

 private:
  // Whether the drop just counted is one to log.
  bool WarnOfDrop() const;

  struct ProxyItem {
    RecordContext ctx;
    models::ProxyLog log;
    // The router's decision, taken from its store the first time the log is
    // written, so that writing it again finds it still.
    bool decision_taken = false;
    std::optional<internal::services::RouterMetadata> decision;
  };
  struct ChatItem {
    RecordContext ctx;
    models::LLMChatRecord record;
  };
  struct ChatBatch {
    std::vector<models::LLMChatRecord> records;
  };
  struct ProxyBatch {
    std::vector<models::ProxyLog> logs;
  };
  using Item = std::variant<ProxyItem, ChatItem, ChatBatch, ProxyBatch>;
  struct Pending {
    uint64_t event_id = 0;
    platform::time::Time stored_at{};
  };

  // What a record written inside a batch's transaction does once the
  // transaction committed, and how to take back its pairing state if the
  // transaction fails.
  struct Deferred {
    std::vector<const models::LLMChatRecord*> charges;
    std::vector<std::function<void()>> offers;  // plugin calls
    // pending_ entries as they were before the batch changed them, oldest
    // change first.
    std::vector<std::pair<std::string, std::optional<Pending>>> undo;
  };

  // Moves `item` into the queue; leaves it as it was when the queue takes
  // nothing.
  bool Enqueue(Item& item, size_t count);
  void Run();
  // Writes one record through `ex`. With `deferred` null its effects apply at
  // once and failures are logged; otherwise they are collected in `deferred`
  // and the first failed write is returned (the transaction is then lost).
  Status Process(Item& item, platform::sql::Executor& ex, Deferred* deferred);
  // Writes records in one transaction, or one by one if it fails.
  void StoreRun(std::deque<Item>& run);
  // With `chat`, the chat record that pairs with the log is merged into its
  // row before the one insert (the row the insert and the later merge
  // would leave).
  // The merged row is added to `merged_rows` for the caller to insert with
  // others, when given.
  Status StoreProxyLog(ProxyItem& item, platform::sql::Executor& ex, Deferred* deferred,
                       const ChatItem* chat = nullptr,
                       std::vector<internal::database::AnalyticsEvent>* merged_rows = nullptr);
  // Hands a plugin call over: after the run's commit, or now outside one.
  void Offer(std::function<void()> offer, Deferred* deferred);
  bool CollectsData() const { return options_.plugins && options_.plugins->CollectsData(); }
  // What follows a chat record's merge into its row: the charge, and the
  // merged row for plugins that collect data (`row` null when none do).
  void AfterMerge(const models::LLMChatRecord& r, const internal::database::AnalyticsEvent* row,
                  Deferred* deferred);
  Status StoreChatRecord(const ChatItem& item, platform::sql::Executor& ex, Deferred* deferred);
  void SetPending(const std::string& key, std::optional<Pending> value, Deferred* deferred);
  void StoreChatBatch(ChatBatch& batch);
  void StoreProxyBatch(ProxyBatch& batch);
  void Charge(const models::LLMChatRecord& r);
  std::string CutBody(const std::string& body, bool store) const;
  void SweepPending(platform::time::Time now);

  PontrelAnalyticsHandlerOptions options_;
  size_t capacity_ = 0;
  size_t batch_capacity_ = 0;
  std::unique_ptr<internal::services::BudgetChargeQueue> charges_;

  std::mutex mu_;  // guards the queue and the stop flag
  std::condition_variable ready_;
  std::deque<Item> queue_;
  size_t batches_queued_ = 0;
  bool stopping_ = false;
  bool writer_asleep_ = false;  // waiting for a first record; guarded by mu_
  std::atomic<uint64_t> dropped_{0};

  std::mutex drain_mu_;  // one consumer at a time; guards pending_
  std::unordered_map<std::string, Pending> pending_;
  platform::time::Time last_sweep_{};

  std::thread worker_;
};

std::shared_ptr<PontrelAnalyticsHandler> NewPontrelAnalyticsHandler(
    PontrelAnalyticsHandlerOptions options);

}  // namespace pontrel::analytics
