/*
 * Turns an input record into a Tengo map, runs the compiled script with it and copies the script's
 * `output` map back into host structures. RunScript leads the way: it takes the program from the
 * cache, builds the globals and a "norq" module for this run, executes, and then reads the output
 * against the bytes the run's budget has left. Failures of the run, including exceptions, become
 * error results. The compile options and the default cache are shared by the whole process.
 */
#include "scripting/script_runner.h"

#include <exception>
#include <utility>

#include "logger/logger.h"
#include "scripting/norq_module.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;
namespace llms = quillet::llms;

namespace {

constexpr std::string_view kOutputShapeError =
    "output must be a map with 'block', 'payload', and 'message' fields";

// The texts of a message's text parts, joined with nothing between them.
std::string MessageText(const llms::MessageContent& message) {
  std::string text;
  for (const llms::ContentPart& part : message.parts) {
    // Parts of other kinds are skipped, so a message without text parts still appears in the
    // script's view, with empty content.
    if (const auto* t = std::get_if<llms::TextContent>(&part)) text += t->text;
  }
  return text;
}

// Sets each key unconditionally, so a script can read any of them without testing for undefined.
// The message list keeps the order and count of `in.messages`.
tengo::Value InputValue(const ScriptInput& in) {
  tengo::ValueArray messages;
  messages.reserve(in.messages.size());
  for (const llms::MessageContent& m : in.messages) {
    tengo::ValueMap view;
    view["role"] = tengo::Value::String(std::string(ScriptRole(m.role)));
    view["content"] = tengo::Value::String(MessageText(m));
    messages.push_back(tengo::Value::Map(std::move(view)));
  }
  tengo::ValueMap input;
  input["raw_input"] = tengo::Value::String(in.raw_input);
  input["messages"] = tengo::Value::Array(std::move(messages));
  input["vendor_name"] = tengo::Value::String(in.vendor_name);
  input["model_name"] = tengo::Value::String(in.model_name);
  input["context"] = tengo::ToValue(tengo::HostValue(in.context));
  input["is_chat"] = tengo::Value::Bool(in.is_chat);
  input["is_response"] = tengo::Value::Bool(in.is_response);
  input["is_chunk"] = tengo::Value::Bool(in.is_chunk);
  input["chunk_index"] = tengo::Value::Int(in.chunk_index);
  input["current_buffer"] = tengo::Value::String(in.current_buffer);
  input["status_code"] = tengo::Value::Int(in.status_code);
  return tengo::Value::Map(std::move(input));
}

// Null means the key is absent; a key holding undefined still gives a pointer. The pointer refers
// into `m` and is good only while that map lives unchanged.
const tengo::Value* Member(const tengo::ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Copies out of the run's values, all charged to what the run's budget
// left: the host form copies a string once per reference to it, so an
// output could otherwise turn a few megabytes into gigabytes.
class OutputReader {
 public:
  explicit OutputReader(int64_t budget_bytes) : budget_{budget_bytes} {}

  // Optional members of the wrong type are passed over as if absent, so block: 1 leaves `block`
  // false. The payload is stricter: a number there is an error, while undefined counts as missing.
  // An error gives up the whole output, including what was already copied.
  Result<ScriptOutput> Read(const tengo::Value& output) {
    if (!output.IsMap()) return Fail(std::string(kOutputShapeError));
    const tengo::ValueMap& m = output.Members();
    ScriptOutput out;
    if (const tengo::Value* v = Member(m, "block"); v && v->kind() == tengo::Kind::kBool) {
      out.block = v->AsBool();
    }
    if (const tengo::Value* v = Member(m, "payload"); v && !v->IsUndefined()) {
      if (!v->IsStringLike()) {
        return Fail("output.payload must be a string or bytes, got " + v->TypeName());
      }
      if (!Text(*v, out.payload)) return OverBudget();
    }
    if (const tengo::Value* v = Member(m, "messages"); v && v->IsArray()) {
      for (const tengo::Value& item : v->Items()) {
        // Items that are not maps are dropped, so [{...}, 5, {...}] yields two messages and later
        // ones move up.
        if (!item.IsMap()) continue;
        Result<tengo::HostMap> message = HostMap(item);
        if (!message) return std::unexpected(std::move(message).error());
        out.messages.push_back(std::move(*message));
      }
    }
    if (const tengo::Value* v = Member(m, "message"); v && v->IsStringLike()) {
      if (!Text(*v, out.message)) return OverBudget();
    }
    if (const tengo::Value* v = Member(m, "compliance_events"); v && v->IsArray()) {
      for (const tengo::Value& item : v->Items()) {
        if (!item.IsMap()) continue;
        Result<ComplianceEventOutput> event = Event(item.Members());
        if (!event) return std::unexpected(std::move(event).error());
        // An event without a type is dropped only after it was read, so its texts stay charged,
        // and one that passes the budget still fails the read.
        if (!event->event_type.empty()) out.compliance_events.push_back(std::move(*event));
      }
    }
    return out;
  }

 private:
  // RunScript recognises this error by its kind and adds the "failed to read output" prefix; a
  // shape error carries another kind and goes out bare.
  static std::unexpected<Error> OverBudget() {
    return Fail("object allocation limit exceeded", ErrorKind::kResourceExhausted);
  }

  // Copies a string value's text into `to`; false past the budget.
  bool Text(const tengo::Value& v, std::string& to) {
    // The check comes before the copy, so a text past the budget is never built. With 10 bytes
    // left, a 10 byte text fits and leaves 0; an 11 byte one fails and leaves the budget as it
    // was.
    const auto cost = static_cast<int64_t>(v.Str().size());
    if (cost > budget_.bytes) return false;
    budget_.bytes -= cost;
    to = v.Str();
    return true;
  }

  // Nested values draw on the same `budget_` as the plain texts. Both callers have checked that
  // `v` is a map, so the empty map is only a fallback.
  Result<tengo::HostMap> HostMap(const tengo::Value& v) {
    Result<tengo::HostValue> host = tengo::ToHost(v, budget_);
    if (!host) return std::unexpected(std::move(host).error());
    if (auto* m = std::get_if<tengo::HostMap>(&host->v)) return std::move(*m);
    return tengo::HostMap{};
  }

  Result<ComplianceEventOutput> Event(const tengo::ValueMap& event) {
    ComplianceEventOutput out;
    if (const tengo::Value* v = Member(event, "event_type");
        v && v->kind() == tengo::Kind::kString) {
      if (!Text(*v, out.event_type)) return OverBudget();
    }
    out.severity = "info";
    if (const tengo::Value* v = Member(event, "severity"); v && v->kind() == tengo::Kind::kString) {
      const std::string& s = v->Str();
      // An unknown word such as "high" keeps the default "info". Only these three short words can
      // be copied, so the text is not charged.
      if (s == "info" || s == "warning" || s == "critical") out.severity = s;
    }
    if (const tengo::Value* v = Member(event, "description");
        v && v->kind() == tengo::Kind::kString) {
      if (!Text(*v, out.description)) return OverBudget();
    }
    // `metadata` stays unset when the member is missing or no map, which differs from an empty map
    // the script supplied.
    if (const tengo::Value* v = Member(event, "metadata"); v && v->IsMap()) {
      Result<tengo::HostMap> metadata = HostMap(*v);
      if (!metadata) return std::unexpected(std::move(metadata).error());
      out.metadata = std::move(*metadata);
    }
    return out;
  }

  tengo::HostBudget budget_;
};

}  // namespace

// The match is exact, and the returned view points at a literal, so it outlives `role`.
std::string_view ScriptRole(std::string_view role) {
  if (role == llms::kRoleAI) return "assistant";
  if (role == llms::kRoleHuman) return "user";
  if (role == llms::kRoleSystem) return "system";
  if (role == llms::kRoleTool) return "tool";
  if (role == llms::kRoleFunction) return "function";
  return "unknown";
}

const tengo::CompileOptions& FilterCompileOptions() {
  // Allocated once and never deleted, because `kOptions` keeps the bare pointer for the life of
  // the process.
  static const tengo::Modules* const kModules = [] {
    auto* modules = new tengo::Modules(tengo::StandardModules());
    // Registered without a service just so that scripts importing the module compile; RunScript
    // supplies the module a run uses under the same name.
    modules->AddBuiltin(kNorqModule, NorqModule(nullptr));
    return modules;
  }();
  static const tengo::CompileOptions kOptions{.globals = {"input"},
                                              .modules = kModules};
  return kOptions;
}

ProgramCache& DefaultProgramCache() {
  static ProgramCache* const kCache = new ProgramCache();
  return *kCache;
}

// The cache is not owned: one passed in must outlive the runner.
ScriptRunner::ScriptRunner(std::string source, RunnerSettings settings, ProgramCache* cache)
    : source_(std::move(source)),
      settings_(std::move(settings)),
      cache_(cache != nullptr ? cache : &DefaultProgramCache()) {}

Result<ScriptOutput> ScriptRunner::RunScript(const ScriptInput& input,
                                             services::ServiceInterface* service,
                                             std::stop_token stop) {
  std::lock_guard lock(mu_);
  // Scripts may hold keys, so neither they nor their results reach the
  // info level.
  logger::Debug().Str("script", source_).Msg("running filter script");

  auto program = cache_->Get(source_, FilterCompileOptions());
  if (!program) return std::unexpected(Wrap("compilation error", std::move(program).error()));

  // The lambda gathers the results of the run in `out`, so success, error and exception all pass
  // the debug log below.
  Result<ScriptOutput> out = [&]() -> Result<ScriptOutput> {
    try {
      tengo::RunOptions run;
      run.limits = settings_.limits;
      run.stop = std::move(stop);
      run.globals["input"] = InputValue(input);
      run.modules[kNorqModule] = NorqModule(service, settings_.http);
      auto result = (*program)->Run(std::move(run));
      if (!result) return std::unexpected(Wrap("runtime error", std::move(result).error()));
      // The reader gets what the run did not use, not a fresh allowance, so run and copy together
      // stay within one budget.
      Result<ScriptOutput> output = OutputReader(result->budget_left()).Read(result->Get("output"));
      if (!output && output.error().kind() == ErrorKind::kResourceExhausted) {
        return std::unexpected(
            Wrap("runtime error", Wrap("failed to read output", std::move(output).error())));
      }
      return output;
    } catch (const std::exception& e) {
      // A fault of a module function, not of the script: the interpreter
      // has released the run, so the gateway goes on serving.
      logger::Error().Str("panic", e.what()).Msg("filter script panicked, converting to error");
      return Fail(std::string("script panic: ") + e.what());
    } catch (...) {
      logger::Error()
          .Str("panic", "unknown exception")
          .Msg("filter script panicked, converting to error");
      return Fail("script panic: unknown exception");
    }
  }();

  if (auto event = logger::Debug(); event.enabled()) {
    if (out) {
      event.Bool("block", out->block)
          .Str("message", out->message)
          .Str("payload", out->payload)
          .Int("compliance_events", static_cast<int64_t>(out->compliance_events.size()))
          .Msg("filter script result");
    } else {
      event.Err(out.error()).Msg("filter script failed");
    }
  }
  return out;
}

}  // namespace pontrel::scripting
