/*
 * Runs small Tengo scripts through ScriptRunner and checks the ScriptOutput or the error text that
 * comes back. Most tests take a sample input from RequestInput and pass it to RunOnce, which gives
 * each call its own ProgramCache, so no test depends on what another compiled. The last two tests
 * hold one cache across several runners, because they check that a compiled program is shared
 * while globals and input stay separate. Failures are matched by a prefix, a substring or an error
 * kind, which leaves the rest of the wording free to change.
 */
#include "scripting/script_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pontrel::scripting {
namespace {

namespace tengo = platform::tengo;
namespace llms = quillet::llms;

// Only the raw text varies between callers. The other values are part of what tests expect:
// Verdicts looks for both message texts with "!" added, and InputCarriesEveryKeyAndTheMessageView
// looks for the vendor, the model, 7 and "r-1".
ScriptInput RequestInput(std::string raw) {
  ScriptInput in;
  in.raw_input = std::move(raw);
  in.vendor_name = "openai";
  in.model_name = "gpt-4o";
  in.context = {{"llm_id", int64_t{7}}, {"app_id", int64_t{0}}, {"request_id", "r-1"}};
  in.messages = {llms::TextMessage("system", "be brief"), llms::TextMessage("human", "hi there")};
  return in;
}

// The cache is declared before the runner that points to it, so it is destroyed after it. The null
// service means a script can do anything here except reach an LLM, which ends in the "no service
// interface" error expected further down.
Result<ScriptOutput> RunOnce(const std::string& source, const ScriptInput& in,
                         RunnerSettings settings = {}) {
  ProgramCache cache;
  ScriptRunner runner(source, settings, &cache);
  return runner.RunScript(in, nullptr);
}

// One script with the output it must give for the raw input "my secret key".
struct VerdictCase {
  const char* name;
  const char* script;
  bool block;
  std::string payload;
  std::string message;
  std::vector<std::string> message_contents;  // "content" of each output message
};

TEST(ScriptRunner, Verdicts) {
  // Each output field is judged by itself: with "block: 1" the block falls back to false, yet the
  // message "x" is still taken. In the rewrite case the count -1 replaces every match, turning "my
  // secret key" into "my [x] key". In the messages case the string between the two maps is dropped
  // and the maps keep their order.
  const VerdictCase cases[] = {
      {"pass", "output := {block: false}", false, "", "", {}},
      {"block with message",
       "text := import(\"text\")\n"
       "output := {block: text.contains(input.raw_input, \"secret\"), message: \"no secrets\"}",
       true, "", "no secrets", {}},
      {"block alone", "output := {block: true}", true, "", "", {}},
      {"block that is no boolean counts as false", "output := {block: 1, message: \"x\"}", false,
       "", "x", {}},
      {"payload rewrite",
       "text := import(\"text\")\n"
       "output := {payload: text.replace(input.raw_input, \"secret\", \"[x]\", -1)}",
       false, "my [x] key", "", {}},
      {"payload as bytes", "output := {payload: bytes(\"abc\")}", false, "abc", "", {}},
      {"message that is no text is ignored", "output := {message: 5}", false, "", "", {}},
      {"messages rewrite keeps maps in order",
       "msgs := []\n"
       "for m in input.messages { msgs = append(msgs, {role: m.role, content: m.content + \"!\"}) }\n"
       "output := {messages: [msgs[0], \"skip me\", msgs[1]]}",
       false, "", "", {"be brief!", "hi there!"}},
      {"immutable map", "output := immutable({block: true, message: bytes(\"m\")})", true, "",
       "m", {}},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunOnce(c.script, RequestInput("my secret key"));
    // A failed ASSERT leaves the test function, so the dereferences below are reached only with a
    // value present. It also skips the remaining cases.
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->block, c.block);
    EXPECT_EQ(out->payload, c.payload);
    EXPECT_EQ(out->message, c.message);
    std::vector<std::string> contents;
    for (const tengo::HostMap& m : out->messages) {
      auto it = m.find("content");
      ASSERT_NE(it, m.end());
      // The content has to be held as a string, as std::get throws for any other alternative.
      contents.push_back(std::get<std::string>(it->second.v));
    }
    EXPECT_EQ(contents, c.message_contents);
  }
}

