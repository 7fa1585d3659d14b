/*
 * Runs short scripts through RunToolInputFilters and RunToolOutputFilters and checks the verdict,
 * the recorded compliance events and the log. The fixture describes one call by app 4 and user 5
 * to a tool of its own, and hands both runners a context whose event callback appends to events_.
 * Filters on the input side see the call as JSON and may block it or replace its arguments;
 * filters on the output side see the answer as text. Tests that loop over a table reuse one
 * fixture, so they clear events_ before each case.
 */
#include "scripting/tool_filters.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "logger/captured_log.h"
#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::scripting {
namespace {

// The test that expects no such log line proves something only because the last test finds this
// same text in the log.
constexpr std::string_view kNotice = "tool filter is governing tool input, not tool responses";

// The flag picks the direction: true makes a filter for the tool's answer, false one for the call.
// The script's characters are copied, so the view need not outlive this call.
models::Filter MakeFilter(uint64_t id, std::string name, std::string_view script,
                          bool response_filter) {
  models::Filter f;
  f.id = id;
  f.name = std::move(name);
  f.script = platform::json::Bytes(script.begin(), script.end());
  f.response_filter = response_filter;
  return f;
}

class ToolFiltersTest : public ::testing::Test {
 protected:
  ToolFiltersTest() {
    // Appending means that events of several filters add up, so a size of 1 proves that exactly
    // one was recorded since the last clear.
    ctx_.record_events = [this](const std::vector<models::ComplianceEvent>& events) {
      events_.insert(events_.end(), events.begin(), events.end());
    };
    // The context points into the fixture, and the callback above captures it too, so neither may
    // be used after the test ends.
    ctx_.cache = &cache_;
    identity_.app_id = 4;
    identity_.user_id = 5;
    identity_.tool_id = NextToolID();
    identity_.tool_name = "weather";
    args_.operation_id = "getForecast";
    args_.parameters = services::ValuesMap{{"city", {"Oslo"}}};
    args_.payload = services::PayloadMap{{"days", 3}};
    args_.headers = services::ValuesMap{{"X-Trace", {"t1"}}};
  }

  // The direction notice is logged once per process for a tool and filter;
  // every test gets tools of its own.
  static uint64_t NextToolID() {
    // Post-increment hands out 100, then 101 and so on, and no two fixtures in one process share a
    // number.
    static uint64_t next = 100;
    return next++;
  }

  Result<ToolInputVerdict> Input(const std::vector<models::Filter>& filters) {
    return RunToolInputFilters(ctx_, filters, nullptr, args_, identity_);
  }
  Result<ToolOutputVerdict> Output(const std::vector<models::Filter>& filters, std::string text) {
    return RunToolOutputFilters(ctx_, filters, nullptr, std::move(text), identity_);
  }

