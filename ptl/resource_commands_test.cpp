// The llm, app, budget, analytics and pricing commands against a recording
// fake: the exact requests they build (members sent always, only when not
// zero, or only when given), what they print, and the refusals they make
// before any request.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <ctime>

#include "ptl/ptl_runner.h"
#include "ptl/scripted_fake.h"
#include "ptl/time_window.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;
using testing::Outcome;
using testing::RunPtl;
using testing::ScriptedFake;

// GoogleTest builds a new fixture object for each test, so every test starts with its own fake, an
// empty request log and the routes scripted below. Inside one test the log keeps growing from case
// to case.
class PtlResourceCommands : public ::testing::Test {
 protected:
  // Scripts a 200 answer for the writes and the list reads that the tables below use. Routes left
  // out here are either scripted inside a test or left unscripted there, so that the command fails
  // on the answer.
  PtlResourceCommands() {
    const std::string row = R"({"id":5,"name":"x"})";
    for (const char* route :
         {"POST /api/v1/llms", "PUT /api/v1/llms/5", "POST /api/v1/apps", "PUT /api/v1/apps/4",
          "PUT /api/v1/apps/4/llms", "PUT /api/v1/budgets/4", "POST /api/v1/pricing",
          "PUT /api/v1/pricing/7"}) {
      // The pieces join to {"message":"done","data":{"id":5,"name":"x"}}. The output check for
      // "llm create" further down depends on exactly this message and row.
      fake_.On(route, 200, R"({"message":"done","data":)" + row + "}");
    }
    for (const char* route :
         {"GET /api/v1/llms", "GET /api/v1/apps", "GET /api/v1/budgets/4/usage",
          "GET /api/v1/budgets/4/history", "GET /api/v1/analytics/events",
          "GET /api/v1/analytics/summary", "GET /api/v1/analytics/costs", "GET /api/v1/pricing"}) {
      // An empty list is enough for tests that look only at the request. The pagination member is
      // what lets a later check show that only the data, [], gets printed.
      fake_.On(route, 200, R"({"data":[],"pagination":{"page":1}})");
    }
  }
  // Supplies the address and token through the environment, so the cases list only the arguments
  // under test. PTL_FORMAT is left out, which means the table format applies unless a case passes
  // --format.
  Outcome Ptl(std::vector<std::string> args) {
    return RunPtl(args, {{"PTL_URL", fake_.url()}, {"PTL_TOKEN", "secret"}});
  }
  ScriptedFake fake_;
};

