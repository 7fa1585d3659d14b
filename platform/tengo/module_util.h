#pragma once
// Internal helpers for writing module functions in C++. Failures are thrown
// as ScriptError and end the run at the calling expression.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/tengo/value.h"

namespace pontrel::platform::tengo::detail {

using Args = std::span<const Value>;

void AddFn(ValueMap& m, std::string name, std::function<Value(Args)> fn);
void AddEnvFn(ValueMap& m, std::string name, std::function<Value(Args, const CallEnv&)> fn);
void WantArgs(Args a, size_t n);
// Arguments converted as the standard modules take them; a wrong kind is
// the invalid-argument error naming the argument.
std::string ArgStr(Args a, size_t i, const char* name);
int64_t ArgInt(Args a, size_t i, const char* name);
double ArgFloat(Args a, size_t i, const char* name);
std::string ArgBytes(Args a, size_t i, const char* name);
// An error value holding the text (what module functions return for a
// failure the script may handle).
Value WrapError(std::string msg);
// "first", "second", ... for argument positions.
extern const char* const kArgNames[8];
// Throws when n more bytes would pass the run's allocation budget. Module
// functions call it with the size of what they are about to build, before
// building it.
void EnsureBytes(int64_t n);
// What an array of n strings of `bytes` bytes in all is charged.
int64_t StringArrayCost(int64_t n, int64_t bytes);
// Ends the run when its deadline has passed or a stop was requested;
// functions that loop over a large input call it as they go. The form
// without a CallEnv reads the running run's (nothing outside a run).
void CheckDeadline(const CallEnv& env);
void CheckDeadline();
// Go's Quote of s, built a slice at a time with the budget and the
// deadline checked before each slice is added (escapes make up to four
// bytes of one).
std::string QuoteBounded(std::string_view s);

}  // namespace pontrel::platform::tengo::detail
