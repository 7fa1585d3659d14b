/*
 * Queues analytics records from request threads and lets one writer store them as event rows in
 * the database. Enqueue fills a bounded queue, Run wakes and gathers, and Drain takes runs that
 * StoreRun writes in one transaction or Process writes singly. A proxy log and its chat record end
 * up in one row, either joined within a run or through pending_, which remembers the row a log
 * left behind. Budget charges and plugin offers made inside a run wait in Deferred until the
 * commit, so a rollback leaves neither behind. The queue is guarded by mu_, while drain_mu_ admits
 * one consumer at a time to the pairing state.
 */
#include "analytics/handler/pontrel_analytics_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "internal/database/mapper.h"
#include "internal/services/model_router_service.h"
#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace pontrel::analytics {
namespace {

namespace db = internal::database;
namespace svc = internal::services;
using platform::text::Sprintf;
using platform::time::ToUnixNanos;
using platform::time::ToUnixSeconds;

// Limits how long after a proxy log's row was stored a chat record may still merge into it.
// StoreChatRecord checks the age on lookup and SweepPending removes what has expired.
constexpr auto kPendingLifetime = std::chrono::seconds(10);
// Counted in queue items across the runs of one Drain, so a long backlog does not hold all its
// charges back until the queue is empty.
constexpr size_t kChargeFlushEvery = 100;
// Most records written in one transaction.
constexpr size_t kMaxRun = 256;
// How long the writer lets records gather once the first one came: a
// transaction of many records costs far less per record than one of a few
// (its commit writes the WAL frames once; on SQLite a commit costs as much
// as storing a dozen rows). Rows and charges arrive this much later.
constexpr auto kGather = std::chrono::milliseconds(10);

// "<head><number>_", with the digits "%d" writes: the start of the pairing
// keys and request ids below, which are made several times for every
// record, where the general formatter costs several times this.
std::string NumberedPrefix(std::string_view head, uint64_t number) {
  // The 48 spare bytes hold the longest numbers NumberedKey can write: 20 digits, an underscore
  // and 20 characters for a signed tail make 41.
  std::string out;
  out.reserve(head.size() + 48);
  out.append(head);
  platform::json::AppendUint(out, number);
  out += '_';
  return out;
}

std::string NumberedKey(std::string_view head, uint64_t number, int64_t tail) {
  std::string out = NumberedPrefix(head, number);
  platform::json::AppendInt(out, tail);
  return out;
}

// The key under which a proxy log and its chat record find each other, so both sides must build it
// here. App 7 with task id "abc" gives "pending_7_tabc"; without a task id, a record stamped at
// second 1700000000 gives "pending_7_1700000000". The "t" keeps a task id made only of digits from
// matching a key built from seconds.
std::string MatchKey(const RecordContext& ctx, uint64_t app_id, platform::time::Time at) {
  if (ctx.request_task_id.empty()) return NumberedKey("pending_", app_id, ToUnixSeconds(at));
  std::string key = NumberedPrefix("pending_", app_id);
  key += 't';
  key += ctx.request_task_id;
  return key;
}

std::string InteractionOf(const models::LLMChatRecord& r) {
  return r.InteractionType.empty() ? std::string(models::kInteractionChat) : r.InteractionType;
}

// The time part of an event's request ID: the record's time in ns, moved
// past the last one handed out, so that two records stamped alike (a
// coarse clock, records of one instant) never collide on the unique
// request ID and lose a row.
int64_t UniqueNanos(platform::time::Time t) {
  // Shared by all handlers in the process and by both kinds of record. Stamps of 1000, 1000 and
  // 900 come out as 1000, 1001 and 1002. Relaxed order is enough, because only the value of this
  // one counter matters and no other data is published through it.
  static std::atomic<int64_t> last{0};
  int64_t want = ToUnixNanos(t);
  int64_t seen = last.load(std::memory_order_relaxed);
  while (true) {
    const int64_t next = std::max(want, seen + 1);
    // On failure, seen is reloaded with the current value, so the next round computes a fresh
    // candidate from it.
    if (last.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return next;
  }
}

// What merging a chat record into its proxy log's row sets, as the merge
// statement sets it.
void MergeChat(db::AnalyticsEvent& e, const models::LLMChatRecord& r) {
  // A zero LLMID is stored as null. The UPDATE in StoreChatRecord binds the same values, so a
  // change to this function has to be made there too.
  e.llm_id = r.LLMID ? std::optional<uint64_t>(r.LLMID) : std::nullopt;
  e.name = r.Name;
  e.vendor = r.Vendor;
  e.interaction_type = InteractionOf(r);
  e.prompt_tokens = r.PromptTokens;
  e.response_tokens = r.ResponseTokens;
  e.total_tokens = r.TotalTokens;
  e.cache_write_prompt_tokens = r.CacheWritePromptTokens;
  e.cache_read_prompt_tokens = r.CacheReadPromptTokens;
  e.cost = r.Cost;
  e.currency = r.Currency;
  e.choices = r.Choices;
  e.tool_calls = r.ToolCalls;
  e.chat_id = r.ChatID;
  e.total_time_ms = r.TotalTimeMS;
}

// Builds the row for a chat record that has no proxy log to merge into. The log would have
// supplied endpoint, method and status, so fixed values take their place.
db::AnalyticsEvent ChatRow(const models::LLMChatRecord& r) {
  db::AnalyticsEvent e;
  e.request_id = NumberedKey("chat_", r.AppID, UniqueNanos(r.TimeStamp));
  e.app_id = r.AppID;
  e.user_id = r.UserID;
  MergeChat(e, r);
  // Replaces what MergeChat set: a standalone row holds the LLMID as it is, zero included, where a
  // merged row holds null.
  e.llm_id = r.LLMID;
  e.endpoint = "/v1/chat/completions";
  e.method = "POST";
  e.status_code = 200;
  e.time_stamp = r.TimeStamp;
  e.created_at = r.TimeStamp;
  return e;
}

// Analytics rows are written and never read back here: their ids are not
// asked for.
const db::InsertOptions kRowsOnly{.return_ids = false};

// Writes rows in one transaction; when it fails nothing of it stays and the
// rows are written one at a time, so that one bad row costs no other its
// place. Fails with the first row that could not be written alone.
Status InsertRows(platform::sql::Database& database, std::vector<db::AnalyticsEvent>& rows) {
  // Starts out as success, and is replaced by the error of whichever step fails first: opening the
  // transaction, the insert or the commit.
  Status written;
  {
    auto tx = database.Begin();
    if (!tx) {
      written = std::unexpected(tx.error());
    } else {
      written = db::InsertInFixedShapes(**tx, std::span<db::AnalyticsEvent>(rows), kRowsOnly);
      if (written) written = (*tx)->Commit();
    }
  }
  if (written) return {};
  logger::Warn()
      .Err(written.error())
      .Int("count", static_cast<int64_t>(rows.size()))
      .Msg("Failed to write analytics rows together, writing them one by one");
  // Also starts as success. The condition in the loop lets only the first failure in, and later
  // rows are still tried after it.
  Status first;
  for (db::AnalyticsEvent& e : rows) {
    // The rolled-back statement may have numbered the row.
    e.id = 0;
    if (Status s = db::Insert(database, e); !s && first) first = s;
  }
  return first;
}

// Copies a chat record into the form plugins take. Request id, status code, bodies and failover
// fields are left to the caller, since the record alone does not have them.
svc::AnalyticsData AnalyticsOf(const models::LLMChatRecord& r) {
  svc::AnalyticsData d;
  d.LLMID = r.LLMID;
  d.ModelName = r.Name;
  d.Vendor = r.Vendor;
  d.PromptTokens = r.PromptTokens;
  d.ResponseTokens = r.ResponseTokens;
  d.CacheWritePromptTokens = r.CacheWritePromptTokens;
  d.CacheReadPromptTokens = r.CacheReadPromptTokens;
  d.TotalTokens = r.TotalTokens;
  d.Cost = r.Cost;
  d.Currency = r.Currency;
  d.AppID = r.AppID;
  d.UserID = r.UserID;
  d.Timestamp = r.TimeStamp;
  d.ToolCalls = r.ToolCalls;
  d.Choices = r.Choices;
  return d;
}

}  // namespace

PontrelAnalyticsHandler::PontrelAnalyticsHandler(PontrelAnalyticsHandlerOptions options)
    : options_(std::move(options)) {
  // Without a config the size is 1000, and a configured size of zero or less falls back to 1000 as
  // well. An explicit queue_capacity wins over both, but does not change the batch limit below.
  const int32_t buffer = options_.config ? options_.config->BufferSize : 1000;
  capacity_ = options_.queue_capacity ? options_.queue_capacity
                                      : static_cast<size_t>(buffer > 0 ? buffer : 1000);
  // Batches get a tenth of the buffer, but at least 10: a BufferSize of 500 allows 50 queued
  // batches, and one of 50 allows 10 rather than 5.
  batch_capacity_ = options_.config && buffer > 0 ? std::max<size_t>(buffer / 10, 10) : 100;
  if (options_.budgets) {
    charges_ = std::make_unique<svc::BudgetChargeQueue>(options_.budgets);
  }
  // The thread starts last because Run uses the members set above straight away. Without a worker,
  // queued records stay in the queue until Drain is called, at the latest by Stop.
  if (options_.start_worker) worker_ = std::thread([this] { Run(); });
}

PontrelAnalyticsHandler::~PontrelAnalyticsHandler() { Stop(); }

std::shared_ptr<PontrelAnalyticsHandler> NewPontrelAnalyticsHandler(
    PontrelAnalyticsHandlerOptions options) {
  return std::make_shared<PontrelAnalyticsHandler>(std::move(options));
}

void PontrelAnalyticsHandler::SetAsGlobalHandler() {
  logger::Debug().Msg("Setting pontrel analytics handler as global handler");
  // Needs an object already owned by a shared_ptr, as NewPontrelAnalyticsHandler returns;
  // otherwise shared_from_this throws. The facade then shares ownership, so the destructor cannot
  // run before another handler is installed or this one is removed.
  SetHandler(shared_from_this());
}

// Moves the item into the queue and returns true, or leaves it untouched and returns false when
// the queue is full or the handler is stopping. Callers rely on the untouched item to deal with
// what was refused. The count is the number of records in the item and is used only for the drop
// counter.
bool PontrelAnalyticsHandler::Enqueue(Item& item, size_t count) {
  const bool batch =
      std::holds_alternative<ChatBatch>(item) || std::holds_alternative<ProxyBatch>(item);
  {
    std::lock_guard lock(mu_);
    // Batches are limited by their own count and not by capacity_, so a full queue of single
    // records does not shut them out. They do take up places in queue_, which single records are
    // measured against.
    const bool full = batch ? batches_queued_ >= batch_capacity_ : queue_.size() >= capacity_;
    if (!stopping_ && !full) {
      if (batch) ++batches_queued_;
      queue_.push_back(std::move(item));
      // The writer, once woken, gathers records for a run's worth or the
      // gathering time, and after a run goes on gathering: only the first
      // record after it fell asleep, and a full run, wake it.
      if ((queue_.size() == 1 && writer_asleep_) || queue_.size() == kMaxRun) {
        ready_.notify_one();
      }
      return true;
    }
  }
  // Counts records, not items: a refused batch of 40 adds 40.
  dropped_.fetch_add(count);
  return false;
}

// A full queue drops on every request while it stays full: the first drop
// and every thousandth are logged, all are counted.
bool PontrelAnalyticsHandler::WarnOfDrop() const {
  const uint64_t n = dropped();
  return n == 1 || n % 1000 == 0;
}

void PontrelAnalyticsHandler::RecordProxyLog(const RecordContext& ctx,
                                             const models::ProxyLog& log) {
  // Copies the log so that the moving overload can take the copy.
  RecordProxyLog(ctx, models::ProxyLog(log));
}

void PontrelAnalyticsHandler::RecordProxyLog(const RecordContext& ctx, models::ProxyLog&& log) {
  // Read before the move below, because the warning needs it after the log has gone into the item.
  const uint64_t app_id = log.AppID;
  Item item(std::in_place_type<ProxyItem>, ctx, std::move(log));
  if (!Enqueue(item, 1) && WarnOfDrop()) {
    logger::Warn()
        .Uint("app_id", app_id)
        .Uint("dropped", dropped())
        .Msg("Analytics queue full, dropping proxy log");
  }
}

void PontrelAnalyticsHandler::RecordChatRecord(const RecordContext& ctx,
                                               const models::LLMChatRecord& r) {
  RecordChatRecord(ctx, models::LLMChatRecord(r));
}

void PontrelAnalyticsHandler::RecordChatRecord(const RecordContext& ctx,
                                               models::LLMChatRecord&& r) {
  Item item(std::in_place_type<ChatItem>, ctx, std::move(r));
  if (Enqueue(item, 1)) return;
  // A refused item was not moved from, so the record is still whole here and can be charged.
  const models::LLMChatRecord& kept = std::get<ChatItem>(item).record;
  if (WarnOfDrop()) {
    logger::Warn()
        .Uint("app_id", kept.AppID)
        .Uint("dropped", dropped())
        .Msg("Analytics queue full, dropping chat record");
  }
  // The row may go, the money may not.
  Charge(kept);
}

void PontrelAnalyticsHandler::RecordChatRecordsBatch(const RecordContext&,
                                                     std::vector<models::LLMChatRecord> records) {
  // An empty batch would take up one of the batch places for nothing.
  if (records.empty()) return;
  // Taken before the vector is moved into the item, for the drop count and the log lines.
  const size_t n = records.size();
  Item item = ChatBatch{std::move(records)};
  if (Enqueue(item, n)) {
    logger::Debug()
        .Int("count", static_cast<int64_t>(n))
        .Msg("Sent chat record batch to async worker");
  } else {
    logger::Warn()
        .Int("count", static_cast<int64_t>(n))
        .Msg("Chat record batch buffer full, dropping batch");
  }
}

void PontrelAnalyticsHandler::RecordProxyLogsBatch(const RecordContext&,
                                                   std::vector<models::ProxyLog> logs) {
  if (logs.empty()) return;
  const size_t n = logs.size();
  Item item = ProxyBatch{std::move(logs)};
  if (Enqueue(item, n)) {
    logger::Debug()
        .Int("count", static_cast<int64_t>(n))
        .Msg("Sent proxy log batch to async worker");
  } else {
    logger::Warn()
        .Int("count", static_cast<int64_t>(n))
        .Msg("Proxy log batch buffer full, dropping batch");
  }
}

// Writes a debug line only, with at most the first 50 bytes of the prompt, and queues nothing.
// Shorter prompts are logged whole.
void PontrelAnalyticsHandler::RecordChatLogEntry(const RecordContext&,
                                                 const models::LLMChatLogEntry& e) {
  logger::Debug()
      .Str("prompt", std::string_view(e.Prompt).substr(0, 50))
      .Str("vendor", e.Vendor)
      .Msg("Chat log entry (stored in analytics metadata)");
}

void PontrelAnalyticsHandler::RecordToolCall(const RecordContext&, std::string_view tool_name,
                                             platform::time::Time at, int64_t exec_time_ms,
                                             uint64_t tool_id) {
  logger::Debug()
      .Str("tool_name", tool_name)
      .Uint("tool_id", tool_id)
      .Int("exec_time_ms", exec_time_ms)
      .Msg("Recording standalone tool call analytics");
  // Tool calls skip the queue and go to the plugin buffer on the caller's thread. Without plugins
  // the debug line above is all that remains of them.
  if (!options_.plugins) return;
  svc::ToolCallBuffer call;
  call.ToolID = static_cast<uint32_t>(tool_id);
  call.OperationID = std::string(tool_name);
  call.ExecTimeMs = static_cast<int32_t>(exec_time_ms);
  call.Timestamp = at;
  options_.plugins->BufferToolCalls({std::move(call)});
}

void PontrelAnalyticsHandler::RecordComplianceEvents(
    const RecordContext&, const std::vector<models::ComplianceEvent>& events) {
  if (events.empty() || !options_.plugins) return;
  std::vector<svc::ComplianceEventBuffer> out;
  out.reserve(events.size());
  for (const models::ComplianceEvent& e : events) {
    // The values are matched to the buffer's fields by position, so their order must follow the
    // declaration of ComplianceEventBuffer.
    out.push_back({static_cast<uint32_t>(e.app_id), static_cast<uint32_t>(e.user_id),
                   static_cast<uint32_t>(e.llm_id), e.filter_name, e.filter_scope, e.event_type,
                   e.severity, e.description, e.metadata, e.vendor, e.model_name, e.timestamp});
  }
  options_.plugins->BufferComplianceEvents(std::move(out));
}

// Hands the record's usage to the budget queue; Drain later flushes it. Without budgets, or with a
// cost of zero or below, nothing is added, so tokens of a free call are not passed on either.
void PontrelAnalyticsHandler::Charge(const models::LLMChatRecord& r) {
  if (!charges_ || r.Cost <= 0) return;
  // A record without a time is charged as of now instead of at the clock's zero point.
  const platform::time::Time at =
      r.TimeStamp == platform::time::Time{} ? platform::time::Now() : r.TimeStamp;
  charges_->Add(r.AppID, r.LLMID ? std::optional<uint64_t>(r.LLMID) : std::nullopt,
                svc::UsageCharge{r.TotalTokens, r.PromptTokens, r.ResponseTokens, r.Cost, 1}, at);
}

// Returns the body as it may be stored, or an empty string when storing is off, there is no config
// or the limit is not positive. The limit counts bytes and leaves out the marker: with a limit of
// 10, a body of 30 bytes becomes its first 10 bytes plus the 15 of the marker.
std::string PontrelAnalyticsHandler::CutBody(const std::string& body, bool store) const {
  if (!store || !options_.config) return {};
  const int32_t max = options_.config->MaxBodySize;
  if (max <= 0) return {};
  if (body.size() <= static_cast<size_t>(max)) return body;
  return body.substr(0, static_cast<size_t>(max)) + "... [truncated]";
}

// Walks the whole map, so it does so at most once a second however often Drain calls it. An entry
// can thus outlive its lifetime until the next sweep, which is why StoreChatRecord checks the age
// itself.
void PontrelAnalyticsHandler::SweepPending(platform::time::Time now) {
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  std::erase_if(pending_,
                [&](const auto& kv) { return now - kv.second.stored_at >= kPendingLifetime; });
}

// Sets the entry for a key, or erases it when value is empty. Changes to pending_ made while a run
// is being stored must go through here, since only changes noted in undo can be taken back after a
// rollback.
void PontrelAnalyticsHandler::SetPending(const std::string& key, std::optional<Pending> value,
                                         Deferred* deferred) {
  auto it = pending_.find(key);
  if (deferred) {
    // Notes the state before this change. If a run first adds an entry and then erases it, undo
    // holds "absent" and then the entry; replayed backwards, that restores the entry and then
    // removes it, which is where the run began.
    deferred->undo.emplace_back(
        key, it == pending_.end() ? std::nullopt : std::optional<Pending>(it->second));
  }
  if (value) {
    if (it == pending_.end()) {
      pending_.emplace(key, *value);
    } else {
      it->second = *value;
    }
  } else if (it != pending_.end()) {
    pending_.erase(it);
  }
}

// Stores one proxy log. Given its chat record, it builds a complete row, which goes to merged_rows
// or straight to the database. Without one, it inserts a row lacking tokens and cost and leaves a
// pending entry for StoreChatRecord to find. With deferred set, an insert error is returned so
// that the whole run rolls back; without it, the error is logged and the log is given up.
Status PontrelAnalyticsHandler::StoreProxyLog(ProxyItem& item, platform::sql::Executor& ex,
                                              Deferred* deferred, const ChatItem* chat,
                                              std::vector<db::AnalyticsEvent>* merged_rows) {
  const models::ProxyLog& log = item.log;
  // Made anew on each attempt, so a log written again after a rollback gets a different request
  // id.
  const std::string request_id = NumberedKey("proxy_", log.AppID, UniqueNanos(log.TimeStamp));
  logger::Debug()
      .Uint("app_id", log.AppID)
      .Uint("user_id", log.UserID)
      .Str("vendor", log.Vendor)
      .Int("response_code", log.ResponseCode)
      .Int("request_body_size", static_cast<int64_t>(log.RequestBody.size()))
      .Int("response_body_size", static_cast<int64_t>(log.ResponseBody.size()))
      .Msg("Processing proxy log - creating pending analytics event");
  if (CollectsData()) {
    // Plugins are given the bodies at full length and regardless of the store settings, since
    // CutBody is applied only to the row below.
    auto offer = [plugins = options_.plugins,
                  data = svc::ProxyLogData{log.AppID, log.UserID, log.Vendor, log.RequestBody,
                                           log.ResponseBody, log.ResponseCode, log.TimeStamp,
                                           request_id}] {
      if (Status s = plugins->ExecuteDataCollection(data); !s) {
        logger::Error().Err(s.error()).Msg("Failed to execute proxy log data collection plugins");
      }
    };
    Offer(std::move(offer), deferred);
  }
  db::AnalyticsEvent e;
  e.request_id = request_id;
  e.app_id = log.AppID;
  e.user_id = log.UserID;
  // Zero means no model is known, and the column is then left unset.
  if (log.LLMID != 0) e.llm_id = log.LLMID;
  e.vendor = log.Vendor;
  e.status_code = log.ResponseCode;
  const bool store_requests = options_.config && options_.config->StoreRequestBodies;
  const bool store_responses = options_.config && options_.config->StoreResponseBodies;
  e.request_body = CutBody(log.RequestBody, store_requests);
  e.response_body = CutBody(log.ResponseBody, store_responses);
  if (log.FailoverFromLLMID) {
    e.failover_from_llm_id = log.FailoverFromLLMID;
    e.failover_attempt = log.FailoverAttempt;
  }
  e.time_stamp = log.TimeStamp;
  e.created_at = log.TimeStamp;
  // The result is kept in the item, even when no decision was found. If the run rolls back and the
  // log is stored again, it uses this result instead of asking the store a second time.
  if (!item.decision_taken) {
    item.decision = svc::GetRouterMetadataStore().TakeDecision(item.ctx.router_decision_id,
                                                               ToUnixSeconds(log.TimeStamp));
    item.decision_taken = true;
  }
  if (const auto& decision = item.decision) {
    e.router_slug = decision->RouterSlug;
    e.router_pool_name = decision->PoolName;
    e.router_source_model = decision->SourceModel;
    e.router_target_model = decision->TargetModel;
    e.router_selection_algo = decision->SelectionAlgo;
    logger::Debug()
        .Str("router_slug", e.router_slug)
        .Str("pool", e.router_pool_name)
        .Str("source_model", e.router_source_model)
        .Str("target_model", e.router_target_model)
        .Msg("Added router metadata to analytics event");
  }
  if (chat != nullptr) {
    MergeChat(e, chat->record);
    // The pairing the log would have left for its chat record is taken.
    SetPending(MatchKey(item.ctx, log.AppID, log.TimeStamp), std::nullopt, deferred);
    // Has to come before the row is moved into merged_rows, because it reads the status, bodies
    // and failover fields from it.
    AfterMerge(chat->record, CollectsData() ? &e : nullptr, deferred);
    if (merged_rows != nullptr) {
      merged_rows->push_back(std::move(e));
      return {};
    }
    return db::Insert(ex, e);
  }
  // This insert must go out at once and return its id, because the pending entry below points to
  // the row by that id.
  if (Status s = db::Insert(ex, e); !s) {
    if (deferred) return s;
    logger::Error().Err(s.error()).Msg("Failed to create analytics event from proxy log");
    return {};
  }
  // The lifetime runs from the moment of storing, not from the log's own time, so a log that
  // waited long in the queue still gets the full 10 seconds.
  SetPending(MatchKey(item.ctx, log.AppID, log.TimeStamp), Pending{e.id, platform::time::Now()},
             deferred);
  logger::Debug()
      .Uint("event_id", e.id)
      .Str("request_id", request_id)
      .Msg(
          "Skeleton analytics event created from proxy log (awaiting ChatRecord merge for "
          "tokens/cost)");
  return {};
}

// Merges the chat record into the row its proxy log left, if a fresh pending entry exists.
// Otherwise it writes a row of its own, unless a plugin takes over the storage. With deferred set,
// database errors are returned so that StoreRun can roll back; without it, they are logged and the
// method reports success.
Status PontrelAnalyticsHandler::StoreChatRecord(const ChatItem& item, platform::sql::Executor& ex,
                                                Deferred* deferred) {
  const models::LLMChatRecord& r = item.record;
  logger::Debug()
      .Uint("app_id", r.AppID)
      .Uint("llm_id", r.LLMID)
      .Str("model", r.Name)
      .Str("interaction_type", r.InteractionType)
      .Int("total_tokens", r.TotalTokens)
      .Msg("Recording chat record analytics - attempting merge with proxy log event");
  const std::string key = MatchKey(item.ctx, r.AppID, r.TimeStamp);
  auto hit = pending_.find(key);
  // An expired entry counts as no match, and the record gets its own row. The entry itself stays
  // until the next sweep.
  if (hit != pending_.end() && platform::time::Now() - hit->second.stored_at < kPendingLifetime) {
    const uint64_t event_id = hit->second.event_id;
    // Each entry serves one chat record. A second one with the same key finds nothing and becomes
    // a standalone row instead of overwriting the first.
    SetPending(key, std::nullopt, deferred);
    logger::Debug()
        .Uint("existing_event_id", event_id)
        .Str("match_key", key)
        .Msg("Found matching proxy log event - merging chat record data");
    // The columns MergeChat sets, in its order.
    static const std::string kMerge = db::UpdateSql<db::AnalyticsEvent>(
        "\"llm_id\" = ?, \"name\" = ?, \"vendor\" = ?, \"interaction_type\" = ?, "
        "\"prompt_tokens\" = ?, \"response_tokens\" = ?, \"total_tokens\" = ?, "
        "\"cache_write_prompt_tokens\" = ?, \"cache_read_prompt_tokens\" = ?, \"cost\" = ?, "
        "\"currency\" = ?, \"choices\" = ?, \"tool_calls\" = ?, \"chat_id\" = ?, "
        "\"total_time_ms\" = ?",
        "id = ?");
    const platform::sql::Value llm =
        r.LLMID ? platform::sql::Value(static_cast<int64_t>(r.LLMID)) : platform::sql::Null{};
    // The values are bound by position: fifteen columns in the order of the statement, then the
    // event id for the WHERE clause. A new column needs its place in both lists and in MergeChat.
    auto updated =
        ex.Exec(kMerge, llm, r.Name, r.Vendor, InteractionOf(r), r.PromptTokens, r.ResponseTokens,
                r.TotalTokens, r.CacheWritePromptTokens, r.CacheReadPromptTokens, r.Cost,
                r.Currency, r.Choices, r.ToolCalls, r.ChatID, r.TotalTimeMS, event_id);
    if (!updated) {
      // No charge is made here, because StoreRun writes the record again after the rollback and it
      // is charged then.
      if (deferred) return std::unexpected(updated.error());
      logger::Error()
          .Err(updated.error())
          .Uint("event_id", event_id)
          .Msg("Failed to merge chat record into existing event");
      // The row keeps no cost, but the app still spent it.
      Charge(r);
      return {};
    }
    logger::Debug()
        .Uint("event_id", event_id)
        .Str("model", r.Name)
        .Int("prompt_tokens", r.PromptTokens)
        .Int("response_tokens", r.ResponseTokens)
        .Float("cost", r.Cost)
        .Msg("Successfully merged chat record into proxy log event");
    // The merged row is read back only for plugins that take it.
    if (!CollectsData()) {
      AfterMerge(r, nullptr, deferred);
      return {};
    }
    // Read through the same executor as the update, so that inside a transaction it sees the
    // merged values before they are committed.
    auto row = db::Get<db::AnalyticsEvent>(ex, event_id);
    if (!row) {
      if (deferred) return std::unexpected(row.error());
      // The update has gone through, so the usage is charged although the plugins get no data for
      // this record.
      Charge(r);
      logger::Error().Err(row.error()).Msg("Failed to fetch merged event for plugin execution");
      return {};
    }
    AfterMerge(r, &*row, deferred);
    return {};
  }
  logger::Debug()
      .Str("match_key", key)
      .Msg("No matching proxy log found - creating standalone chat analytics event");
  if (options_.plugins) {
    if (CollectsData()) {
      svc::AnalyticsData data = AnalyticsOf(r);
      data.RequestID = Sprintf("chat_%d_%d", r.AppID, ToUnixNanos(r.TimeStamp));
      data.StatusCode = 200;
      auto offer = [plugins = options_.plugins, data = std::move(data)] {
        if (Status s = plugins->ExecuteDataCollection(data); !s) {
          logger::Error().Err(s.error()).Msg(
              "Failed to execute analytics data collection plugins for chat record");
        }
      };
      Offer(std::move(offer), deferred);
    }
    // The offer above comes before this check, because a plugin that replaces the database storage
    // ends the method here without a row.
    if (options_.plugins->ShouldReplaceDatabaseStorage("analytics")) {
      logger::Debug().Msg(
          "Analytics database storage replaced by plugin - skipping database write for chat "
          "record");
      return {};
    }
  }
  db::AnalyticsEvent e = ChatRow(r);
  if (Status s = db::Insert(ex, e); !s) {
    if (deferred) return s;
    logger::Error().Err(s.error()).Msg("Failed to create standalone chat analytics event");
  } else {
    logger::Debug()
        .Uint("event_id", e.id)
        .Str("request_id", e.request_id)
        .Int("total_tokens", e.total_tokens)
        .Float("cost", e.cost)
        .Msg("Standalone chat analytics event created (no proxy log match)");
  }
  // Outside a run the charge is made even if the insert failed: the row is lost, but the usage
  // still counts against the budget.
  if (deferred) {
    // Stores a pointer into the queue item, so the run must stay alive and unchanged until
    // StoreRun has made the charges.
    deferred->charges.push_back(&r);
  } else {
    Charge(r);
  }
  return {};
}

// Runs a plugin call now, or after the commit when a run is being stored. Plugins thus see nothing
// of a run that rolls back, and they do not hold up its open transaction.
void PontrelAnalyticsHandler::Offer(std::function<void()> offer, Deferred* deferred) {
  if (deferred) {
    deferred->offers.push_back(std::move(offer));
  } else {
    offer();
  }
}

// Charges the merged record and offers it to the plugins. A null row means that no plugin collects
// data, and then only the charge is made.
void PontrelAnalyticsHandler::AfterMerge(const models::LLMChatRecord& r, const db::AnalyticsEvent* row,
                                         Deferred* deferred) {
  if (deferred) {
    deferred->charges.push_back(&r);
  } else {
    Charge(r);
  }
  if (row == nullptr) return;
  svc::AnalyticsData data = AnalyticsOf(r);
  data.RequestID = Sprintf("proxy_%d_%d", r.AppID, ToUnixNanos(r.TimeStamp));
  // Only the proxy log knew these values, so they come from the row. The bodies are therefore the
  // stored ones, cut or empty as CutBody left them.
  data.StatusCode = row->status_code;
  data.RequestBody = row->request_body;
  data.ResponseBody = row->response_body;
  data.FailoverFromLLMID = row->failover_from_llm_id;
  data.FailoverAttempt = row->failover_attempt;
  auto offer = [plugins = options_.plugins, data = std::move(data)] {
    if (Status s = plugins->ExecuteDataCollection(data); !s) {
      logger::Error().Err(s.error()).Msg("Failed to execute analytics plugins after merge");
    }
  };
  Offer(std::move(offer), deferred);
}

// Writes each record as a standalone row without looking at pending_. InsertRows opens a
// transaction of its own, so this must not be called while StoreRun has one open.
void PontrelAnalyticsHandler::StoreChatBatch(ChatBatch& batch) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<db::AnalyticsEvent> rows;
  rows.reserve(batch.records.size());
  for (const models::LLMChatRecord& r : batch.records) rows.push_back(ChatRow(r));
  // An error here means that at least one row failed even on its own; the others may have been
  // written. The count logged below is the size of the batch, not the number of rows lost.
  Status s = InsertRows(*options_.db, rows);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!s) {
    logger::Error()
        .Err(s.error())
        .Int("count", static_cast<int64_t>(rows.size()))
        .Float("processing_time_ms", ms)
        .Msg("Failed to create chat record batch");
    return;
  }
  logger::Debug()
      .Int("count", static_cast<int64_t>(rows.size()))
      .Float("processing_time_ms", ms)
      .Float("records_per_second", ms > 0 ? rows.size() / (ms / 1000) : 0)
      .Msg("Created chat record batch successfully");
}

