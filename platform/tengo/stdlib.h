#pragma once
// Internal: the builtin functions, the format engine and the standard
// modules.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/tengo/value.h"

namespace pontrel::platform::tengo::detail {

inline constexpr int kMaxConvertDepthInternal = 200;

// Go's zero time has no place in Unix nanoseconds; this stands for it.
inline constexpr int64_t kZeroTime = INT64_MIN;

// "2006-01-02 15:04:05.999999999 +0000 UTC", as Go's Time.String.
std::string TimeString(int64_t unix_nanos);

// Tengo's format: Go's fmt verbs applied to script values. Throws
// ScriptError past the allocation budget.
std::string Format(std::string_view format, std::span<const Value> args);

// Names of the builtin functions, in slot order, and the value of each.
std::span<const std::string_view> BuiltinNames();
const Value& BuiltinValue(int index);

// "invalid type for argument 'first': expected string, found int"
[[noreturn]] void ThrowArgType(const char* name, const char* expected, const Value& found);
[[noreturn]] void ThrowArgCount();

// Deep copy with the budget charged; throws ScriptError when too deep.
Value DeepCopy(const Value& v, int depth = 0);

ValueMap FmtModule();
ValueMap TextModule();
ValueMap MathModule();
ValueMap TimesModule();
ValueMap JsonModule();
ValueMap Base64Module();
ValueMap HexModule();
ValueMap RandModule();
extern const char kEnumModuleSource[];

}  // namespace pontrel::platform::tengo::detail
