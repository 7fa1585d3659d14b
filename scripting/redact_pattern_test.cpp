/*
 * Runs small filter scripts that call norq.redact_pattern, so the function is exercised through
 * the script compiler and runner and not called directly. One helper pastes an argument list into
 * a script and the result comes back as the output's payload. One test walks a table of body
 * shapes and compares exact text; the other walks argument lists that must make the run fail.
 */
#include "scripting/redact_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/script_runner.h"

namespace pontrel::scripting {
namespace {

namespace llms = quillet::llms;

// `args` becomes part of the script source, so it must be a list of Tengo expressions, with
// strings quoted and escaped for Tengo.
Result<ScriptOutput> Redact(std::string raw, std::vector<llms::MessageContent> messages,
                            const std::string& args) {
  ScriptInput in;
  in.raw_input = std::move(raw);
  in.messages = std::move(messages);
  // The runner keeps only a pointer to the cache, so the cache is declared first and destroyed
  // last.
  ProgramCache cache;
  ScriptRunner runner(
      "norq := import(\"norq\")\noutput := {payload: norq.redact_pattern(" + args + ")}", {},
      &cache);
  return runner.RunScript(in, nullptr);
}

struct RedactCase {
  const char* name;
  std::string raw;
  std::vector<llms::MessageContent> messages;
  std::string args;
  std::string want;
};

TEST(RedactPattern, RebuildsTheBodyInItsShape) {
  const std::string digits = R"(input, "[0-9]{4}", "####")";
  // The first case needs the raw-string delimiter x because its pattern holds a parenthesis
  // followed by a quote, which would end a plain R literal. $1 and ${2} name groups and $$ is a
  // literal dollar sign, so 5551234 becomes 555-1234$. In the last case the integers 2 and 7 act
  // as texts, so a1b22 becomes a1b77.
  const RedactCase cases[] = {
      {"plain text",
       "call 5551234 now",
       {},
       R"x(input, "(\\d{3})(\\d{4})", "$1-${2}$$")x",
       "call 555-1234$ now"},
      {"anthropic, no system message drops the member",
       R"({"model":"claude","system":"old","max_tokens":100,"messages":[]})",
       {llms::TextMessage("human", "pin 1234"), llms::TextMessage("ai", "ok")},
       digits,
       R"({"max_tokens":100,"messages":[{"content":"pin ####","role":"user"},)"
       R"({"content":"ok","role":"assistant"}],"model":"claude"})"},
      {"anthropic with a system message",
       R"({"system":"x","messages":[]})",
       {llms::TextMessage("system", "card 4242"), llms::TextMessage("human", "hi")},
       digits,
       R"({"messages":[{"content":"hi","role":"user"}],"system":"card ####"})"},
      {"openai joins system messages first",
       R"({"model":"gpt","temperature":0.5,"n":1e2,"messages":[{"role":"user","content":"x"}]})",
       {llms::TextMessage("human", "q 1111"), llms::TextMessage("system", "a"),
        llms::TextMessage("system", "b")},
       digits,
       R"({"messages":[{"content":"a\nb","role":"system"},{"content":"q ####","role":"user"}],)"
       R"("model":"gpt","n":100,"temperature":0.5})"},
      {"gemini writes model turns into contents",
       R"({"systemInstruction":{"parts":[{"text":"s"}]},"contents":[]})",
       {llms::TextMessage("system", "be kind 2024"), llms::TextMessage("human", "hello"),
        llms::TextMessage("ai", "<hi> 9999")},
       digits,
       R"({"contents":[{"parts":[{"text":"hello"}],"role":"user"},)"
       R"({"parts":[{"text":"\u003chi\u003e ####"}],"role":"model"}],)"
       R"("systemInstruction":{"parts":[{"text":"be kind ####"}]}})"},
      {"gemini without system text drops the instruction",
       R"({"systemInstruction":{},"contents":[]})",
       {llms::TextMessage("human", "x")},
       digits,
       R"({"contents":[{"parts":[{"text":"x"}],"role":"user"}]})"},
      {"pattern and replacement given as other values",
       "a1b22",
       {},
       R"(input, 2, 7)",
       "a1b77"},
  };
  for (const RedactCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Redact(c.raw, c.messages, c.args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->payload, c.want);
  }
}

TEST(RedactPattern, ArgumentErrorsEndTheRun) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(input, "a")", "wrong number of arguments"},
      {R"("text", "a", "b")", "invalid type for argument 'first': expected map, found string"},
      {R"(input, undefined, "b")",
       "invalid type for argument 'second': expected string, found undefined"},
      {R"(input, "a", undefined)",
       "invalid type for argument 'third': expected string, found undefined"},
      {R"(input, "(a", "b")", "error parsing regexp: missing closing )"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    auto out = Redact("body", {}, args);
    ASSERT_FALSE(out);
    // To the script compiler the pattern (a is just a string, so it too must fail as a runtime
    // error; rfind at position 0 accepts the prefix only at the start.
    EXPECT_EQ(out.error().message().rfind("runtime error: ", 0), 0u) << out.error().message();
    EXPECT_NE(out.error().message().find(want), std::string::npos) << out.error().message();
  }
}

}  // namespace
}  // namespace pontrel::scripting
