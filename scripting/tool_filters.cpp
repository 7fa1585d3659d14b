/*
 * Runs a tool's filters one after another over a call's arguments or its answer, each filter
 * seeing the text the previous one left. Both public entry points pick filters by direction and
 * hand each one to RunToolFilter, which builds the script input, runs it, records compliance
 * events and turns a block into a ToolBlock. The chaining stays with the entry points: the input
 * side parses each rewrite back into ToolCallArgs and encodes it again, while the output side
 * passes plain text on. An error or a block ends the chain at once. The only state kept here
 * between calls is the locked set of warnings already given.
 */
#include "scripting/tool_filters.h"

#include <mutex>
#include <set>
#include <utility>

#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "scripting/compliance_events.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;
using platform::text::Errorf;

namespace {

// Besides going into logs and events, the scope decides the event type in RecordToolBlockEvent,
// where anything other than kOutputScope counts as input.
constexpr std::string_view kInputScope = "tool_input";
constexpr std::string_view kOutputScope = "tool_output";
constexpr std::string_view kDefaultReason = "blocked by policy";

// The outcome of one script that ran to its end. block is set only when output.block is true, and
// by then the compliance events have been recorded.
struct FilterRun {
  ScriptOutput output;
  std::optional<ToolBlock> block;
};

// The result points into the caller's span, which must outlive it, and keeps the span's order,
// which is the order the filters run in.
std::vector<const models::Filter*> SelectToolFilters(std::span<const models::Filter> filters,
                                                     bool response_direction) {
  std::vector<const models::Filter*> out;
  for (const models::Filter& f : filters) {
    if (f.response_filter == response_direction) out.push_back(&f);
  }
  return out;
}

std::string ScriptText(const models::Filter& filter) {
  return std::string(filter.script.begin(), filter.script.end());
}

// The scope has no place for the tool, so RecordToolBlockEvent puts the tool's id and name into
// the event's metadata.
ComplianceScope ScopeOf(const models::Filter& filter, std::string_view scope,
                        const ToolFilterIdentity& identity) {
  ComplianceScope s;
  s.filter_name = filter.name;
  s.filter_scope = std::string(scope);
  s.app_id = identity.app_id;
  s.user_id = identity.user_id;
  return s;
}

// Calling an empty std::function throws, hence the check; the sink is also never called with an
// empty list.
void Record(const ToolFilterContext& ctx, const std::vector<models::ComplianceEvent>& events) {
  if (ctx.record_events && !events.empty()) ctx.record_events(events);
}

// Wraps the event in a ScriptOutput so that it goes through the same conversion as events reported
// by scripts.
void RecordToolBlockEvent(const ToolFilterContext& ctx, const models::Filter& filter,
                          std::string_view scope, const ToolFilterIdentity& identity,
                          std::string reason) {
  ScriptOutput blocked;
  ComplianceEventOutput& event = blocked.compliance_events.emplace_back();
  event.event_type = scope == kOutputScope ? "tool_output_blocked" : "tool_input_blocked";
  event.severity = "critical";
  event.description = std::move(reason);
  event.metadata = tengo::HostMap{{"tool_id", static_cast<int64_t>(identity.tool_id)},
                                  {"tool_name", identity.tool_name}};
  Record(ctx, ComplianceEventRecords(&blocked, ScopeOf(filter, scope, identity),
                                     platform::time::Now()));
}

// The notice that a tool's request-direction filter now governs the input,
// once per tool and filter for the life of the process.
void WarnToolFilterDirection(const std::vector<const models::Filter*>& filters,
                             const ToolFilterIdentity& identity) {
  static std::mutex mu;
  // Allocated once and never freed, so no destructor runs at process exit while another thread
  // might still be using the set.
  static std::set<std::pair<uint64_t, uint64_t>>* const seen =
      new std::set<std::pair<uint64_t, uint64_t>>();  // guarded by mu
  for (const models::Filter* f : filters) {
    {
      // Insert and test are one step under the lock, so of two threads with the same tool and
      // filter only one goes on to warn. The block ends before the logging, which therefore runs
      // without the lock.
      std::lock_guard lock(mu);
      if (!seen->emplace(identity.tool_id, f->id).second) continue;
    }
    logger::Warn()
        .Str("filter_name", f->name)
        .Uint("filter_id", f->id)
        .Uint("tool_id", identity.tool_id)
        .Str("tool_name", identity.tool_name)
        .Msg("tool filter is governing tool input, not tool responses; filters attached to "
             "tools before directions were honoured ran on responses regardless of this flag");
  }
}

// Gives an error when the script fails, and otherwise a FilterRun with or without a block.
// Recording is finished here in each case, so callers only have to pass the result on.
Result<FilterRun> RunToolFilter(const ToolFilterContext& ctx, services::ServiceInterface* service,
                                const std::string& text, std::string_view scope,
                                bool is_response, const models::Filter& filter,
                                const ToolFilterIdentity& identity) {
  logger::Debug()
      .Str("filter_name", filter.name)
      .Str("scope", scope)
      .Uint("tool_id", identity.tool_id)
      .Str("tool_name", identity.tool_name)
      .Msg("executing tool filter");

  ScriptInput input;
  input.raw_input = text;
  // The same text is offered in both forms, so a script can read either input.raw_input or
  // input.messages.
  input.messages.push_back(quillet::llms::TextMessage(std::string(quillet::llms::kRoleTool), text));
  input.context = ScriptContext(identity);
  input.is_chat = identity.is_chat;
  input.is_response = is_response;

  ScriptRunner runner(ScriptText(filter), ctx.settings, ctx.cache);
  Result<ScriptOutput> output = runner.RunScript(input, service, ctx.stop);
  if (!output) {
    logger::Error()
        .Str("filter_name", filter.name)
        .Str("scope", scope)
        .Uint("tool_id", identity.tool_id)
        .Err(output.error())
        .Msg("tool filter execution error");
    // A failed script refuses the call as well, so it leaves a block event too. The description is
    // a fixed phrase; the script's error goes to the log and to the caller.
    RecordToolBlockEvent(ctx, filter, scope, identity, "filter execution error");
    return Fail(Errorf("filter '%s' error: %w", filter.name, output.error()));
  }

  // Comes before the block check, so filters that let the call pass can report events too, and
  // before the move below, which empties output.
  Record(ctx, ComplianceEventRecords(&*output, ScopeOf(filter, scope, identity),
                                     platform::time::Now()));
  FilterRun run{std::move(*output), std::nullopt};
  if (!run.output.block) return run;

  std::string reason = run.output.message.empty() ? std::string(kDefaultReason)
                                                  : run.output.message;
  // The reason is the script's own text, which stays at debug level (the
  // runner logs it); this line only says that a block happened.
  logger::Info()
      .Str("filter_name", filter.name)
      .Str("scope", scope)
      .Uint("tool_id", identity.tool_id)
      .Str("tool_name", identity.tool_name)
      .Msg("tool call blocked by filter");
  // Events from the script are already recorded, so this one is added only when there were none. A
  // blocking call thus yields at least one event, without a second one beside the script's own.
  if (run.output.compliance_events.empty()) {
    // Passes a copy, because reason is still needed for the ToolBlock.
    RecordToolBlockEvent(ctx, filter, scope, identity, reason);
  }
  run.block = ToolBlock{filter.name, std::move(reason)};
  return run;
}

}  // namespace