// One request per command; the body compared whole, so a member sent that
// should not be fails as surely as one missing.
TEST_F(PtlResourceCommands, BodiesFollowTheirPresenceRules) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_request;  // "METHOD target"
    std::string want_body;
  };
  // The rows pin three presence rules. On create a zero or empty value is dropped (--max-tokens 0
  // leaves max_tokens out), but is_active is sent even when false. On update a flag counts once it
  // is given, so --max-tokens 0 sends 0, while an empty --name is still left out; pricing update
  // differs and sends an empty currency. Prices are typed per million and sent per token: 3
  // becomes 3 / 1e6 = 0.000003.
  const Case cases[] = {
      {"llm create sends its defaults",
       {"llm", "create", "--name", "a", "--vendor", "openai", "--model", "m"},
       "POST /api/v1/llms",
       R"({"name":"a","vendor":"openai","default_model":"m","max_tokens":4096,
           "timeout_seconds":30,"retry_count":3,"is_active":true})"},
      {"llm create drops zeros and accumulates list values",
       {"llm", "create", "--name", "a", "--vendor", "openai", "--model", "m", "--max-tokens", "0",
        "--endpoint", "http://e", "--api-key", "k", "--budget", "12.5", "--rate-limit", "60",
        "--active=false", "--allowed-models", "gpt-4.*,o1", "--allowed-models", "claude-.*"},
       "POST /api/v1/llms",
       R"({"name":"a","vendor":"openai","endpoint":"http://e","api_key":"k","default_model":"m",
           "timeout_seconds":30,"retry_count":3,"is_active":false,"monthly_budget":12.5,
           "rate_limit_rpm":60,"allowed_models":["gpt-4.*","o1","claude-.*"]})"},
      {"llm update without flags sends the empty object", {"llm", "update", "5"},
       "PUT /api/v1/llms/5", "{}"},
      {"llm update sends a given false and zero, not an empty name",
       {"llm", "update", "5", "--active=false", "--max-tokens", "0", "--name", "", "--budget", "0"},
       "PUT /api/v1/llms/5", R"({"max_tokens":0,"is_active":false,"monthly_budget":0})"},
      {"llm update strings and lists",
       {"llm", "update", "5", "--model", "m2", "--api-key", "k2", "--allowed-models", "a,b"},
       "PUT /api/v1/llms/5", R"({"api_key":"k2","default_model":"m2","allowed_models":["a","b"]})"},
      {"app create sends name, email and the reset day",
       {"app", "create", "--name", "a", "--email", "ops@example.com"}, "POST /api/v1/apps",
       R"({"name":"a","owner_email":"ops@example.com","budget_reset_day":1})"},
      {"app create lists: ids trimmed, addresses as cut",
       {"app", "create", "--name", "a", "--email", "o@example.com", "--reset-day", "0",
        "--llm-ids", " 1, 2", "--allowed-ips", "10.0.0.1, 10.0.0.2", "--budget", "100",
        "--description", "d", "--rate-limit", "5"},
       "POST /api/v1/apps",
       R"({"name":"a","description":"d","owner_email":"o@example.com","monthly_budget":100,
           "rate_limit_rpm":5,"allowed_ips":["10.0.0.1"," 10.0.0.2"],"llm_ids":[1,2]})"},
      {"app update without flags", {"app", "update", "4"}, "PUT /api/v1/apps/4", "{}"},
      {"app update with given values",
       {"app", "update", "4", "--active=false", "--budget", "0", "--reset-day", "3",
        "--email", "n@example.com"},
       "PUT /api/v1/apps/4",
       R"({"owner_email":"n@example.com","is_active":false,"monthly_budget":0,
           "budget_reset_day":3})"},
      {"app llms --set replaces the set", {"app", "llms", "4", "--set", "3,5"},
       "PUT /api/v1/apps/4/llms", R"({"llm_ids":[3,5]})"},
      {"budget update", {"budget", "update", "4", "--budget", "250"}, "PUT /api/v1/budgets/4",
       R"({"monthly_budget":250,"budget_reset_day":1})"},
      {"budget update without a reset day", {"budgets", "update", "4", "--budget", "9.5",
                                             "--reset-day", "0"},
       "PUT /api/v1/budgets/4", R"({"monthly_budget":9.5})"},
      {"pricing create converts per-million prices",
       {"pricing", "create", "--vendor", "anthropic", "--model", "m", "--input-price", "3",
        "--output-price", "15"},
       "POST /api/v1/pricing",
       R"({"vendor":"anthropic","model_name":"m","cpt":0.000015,"cpit":0.000003,
           "cache_write_pt":0,"cache_read_pt":0,"currency":"USD"})"},
      {"pricing create with cache prices and no currency",
       {"price", "create", "--vendor", "v", "--model", "m", "--input-price", "0.25",
        "--output-price", "1.25", "--cache-write-price", "0.3", "--cache-read-price", "0.03",
        "--currency", ""},
       "POST /api/v1/pricing",
       R"({"vendor":"v","model_name":"m","cpt":0.00000125,"cpit":0.00000025,
           "cache_write_pt":0.0000003,"cache_read_pt":0.00000003})"},
      {"pricing update sends what was given", {"pricing", "update", "7", "--output-price", "15",
                                               "--cache-read-price", "0", "--currency", ""},
       "PUT /api/v1/pricing/7", R"({"cpt":0.000015,"cache_read_pt":0,"currency":""})"},
      {"pricing update without flags", {"prices", "update", "7"}, "PUT /api/v1/pricing/7", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, so the count before the command is what separates this
    // case's request from those of earlier ones.
    const size_t before = fake_.requests().size();
    const Outcome o = Ptl(c.args);
    // An ASSERT leaves the whole test function, so the first command that fails also ends the
    // remaining cases.
    ASSERT_EQ(o.status, 0) << o.err;
    const auto seen = fake_.requests();
    // Exactly one more entry proves that the command neither skipped its request nor sent a second
    // one. It also guarantees that back() below refers to this case.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method + " " + seen.back().target, c.want_request);
    // Both sides are parsed, so spacing and line breaks in the raw literals of the table do not
    // matter, and neither does the order of members.
    const json::value body = json::parse(seen.back().body);
    const json::value want = json::parse(c.want_body);
    // Prices are compared as numbers: 0.000015 is 15 / 1e6 however written.
    ASSERT_TRUE(body.is_object());
    // Equal sizes, together with the lookup of each wanted member below, mean that both objects
    // hold the same keys. The lookup alone would let an extra member pass.
    EXPECT_EQ(body.as_object().size(), want.as_object().size()) << json::serialize(body);
    for (const auto& member : want.as_object()) {
      SCOPED_TRACE(member.key());
      const json::value* got = body.as_object().if_contains(member.key());
      // Has to be an ASSERT, because the comparison below dereferences the pointer.
      ASSERT_NE(got, nullptr) << json::serialize(body);
      // Boost.JSON keeps integers and doubles as different kinds, and 100 does not equal 100.0 as
      // a value. Converting both to double makes the check independent of how the number was
      // written.
      if (member.value().is_number() && got->is_number()) {
        EXPECT_DOUBLE_EQ(got->to_number<double>(), member.value().to_number<double>());
      } else {
        // Strings, booleans and arrays compare exactly. Arrays compare in order, so
        // ["gpt-4.*","o1","claude-.*"] also proves that repeated flags append in the order typed.
        EXPECT_EQ(*got, member.value());
      }
    }
  }
}

