#pragma once
// llm of the "norq" module: lets a filter script ask one of the gateway's
// configured LLMs for a completion.
//
//   answer := norq.llm(3, {temperature: 0.2, system_prompt: "Answer yes or no."}, text)
//
// The LLM is looked up through the run's service interface and called
// through the vendor switch, as the gateway's own completions are. The
// settings map is read by ReadLLMSettings; the answer is the text of the
// first choice. The call ends with the script run's deadline or stop.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "models/llm_settings.h"
#include "platform/base/error.h"
#include "platform/tengo/host_value.h"
#include "platform/tengo/value.h"
#include "quillet/llms/call_options.h"

namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::scripting {

// What a script's settings map asks of one call.
struct LLMCallSettings {
  // The call options, in this order and each only when given with the
  // right kind and above 0: "max_length", "max_tokens", "min_length"
  // (integers), "repetition_penalty" (float), "seed" (integer),
  // "stop_words" (non-empty list; a member that is no string gives an empty
  // entry), "temperature" (float), "top_k" (integer), "top_p" (float).
  // Other keys and kinds are ignored: an integer temperature sets nothing.
  std::vector<quillet::llms::CallOption> options;
  // "model_name" (string), handed to the vendor switch; empty otherwise.
  std::string model_name;
  // "system_prompt" (non-empty string): a system message ahead of the prompt.
  std::string system_prompt;
};

LLMCallSettings ReadLLMSettings(const platform::tengo::HostMap& settings);

class LLMCaller {
 public:
  // `service` may be null; every call then fails.
  explicit LLMCaller(services::ServiceInterface* service) : service_(service) {}

  // The script function (llm_id, settings, prompt). Errors: "expected 3
  // arguments (llm_id, settings_map, prompt), got <n>", "first argument
  // must be an integer (llm_id)", "second argument must be a map
  // (settings)", and "LLM call failed: <cause> (llm_id: <id>)" for a failed
  // lookup, driver, generation or an answer without choices.
  Result<platform::tengo::Value> Call(std::span<const platform::tengo::Value> args,
                                      const platform::tengo::CallEnv& env) const;

 private:
  services::ServiceInterface* service_;
};

}  // namespace pontrel::scripting
