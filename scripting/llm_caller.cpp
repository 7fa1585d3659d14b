/*
 * Runs one LLM completion on behalf of a filter script. Call checks the script's arguments, turns
 * the settings map into LLMCallSettings through ReadLLMSettings and passes these to Generate,
 * which looks up the LLM, fetches its driver, builds the messages and waits for the answer.
 * Failures travel back as Result errors, and Call adds the LLM id to those that come from
 * Generate. A setting of the wrong kind counts as absent and does not fail the call.
 */
#include "scripting/llm_caller.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "logger/logger.h"
#include "quillet/llms/messages.h"
#include "quillet/llms/model.h"
#include "scripting/blocking_call.h"
#include "services/service_interface.h"
#include "switches/switches.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;
namespace llms = quillet::llms;

namespace {

// Points into the map's own value, so the result is valid only while that entry lives. A missing
// key and a value of another kind both give null. Nothing is converted: an int64_t 1 asked for as
// a double gives null.
template <class T>
const T* Get(const tengo::HostMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : std::get_if<T>(&it->second.v);
}

// Zero means "not set" here, so a missing, wrongly typed or negative entry all read alike: a seed
// of -3 gives 0.
int64_t PositiveInt(const tengo::HostMap& m, std::string_view key) {
  const int64_t* v = Get<int64_t>(m, key);
  return v != nullptr && *v > 0 ? *v : 0;
}

double PositiveFloat(const tengo::HostMap& m, std::string_view key) {
  const double* v = Get<double>(m, key);
  return v != nullptr && *v > 0 ? *v : 0;
}

// The ways a call can fail after its arguments were accepted, each carried
// into "LLM call failed: ...".
Result<std::string> Generate(services::ServiceInterface& service, uint64_t llm_id,
                             const LLMCallSettings& call, std::string prompt,
                             const tengo::CallEnv& env) {
  auto llm = service.GetLLMByID(llm_id);
  if (!llm) {
    logger::Error().Uint("llmID", llm_id).Err(llm.error()).Msg("error getting LLM by ID");
    return std::unexpected(llm.error());
  }
  // Only the model name goes to the driver; the other settings travel as call options with the
  // request.
  models::LLMSettings settings;
  settings.model_name = call.model_name;
  auto model = switches::FetchDriver(*llm, &settings, nullptr);
  if (!model) {
    logger::Error().Err(model.error()).Msg("error fetching LLM driver");
    return std::unexpected(model.error());
  }

  std::vector<llms::MessageContent> messages;
  if (!call.system_prompt.empty()) {
    messages.push_back(llms::TextMessage(std::string(llms::kRoleSystem), call.system_prompt));
  }
  messages.push_back(llms::TextMessage(std::string(llms::kRoleHuman), std::move(prompt)));

  // Stays empty until the co_await has delivered, so that a run without an answer can be told from
  // one that answered with an error.
  std::optional<Result<llms::ContentResponse>> answer;
  llms::Model& chat = **model;
  Status ran = RunToEnd(
      [&]() -> boost::asio::awaitable<void> {
        // The settings are const here, so the options are copied first and the copy is moved on.
        std::vector<llms::CallOption> options = call.options;
        answer = co_await chat.GenerateContent(std::move(messages), std::move(options));
      },
      env);
  // A failed run overrides whatever was stored. After this line and the next, answer holds a
  // Result, which makes the dereferences below valid.
  if (!ran) answer = std::unexpected(ran.error());
  if (!answer) answer = Fail("no answer");
  if (!*answer) {
    logger::Error().Err(answer->error()).Msg("error generating content");
    return std::unexpected(answer->error());
  }
  // Checked before front(), which is undefined on an empty vector.
  if ((*answer)->choices.empty()) {
    logger::Error().Msg("no responses returned");
    return Fail("no responses returned");
  }
  return std::move((*answer)->choices.front().content);
}

}  // namespace

LLMCallSettings ReadLLMSettings(const tengo::HostMap& m) {
  models::LLMSettings s;
  s.max_length = PositiveInt(m, "max_length");
  s.max_tokens = PositiveInt(m, "max_tokens");
  s.min_length = PositiveInt(m, "min_length");
  s.repetition_penalty = PositiveFloat(m, "repetition_penalty");
  s.seed = PositiveInt(m, "seed");
  if (const tengo::HostList* words = Get<tengo::HostList>(m, "stop_words")) {
    for (const tengo::HostValue& word : *words) {
      const std::string* text = std::get_if<std::string>(&word.v);
      s.stop_words.push_back(text != nullptr ? *text : std::string());
    }
  }
  s.temperature = PositiveFloat(m, "temperature");
  s.top_k = PositiveInt(m, "top_k");
  s.top_p = PositiveFloat(m, "top_p");

  LLMCallSettings out;
  // The settings record's own translation applies the same rules in the
  // same order (nothing at or below zero, no empty stop-word list).
  out.options = models::GenerateOptionsFromSettings(s, {}, "", nullptr);
  if (const std::string* name = Get<std::string>(m, "model_name")) out.model_name = *name;
  if (const std::string* prompt = Get<std::string>(m, "system_prompt")) {
    out.system_prompt = *prompt;
  }
  return out;
}

Result<tengo::Value> LLMCaller::Call(std::span<const tengo::Value> args,
                                     const tengo::CallEnv& env) const {
  if (args.size() != 3) {
    return Fail("expected 3 arguments (llm_id, settings_map, prompt), got " +
                std::to_string(args.size()));
  }
  if (args[0].kind() != tengo::Kind::kInt) return Fail("first argument must be an integer (llm_id)");
  if (args[1].kind() != tengo::Kind::kMap) return Fail("second argument must be a map (settings)");
  const int64_t id = args[0].AsInt();
  logger::Info().Int("llmID", id).Msg("running LLMCaller");

  // The settings pointer below refers into this value, so it must live until ReadLLMSettings has
  // copied what it needs.
  tengo::HostValue host = tengo::ToHost(args[1]);
  const auto* settings = std::get_if<tengo::HostMap>(&host.v);
  LLMCallSettings call = ReadLLMSettings(settings != nullptr ? *settings : tengo::HostMap{});

  // The third argument has no kind check of its own; its Text() becomes the prompt.
  Result<std::string> text =
      service_ == nullptr
          ? Result<std::string>(Fail("no service interface"))
          : Generate(*service_, static_cast<uint64_t>(id), call, args[2].Text(), env);
  if (!text) {
    return Fail(WrapWithText("LLM call failed: " + text.error().message() +
                                 " (llm_id: " + std::to_string(id) + ")",
                             text.error()));
  }
  return tengo::Value::String(std::move(*text));
}

}  // namespace pontrel::scripting