// Compares the complete target text, so the order of the parameters and their escaping are part of
// what is checked.
TEST_F(PtlResourceCommands, QueriesOfTheListsAndWindows) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_target;
  };
  // Parameters come out sorted by name, which puts end_time before start_time. A typed time is
  // sent as typed, not converted to UTC: 2025-02-01T00:00:00+01:00 keeps its offset, with ":"
  // escaped as %3A and "+" as %2B. Rows with a window give both ends, so their result does not
  // depend on the clock. The --detailed flag leaves no trace in the query.
  const Case cases[] = {
      {"llm list defaults", {"llm", "list"}, "/api/v1/llms?active=true&limit=20&page=1"},
      {"llm list with every filter", {"llm", "list", "--vendor", "openai", "--active=false",
                                      "--page", "2", "--detailed"},
       "/api/v1/llms?active=false&limit=20&page=2&vendor=openai"},
      {"app list", {"app", "list", "--limit", "5"}, "/api/v1/apps?active=true&limit=5&page=1"},
      {"budget usage sends no query", {"budget", "usage", "4"}, "/api/v1/budgets/4/usage"},
      {"budget usage passes the llm id unchecked", {"budget", "usage", "4", "--llm-id", "x"},
       "/api/v1/budgets/4/usage?llm_id=x"},
      {"budget history with a typed window",
       {"budget", "history", "4", "--start", "2025-01-01T00:00:00Z", "--end",
        "2025-02-01T00:00:00+01:00", "--llm-id", "2"},
       "/api/v1/budgets/4/history?end_time=2025-02-01T00%3A00%3A00%2B01%3A00&llm_id=2&"
       "start_time=2025-01-01T00%3A00%3A00Z"},
      {"analytics events", {"analytics", "events", "3"},
       "/api/v1/analytics/events?app_id=3&limit=50&page=1"},
      {"analytics costs keeps the typed start",
       {"reports", "costs", "3", "--start", "2025-02-01T00:00:00Z", "--end",
        "2025-03-01T00:00:00Z"},
       "/api/v1/analytics/costs?app_id=3&end_time=2025-03-01T00%3A00%3A00Z&"
       "start_time=2025-02-01T00%3A00%3A00Z"},
      {"the stats alias of analytics", {"stats", "summary", "abc", "--start",
                                        "2025-02-01T00:00:00Z", "--end", "2025-02-08T00:00:00Z"},
       "/api/v1/analytics/summary?app_id=abc&end_time=2025-02-08T00%3A00%3A00Z&"
       "start_time=2025-02-01T00%3A00%3A00Z"},
      {"pricing list", {"prices", "list"}, "/api/v1/pricing"},
      {"pricing list by vendor", {"pricing", "list", "--vendor", "openai"},
       "/api/v1/pricing?vendor=openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Ptl(c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fake_.requests().back().target, c.want_target);
  }
}

