#include "scripting/norq_module.h"

#include <string>

#include "scripting/redact_pattern.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;

namespace {

tengo::Value NotImplemented(const std::string& name) {
  return tengo::Value::Native(
      name, [name](std::span<const tengo::Value>, const tengo::CallEnv&) -> Result<tengo::Value> {
        return std::unexpected(platform::base::NotImplementedError("norq." + name + " is not implemented"));
      });
}

}  // namespace

tengo::ValueMap NorqModule(services::ServiceInterface* /*service*/) {
  tengo::ValueMap members;
  for (const char* name : {"makeHTTPRequest", "llm"}) members[name] = NotImplemented(name);
  members["redact_pattern"] = tengo::Value::Native(
      "redact_pattern", [](std::span<const tengo::Value> args, const tengo::CallEnv&) {
        return RedactPattern(args);
      });
  return members;
}

}  // namespace pontrel::scripting