tengo::HostMap ScriptContext(const ToolFilterIdentity& identity) {
  tengo::HostMap m{{"tool_id", static_cast<int64_t>(identity.tool_id)},
                   {"tool_name", identity.tool_name},
                   {"app_id", static_cast<int64_t>(identity.app_id)},
                   {"user_id", static_cast<int64_t>(identity.user_id)}};
  // An empty value is left out rather than stored, so a script reading input.context.session_id
  // gets undefined, not "".
  if (!identity.session_id.empty()) m["session_id"] = identity.session_id;
  if (!identity.call_id.empty()) m["call_id"] = identity.call_id;
  return m;
}

std::string ToolBlock::Text() const {
  return "blocked by filter '" + filter_name + "': " + reason;
}

Result<ToolInputVerdict> RunToolInputFilters(const ToolFilterContext& ctx,
                                             std::span<const models::Filter> filters,
                                             services::ServiceInterface* service,
                                             ToolCallArgs args,
                                             const ToolFilterIdentity& identity) {
  std::vector<const models::Filter*> selected = SelectToolFilters(filters, false);
  // Returns before anything is encoded, so a tool without request filters cannot fail on encoding.
  if (selected.empty()) return ToolInputVerdict{std::move(args), std::nullopt};

  // From here on current is the JSON of args at the start of each pass; every change to args below
  // has to be followed by a new encoding.
  auto current = platform::json::TryToJson(args);
  if (!current) {
    return Fail(Errorf("failed to encode tool arguments for filtering: %w", current.error()));
  }
  WarnToolFilterDirection(selected, identity);

  for (const models::Filter* filter : selected) {
    auto run = RunToolFilter(ctx, service, *current, kInputScope, false, *filter, identity);
    if (!run) return std::unexpected(run.error());
    // The arguments returned with a block include the rewrites of earlier filters, unlike the
    // output side, which returns the original text.
    if (run->block) return ToolInputVerdict{std::move(args), std::move(run->block)};

    const std::string& payload = run->output.payload;
    // An empty payload means "no change". The comparison is on text, so the same arguments with
    // other spacing or key order are still parsed and taken over.
    if (payload.empty() || payload == *current) continue;
    auto changed = platform::json::FromJson<ToolCallArgs>(payload);
    if (!changed) {
      logger::Error()
          .Str("filter_name", filter->name)
          .Uint("tool_id", identity.tool_id)
          .Err(changed.error())
          .Msg("tool input filter returned an unparsable payload");
      return Fail(Errorf("filter '%s' returned an invalid tool argument payload: %w",
                         filter->name, changed.error()));
    }
    // Leaving the operation out is fine and gives no warning; only a different, non-empty one
    // does. Either way args.operation_id stays as it was.
    if (!changed->operation_id.empty() && changed->operation_id != args.operation_id) {
      logger::Warn()
          .Str("filter_name", filter->name)
          .Uint("tool_id", identity.tool_id)
          .Str("requested_operation", changed->operation_id)
          .Str("operation", args.operation_id)
          .Msg("tool input filter attempted to change the operation (ignored)");
    }
    // All three members are replaced together, not merged: a script that returns only "parameters"
    // removes the call's payload and headers.
    args.parameters = std::move(changed->parameters);
    args.payload = std::move(changed->payload);
    args.headers = std::move(changed->headers);
    // Encodes args again instead of passing on the script's text, so the next filter sees the real
    // operation and not one the script tried to set.
    current = platform::json::TryToJson(args);
    if (!current) {
      return Fail(Errorf("failed to re-encode tool arguments after filter '%s': %w",
                         filter->name, current.error()));
    }
  }
  return ToolInputVerdict{std::move(args), std::nullopt};
}

Result<ToolOutputVerdict> RunToolOutputFilters(const ToolFilterContext& ctx,
                                               std::span<const models::Filter> filters,
                                               services::ServiceInterface* service,
                                               std::string text,
                                               const ToolFilterIdentity& identity) {
  std::vector<const models::Filter*> selected = SelectToolFilters(filters, true);
  // A working copy, as the untouched text is needed if a later filter blocks. With no filters
  // selected the loop is skipped and the copy is returned unchanged.
  std::string current = text;
  for (const models::Filter* filter : selected) {
    auto run = RunToolFilter(ctx, service, current, kOutputScope, true, *filter, identity);
    if (!run) return std::unexpected(run.error());
    // Drops earlier rewrites: if the first filter turns "a" into "b" and the second blocks, the
    // verdict holds "a".
    if (run->block) return ToolOutputVerdict{std::move(text), std::move(run->block)};
    // A script cannot blank the answer with an empty payload, since that counts as no change; to
    // withhold the answer it has to block.
    if (!run->output.payload.empty() && run->output.payload != current) {
      current = std::move(run->output.payload);
    }
  }
  return ToolOutputVerdict{std::move(current), std::nullopt};
}

}  // namespace pontrel::scripting