// With no --start or --end the window depends on the clock, so the expected text cannot be a
// literal. The test recomputes it with ResolveWindow for the seconds in which the commands may
// have run.
TEST_F(PtlResourceCommands, DefaultWindowsEndNowAndStartEarlier) {
  // Taken before the first command, so no window sent can end earlier than this second.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Ptl({"budget", "history", "4"}).status, 0);
  ASSERT_EQ(Ptl({"analytics", "summary", "4"}).status, 0);
  ASSERT_EQ(Ptl({"analytics", "costs", "4"}).status, 0);
  const auto seen = fake_.requests();
  // One request per command, in the order run. The loop below relies on this when it uses one
  // index for both the requests and the spans.
  ASSERT_EQ(seen.size(), 3u);
  // Position matters: history goes back thirty days, summary seven days and costs one month,
  // matching the order of the three commands above.
  const WindowBack backs[] = {WindowBack::kThirtyDays, WindowBack::kSevenDays,
                              WindowBack::kOneMonth};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(seen[i].target);
    // The run took well under a second, or the second changed: either
    // instant gives the texts sent.
    bool matched = false;
    // The candidates are before, before + 1 and before + 2, tried in turn until one of them
    // reproduces both ends of the window.
    for (std::time_t t = before; t <= before + 2 && !matched; ++t) {
      auto window = ResolveWindow("", "", backs[i], t);
      ASSERT_TRUE(window.has_value());
      // Repeats the escaping of the query for the characters that need it in an RFC 3339 time.
      // Digits, "-", "T" and "Z" pass unchanged, so 09:30:00+01:00 becomes 09%3A30%3A00%2B01%3A00.
      const auto escape = [](std::string s) {
        std::string out;
        // The last branch builds a std::string, which gives the whole conditional that type. With
        // a plain char there the branches would have no common type.
        for (char c : s) out += c == ':' ? "%3A" : c == '+' ? "%2B" : std::string(1, c);
        return out;
      };
      // Start and end must both come from the same second t. Matching them separately would accept
      // a window whose ends were computed from two different instants.
      matched = seen[i].target.find("start_time=" + escape(window->start)) != std::string::npos &&
                seen[i].target.find("end_time=" + escape(window->end)) != std::string::npos;
    }
    EXPECT_TRUE(matched);
  }
}