// Writes the logs as rows without leaving pending entries, so a chat record that arrives later
// does not merge into them. Router metadata and plugin offers belong to StoreProxyLog and are not
// part of this path.
void PontrelAnalyticsHandler::StoreProxyBatch(ProxyBatch& batch) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<db::AnalyticsEvent> rows;
  rows.reserve(batch.logs.size());
  const bool store_requests = options_.config && options_.config->StoreRequestBodies;
  const bool store_responses = options_.config && options_.config->StoreResponseBodies;
  for (const models::ProxyLog& log : batch.logs) {
    db::AnalyticsEvent e;
    e.request_id = NumberedKey("proxy_", log.AppID, UniqueNanos(log.TimeStamp));
    e.app_id = log.AppID;
    e.user_id = log.UserID;
    e.vendor = log.Vendor;
    e.status_code = log.ResponseCode;
    e.request_body = CutBody(log.RequestBody, store_requests);
    e.response_body = CutBody(log.ResponseBody, store_responses);
    e.time_stamp = log.TimeStamp;
    e.created_at = log.TimeStamp;
    rows.push_back(std::move(e));
  }
  Status s = InsertRows(*options_.db, rows);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!s) {
    logger::Error()
        .Err(s.error())
        .Int("count", static_cast<int64_t>(rows.size()))
        .Float("processing_time_ms", ms)
        .Msg("Failed to create proxy log batch");
    return;
  }
  logger::Debug()
      .Int("count", static_cast<int64_t>(rows.size()))
      .Float("processing_time_ms", ms)
      .Float("records_per_second", ms > 0 ? rows.size() / (ms / 1000) : 0)
      .Str("first_vendor", rows.empty() ? "" : rows.front().vendor)
      .Msg("Created proxy log batch successfully");
}

