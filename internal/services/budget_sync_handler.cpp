/*
 * Decodes a budget event, drops it when its sequence number is not above the last accepted one,
 * and otherwise raises the stored cost of each listed app's period. Decoding comes first and
 * touches no shared state. The mutex is then held over the number check, the row writes and the
 * storing of the number, so two events cannot interleave. A failed write for one app is logged and
 * the remaining apps are still handled. LoadSequenceNumber has to run before the first event, or
 * numbers accepted before a restart would be accepted again.
 */
#include "internal/services/budget_sync_handler.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <ctime>
#include <map>
#include <string>

#include "logger/logger.h"
#include "pkg/eventbridge/eventbridge.h"
#include "platform/json/reader.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {
namespace {

namespace json = platform::json;
using platform::sql::Time;

// Also the key of the handler's row in sync_states: under another name the stored number would not
// be found.
constexpr std::string_view kTopic = "budget.sync";

struct AppBudget {
  double usage = 0;
  Time period_start{};
  Time period_end{};
};

// The maps are keyed by the parsed id, so the keys "7" and "07" mean one app and the later one
// wins. A sequence number left at 0 is never above the last accepted one, so an event without a
// number is dropped as stale.
struct Payload {
  std::map<uint64_t, double> app_usages;
  std::map<uint64_t, AppBudget> app_budgets;
  Time period_start{};
  Time period_end{};
  uint64_t sequence_number = 0;
};

// Cuts to whole microseconds, the resolution of a PostgreSQL timestamp. Rows are looked up by an
// exact match on the period's start, and a finer value could miss the row it had itself created.
Time Stored(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

Result<uint64_t> AppID(std::string_view key) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // The whole key must be a decimal number: "7" gives 7, while "", "-7", "x1", "7a" and a number
  // beyond 64 bits are refused. from_chars stops quietly at the "a" of "7a", which is why the end
  // is compared too.
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
    return Fail("invalid app id " + std::string(key));
  }
  return id;
}

// The parser keeps 3 as an integer and 3.5 as a double, so all numeric kinds are taken; a quoted
// "3" is refused.
Result<double> Number(const boost::json::value& v, std::string_view what) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return Fail("cannot unmarshal " + std::string(json::KindName(v)) + " into " + std::string(what));
}

// A missing or null member leaves the zero time, as an absent one does.
Result<Time> TimeMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Time{};
  if (!v->is_string()) return Fail("cannot unmarshal into " + std::string(key));
  return platform::time::ParseRFC3339(std::string_view(v->get_string()));
}