// Each case has to fail before a request is made. The rows also fix which complaint wins when
// several would apply.
TEST_F(PtlResourceCommands, LocalRefusalsSendNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_error;
  };
  // "--max-tokens many" is reported although the required flags are missing too, so values are
  // parsed before required flags are checked. An empty --name counts as given, passes that check
  // and is then refused by the command itself. The limit for ids is 32 bits: 4294967296 is 2^32,
  // one more than the largest value that fits. Its message quotes the piece first as cut, with the
  // space, then trimmed.
  const Case cases[] = {
      {"llm get without its id", {"llm", "get"}, "accepts 1 arg(s), received 0"},
      {"llm add-filter with one argument", {"llm", "add-filter", "3"},
       "accepts 2 arg(s), received 1"},
      {"llm create with an empty name passes the framework",
       {"llm", "create", "--name", "", "--vendor", "openai", "--model", "m"}, "name is required"},
      {"llm create with an empty vendor", {"llm", "create", "--name", "a", "--vendor", "",
                                           "--model", "m"},
       "vendor is required"},
      {"llm create with an empty model", {"llm", "create", "--name", "a", "--vendor", "v",
                                          "--model", ""},
       "model is required"},
      {"llm create without its required flags", {"llm", "create", "--name", "a"},
       R"(required flag(s) "model", "vendor" not set)"},
      {"llm create with a malformed number", {"llm", "create", "--max-tokens", "many"},
       R"(invalid argument "many" for "--max-tokens" flag: not an integer)"},
      {"app create with an empty email", {"app", "create", "--name", "a", "--email", ""},
       "email is required"},
      {"app create with an empty id piece",
       {"app", "create", "--name", "a", "--email", "e@example.com", "--llm-ids", "1,,2"},
       R"(invalid LLM ID '': parsing "": invalid syntax)"},
      {"app llms with an id beyond 32 bits", {"app", "llms", "4", "--set", "1, 4294967296"},
       R"(invalid LLM ID ' 4294967296': parsing "4294967296": value out of range)"},
      {"budget update of zero", {"budget", "update", "4", "--budget", "0"},
       "budget must be greater than 0"},
      {"budget update below zero", {"budget", "update", "4", "--budget=-5"},
       "budget must be greater than 0"},
      {"budget update without --budget", {"budget", "update", "4"},
       R"(required flag(s) "budget" not set)"},
      {"budget history with a date alone", {"budget", "history", "4", "--start", "2025-01-01"},
       "invalid start time format (use RFC3339: 2006-01-02T15:04:05Z): "},
      {"analytics costs with a bad end", {"analytics", "costs", "3", "--end", "tomorrow"},
       "invalid end time format (use RFC3339: 2006-01-02T15:04:05Z): "},
      {"the start is checked first",
       {"analytics", "summary", "3", "--start", "x", "--end", "y"},
       "invalid start time format (use RFC3339: 2006-01-02T15:04:05Z): "},
      {"pricing create with a zero input price",
       {"pricing", "create", "--vendor", "v", "--model", "m", "--input-price", "0",
        "--output-price", "1"},
       "input-price must be greater than 0"},
      {"pricing create with a negative output price",
       {"pricing", "create", "--vendor", "v", "--model", "m", "--input-price", "1",
        "--output-price=-1"},
       "output-price must be greater than 0"},
      {"pricing create with an empty vendor",
       {"pricing", "create", "--vendor", "", "--model", "m", "--input-price", "1",
        "--output-price", "1"},
       "vendor is required"},
      {"analytics events needs an app", {"analytics", "events"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Ptl(c.args);
    EXPECT_EQ(o.status, 1);
    // Only the start is compared, because the usage text follows the message. For the time errors,
    // the text after the final colon is left open as well.
    EXPECT_TRUE(o.err.starts_with("Error: " + c.want_error)) << o.err;
    // These refusals belong on the error stream. Settings problems such as a missing token are
    // printed to the normal output instead, so an empty one also shows that the run got past that
    // step.
    EXPECT_EQ(o.out, "");
  }
  // Checked once at the end: the log started empty, so a request from any of the cases would still
  // be in it.
  EXPECT_TRUE(fake_.requests().empty());
}

// Covers what is printed after an answer arrives: the same record as table, JSON and YAML, then
// messages of writes and deletions, then the wording of failures.
TEST_F(PtlResourceCommands, AnswersInTheThreeFormatsAndServerFailures) {
  // Prices are held per token here. The table is expected to show them per million, so 0.000003
  // reads $3.00 and 0.000015 reads $15.00.
  fake_.On("GET /api/v1/pricing/7", 200,
           R"({"data":{"id":7,"vendor":"anthropic","model_name":"m","cpit":0.000003,
                       "cpt":0.000015,"currency":"USD"}})");
  fake_.On("DELETE /api/v1/pricing/7", 200, R"({"message":"Model price deleted successfully"})");
  // This answer carries data as well as a message, which is what makes the later check on the
  // deletion's output meaningful.
  fake_.On("DELETE /api/v1/apps/4", 200, R"({"message":"App deleted successfully","data":{"x":1}})");
  // An error with both members is reported as "error - message". The 501 answer below has only the
  // first member, and its report ends without the dash.
  fake_.On("GET /api/v1/llms/9", 404, R"({"error":"LLM not found","message":"no LLM 9"})");
  fake_.On("GET /api/v1/llms/abc", 400,
           R"({"error":"Invalid LLM ID","message":"ID must be a valid number"})");
  fake_.On("GET /api/v1/budgets", 501, R"({"error":"Budget summary not available"})");

  const Outcome table = Ptl({"pricing", "get", "7"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Searching for the amount alone leaves column widths and headings free to change.
  EXPECT_NE(table.out.find("$3.00"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("$15.00"), std::string::npos) << table.out;
  const Outcome as_json = Ptl({"pricing", "get", "7", "--format", "json"});
  // The member is found at the top level, so JSON output is the data itself without the envelope
  // around it. Unlike the table, it keeps the price per token.
  EXPECT_EQ(json::parse(as_json.out).at("cpt").to_number<double>(), 0.000015);
  const Outcome as_yaml = Ptl({"pricing", "get", "7", "--format", "yaml"});
  // The line breaks on both sides make this match a complete, unindented line and not part of a
  // longer one.
  EXPECT_NE(as_yaml.out.find("\nmodel_name: m\n"), std::string::npos) << as_yaml.out;

  // Deletions print the server's message only.
  EXPECT_EQ(Ptl({"pricing", "delete", "7"}).out, "✅ Model price deleted successfully\n");
  EXPECT_EQ(Ptl({"app", "delete", "4", "--format", "json"}).out, "✅ App deleted successfully\n");
  // A write prints its confirmation, then the data.
  const Outcome created = Ptl({"llm", "create", "--name", "a", "--vendor", "v", "--model", "m",
                               "--format", "json"});
  // Pins the exact text: the confirmation line, then JSON indented by two spaces with members in
  // the order of the answer. The first line is not JSON, so a script reading this output has to
  // skip it.
  EXPECT_EQ(created.out, "✅ done\n{\n  \"id\": 5,\n  \"name\": \"x\"\n}\n");
  // An answer's pagination is never printed.
  EXPECT_EQ(Ptl({"llm", "list", "--format", "json"}).out, "[]\n");

  struct Case {
    std::vector<std::string> args;
    std::string want_error;
  };
  // Each message begins with the step that failed. The rows ending in "failed to parse response: "
  // ask for something this test has not scripted, so they show the step name without needing a
  // real answer. An empty --set makes "app llms" read the current set instead of replacing it,
  // which is why that row fails on getting.
  const Case failures[] = {
      {{"llm", "get", "9"}, "failed to get LLM: API error (404): LLM not found - no LLM 9"},
      {{"llm", "get", "abc"},
       "failed to get LLM: API error (400): Invalid LLM ID - ID must be a valid number"},
      {{"budget", "list"}, "failed to list budgets: API error (501): Budget summary not available"},
      {{"llm", "stats", "5"}, "failed to get LLM stats: failed to parse response: "},
      {{"analytics", "request", "1"}, "failed to get request details: failed to parse response: "},
      {{"analytics", "response", "1"},
       "failed to get response details: failed to parse response: "},
      {{"app", "get", "4"}, "failed to get app: failed to parse response: "},
      {{"app", "llms", "4", "--set", ""}, "failed to get app LLMs: failed to parse response: "},
      {{"llm", "delete", "5"}, "failed to delete LLM: failed to parse response: "},
      {{"pricing", "get", "8"}, "failed to get model price: failed to parse response: "},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome o = Ptl(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("Error: " + c.want_error)) << o.err;
  }
  // An id is one path segment, whatever it holds.
  EXPECT_EQ(Ptl({"llm", "get", "../apps"}).status, 1);
  // The slash is escaped as %2F, so the typed text stays inside the llms path. Sent raw, ../apps
  // would resolve to the list of apps.
  EXPECT_EQ(fake_.requests().back().target, "/api/v1/llms/..%2Fapps");
}

// The LLM's current list is read, changed locally and written back whole.
TEST_F(PtlResourceCommands, AssociationFlows) {
  // Shared by filter and plugin rows alike, since only the ids 2 and 7 influence the result.
  const std::string two_filters = R"({"data":[{"id":2,"name":"a"},{"id":7,"name":"b"}]})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string current;    // the GET answer
    std::string want_body;  // the PUT body, or empty for no write
    std::string want_error;
  };
  // Ids are compared as numbers, so "007" is added as 7. Removing the only entry writes null, not
  // an empty array. In the mixed list the string "4", the object without an id, the bare 5 and the
  // negative id are skipped, while 2.0 counts as 2; adding 1 to what remains gives [6,2,1].
  const Case cases[] = {
      {"add appends", {"llm", "add-filter", "3", "9"}, two_filters, R"({"filter_ids":[2,7,9]})", ""},
      {"add of a present id", {"llm", "add-filter", "3", "7"}, two_filters, "",
       "filter 7 is already associated with LLM 3"},
      {"add to an empty list", {"llm", "add-filter", "3", "007"}, R"({"data":[]})",
       R"({"filter_ids":[7]})", ""},
      {"remove keeps the order of the rest", {"llm", "remove-filter", "3", "2"},
       R"({"data":[{"id":2},{"id":7},{"id":4}]})", R"({"filter_ids":[7,4]})", ""},
      {"removing the last writes null", {"llm", "remove-filter", "3", "2"},
       R"({"data":[{"id":2}]})", R"({"filter_ids":null})", ""},
      {"remove of an absent id", {"llm", "remove-filter", "3", "5"}, two_filters, "",
       "filter 5 is not associated with LLM 3"},
      {"elements without a numeric id are skipped", {"llm", "add-plugin", "3", "1"},
       R"({"data":[{"id":"4"},{"name":"x"},5,{"id":-1},{"id":6},{"id":2.0}]})",
       R"({"plugin_ids":[6,2,1]})", ""},
      {"data that is not a list counts as empty", {"llm", "add-plugin", "3", "1"},
       R"({"data":{"id":6}})", R"({"plugin_ids":[1]})", ""},
      {"an id that is not a number", {"llm", "add-plugin", "3", "abc"}, two_filters, "",
       "invalid plugin ID: abc"},
      {"an id beyond 32 bits", {"llm", "add-plugin", "3", "4294967296"}, two_filters, "",
       "invalid plugin ID: 4294967296"},
      {"plugin remove", {"llm", "remove-plugin", "3", "7"}, two_filters, R"({"plugin_ids":[2]})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command name decides the route: "add-filter" and "remove-filter" use filters, the others
    // plugins.
    const std::string kind = c.args[1].ends_with("filter") ? "filters" : "plugins";
    // The same route is scripted again on each pass, so the cases depend on the newest answer
    // replacing the one before it.
    fake_.On("GET /api/v1/llms/3/" + kind, 200, c.current);
    fake_.On("PUT /api/v1/llms/3/" + kind, 200,
             R"({"message":"LLM )" + kind + R"( updated successfully"})");
    const size_t before = fake_.requests().size();
    const Outcome o = Ptl(c.args);
    const auto seen = fake_.requests();
    // Guards the index on the next line; the exact count is checked later, separately for refusals
    // and writes.
    ASSERT_GE(seen.size(), before + 1);
    // The read comes first even when the typed id is invalid: "abc" is refused only after the
    // current list has been fetched.
    EXPECT_EQ(seen[before].method + " " + seen[before].target, "GET /api/v1/llms/3/" + kind);
    if (c.want_body.empty()) {
      EXPECT_EQ(o.status, 1);
      // The line break closes the message, so trailing words would fail the check although usage
      // text follows.
      EXPECT_TRUE(o.err.starts_with("Error: " + c.want_error + "\n")) << o.err;
      EXPECT_EQ(seen.size(), before + 1) << "nothing is written";
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "✅ LLM " + kind + " updated successfully\n");
    // One read and one write. A third request would mean that the command had fetched or written
    // the list again.
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before + 1].method, "PUT");
    // The order of ids counts in this comparison, which is how the rows prove that appending and
    // removing leave the other entries in place.
    EXPECT_EQ(json::parse(seen[before + 1].body), json::parse(c.want_body));
  }

  // A failed read or write is named after its step.
  fake_.On("GET /api/v1/llms/3/filters", 404, R"({"error":"LLM not found"})");
  EXPECT_TRUE(Ptl({"llm", "add-filter", "3", "1"})
                  .err.starts_with("Error: failed to get current filters: API error (404): "
                                   "LLM not found\n"));
  // An empty list lets the read and the duplicate check succeed, so the failure can only come from
  // the PUT.
  fake_.On("GET /api/v1/llms/3/plugins", 200, R"({"data":[]})");
  fake_.On("PUT /api/v1/llms/3/plugins", 404,
           R"({"error":"LLM or plugin not found","message":"plugin 1"})");
  EXPECT_TRUE(Ptl({"llm", "add-plugin", "3", "1"})
                  .err.starts_with("Error: failed to add plugin: API error (404): LLM or plugin "
                                   "not found - plugin 1\n"));
}

