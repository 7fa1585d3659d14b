/*
 * Tests the script's LLM call at three levels: reading the settings map, running scripts against
 * the mock vendor, and inspecting the requests that reach a fake chat completions server. The
 * fixture registers one LLM and runs scripts through a ScriptRunner, with the service and the
 * program cache shared by the runs of one test. A script's answer comes back as the payload of its
 * output, and a failure as the error of the run.
 */
#include "scripting/llm_caller.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "quillet/llms/model.h"
#include "scripting/script_runner.h"
#include "scripting/test_service.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"
#include "vendors/mock/mock.h"

namespace pontrel::scripting {
namespace {

namespace tengo = platform::tengo;
namespace llms = quillet::llms;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;

// The cases look at the CallOptions that result from applying the options, so they check the
// effect of a setting and not its position in the list.
TEST(ReadLLMSettings, TakesOnlyValuesOfTheRightKindAboveZero) {
  struct Case {
    const char* name;
    tengo::HostMap settings;
    void (*check)(const llms::CallOptions&);
  };
  const Case cases[] = {
      {"integer temperature sets none",
       {{"temperature", int64_t{1}}},
       [](const llms::CallOptions& o) { EXPECT_FALSE(o.temperature_set); }},
      {"float temperature",
       {{"temperature", 0.5}},
       [](const llms::CallOptions& o) {
         EXPECT_TRUE(o.temperature_set);
         EXPECT_EQ(o.temperature, 0.5);
       }},
      {"stop words keep their places",
       {{"stop_words", tengo::HostList{"end", int64_t{4}}}},
       [](const llms::CallOptions& o) {
         // The integer 4 is no string, so it turns into an empty entry and the list still has two
         // members.
         EXPECT_EQ(o.stop_words, (std::vector<std::string>{"end", ""}));
       }},
      {"float max_tokens and negative seed are ignored",
       {{"max_tokens", 12.0}, {"seed", int64_t{-3}}},
       [](const llms::CallOptions& o) {
         // 12.0 is a double where an integer is wanted, and -3 is not above zero, so both fields
         // remain 0.
         EXPECT_EQ(o.max_tokens, 0);
         EXPECT_EQ(o.seed, 0);
       }},
      {"every option",
       {{"max_length", int64_t{100}}, {"max_tokens", int64_t{50}}, {"min_length", int64_t{2}},
        {"repetition_penalty", 1.2}, {"seed", int64_t{7}}, {"top_k", int64_t{40}},
        {"top_p", 0.9}, {"unknown", int64_t{1}}},
       [](const llms::CallOptions& o) {
         EXPECT_EQ(o.max_length, 100);
         EXPECT_EQ(o.max_tokens, 50);
         EXPECT_EQ(o.min_length, 2);
         EXPECT_EQ(o.repetition_penalty, 1.2);
         EXPECT_EQ(o.seed, 7);
         EXPECT_EQ(o.top_k, 40);
         EXPECT_EQ(o.top_p, 0.9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(llms::ApplyCallOptions(ReadLLMSettings(c.settings).options));
  }

  LLMCallSettings named = ReadLLMSettings(
      {{"model_name", "small"}, {"system_prompt", "be terse"}, {"temperature", int64_t{1}}});
  EXPECT_EQ(named.model_name, "small");
  EXPECT_EQ(named.system_prompt, "be terse");
  // The integer temperature is ignored, and the model name and system prompt have fields of their
  // own, so no option is left.
  EXPECT_TRUE(named.options.empty());
}

// GoogleTest builds a new fixture for each test, so an LLM added in one test is not visible in
// another.
class LLMFunctionTest : public ::testing::Test {
 protected:
  LLMFunctionTest() {
    models::LLM mock;
    mock.id = 1;
    mock.name = "mock";
    mock.vendor = "mock";
    service_.AddLLM(mock);
  }

  Result<ScriptOutput> Run(const std::string& script) {
    ScriptRunner runner(script, {}, &cache_);
    return runner.RunScript(ScriptInput{}, &service_);
  }

  testing::LLMOnlyService service_;
  ProgramCache cache_;
};

TEST_F(LLMFunctionTest, AnswersWithTheFirstChoiceOfTheMockVendor) {
  auto out = Run(R"(
norq := import("norq")
output := {payload: norq.llm(1, {temperature: 0.2}, "is this fine?")}
)");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->payload, vendors::mock::kAnswer);
}

// The first three cases stop at the argument checks. The last passes them and fails in the lookup,
// because the fixture registers only id 1, and so it alone carries the "LLM call failed" text and
// the id.
TEST_F(LLMFunctionTest, FailuresEndTheRun) {
  struct Case {
    const char* name;
    const char* call;
    std::string want;
  };
  const Case cases[] = {
      {"two arguments", "norq.llm(1, {})",
       "expected 3 arguments (llm_id, settings_map, prompt), got 2"},
      {"id as text", R"(norq.llm("1", {}, "p"))", "first argument must be an integer (llm_id)"},
      {"settings immutable", R"(norq.llm(1, immutable({}), "p"))",
       "second argument must be a map (settings)"},
      {"unknown LLM", R"(norq.llm(9, {}, "p"))",
       "LLM call failed: record not found (llm_id: 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Run("norq := import(\"norq\")\nx := " + std::string(c.call) + "\noutput := {}");
    ASSERT_FALSE(out);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The wanted text may then stand anywhere in the message.
    EXPECT_EQ(out.error().message().rfind("runtime error: ", 0), 0u) << out.error().message();
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
  }
}

TEST_F(LLMFunctionTest, SendsTheSystemPromptOnlyWhenGiven) {
  FakeServer server;
  server.Route("POST", "/v1/chat/completions",
               FakeAnswer::Fixed(200, tests::fakes::vendors::OpenAIChatAnswer("yes", 3, 1)));
  models::LLM openai;
  openai.id = 2;
  openai.vendor = "openai";
  openai.api_key = "k";
  openai.api_endpoint = server.url() + "/v1";
  // Differs from the model named in the first script, so that the check on the sent model shows
  // the script's choice winning over this default.
  openai.default_model = "gpt-4o-mini";
  service_.AddLLM(openai);

  auto with_prompt = Run(R"(
norq := import("norq")
output := {payload: norq.llm(2, {system_prompt: "answer yes or no", model_name: "gpt-4o"}, "ok?")}
)");
  ASSERT_TRUE(with_prompt) << with_prompt.error().message();
  EXPECT_EQ(with_prompt->payload, "yes");
  // An empty system prompt has to act like a missing one: the request may carry the human message
  // alone.
  auto without = Run(R"(
norq := import("norq")
output := {payload: norq.llm(2, {system_prompt: ""}, "ok?")}
)");
  ASSERT_TRUE(without) << without.error().message();

  // The count is asserted before indexing. Request 0 belongs to the script with a system prompt,
  // request 1 to the one with the empty prompt.
  ASSERT_EQ(server.request_count(), 2u);
  auto first = platform::json::Parse(server.requests()[0].body);
  auto second = platform::json::Parse(server.requests()[1].body);
  ASSERT_TRUE(first && second);
  const boost::json::array& sent = first->at("messages").as_array();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("role"), "system");
  // The human role is written as "user" in the request body.
  EXPECT_EQ(sent[1].at("role"), "user");
  EXPECT_EQ(first->at("model"), "gpt-4o");
  const boost::json::array& alone = second->at("messages").as_array();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].at("role"), "user");
}

}  // namespace
}  // namespace pontrel::scripting