struct ErrorCase {
  const char* name;
  const char* script;
  std::string prefix;  // the error text starts with this
};

TEST(ScriptRunner, FailuresGiveOneErrorAndNoOutput) {
  // The prefix tells which stage failed: parsing and imports give "compilation error: ", execution
  // gives "runtime error: ", and a bad result gives a message about output with no stage. A
  // payload of the wrong type is an error, whereas a message of the wrong type is ignored in
  // Verdicts.
  const ErrorCase cases[] = {
      {"no output", "x := 1", "output must be a map with 'block', 'payload', and 'message' fields"},
      {"output a string", "output := \"block\"",
       "output must be a map with 'block', 'payload', and 'message' fields"},
      {"payload an integer", "output := {payload: 3}",
       "output.payload must be a string or bytes, got int"},
      {"syntax error", "output := {", "compilation error: Parse Error"},
      {"unknown module", "x := import(\"nope\")\noutput := {}", "compilation error: "},
      {"runtime error", "a := [1]\na[5] = 2\noutput := {}",
       "runtime error: Runtime Error: index out of bounds"},
      {"script error value is no failure but its output is checked",
       "output := error(\"x\")",
       "output must be a map with 'block', 'payload', and 'message' fields"},
      {"llm without a service interface",
       "norq := import(\"norq\")\noutput := {payload: norq.llm(1, {}, \"hi\")}",
       "runtime error: Runtime Error: LLM call failed: no service interface (llm_id: 1)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunOnce(c.script, RequestInput("body"));
    ASSERT_FALSE(out);
    // substr stops at the end of the text, so a message shorter than the prefix simply compares
    // unequal.
    EXPECT_EQ(out.error().message().substr(0, c.prefix.size()), c.prefix)
        << out.error().message();
  }
}

// The division by zero sits on the script's second line, hence "(main):2:". The column after it is
// left open.
TEST(ScriptRunner, RuntimeErrorNamesThePosition) {
  auto out = RunOnce("x := 1\ny := x / 0\noutput := {}", RequestInput(""));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("runtime error: Runtime Error:"), std::string::npos);
  EXPECT_NE(out.error().message().find("(main):2:"), std::string::npos) << out.error().message();
}

// The refusal comes from the import at compile time, so the getenv call is never run.
TEST(ScriptRunner, OsModuleIsRefused) {
  auto out = RunOnce("os := import(\"os\")\noutput := {block: os.getenv(\"HOME\") != \"\"}",
                 RequestInput(""));
  ASSERT_FALSE(out);
  // Searching backwards from position 0 can match only at the start, which makes this a "starts
  // with" check.
  EXPECT_EQ(out.error().message().rfind("compilation error: ", 0), 0u) << out.error().message();
}

// One import that is refused would fail the whole compilation, so a single successful run covers
// all ten modules. The byte "a" is 61 in hex and "YQ==" in base64, which joined give "61YQ==".
TEST(ScriptRunner, AllowedModulesImport) {
  auto out = RunOnce(
      "math := import(\"math\")\ntext := import(\"text\")\ntimes := import(\"times\")\n"
      "rand := import(\"rand\")\nfmt := import(\"fmt\")\njson := import(\"json\")\n"
      "base64 := import(\"base64\")\nhex := import(\"hex\")\nenum := import(\"enum\")\n"
      "norq := import(\"norq\")\n"
      "output := {message: hex.encode(bytes(\"a\")) + base64.encode(bytes(\"a\"))}",
      RequestInput(""));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->message, "61YQ==");
}