// A group named alone or with an unknown subcommand prints help and succeeds. RunPtl gets no
// environment here: help is printed before any address or token is needed.
TEST_F(PtlResourceCommands, GroupsPrintTheirHelp) {
  // Naming the type of the first list lets the compiler deduce the element type; the other braced
  // lists then convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"llm"}, {"llm", "bogus"}, {"budgets", "nothing", "x"},
        {"prices"}, {"reports", "x"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome o = RunPtl(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Available Commands:"), std::string::npos) << o.out;
  }
  const Outcome costs = RunPtl({"analytics", "costs", "--help"});
  // The default in this text has to stay in step with the one-month window that the costs command
  // really sends.
  EXPECT_NE(costs.out.find("start time in RFC3339 format (default: one month ago)"),
            std::string::npos)
      << costs.out;
  const Outcome create = RunPtl({"llm", "create", "-h"});
  // Help shows a type word after each flag that takes a value: int, strings for a repeatable list,
  // float. Defaults are added in brackets after the description.
  EXPECT_NE(create.out.find("--max-tokens int"), std::string::npos) << create.out;
  EXPECT_NE(create.out.find("maximum tokens per request (default 4096)"), std::string::npos);
  EXPECT_NE(create.out.find("--allowed-models strings"), std::string::npos);
  EXPECT_NE(create.out.find("--budget float"), std::string::npos);
  EXPECT_NE(create.out.find("whether LLM is active (default true)"), std::string::npos);
}

// Month and day arithmetic of the default window starts, in a fixed zone.
TEST(PtlTimeWindow, StartsAndZones) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may overwrite the text that getenv returned.
  // Afterwards the pointer serves only to tell a variable that was set from one that was not.
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    std::string name;
    std::string zone;
    std::tm now;  // local wall time
    WindowBack back;
    std::string want;
  };
  // Turns calendar numbers into the offsets of std::tm, which counts years from 1900 and months
  // from 0: March 2025 is stored as 125 and 2.
  const auto at = [](int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi;
    // A negative value lets mktime work out from the zone whether summer time applies, so one
    // helper serves dates on both sides of a clock change.
    t.tm_isdst = -1;
    return t;
  };
  // February 2025 has 28 days, so 31 February runs three days over and becomes 3 March. In Berlin,
  // 2 April 09:30 is at +02:00 and seven days earlier is at +01:00. Stepping back by calendar days
  // keeps 09:30, whereas subtracting 7 * 86400 seconds would give 08:30.
  const Case cases[] = {
      {"seven days", "UTC", at(2025, 3, 10, 9, 30), WindowBack::kSevenDays, "2025-03-03T09:30:00Z"},
      {"thirty days across a month", "UTC", at(2025, 3, 10, 9, 30), WindowBack::kThirtyDays,
       "2025-02-08T09:30:00Z"},
      {"a month back keeps the day", "UTC", at(2025, 3, 10, 9, 30), WindowBack::kOneMonth,
       "2025-02-10T09:30:00Z"},
      {"31 February carries into March", "UTC", at(2025, 3, 31, 12, 0), WindowBack::kOneMonth,
       "2025-03-03T12:00:00Z"},
      {"29 February of a leap year exists", "UTC", at(2024, 3, 29, 12, 0), WindowBack::kOneMonth,
       "2024-02-29T12:00:00Z"},
      {"January goes back to December", "UTC", at(2025, 1, 15, 0, 0), WindowBack::kOneMonth,
       "2024-12-15T00:00:00Z"},
      {"a positive offset", "Europe/Berlin", at(2025, 3, 10, 9, 30), WindowBack::kSevenDays,
       "2025-03-03T09:30:00+01:00"},
      {"wall time kept across a change of offset", "Europe/Berlin", at(2025, 4, 2, 9, 30),
       WindowBack::kSevenDays, "2025-03-26T09:30:00+01:00"},
      {"a negative offset with minutes", "America/St_Johns", at(2025, 1, 20, 8, 0),
       WindowBack::kSevenDays, "2025-01-13T08:00:00-03:30"},
  };
  // Taken by value because mktime normalizes the tm it is given, and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TZ", c.zone.c_str(), 1);
    ::tzset();
    // Has to follow tzset, since mktime reads the wall time in the zone that is current at that
    // moment.
    const std::time_t now = std::mktime(&c.now);
    EXPECT_EQ(WindowStart(c.back, now), c.want);
    // Empty texts mean that neither end was typed, so the start must equal the one computed
    // directly and the end must be now itself.
    auto window = ResolveWindow("", "", c.back, now);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->start, c.want);
    EXPECT_EQ(window->end, LocalRfc3339(now));
  }
  // TZ belongs to the whole process and would change local times in tests that run later. A
  // variable that was absent is removed, since an empty TZ is not the same as none.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace pontrel::ptl