  logger::CapturedLog log_;
  ProgramCache cache_;
  ToolFilterContext ctx_;
  ToolFilterIdentity identity_;
  ToolCallArgs args_;
  std::vector<models::ComplianceEvent> events_;
};

TEST_F(ToolFiltersTest, WithoutRequestFiltersTheCallIsUntouched) {
  // The script would block if it ran, so an unblocked verdict proves that a response filter is
  // skipped on the input side.
  const std::vector<models::Filter> filters = {
      MakeFilter(1, "answers", "output := {block: true}", true)};
  auto verdict = Input(filters);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_FALSE(verdict->block);
  EXPECT_EQ(platform::json::ToJson(verdict->args), platform::json::ToJson(args_));
  EXPECT_EQ(log_.Count(kNotice), 0u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ToolFiltersTest, ScriptsSeeTheCallAsJSONAndTheCallersIdentity) {
  // The block message is the script's way out: it joins what the script saw with bars, and the
  // test reads it back as the reason.
  const std::vector<models::Filter> filters = {MakeFilter(1, "look", R"(
fmt := import("fmt")
c := input.context
output := {block: true, message: fmt.sprintf("%s|%s|%d|%d|%d|%v|%v|%v", input.raw_input,
  input.messages[0].role, c.tool_id, c.app_id, c.user_id, c.tool_name, is_undefined(c.session_id),
  input.is_response)}
)",
                                                         false)};
  auto verdict = Input(filters);
  ASSERT_TRUE(verdict) << verdict.error().message();
  ASSERT_TRUE(verdict->block);
  // After the JSON come the role and the context values. For tool 100 the tail reads
  // "|tool|100|4|5|weather|true|false": true because the fixture sets no session, false because
  // this is a request.
  EXPECT_EQ(verdict->block->reason,
            R"({"operation_id":"getForecast","parameters":{"city":["Oslo"]},"payload":{"days":3},)"
            R"("headers":{"X-Trace":["t1"]}}|tool|)" +
                std::to_string(identity_.tool_id) + "|4|5|weather|true|false");
}

TEST_F(ToolFiltersTest, ARewrittenPayloadReplacesTheArgumentsButNeverTheOperation) {
  // The first script names another operation, changes the city and leaves out the headers. The
  // second blocks unless it sees getForecast and Bergen, so it passes only if the rewrite reached
  // it with the operation kept.
  const std::vector<models::Filter> filters = {
      MakeFilter(1, "reroute", R"(
output := {payload: `{"operation_id":"deleteEverything","parameters":{"city":["Bergen"]},"payload":{"days":1}}`}
)",
                 false),
      MakeFilter(2, "second", R"(
json := import("json")
args := json.decode(input.raw_input)
output := {block: args.operation_id != "getForecast" || args.parameters.city[0] != "Bergen"}
)",
                 false)};
  auto verdict = Input(filters);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_FALSE(verdict->block) << "the next filter sees the changed call";
  EXPECT_EQ(verdict->args.operation_id, "getForecast");
  EXPECT_EQ(verdict->args.parameters, (services::ValuesMap{{"city", {"Bergen"}}}));
  ASSERT_TRUE(verdict->args.payload);
  // The value was 3 before the rewrite, so 1 can only come from the script's payload.
  EXPECT_EQ(verdict->args.payload->at("days"), 1);
  EXPECT_FALSE(verdict->args.headers) << "headers the payload left out are dropped";
  // Only the first script returns a payload, hence one warning for two filters.
  EXPECT_EQ(log_.Count("tool input filter attempted to change the operation (ignored)"), 1u);
}

TEST_F(ToolFiltersTest, BlocksRecordOneCriticalEventUnlessTheScriptReportedItsOwn) {
  struct Case {
    const char* name;
    const char* script;
    std::string reason;
    std::string event_type;
    std::string severity;
  };
  // A script without a message gets the reason "blocked by policy". In the last case the script's
  // own event takes the place of the default one, so the count stays at 1.
  const Case cases[] = {
      {"with message", R"(output := {block: true, message: "no"})", "no", "tool_input_blocked",
       "critical"},
      {"without message", "output := {block: true}", "blocked by policy", "tool_input_blocked",
       "critical"},
      {"own events",
       R"(output := {block: true, compliance_events: [{event_type: "pii", severity: "warning"}]})",
       "blocked by policy", "pii", "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto verdict = Input({MakeFilter(7, "guard", c.script, false)});
    ASSERT_TRUE(verdict) << verdict.error().message();
    ASSERT_TRUE(verdict->block);
    EXPECT_EQ(verdict->block->filter_name, "guard");
    EXPECT_EQ(verdict->block->reason, c.reason);
    EXPECT_EQ(verdict->block->Text(), "blocked by filter 'guard': " + c.reason);
    // This must be an ASSERT, since the next line reads events_[0].
    ASSERT_EQ(events_.size(), 1u);
    const models::ComplianceEvent& e = events_[0];
    EXPECT_EQ(e.event_type, c.event_type);
    EXPECT_EQ(e.severity, c.severity);
    // The script's own event gives just a type and a severity, so these checks show that filter,
    // scope, app and user are filled in for it as well.
    EXPECT_EQ(e.filter_name, "guard");
    EXPECT_EQ(e.filter_scope, "tool_input");
    EXPECT_EQ(e.app_id, 4u);
    EXPECT_EQ(e.user_id, 5u);
    EXPECT_EQ(e.llm_id, 0u);
    // The "own events" script sets neither description nor metadata, so these are checked for the
    // default event alone.
    if (c.event_type == "tool_input_blocked") {
      EXPECT_EQ(e.description, c.reason);
      EXPECT_EQ(e.metadata, R"({"tool_id":)" + std::to_string(identity_.tool_id) +
                                R"(,"tool_name":"weather"})");
    }
  }
}

TEST_F(ToolFiltersTest, FailuresRefuseTheCall) {
  struct Case {
    const char* name;
    const char* script;
    std::string want;  // the error starts with this
    bool event;        // a "filter execution error" event is recorded
  };
  // A script that fails to compile is an error and leaves an event; a payload that cannot be used
  // is an error without one. The last payload is valid JSON, but its city is a plain string where
  // a list of strings is needed.
  const Case cases[] = {
      {"script does not compile", "output := {", "filter 'bad' error: compilation error: ", true},
      {"payload no JSON", R"(output := {payload: "not json"})",
       "filter 'bad' returned an invalid tool argument payload: ", false},
      {"payload of the wrong shape", R"(output := {payload: `{"parameters":{"city":"Oslo"}}`})",
       "filter 'bad' returned an invalid tool argument payload: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto verdict = Input({MakeFilter(3, "bad", c.script, false)});
    ASSERT_FALSE(verdict);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the parser's own wording open.
    EXPECT_EQ(verdict.error().message().rfind(c.want, 0), 0u) << verdict.error().message();
    if (c.event) {
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].description, "filter execution error");
      EXPECT_EQ(events_[0].severity, "critical");
    } else {
      EXPECT_TRUE(events_.empty());
    }
  }

  // Writing to index 5 of a one-element array compiles but fails when run, which gives the other
  // error prefix.
  auto out = Output({MakeFilter(4, "broken", "a := [1]\na[5] = 2\noutput := {}", true)}, "a");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("filter 'broken' error: runtime error: ", 0), 0u)
      << out.error().message();
  // The last table case left events_ empty, so this one event comes from the output run.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event_type, "tool_output_blocked");
  EXPECT_EQ(events_[0].filter_scope, "tool_output");
}

