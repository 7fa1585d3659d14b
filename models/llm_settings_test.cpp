/*
 * Checks which call options the settings produce, in which order and with which values. Options
 * are opaque functions, so the helpers identify each one by applying it to blank call options and
 * looking at what changed. One test sets everything; the other runs a table of values that must
 * add nothing.
 */
#include "models/llm_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontrel::models {
namespace {

namespace llms = quillet::llms;

// Which field of the call options one option sets, told by applying it to
// fresh options.
std::string FieldSetBy(const llms::CallOption& option) {
  // A new object for each option, so a field set by an earlier option cannot be mistaken for this
  // one's.
  llms::CallOptions o;
  option(o);
  // The first changed field wins, so an option that set two fields would be reported under one
  // name.
  if (o.max_length) return "max_length";
  if (o.max_tokens) return "max_tokens";
  if (o.min_length) return "min_length";
  if (o.repetition_penalty) return "repetition_penalty";
  if (o.seed) return "seed";
  if (!o.stop_words.empty()) return "stop_words";
  // Tested through its flag rather than its value, so that an option setting temperature to 0
  // would still be noticed.
  if (o.temperature_set) return "temperature";
  if (o.top_k) return "top_k";
  if (o.top_p) return "top_p";
  if (o.streaming_func) return "streaming_func";
  if (!o.tools.empty()) return "tools";
  return "nothing";
}

// One name per option, in list order, so that comparing the lists catches a missing, repeated or
// misplaced option.
std::vector<std::string> FieldsSetBy(const std::vector<llms::CallOption>& options) {
  std::vector<std::string> fields;
  for (const auto& option : options) fields.push_back(FieldSetBy(option));
  return fields;
}

TEST(GenerateOptionsFromSettings, EveryFieldInFixedOrder) {
  LLMSettings settings;
  settings.max_length = 100;
  settings.max_tokens = 200;
  settings.min_length = 5;
  settings.repetition_penalty = 1.1;
  settings.seed = 42;
  settings.stop_words = {"END", "STOP"};
  settings.temperature = 0.7;
  settings.top_k = 40;
  settings.top_p = 0.9;
  // The model name and system prompt are filled in to show that they add no entry to the expected
  // list.
  settings.model_name = "gpt-4o";
  settings.system_prompt = "be brief";
  const std::vector<llms::Tool> tools = {{"function", {"a", "", nullptr, false}},
                                         {"function", {"b", "", nullptr, true}}};
  // The callback counts into this local by reference, which proves below that the very function
  // passed in comes out again.
  int chunks = 0;
  llms::StreamingFunc stream = [&chunks](std::string_view) -> Status {
    ++chunks;
    return {};
  };

  auto options = GenerateOptionsFromSettings(settings, tools, "stream", stream);
  EXPECT_EQ(FieldsSetBy(options),
            (std::vector<std::string>{"max_length", "max_tokens", "min_length",
                                      "repetition_penalty", "seed", "stop_words", "temperature",
                                      "top_k", "top_p", "streaming_func", "tools"}));

  // Names alone do not show the values, so all options are now applied to one object, as a client
  // would do.
  llms::CallOptions applied;
  for (const auto& option : options) option(applied);
  EXPECT_EQ(applied.max_length, 100);
  EXPECT_EQ(applied.max_tokens, 200);
  EXPECT_EQ(applied.min_length, 5);
  EXPECT_DOUBLE_EQ(applied.repetition_penalty, 1.1);
  EXPECT_EQ(applied.seed, 42);
  EXPECT_EQ(applied.stop_words, settings.stop_words);
  EXPECT_DOUBLE_EQ(applied.temperature, 0.7);
  EXPECT_TRUE(applied.temperature_set);
  EXPECT_EQ(applied.top_k, 40);
  EXPECT_DOUBLE_EQ(applied.top_p, 0.9);
  ASSERT_EQ(applied.tools.size(), 2u);
  EXPECT_EQ(applied.tools[1].function.name, "b");
  ASSERT_TRUE(applied.streaming_func);
  // Calling the stored function must succeed and raise chunks from 0 to 1.
  EXPECT_TRUE(applied.streaming_func("chunk"));
  EXPECT_EQ(chunks, 1);
}

TEST(GenerateOptionsFromSettings, UnsetValuesAddNothing) {
  struct Case {
    std::string name;
    LLMSettings settings;
    std::string mode;
    std::vector<std::string> want;
  };
  LLMSettings only_top_p;
  only_top_p.top_p = 0.9;
  LLMSettings negatives;
  negatives.max_tokens = -1;
  negatives.seed = -7;
  negatives.temperature = -0.5;
  negatives.repetition_penalty = -1;
  const Case cases[] = {
      {"nothing set", {}, "", {}},
      {"temperature 0 and top-p", only_top_p, "", {"top_p"}},
      {"negative values", negatives, "", {}},
      {"mode Stream", {}, "Stream", {}},
      {"mode streaming", {}, "streaming", {}},
      {"mode stream", {}, "stream", {"streaming_func"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A callable is passed in every case, so a streaming option can only result from the mode.
    auto options = GenerateOptionsFromSettings(c.settings, {}, c.mode,
                                               [](std::string_view) -> Status { return {}; });
    EXPECT_EQ(FieldsSetBy(options), c.want);
    llms::CallOptions applied;
    for (const auto& option : options) option(applied);
    // No case has a temperature above 0, not even the one with -0.5, so the flag must stay off
    // throughout.
    EXPECT_FALSE(applied.temperature_set);
  }
}

}  // namespace
}  // namespace pontrel::models