// Any member of a wrong shape refuses the whole payload, so that an event is
// applied whole or not at all.
Result<Payload> Decode(std::string_view text) {
  // Returns at the first error, and the payload is handed out only at the end, so a caller never
  // sees a half-filled one.
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Fail("budget sync payload is not an object");
  const auto& o = parsed->get_object();
  Payload p;
  // An absent or null member counts as empty here; any other non-object is an error.
  if (const auto* v = o.if_contains("app_usages"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Fail("app_usages is not an object");
    for (const auto& [key, value] : v->get_object()) {
      auto id = AppID(key);
      if (!id) return std::unexpected(id.error());
      auto n = Number(value, "app usage");
      if (!n) return std::unexpected(n.error());
      p.app_usages[*id] = *n;
    }
  }
  if (const auto* v = o.if_contains("app_budgets"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Fail("app_budgets is not an object");
    for (const auto& [key, value] : v->get_object()) {
      auto id = AppID(key);
      if (!id) return std::unexpected(id.error());
      if (!value.is_object()) return Fail("app budget is not an object");
      const auto& b = value.get_object();
      AppBudget data;
      if (const auto* u = b.if_contains("usage"); u != nullptr && !u->is_null()) {
        auto n = Number(*u, "usage");
        if (!n) return std::unexpected(n.error());
        data.usage = *n;
      }
      auto start = TimeMember(b, "period_start");
      if (!start) return std::unexpected(start.error());
      auto end = TimeMember(b, "period_end");
      if (!end) return std::unexpected(end.error());
      data.period_start = *start;
      data.period_end = *end;
      p.app_budgets[*id] = data;
    }
  }
  auto start = TimeMember(o, "period_start");
  if (!start) return std::unexpected(start.error());
  auto end = TimeMember(o, "period_end");
  if (!end) return std::unexpected(end.error());
  // The value is not kept, but a malformed timestamp still refuses the event.
  if (auto ts = TimeMember(o, "control_timestamp"); !ts) return std::unexpected(ts.error());
  p.period_start = *start;
  p.period_end = *end;
  if (const auto* v = o.if_contains("sequence_number"); v != nullptr && !v->is_null()) {
    // Boost.JSON holds an integer as int64 when it fits and as uint64 only above that range, so 3
    // arrives through the second branch. -3 and 3.0 match neither and are refused.
    if (v->is_uint64()) {
      p.sequence_number = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      p.sequence_number = static_cast<uint64_t>(v->get_int64());
    } else {
      return Fail("sequence_number is not an unsigned integer");
    }
  }
  return p;
}

// The 1st of the current month at 00:00:00 in the server's local zone.
Time LocalMonthStart(Time now) {
  const std::time_t secs = static_cast<std::time_t>(platform::time::ToUnixSeconds(now));
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out summer time for the 1st itself. The flag copied from `now` can be wrong
  // for that day: in Berlin it is set on 31 March 2025 but does not hold on 1 March, and the
  // result would be an hour off.
  tm.tm_isdst = -1;
  return platform::time::FromUnixSeconds(static_cast<int64_t>(std::mktime(&tm)));
}

}  // namespace

BudgetSyncHandler::BudgetSyncHandler(std::shared_ptr<platform::sql::Database> db)
    : db_(std::move(db)) {}

std::shared_ptr<BudgetSyncHandler> NewBudgetSyncHandler(std::shared_ptr<platform::sql::Database> db) {
  return std::make_shared<BudgetSyncHandler>(std::move(db));
}

void BudgetSyncHandler::LoadSequenceNumber() {
  bool found = false;
  int64_t sequence = 0;
  // Reads into locals without the lock, so a failed read leaves last_sequence_ as it was.
  Status s = db_->Query(
      "SELECT \"sequence_number\" FROM \"sync_states\" WHERE \"topic\" = ? ORDER BY \"id\" LIMIT 1",
      [&](const platform::sql::Row& r) -> Status {
        found = true;
        sequence = r.Int64(0);
        return {};
      },
      kTopic);
  if (!s) {
    logger::Error().Err(s.error()).Msg("Failed to load budget sync sequence number");
    return;
  }
  if (!found) return;
  std::lock_guard lock(mu_);
  // Replaces the number in memory without comparing, so this must not run once events are
  // arriving.
  last_sequence_ = static_cast<uint64_t>(sequence);
  logger::Debug().Uint("sequence", last_sequence_).Msg("Loaded budget sync sequence number from database");
}

uint64_t BudgetSyncHandler::GetLastSequenceNumber() const {
  // Waits for an event in progress, including its database writes.
  std::lock_guard lock(mu_);
  return last_sequence_;
}

void BudgetSyncHandler::HandleBudgetSync(const pkg::eventbridge::Event& event) {
  HandlePayload(event.payload);
}

void BudgetSyncHandler::HandlePayload(std::string_view text) {
  auto payload = Decode(text);
  // The number of an undecodable event is not used up, so a corrected event may carry it again.
  if (!payload) {
    logger::Error().Err(payload.error()).Msg("Failed to unmarshal budget sync payload");
    return;
  }
  std::lock_guard lock(mu_);
  // With 5 as the last number, 4 and 5 are dropped and 6 is accepted; gaps are allowed.
  if (payload->sequence_number <= last_sequence_) {
    logger::Debug()
        .Uint("received", payload->sequence_number)
        .Uint("last", last_sequence_)
        .Msg("Ignoring stale budget sync event");
    return;
  }
  // Set before the rows are written: a write that fails below is logged and does not make the
  // number acceptable again.
  last_sequence_ = payload->sequence_number;
  // The per-app form wins as soon as it lists one app. An event that lists none in either form
  // also comes this way and still uses up its number.
  if (payload->app_budgets.empty()) {
    const Time local = LocalMonthStart(platform::time::Now());
    const double diff_hours =
        std::chrono::duration<double, std::ratio<3600>>(payload->period_start - local).count();
    // The mismatch is only logged and the figures are applied under the control side's period. A
    // month starting at 00:00 UTC is exactly 1.0 hour from one starting in Berlin winter time,
    // which gives no warning; in summer the 2 hours do.
    if (diff_hours > 1.0 || diff_hours < -1.0) {
      logger::Warn()
          .Str("control_period", platform::time::FormatRFC3339(payload->period_start))
          .Str("local_period", platform::time::FormatRFC3339(local, false))
          .Float("diff_hours", diff_hours)
          .Msg("Budget sync period mismatch - possible clock skew");
    }
    for (const auto& [app_id, usage] : payload->app_usages) {
      UpdateLocalBudget(app_id, payload->period_start, payload->period_end, usage);
    }
    logger::Debug()
        .Int("app_count", static_cast<int64_t>(payload->app_usages.size()))
        .Uint("sequence", payload->sequence_number)
        .Msg("Processed budget sync from control server (legacy)");
  } else {
    for (const auto& [app_id, b] : payload->app_budgets) {
      UpdateLocalBudget(app_id, b.period_start, b.period_end, b.usage);
    }
    logger::Debug()
        .Int("app_count", static_cast<int64_t>(payload->app_budgets.size()))
        .Uint("sequence", payload->sequence_number)
        .Msg("Processed budget sync from control server (per-app periods)");
  }
  // Stored after the rows, so a process that stops in between finds the old number and can take
  // the event again. Applying it twice adds nothing, as the figure is a maximum and not an
  // increment.
  PersistSequenceNumber(payload->sequence_number);
}

// Runs with mu_ held, once for each app of an event.
void BudgetSyncHandler::UpdateLocalBudget(uint64_t app_id, Time period_start, Time period_end,
                                          double usage_units) {
  const Time start = Stored(period_start);
  const Time end = Stored(period_end);
  // total_cost is in ten-thousandths of a unit: a usage of 3.5 becomes 35000.
  const double control_cost = usage_units * 10000;
  const Time now = Stored(platform::time::Now());
  // The period's row is found by its start, as the local budget check's
  // periods and the control side's may end at different instants. A charge
  // may create or raise the row at any moment: the insert does nothing when
  // the row appeared meanwhile, and the update takes the larger of the
  // control figure and what is stored at the moment of the write, so no
  // concurrent increment is lost.
  bool found = false;
  double local_cost = 0;
  // This read only chooses between insert and update and feeds the log line; the figure it returns
  // is never written back.
  Status read = db_->Query(
      "SELECT \"total_cost\" FROM \"budget_usage\" WHERE \"app_id\" = ? AND \"period_start\" = ? "
      "ORDER BY \"id\" LIMIT 1",
      [&](const platform::sql::Row& r) -> Status {
        found = true;
        local_cost = r.Double(0);
        return {};
      },
      app_id, start);
  if (!read) {
    logger::Error().Err(read.error()).Uint("app_id", app_id).Msg("Failed to query local budget usage");
    return;
  }
  if (!found) {
    static constexpr std::string_view kInsert =
        "INSERT INTO \"budget_usage\" (\"app_id\", \"period_start\", \"period_end\", "
        "\"tokens_used\", \"requests_count\", \"total_cost\", \"prompt_tokens\", "
        "\"completion_tokens\", \"created_at\", \"updated_at\") "
        "VALUES (?, ?, ?, 0, 0, ?, 0, 0, ?, ?) ON CONFLICT DO NOTHING";
    auto inserted = db_->Exec(kInsert, app_id, start, end, control_cost, now, now);
    if (!inserted) {
      logger::Error().Err(inserted.error()).Uint("app_id", app_id)
          .Msg("Failed to create budget usage from sync");
      return;
    }
    // One inserted row already holds the control figure. Zero means that a charge created the row
    // after the read, so the update below has to raise it.
    if (*inserted > 0) return;
  } else if (local_cost > control_cost) {
    // Logged without returning: the update still runs, keeps the higher cost and renews
    // updated_at.
    logger::Debug()
        .Uint("app_id", app_id)
        .Float("control_cost", control_cost)
        .Float("local_cost", local_cost)
        .Msg("Keeping higher local budget value");
  }
  // The larger of two values is GREATEST in PostgreSQL and the two-argument MAX in SQLite. Stored
  // 30000 against 20000 stays 30000; stored 10000 against 50000 becomes 50000.
  const std::string_view update =
      db_->dialect() == platform::sql::Dialect::kPostgres
          ? "UPDATE \"budget_usage\" SET \"total_cost\" = GREATEST(\"total_cost\", ?), "
            "\"updated_at\" = ? WHERE \"app_id\" = ? AND \"period_start\" = ?"
          : "UPDATE \"budget_usage\" SET \"total_cost\" = MAX(\"total_cost\", ?), "
            "\"updated_at\" = ? WHERE \"app_id\" = ? AND \"period_start\" = ?";
  if (auto updated = db_->Exec(update, control_cost, now, app_id, start); !updated) {
    logger::Error().Err(updated.error()).Uint("app_id", app_id)
        .Msg("Failed to update budget usage from sync");
  }
}

// Called with mu_ held. The update comes first because the row is missing only until the first
// event has been accepted.
void BudgetSyncHandler::PersistSequenceNumber(uint64_t sequence) {
  const Time now = Stored(platform::time::Now());
  auto fail = [&](const Error& e) {
    logger::Error().Err(e).Uint("sequence", sequence).Msg("Failed to persist budget sync sequence number");
  };
  auto updated = db_->Exec(
      "UPDATE \"sync_states\" SET \"sequence_number\" = ?, \"last_sync_at\" = ?, \"updated_at\" = ? "
      "WHERE \"topic\" = ?",
      sequence, now, now, kTopic);
  if (!updated) return fail(updated.error());
  if (*updated > 0) return;
  auto inserted = db_->Exec(
      "INSERT INTO \"sync_states\" (\"topic\", \"sequence_number\", \"last_sync_at\", \"created_at\", "
      "\"updated_at\") VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      kTopic, sequence, now, now, now);
  // A failure is only logged: the number in memory stays ahead of the stored one until a later
  // event is persisted.
  if (!inserted) return fail(inserted.error());
  if (*inserted == 0) {
    // Another writer created the row between the two statements.
    if (auto again = db_->Exec(
            "UPDATE \"sync_states\" SET \"sequence_number\" = ?, \"last_sync_at\" = ?, "
            "\"updated_at\" = ? WHERE \"topic\" = ?",
            sequence, now, now, kTopic);
        !again) {
      fail(again.error());
    }
  }
}

}  // namespace pontrel::internal::services