// Picks the store method by the type of the item. Batches ignore ex and deferred, write through
// the handler's database and report success even when rows failed, as they log that themselves.
Status PontrelAnalyticsHandler::Process(Item& item, platform::sql::Executor& ex,
                                        Deferred* deferred) {
  return std::visit(
      [&](auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProxyItem>) {
          return StoreProxyLog(v, ex, deferred);
        } else if constexpr (std::is_same_v<T, ChatItem>) {
          return StoreChatRecord(v, ex, deferred);
        } else if constexpr (std::is_same_v<T, ChatBatch>) {
          StoreChatBatch(v);
          return {};
        } else {
          StoreProxyBatch(v);
          return {};
        }
      },
      item);
}

// Stores several single records in one transaction. The first pass decides which logs and chat
// records share a row, and the second writes in queue order. On any failure it rolls back,
// restores pending_ and processes the items one at a time. Drain passes in no batches, which would
// start a transaction inside this one.
void PontrelAnalyticsHandler::StoreRun(std::deque<Item>& run) {
  // A proxy log and the chat record that pairs with it mostly come in one
  // run: the pair is written as one row, where one by one it takes an
  // insert and an update.
  std::vector<const ChatItem*> paired(run.size(), nullptr);
  // Marks chat records that go into their log's row, so that the second pass does not store them
  // again.
  std::vector<bool> taken(run.size(), false);
  {
    std::unordered_map<std::string, size_t> open;  // pairing key -> latest log
    for (size_t i = 0; i < run.size(); ++i) {
      if (const auto* p = std::get_if<ProxyItem>(&run[i])) {
        // A later log with the same key replaces the earlier one, as it would in pending_. With
        // logs at 0 and 1 and a chat record at 2, all of one key, the record joins log 1 and log 0
        // gets a row of its own.
        open[MatchKey(p->ctx, p->log.AppID, p->log.TimeStamp)] = i;
      } else if (const auto* c = std::get_if<ChatItem>(&run[i])) {
        auto it = open.find(MatchKey(c->ctx, c->record.AppID, c->record.TimeStamp));
        // The log came in an earlier run, comes later or is missing. The second pass then looks in
        // pending_ through StoreChatRecord.
        if (it == open.end()) continue;
        paired[it->second] = c;
        taken[i] = true;
        // One log takes one chat record; another with the same key must not be joined to it as
        // well.
        open.erase(it);
      }
    }
  }
  Deferred deferred;
  Status written;
  auto tx = options_.db->Begin();
  if (!tx) {
    written = std::unexpected(tx.error());
  } else {
    // Merged rows in a row go in multi-row inserts, ahead of anything else,
    // so that rows keep the order of their records.
    std::vector<db::AnalyticsEvent> merged_rows;
    auto insert_merged = [&]() -> Status {
      if (merged_rows.empty()) return {};
      Status s =
          db::InsertInFixedShapes(**tx, std::span<db::AnalyticsEvent>(merged_rows), kRowsOnly);
      merged_rows.clear();
      return s;
    };
    for (size_t i = 0; i < run.size(); ++i) {
      if (taken[i]) continue;
      if (paired[i] != nullptr) {
        written = StoreProxyLog(std::get<ProxyItem>(run[i]), **tx, &deferred, paired[i],
                                &merged_rows);
      } else {
        // The collected rows go out before this record does. For logs A and B with their chat
        // records and then a lone log C, A and B are inserted together and C follows.
        written = insert_merged();
        if (written) written = Process(run[i], **tx, &deferred);
      }
      // The items not reached are not lost: the fallback below processes the whole run from its
      // start.
      if (!written) break;
    }
    // A run that ends in merged rows still has them waiting here, and they must be inserted before
    // the commit.
    if (written) written = insert_merged();
    if (written) written = (*tx)->Commit();
  }
  if (written) {
    // The rows are now permanent, so charging cannot be repeated by the fallback. Doing this
    // before the commit would charge a rolled-back record twice.
    for (const models::LLMChatRecord* r : deferred.charges) Charge(*r);
    for (auto& offer : deferred.offers) offer();
    return;
  }
  // Also reached when the commit itself failed. The result is ignored, since the run is written
  // again either way.
  if (tx) (void)(*tx)->Rollback();
  // Goes backwards so that the oldest noted state of a key is applied last. Without this, pending_
  // would hold ids of rows that were rolled back, and would miss entries whose merge was undone.
  for (auto it = deferred.undo.rbegin(); it != deferred.undo.rend(); ++it) {
    if (it->second) {
      pending_[it->first] = *it->second;
    } else {
      pending_.erase(it->first);
    }
  }
  logger::Warn()
      .Err(written.error())
      .Int("count", static_cast<int64_t>(run.size()))
      .Msg("Failed to write analytics records together, writing them one by one");
  // The collected charges and offers are dropped with deferred, and each item makes its own again.
  // A record that cannot be written now costs only itself.
  for (Item& item : run) (void)Process(item, *options_.db, nullptr);
}

