#pragma once
// The filter script runner: runs one Tengo filter script against one input
// record and reads back what the script decided.
//
// The contract scripts are written against: the gateway sets the global
// `input` (a map, see ScriptInput) and the script sets the global `output`
// (a map, see ScriptOutput). Scripts may import the standard modules
// "math", "text", "times", "rand", "fmt", "json", "base64", "hex", "enum"
// and the gateway's module "norq"; nothing else ("os" is refused, there are
// no file imports).
//
// A run either yields a ScriptOutput or one error, never both; the caller
// decides what an error means (requests and tool calls fail closed, answer
// filtering fails open). Runs are bounded by RunnerSettings::limits.
//
// Compiled programs are shared through a ProgramCache (by default one per
// process), so building a runner for every run costs nothing but a copy of
// the source.

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/tengo/host_value.h"
#include "platform/tengo/script.h"
#include "quillet/llms/messages.h"
#include "scripting/http_caller.h"
#include "scripting/program_cache.h"

namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::scripting {

// What a script sees as `input`; every key is present, also when empty.
struct ScriptInput {
  std::string raw_input;                            // "raw_input"
  std::vector<quillet::llms::MessageContent> messages;  // "messages": [{"role","content"}]
  std::string vendor_name;                          // "vendor_name"
  std::string model_name;                           // "model_name"
  platform::tengo::HostMap context;                 // "context"
  bool is_chat = false;                             // "is_chat"
  bool is_response = false;                         // "is_response"
  bool is_chunk = false;                            // "is_chunk"
  int64_t chunk_index = 0;                          // "chunk_index"
  std::string current_buffer;                       // "current_buffer"
  int64_t status_code = 0;                          // "status_code"
};

// One compliance event a script reports in output["compliance_events"].
struct ComplianceEventOutput {
  std::string event_type;
  std::string severity;  // "info", "warning" or "critical"
  std::string description;
  std::optional<platform::tengo::HostMap> metadata;
};

// What the script's `output` said.
struct ScriptOutput {
  bool block = false;
  std::string payload;
  std::vector<platform::tengo::HostMap> messages;
  std::string message;
  std::vector<ComplianceEventOutput> compliance_events;
};

struct RunnerSettings {
  // Time, allocation and depth bounds of one run. The defaults (3 s, 64 MiB
  // live) leave room for any sane filter while keeping a runaway script
  // from holding a request for long.
  platform::tengo::Limits limits;
  // makeHTTPRequest's time-out, answer bound and client (by default the
  // process-wide client behind the upstream address guard).
  HttpCallerOptions http;
};

// The compiler options every filter script is compiled with: the host
// global `input` (the script defines `output` itself), the standard modules
// and "norq".
const platform::tengo::CompileOptions& FilterCompileOptions();

// The process-wide cache of compiled filter scripts.
ProgramCache& DefaultProgramCache();

// The runner of one script. Runs of one runner are serialised; runners over
// the same source run in parallel, sharing the compiled program.
class ScriptRunner {
 public:
  explicit ScriptRunner(std::string source, RunnerSettings settings = {},
                        ProgramCache* cache = nullptr);

  // Runs the script once, on the calling thread; it blocks for the script
  // and for the calls it makes, so callers on an I/O thread go through
  // RunBlocking. `service` is handed to the "norq" module's `llm` and used
  // for nothing else; it may be null. A stop request (the client went away)
  // ends the run, and a call under way, with "context canceled".
  //
  // Errors: "compilation error: <compiler message>", "runtime error:
  // <interpreter message>" (also for the time and allocation limits),
  // "runtime error: failed to read output: object allocation limit
  // exceeded" when copying the output would pass what the run's allocation
  // budget left (one large string referred to many times),
  // "output must be a map with 'block', 'payload', and 'message' fields",
  // "output.payload must be a string or bytes, got <kind>", and
  // "script panic: <what>" for an unexpected fault of a module function.
  Result<ScriptOutput> RunScript(const ScriptInput& input, services::ServiceInterface* service,
                                 std::stop_token stop = {});

 private:
  std::mutex mu_;
  std::string source_;
  RunnerSettings settings_;
  ProgramCache* cache_;
};

// The role a script sees for a message role: "ai" is "assistant", "human"
// is "user", "system", "tool" and "function" stay, anything else is
// "unknown".
std::string_view ScriptRole(std::string_view role);

}  // namespace pontrel::scripting