// The script has no exit of its own, so only the limit can end it. The error must keep its
// deadline kind under the "runtime error: " prefix, so that callers can tell a timeout from other
// failures.
TEST(ScriptRunner, EndlessLoopStopsAtTheTimeLimit) {
  RunnerSettings settings;
  settings.limits.timeout = std::chrono::milliseconds(50);
  auto out = RunOnce("for { }\noutput := {}", RequestInput(""), settings);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("runtime error: ", 0), 0u) << out.error().message();
  EXPECT_TRUE(out.error().Is(ErrorKind::kDeadlineExceeded)) << out.error().message();
}

// The string doubles on each pass, so from one byte it reaches the 1 MiB budget (1 << 20 bytes)
// after 20 passes.
TEST(ScriptRunner, AllocationBudgetEndsTheRun) {
  RunnerSettings settings;
  settings.limits.max_alloc_bytes = 1 << 20;
  auto out = RunOnce("s := \"x\"\nfor { s = s + s }\noutput := {}", RequestInput(""), settings);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("runtime error: ", 0), 0u) << out.error().message();
}

// Pins the whole set of input keys, so a key added to the script's input must be added to the
// expected text too. The first message shows that text parts are joined and the image is left out,
// "Hel" and "lo" giving "Hello"; the second, with no parts, has empty content. is_chat is not set
// here, which checks its default of false.
TEST(ScriptRunner, InputCarriesEveryKeyAndTheMessageView) {
  ScriptInput in = RequestInput("raw");
  in.messages = {
      {.role = "ai", .parts = {llms::TextContent{"Hel"}, llms::ImageURLContent{"http://x", ""},
                               llms::TextContent{"lo"}}},
      {.role = "generic", .parts = {}},
      {.role = "human", .parts = {llms::TextContent{"q"}}},
  };
  in.is_response = true;
  in.is_chunk = true;
  in.chunk_index = 3;
  in.current_buffer = "so far";
  in.status_code = 200;
  auto out = RunOnce(
      "fmt := import(\"fmt\")\n"
      "keys := []\nfor k, _ in input { keys = append(keys, k) }\n"
      "v := []\nfor m in input.messages { v = append(v, m.role + \"=\" + m.content) }\n"
      "output := {message: fmt.sprintf(\"%v|%v|%v %v %v %v %v %v %v %v %v|%v|%v\", keys, v,\n"
      "  input.raw_input, input.vendor_name, input.model_name, input.is_chat, input.is_response,\n"
      "  input.is_chunk, input.chunk_index, input.current_buffer, input.status_code,\n"
      "  input.context.llm_id, input.context.request_id)}",
      in);
  ASSERT_TRUE(out) << out.error().message();
  // The keys are expected in alphabetical order, not in the order they were set. Strings inside
  // the two arrays print with quotes, while those passed directly to sprintf print bare.
  EXPECT_EQ(out->message,
            R"(["chunk_index", "context", "current_buffer", "is_chat", "is_chunk", )"
            R"("is_response", "messages", "model_name", "raw_input", "status_code", )"
            R"("vendor_name"]|["assistant=Hello", "unknown=", "user=q"]|)"
            "raw openai gpt-4o false true true 3 so far 200|7|r-1");
}

// Role names are matched by exact case, so "AI" is as unknown as the empty role.
TEST(ScriptRunner, RoleView) {
  const std::pair<const char*, const char*> cases[] = {
      {"ai", "assistant"}, {"human", "user"},       {"system", "system"}, {"tool", "tool"},
      {"function", "function"}, {"generic", "unknown"}, {"", "unknown"},   {"AI", "unknown"},
  };
  for (auto [role, want] : cases) EXPECT_EQ(ScriptRole(role), want) << role;
}