// Empties the queue run by run, then sweeps and flushes. Both the writer and Stop call it, so it
// must cope with an empty queue and with a second caller.
void PontrelAnalyticsHandler::Drain() {
  // Held for the whole drain, because pending_ and last_sweep_ have no other lock. mu_ is taken
  // only while a run is being picked, so requests can go on queueing during the database work.
  std::lock_guard consumer(drain_mu_);
  size_t since_flush = 0;
  std::deque<Item> run;
  for (;;) {
    // Must happen before the swap below, which gives this deque to the queue; old items left in it
    // would be stored twice.
    run.clear();
    {
      std::lock_guard lock(mu_);
      // Mostly the whole queue is one run: it is taken as it stands, where
      // moving record by record would copy every record once more.
      if (batches_queued_ == 0 && queue_.size() <= kMaxRun) run.swap(queue_);
      // Record batches write on their own, so a run stops at one.
      while (!queue_.empty() && run.size() < kMaxRun) {
        Item& front = queue_.front();
        const bool batch =
            std::holds_alternative<ChatBatch>(front) || std::holds_alternative<ProxyBatch>(front);
        // The batch stays in front for the next round. A queue of log, log, batch, chat is taken
        // as three runs: the two logs, the batch alone, and the chat record.
        if (batch && !run.empty()) break;
        run.push_back(std::move(front));
        queue_.pop_front();
        if (batch) {
          --batches_queued_;
          break;
        }
      }
    }
    if (run.empty()) break;
    // A single item gains nothing from a shared transaction, and a batch always arrives this way.
    if (run.size() == 1) {
      (void)Process(run.front(), *options_.db, nullptr);
    } else {
      StoreRun(run);
    }
    since_flush += run.size();
    // Checked after a run, so the threshold may be passed: runs of 60 and 60 items flush once, at
    // 120.
    if (charges_ && since_flush >= kChargeFlushEvery) {
      since_flush = 0;
      (void)charges_->Flush();
    }
  }
  // Reached even when nothing was queued, so the writer's wake-up once a second is enough to
  // expire entries and retry charges.
  SweepPending(platform::time::Now());
  if (charges_) (void)charges_->Flush();
}