TEST_F(ToolFiltersTest, ResponseFiltersChainAndABlockReturnsTheAnswerAsItCame) {
  // It blocks when is_response is false, so the chain passes only if output runs set that flag.
  const models::Filter upper = MakeFilter(1, "upper", R"(
text := import("text")
output := {payload: text.to_upper(input.raw_input), block: !input.is_response}
)",
                                          true);
  const models::Filter wrap = MakeFilter(2, "wrap", R"(output := {payload: "[" + input.raw_input + "]"})", true);
  // It looks for upper-case SECRET, which the lower-case answer below contains only after the
  // first filter has changed it.
  const models::Filter refuse = MakeFilter(3, "refuse", R"(
text := import("text")
output := {block: text.contains(input.raw_input, "SECRET"), message: "leak"}
)",
                                           true);
  const models::Filter request_side = MakeFilter(4, "request side", "output := {block: true}", false);

  // "sunny" becomes "SUNNY" and then "[SUNNY]". The request filter in the middle would block if it
  // were run here.
  auto changed = Output({upper, request_side, wrap}, "sunny");
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(changed->block);
  EXPECT_EQ(changed->text, "[SUNNY]");

  auto blocked = Output({upper, refuse}, "the secret is 42");
  ASSERT_TRUE(blocked) << blocked.error().message();
  ASSERT_TRUE(blocked->block);
  EXPECT_EQ(blocked->block->reason, "leak");
  // The refusing filter was given "THE SECRET IS 42", yet the verdict carries the text as it was
  // before any filter.
  EXPECT_EQ(blocked->text, "the secret is 42");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event_type, "tool_output_blocked");
}

// Three runs of two filters log two notices, not six. A new tool ID with the same filters logs two
// more, so the memory is kept by tool and filter together.
TEST_F(ToolFiltersTest, TheDirectionNoticeIsLoggedOncePerToolAndFilter) {
  const std::vector<models::Filter> filters = {MakeFilter(1, "a", "output := {}", false),
                                               MakeFilter(2, "b", "output := {}", false)};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Input(filters));
  EXPECT_EQ(log_.Count(kNotice), 2u);
  identity_.tool_id = NextToolID();
  ASSERT_TRUE(Input(filters));
  EXPECT_EQ(log_.Count(kNotice), 4u);
}

}  // namespace
}  // namespace pontrel::scripting