// Two of the five entries survive: a missing or empty event_type, or an entry that is no map,
// drops that entry without failing the run. Within a kept entry bad fields fall back one by one:
// severity "WARNING" becomes "info", a numeric description becomes empty and metadata that is no
// map is absent.
TEST(ScriptRunner, ComplianceEvents) {
  auto out = RunOnce(
      "output := {compliance_events: [\n"
      "  {event_type: \"pii\", severity: \"WARNING\", description: \"email\",\n"
      "   metadata: {count: 2}},\n"
      "  {severity: \"critical\"},\n"
      "  {event_type: \"\"},\n"
      "  \"not a map\",\n"
      "  {event_type: \"leak\", severity: \"critical\", description: 5, metadata: \"m\"}\n"
      "]}",
      RequestInput(""));
  ASSERT_TRUE(out) << out.error().message();
  // Must be an ASSERT, since the indexing below needs both elements.
  ASSERT_EQ(out->compliance_events.size(), 2u);
  const ComplianceEventOutput& pii = out->compliance_events[0];
  EXPECT_EQ(pii.event_type, "pii");
  EXPECT_EQ(pii.severity, "info");
  EXPECT_EQ(pii.description, "email");
  ASSERT_TRUE(pii.metadata.has_value());
  EXPECT_EQ(*pii.metadata, (tengo::HostMap{{"count", int64_t{2}}}));
  const ComplianceEventOutput& leak = out->compliance_events[1];
  EXPECT_EQ(leak.event_type, "leak");
  EXPECT_EQ(leak.severity, "critical");
  EXPECT_EQ(leak.description, "");
  EXPECT_FALSE(leak.metadata.has_value());
}

// With fresh globals the counter goes from 0 to 1 and "counter > 1" is false; had it survived, the
// second run would reach 2 and block. The script also overwrites input.raw_input, which must not
// reach the caller's ScriptInput.
TEST(ScriptRunner, CompilesOnceAndRunsWithFreshGlobals) {
  ProgramCache cache;
  const std::string source =
      "counter := 0\ncounter += 1\n"
      "input.raw_input = \"changed\"\n"
      "output := {message: input.context.request_id, block: counter > 1}";
  for (const char* id : {"a", "b", "c"}) {
    ScriptInput in = RequestInput("x");
    in.context["request_id"] = id;
    ScriptRunner runner(source, {}, &cache);
    auto out = runner.RunScript(in, nullptr);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->message, id);
    EXPECT_FALSE(out->block);  // nothing of an earlier run survives
    EXPECT_EQ(in.raw_input, "x");
  }
  // The count is what proves the reuse: a cache that compiled again and replaced its entry would
  // still have size 1.
  EXPECT_EQ(cache.compilations(), 1u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ScriptRunner, ParallelRunsShareOneProgramAndKeepTheirOwnInput) {
  ProgramCache cache;
  const std::string source =
      "text := import(\"text\")\n"
      "output := {message: text.repeat(input.raw_input, 3), block: input.chunk_index % 2 == 1}";
  std::vector<std::string> messages(8);
  std::vector<bool> blocks(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference and outlives the threads, which are joined before the function ends.
    threads.emplace_back([&, i] {
      ScriptInput in;
      in.raw_input = std::to_string(i);
      in.chunk_index = i;
      for (int round = 0; round < 20; ++round) {
        ScriptRunner runner(source, {}, &cache);
        auto out = runner.RunScript(in, nullptr);
        if (!out) return;
        messages[i] = out->message;
        blocks[i] = out->block;
      }
    });
  }
  // The results are read only after every thread has finished writing.
  for (std::thread& t : threads) t.join();
  // Each result must come from the thread's own input: thread 3 gives "333" and blocks, as 3 % 2
  // is 1, while thread 4 gives "444" and does not.
  for (int i = 0; i < 8; ++i) {
    std::string d = std::to_string(i);
    EXPECT_EQ(messages[i], d + d + d);
    EXPECT_EQ(blocks[i], i % 2 == 1);
  }
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace pontrel::scripting