// The writer's loop: sleep until there is work, gather for a moment, drain. While records keep
// coming it skips the sleep and only gathers, which spares the requests from waking it. The lock
// is held except while waiting and draining.
void PontrelAnalyticsHandler::Run() {
  std::unique_lock lock(mu_);
  bool stored = false;  // the last run had records: more are likely coming
  for (;;) {
    if (!stored) {
      // Wake at least once a second: pending entries expire and charges
      // that failed to write are retried.
      writer_asleep_ = true;
      ready_.wait_for(lock, std::chrono::seconds(1),
                      [this] { return stopping_ || !queue_.empty(); });
      writer_asleep_ = false;
    }
    // Ends early on a full run or on Stop. After a round with records it waits even on an empty
    // queue; if nothing arrives, stored turns false and the next round sleeps.
    if (!stopping_ && (stored || !queue_.empty()) && queue_.size() < kMaxRun) {
      ready_.wait_for(lock, kGather, [this] { return stopping_ || queue_.size() >= kMaxRun; });
    }
    stored = !queue_.empty();
    // Read under the lock before draining. Enqueue refuses items once stopping_ is set, so the
    // Drain below sees all that was accepted before the loop ends.
    const bool stop = stopping_;
    // Drain locks mu_ itself, so it must be free here.
    lock.unlock();
    Drain();
    if (stop) break;
    lock.lock();
  }
  logger::Debug().Msg("Shutting down pontrel analytics batch worker");
}

// Refuses further records, waits for the writer and stores what is left. The destructor calls it
// too, so it has to bear repeated calls.
void PontrelAnalyticsHandler::Stop() {
  {
    std::lock_guard lock(mu_);
    // Returns early only if a previous call has already joined the writer or there was none. The
    // first call goes on even without a worker, so that the Drain at the end writes the queue.
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
  }
  // Sent after stopping_ is set under the lock, so the writer cannot miss it between checking its
  // condition and going to sleep.
  ready_.notify_all();
  if (worker_.joinable()) worker_.join();
  Drain();
}

}  // namespace pontrel::analytics
