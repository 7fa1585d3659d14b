#pragma once
// Compiling and running Tengo scripts.
//
//   auto program = Program::Compile(source, {.globals = {"input"}, .modules = modules});
//   RunOptions run;
//   run.globals["input"] = ToValue(host_input);
//   auto result = (*program)->Run(std::move(run));
//   HostValue output = ToHost(result->Get("output"));
//
// A Program is parsed and checked once (names resolved, imports found) and
// then run any number of times, from any number of threads at once: every
// run gets fresh globals and its own instances of the imported modules.
// A run ends with an error for a runtime error of the script, a failing
// native function, its deadline, a stop request, an allocation budget
// overrun or a too deep recursion; a script cannot crash the process.
//
// Semantics worth knowing: maps iterate in key order; reading an array,
// string or bytes out of range gives undefined while writing out of range
// is the error "index out of bounds"; json.decode gives numbers as floats;
// the times module reads every time in UTC.
//
// Error texts: "Parse Error: ...", "Compile Error: ..." and
// "Runtime Error: <what>\n\tat (main):<line>:<col>" followed by one
// "\n\tat ..." line per enclosing call.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tengo/host_value.h"
#include "platform/tengo/value.h"

namespace pontrel::platform::tengo {

namespace detail {
struct ProgramData;
struct ModuleData;
class Heap;
}  // namespace detail

// The modules a script may import: builtin modules (maps of values, most
// often native functions) and source modules (Tengo text whose `export`
// gives the module's value). Nothing else can be imported; there are no
// file imports.
class Modules {
 public:
  Modules();
  ~Modules();
  Modules(const Modules&);
  Modules& operator=(const Modules&);

  // A builtin module; a run may bind other members under the same name
  // (RunOptions::modules), e.g. functions tied to that run.
  void AddBuiltin(std::string name, ValueMap members);
  // A source module, compiled with the program that imports it.
  void AddSource(std::string name, std::string source);
  bool Has(std::string_view name) const;

 private:
  friend struct detail::ProgramData;
  std::shared_ptr<detail::ModuleData> data_;
};

// The standard modules: fmt, text, math, times, json, base64, hex, rand and
// enum. "os" is never among them.
const Modules& StandardModules();

struct CompileOptions {
  // Globals the host sets before a run or reads after it. Globals that the
  // script defines itself can be read too.
  std::vector<std::string> globals;
  // What import() may load; null means nothing.
  const Modules* modules = nullptr;
};

struct Limits {
  // Wall-clock time a run may take.
  std::chrono::milliseconds timeout{3000};
  // Bytes the values of a run (strings, arrays, maps, frames, ...) may hold
  // at once; what a run frees is given back.
  int64_t max_alloc_bytes = 64ll << 20;
  // Nested script function calls.
  int max_call_depth = 1000;
  // Native stack the evaluator may use; must stay well below the stack of
  // the thread that runs scripts.
  size_t max_stack_bytes = 1u << 20;
};

struct RunOptions {
  Limits limits;
  // Ends the run with "context canceled" when stop is requested.
  std::stop_token stop;
  // Values of declared globals (others are undefined).
  std::map<std::string, Value, std::less<>> globals;
  // Builtin modules bound for this run, replacing those of Modules under the
  // same name (the name must be known to Modules when compiling, so the
  // import resolves).
  std::map<std::string, ValueMap, std::less<>> modules;
  // Where fmt.print and friends write; standard output when empty.
  std::function<void(std::string_view)> print;
};

// The globals after a run. The values stay valid while the result lives.
class RunResult {
 public:
  RunResult(RunResult&&) noexcept;
  RunResult& operator=(RunResult&&) noexcept;
  ~RunResult();
  // The global's value; undefined when the program has no such global.
  Value Get(std::string_view name) const;
  // Bytes of the run's allocation budget that its live values leave: what
  // copying the results out (ToHost with a HostBudget) may take, so that
  // the run and its copies together stay within the budget.
  int64_t budget_left() const;

 private:
  friend class Program;
  RunResult();
  std::shared_ptr<const detail::ProgramData> program_;
  // The heap goes first: it empties every container while all are alive.
  std::vector<Value> globals_;
  std::unique_ptr<detail::Heap> heap_;
};

// Inside a run (in a native function of the host), the bytes the run's
// allocation budget has left: what the function may build, beyond which it
// should fail rather than make the value. INT64_MAX outside a run.
int64_t AllocationBudgetLeft();

class Program {
 public:
  static Result<std::shared_ptr<const Program>> Compile(std::string_view source,
                                                        const CompileOptions& options);
  // Runs the program once. Thread-safe. Limit overruns fail with the kinds
  // kDeadlineExceeded, kCanceled and kResourceExhausted. An exception
  // thrown by a host's native function is no script error: it passes
  // through, after the run's values are released, for the host to report
  // as its own fault.
  Result<RunResult> Run(RunOptions options) const;
  ~Program();

 private:
  explicit Program(std::shared_ptr<const detail::ProgramData> data);
  std::shared_ptr<const detail::ProgramData> data_;
};

}  // namespace pontrel::platform::tengo
