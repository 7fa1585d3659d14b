/*
 * Checks the recorders through the text they produce: a test records a few values, renders the
 * registry with Exposition() and compares series lines character by character, so label order and
 * number format count too. The Instruments tests that record values build a set of their own,
 * while the ProcessWide test goes through the free functions, which share one active set per
 * process and need Init first. Two further tests call the plain mapping functions for provider
 * names and for the legacy switch. In the expected text, gen_ai_ series translate vendor and token
 * type, and loomdesk_ series keep them as passed.
 */
#include "metrics/metrics.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/init.h"
#include "platform/http/recorder.h"
#include "platform/prometheus/registry.h"

namespace pontrel::metrics {
namespace {

// Moves the set out of the result, so the caller owns it and its registry. With `legacy` true,
// some values are recorded under a loomdesk_ name as well as their gen_ai_ name. The error is read
// only when the check fails, since the streamed message is not evaluated otherwise.
std::unique_ptr<Instruments> NewInstruments(bool legacy = true) {
  auto m = Instruments::New(legacy);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return std::move(*m);
}

// The series lines of the exposition whose name starts with `prefix`.
std::vector<std::string> Series(const std::string& text, std::string_view prefix) {
  // Keeps the order of the exposition, which the vector comparisons below rely on. No match gives
  // an empty vector. HELP and TYPE lines begin with "#", so a prefix that is a metric name leaves
  // them out.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// The appended newline pins the end of the value: a search for `} 1` does not accept `} 10`. The
// start of the line is not pinned.
bool Has(const std::string& text, std::string_view line) {
  return text.find(std::string(line) + "\n") != std::string::npos;
}

TEST(Instruments, OneRequestGivesTheWholeExposition) {
  auto m = NewInstruments();
  m->RecordRequest("7", "openai", "gpt-4o", 200);
  std::string text = m->registry()->Exposition();
  // The service name has a tail after "unknown_service:" that the test does not fix, so the line
  // is taken from the output, checked at both ends and then spliced into the expected text. at(0)
  // throws when there is no such line.
  std::string target = Series(text, "target_info{").at(0);
  EXPECT_TRUE(target.starts_with("target_info{service_name=\"unknown_service:")) << target;
  EXPECT_TRUE(target.ends_with("\"} 1")) << target;
  // Comparing the whole text also proves that instruments without a recorded value add nothing,
  // not even HELP or TYPE lines.
  EXPECT_EQ(text,
            "# HELP loomdesk_llm_requests_total Total LLM proxy requests\n"
            "# TYPE loomdesk_llm_requests_total counter\n"
            "loomdesk_llm_requests_total{app_id=\"7\",model=\"gpt-4o\",otel_scope_name=\"loomdesk\","
            "status_code=\"200\",vendor=\"openai\"} 1\n"
            "# HELP target_info Target metadata\n"
            "# TYPE target_info gauge\n" +
                target + "\n");
}

// One call feeds two metrics. The gen_ai_ one renames prompt to input and completion to output,
// while cache_read keeps its name; the loomdesk_ one keeps the type as passed. The count of 0 for
// cache_write must leave no series in either.
TEST(Instruments, TokensCarryBothTypeNamesAndProviderNames) {
  auto m = NewInstruments();
  struct Case {
    const char* type;
    int64_t count;
  } cases[] = {{"prompt", 10}, {"completion", 3}, {"cache_read", 5}, {"cache_write", 0}};
  for (const auto& c : cases) m->RecordTokens("bedrock", "claude", c.type, c.count);
  std::string text = m->registry()->Exposition();

  // Shared start of the three expected lines, cut off inside the token type's quotes so that each
  // line below completes it. They are listed by label value, not in the order of recording.
  const char* gen = "gen_ai_client_token_usage_sum{gen_ai_operation_name=\"chat\","
                    "gen_ai_provider_name=\"aws.bedrock\",gen_ai_request_model=\"claude\","
                    "gen_ai_token_type=\"";
  EXPECT_EQ(Series(text, "gen_ai_client_token_usage_sum"),
            (std::vector<std::string>{
                std::string(gen) + "cache_read\",otel_scope_name=\"loomdesk\"} 5",
                std::string(gen) + "input\",otel_scope_name=\"loomdesk\"} 10",
                std::string(gen) + "output\",otel_scope_name=\"loomdesk\"} 3"}));
  // Buckets are cumulative: the 10 prompt tokens count under the bound 16, which is 4^2.
  EXPECT_TRUE(Has(text, "gen_ai_client_token_usage_bucket{gen_ai_operation_name=\"chat\","
                        "gen_ai_provider_name=\"aws.bedrock\",gen_ai_request_model=\"claude\","
                        "gen_ai_token_type=\"input\",otel_scope_name=\"loomdesk\",le=\"16\"} 1"));
  EXPECT_TRUE(Has(text, "# TYPE gen_ai_client_token_usage histogram"));
  // The last bound is 4^13.
  EXPECT_NE(text.find("le=\"6.7108864e+07\"} 1"), std::string::npos);
  // The vendor stays "bedrock" here, where the gen_ai_ series say "aws.bedrock".
  EXPECT_EQ(Series(text, "loomdesk_llm_tokens_total{"),
            (std::vector<std::string>{
                "loomdesk_llm_tokens_total{model=\"claude\",otel_scope_name=\"loomdesk\","
                "type=\"cache_read\",vendor=\"bedrock\"} 5",
                "loomdesk_llm_tokens_total{model=\"claude\",otel_scope_name=\"loomdesk\","
                "type=\"completion\",vendor=\"bedrock\"} 3",
                "loomdesk_llm_tokens_total{model=\"claude\",otel_scope_name=\"loomdesk\","
                "type=\"prompt\",vendor=\"bedrock\"} 10"}));
}

// Names without a mapping pass through unchanged, the empty one included. The match is
// case-sensitive, so "Bedrock" is not turned into "aws.bedrock".
TEST(Instruments, ProviderNames) {
  struct Case {
    std::string_view vendor, provider;
  } cases[] = {{"bedrock", "aws.bedrock"}, {"vertex", "gcp.vertex_ai"},
               {"google_ai", "gcp.gemini"}, {"openai", "openai"},
               {"Bedrock", "Bedrock"},      {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(GenAIProviderName(c.vendor), c.provider) << c.vendor;
}

// The statuses sit around the point where error_type appears: 200 and 399 give no such label, 404
// and 500 give their code as its value.
TEST(Instruments, RequestDurationErrorTypeAndStreaming) {
  auto m = NewInstruments();
  m->ObserveRequestDuration("vertex", "gemini", true, 0.5, 200);
  m->ObserveRequestDuration("vertex", "gemini", false, 1.5, 404);
  m->ObserveRequestDuration("vertex", "gemini", false, 2.5, 500);
  m->ObserveRequestDuration("vertex", "gemini", false, 3.5, 399);
  std::string text = m->registry()->Exposition();
  // Streaming is not among these labels, so the streamed 0.5 s with status 200 and the unstreamed
  // 3.5 s with status 399 fall into the same series, whose count is 2.
  const std::string labels = "gen_ai_operation_name=\"chat\",gen_ai_provider_name=\"gcp.vertex_ai\","
                             "gen_ai_request_model=\"gemini\",otel_scope_name=\"loomdesk\"";
  EXPECT_EQ(Series(text, "gen_ai_server_request_duration_seconds_count"),
            (std::vector<std::string>{
                "gen_ai_server_request_duration_seconds_count{" + labels + "} 2",
                "gen_ai_server_request_duration_seconds_count{error_type=\"404\"," + labels + "} 1",
                "gen_ai_server_request_duration_seconds_count{error_type=\"500\"," + labels + "} 1"}));
  // Of the 0.5 and 3.5 in the series without error_type, only 0.5 is within 0.64; both are within
  // 81.92.
  EXPECT_TRUE(Has(text, "gen_ai_server_request_duration_seconds_bucket{" + labels +
                            ",le=\"0.64\"} 1"));
  EXPECT_TRUE(Has(text, "gen_ai_server_request_duration_seconds_bucket{" + labels +
                            ",le=\"81.92\"} 2"));
  // The legacy metric splits by streaming and ignores the status, so the three unstreamed requests
  // add up: 1.5 + 2.5 + 3.5 = 7.5.
  EXPECT_EQ(Series(text, "loomdesk_llm_request_duration_seconds_sum"),
            (std::vector<std::string>{
                "loomdesk_llm_request_duration_seconds_sum{model=\"gemini\",otel_scope_name="
                "\"loomdesk\",streaming=\"false\",vendor=\"vertex\"} 7.5",
                "loomdesk_llm_request_duration_seconds_sum{model=\"gemini\",otel_scope_name="
                "\"loomdesk\",streaming=\"true\",vendor=\"vertex\"} 0.5"}));
}

// Zero tokens, zero cost, a zero output count (the divisor of the mean) and a duration of zero or
// less are all dropped. The searches use bare words, so even a HELP line of such a metric would
// fail the test.
TEST(Instruments, SkippedValuesShowNoSeries) {
  auto m = NewInstruments();
  m->RecordTokens("openai", "m", "prompt", 0);
  m->RecordCost("openai", "m", "1", 0);
  m->ObserveTimePerOutputToken("openai", "m", 2.0, 0);
  m->ObserveTimePerOutputToken("openai", "m", 0.0, 100);
  m->ObserveTimePerOutputToken("openai", "m", -1.0, 100);
  std::string text = m->registry()->Exposition();
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  EXPECT_EQ(text.find("cost"), std::string::npos) << text;
}

TEST(Instruments, TimePerOutputTokenIsTheMean) {
  auto m = NewInstruments();
  m->ObserveTimePerOutputToken("openai", "m", 2.0, 100);
  m->ObserveTimeToFirstToken("openai", "m", -0.5);  // recorded as given
  std::string text = m->registry()->Exposition();
  const std::string labels = "{gen_ai_operation_name=\"chat\",gen_ai_provider_name=\"openai\","
                             "gen_ai_request_model=\"m\",otel_scope_name=\"loomdesk\"";
  EXPECT_TRUE(Has(text, "gen_ai_server_time_per_output_token_seconds_sum" + labels + "} 0.02"));
  EXPECT_TRUE(Has(text, "gen_ai_server_time_per_output_token_seconds_bucket" + labels +
                            ",le=\"0.025\"} 1"));
  EXPECT_TRUE(Has(text, "gen_ai_server_time_per_output_token_seconds_bucket" + labels +
                            ",le=\"0.01\"} 0"));
  EXPECT_TRUE(Has(text, "gen_ai_server_time_to_first_token_seconds_sum" + labels + "} -0.5"));
}

TEST(Instruments, CountersAndGauge) {
  auto m = NewInstruments();
  // Same labels, so both costs land in one series: 0.25 + 0.5 = 0.75. These values are exact in
  // binary, which keeps the printed sum exact.
  m->RecordCost("openai", "m", "3", 0.25);
  m->RecordCost("openai", "m", "3", 0.5);
  m->RecordToolCall("search", "12");
  m->RecordPolicyBlock("response_filter", "filter");
  m->RecordFailover("primary", "backup", "status_503");
  m->RecordComplianceEvent("pii", "high", "pii-filter");
  // Two up and two down bring openai back to 0, and its series must stay visible at 0 rather than
  // vanish. The anthropic gauge is counted apart and stays at 1.
  m->IncrementInflight("openai");
  m->IncrementInflight("openai");
  m->IncrementInflight("anthropic");
  m->DecrementInflight("openai");
  m->DecrementInflight("openai");
  // Goes into two histograms: the gen_ai_ operation duration, with the operation name
  // execute_tool, and the legacy tool duration, where 0.2 lies above the bound 0.1 and within 0.5.
  m->ObserveToolDuration("search", 0.2);
  std::string text = m->registry()->Exposition();
  const char* want[] = {
      "loomdesk_llm_cost_total{app_id=\"3\",model=\"m\",otel_scope_name=\"loomdesk\","
      "vendor=\"openai\"} 0.75",
      "loomdesk_tool_calls_total{app_id=\"12\",otel_scope_name=\"loomdesk\",tool_name=\"search\"} 1",
      "loomdesk_policy_blocks_total{block_type=\"filter\",otel_scope_name=\"loomdesk\","
      "rule_name=\"response_filter\"} 1",
      "loomdesk_llm_failover_total{from_llm=\"primary\",otel_scope_name=\"loomdesk\","
      "reason=\"status_503\",to_llm=\"backup\"} 1",
      "loomdesk_compliance_events_total{event_type=\"pii\",filter_name=\"pii-filter\","
      "otel_scope_name=\"loomdesk\",severity=\"high\"} 1",
      "loomdesk_llm_inflight_requests{otel_scope_name=\"loomdesk\",vendor=\"anthropic\"} 1",
      "loomdesk_llm_inflight_requests{otel_scope_name=\"loomdesk\",vendor=\"openai\"} 0",
      "# TYPE loomdesk_llm_inflight_requests gauge",
      "gen_ai_client_operation_duration_seconds_sum{gen_ai_operation_name=\"execute_tool\","
      "gen_ai_tool_name=\"search\",otel_scope_name=\"loomdesk\"} 0.2",
      "loomdesk_tool_execution_duration_seconds_bucket{otel_scope_name=\"loomdesk\","
      "tool_name=\"search\",le=\"0.1\"} 0",
      "loomdesk_tool_execution_duration_seconds_bucket{otel_scope_name=\"loomdesk\","
      "tool_name=\"search\",le=\"0.5\"} 1",
  };
  for (const char* line : want) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
}

// Switching the legacy names off removes just the metrics that have a gen_ai_ twin. The request
// counter and the inflight gauge have none, so they must go on recording.
TEST(Instruments, LegacyTwinsOffRecordOnlyTheGenAISet) {
  auto m = NewInstruments(/*legacy=*/false);
  m->RecordTokens("openai", "m", "prompt", 5);
  m->ObserveRequestDuration("openai", "m", false, 1, 200);
  m->ObserveToolDuration("t", 1);
  m->RecordRequest("1", "openai", "m", 200);
  m->IncrementInflight("openai");
  std::string text = m->registry()->Exposition();
  // Searched without a suffix, so HELP, TYPE, bucket, sum and count lines would all be caught.
  for (const char* gone : {"loomdesk_llm_tokens_total", "loomdesk_llm_request_duration_seconds",
                           "loomdesk_tool_execution_duration_seconds"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  for (const char* kept : {"gen_ai_client_token_usage_count", "gen_ai_server_request_duration_seconds_count",
                           "gen_ai_client_operation_duration_seconds_count",
                           "loomdesk_llm_requests_total{", "loomdesk_llm_inflight_requests{"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
}

// The only test that switches the process-wide recorders on (ctest runs
// each test in a process of its own).
TEST(ProcessWide, RecordersDoNothingUntilInitThenRecord) {
  // Must hold before anything else: an Init earlier in the same process would make the calls below
  // record. ASSERT ends the test at once in that case.
  ASSERT_FALSE(Initialized());
  RecordRequest("1", "openai", "m", 200);
  RecordTokens("openai", "m", "prompt", 3);
  IncrementInflight("openai");
  ObserveRequestDuration("openai", "m", false, 1, 200);
  EXPECT_EQ(Exposition(), "");

  // Anything but exactly "false" keeps the legacy names on.
  setenv("METRICS_LEGACY_NAMES", "FALSE", 1);
  // The variable has to be set before this call, which decides on the legacy names.
  auto handler = Init();
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  ASSERT_TRUE(Initialized());
  EXPECT_TRUE(internal::Active()->legacy_names());
  // What was recorded before Init is gone: no series at all yet.
  EXPECT_EQ(Series(Exposition(), "loomdesk_").size(), 0u);

  // The result must be 3, not 6: the same call made before Init was dropped, not held back for
  // later.
  RecordTokens("openai", "m", "prompt", 3);
  std::string text = Exposition();
  EXPECT_TRUE(Has(text, "loomdesk_llm_tokens_total{model=\"m\",otel_scope_name=\"loomdesk\","
                        "type=\"prompt\",vendor=\"openai\"} 3"));

  // The handler returned by Init must serve the same text as Exposition(). Nothing is recorded
  // between the two renderings, so they can be compared whole.
  platform::http::Request req = platform::http::NewRequest("GET", "/metrics");
  auto rec = platform::http::ServeRecorded(*handler, req);
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.body, Exposition());

  // A second Init keeps the first set.
  ASSERT_TRUE(Init().has_value());
  // Still 3: a fresh set would have lost the count.
  EXPECT_TRUE(Has(Exposition(), "loomdesk_llm_tokens_total{model=\"m\",otel_scope_name=\"loomdesk\","
                                "type=\"prompt\",vendor=\"openai\"} 3"));
}

TEST(Instruments, LegacyNamesSwitch) {
  // What Init reads: only the exact lower-case "false" turns them off.
  struct Case {
    // Null stands for an unset variable, as getenv reports it.
    const char* value;
    bool legacy;
  } cases[] = {{nullptr, true}, {"", true}, {"false", false}, {"FALSE", true}, {"0", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(LegacyNamesFromEnv(c.value), c.legacy) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace pontrel::metrics
