/*
 * Builds the member table of the script module, wrapping each function as a native value whose
 * lambda captures what it needs.
 */
#include "scripting/norq_module.h"

#include <memory>

#include "scripting/llm_caller.h"
#include "scripting/redact_pattern.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;

tengo::ValueMap NorqModule(services::ServiceInterface* service, const HttpCallerOptions& http) {
  tengo::ValueMap members;
  // Shared ownership keeps the caller alive as long as a lambda holds it, beyond the return of
  // this function.
  auto http_caller = std::make_shared<const HttpCaller>(http);
  members["makeHTTPRequest"] = tengo::Value::Native(
      "makeHTTPRequest",
      [http_caller](std::span<const tengo::Value> args, const tengo::CallEnv& env) {
        return http_caller->Call(args, env);
      });
  // Captured by copy below, but the copy holds just the service pointer, so a non-null service
  // must outlive the calls made through this member.
  LLMCaller llm_caller(service);
  members["llm"] = tengo::Value::Native(
      "llm", [llm_caller](std::span<const tengo::Value> args, const tengo::CallEnv& env) {
        return llm_caller.Call(args, env);
      });
  members["redact_pattern"] = tengo::Value::Native(
      "redact_pattern", [](std::span<const tengo::Value> args, const tengo::CallEnv&) {
        return RedactPattern(args);
      });
  return members;
}

}  // namespace pontrel::scripting
