#pragma once
// HostValue: a plain C++ value for what crosses between the host and a
// script: nothing, bool, int64, double, string, bytes, list, map. Script
// values convert to it and back (ToHost, ToValue); kinds with no host form
// convert as: char to int, time to int (Unix nanoseconds), error to its
// payload, functions to nothing.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/tengo/value.h"

namespace pontrel::platform::tengo {

struct HostValue;
using HostList = std::vector<HostValue>;
using HostMap = std::map<std::string, HostValue, std::less<>>;
struct HostBytes {
  std::string data;
  bool operator==(const HostBytes&) const = default;
};

struct HostValue {
  std::variant<std::monostate, bool, int64_t, double, std::string, HostBytes, HostList, HostMap> v;
  HostValue() = default;
  template <typename T>
  HostValue(T x) : v(std::move(x)) {}  // NOLINT: implicit by design
  HostValue(const char* s) : v(std::string(s)) {}
  HostValue(int i) : v(int64_t{i}) {}
  bool operator==(const HostValue&) const = default;
};

// Nesting deeper than this converts to nothing (cycles end there too), as
// does everything past about 260 thousand nodes.
inline constexpr int kMaxConvertDepth = 200;

Value ToValue(const HostValue& v);

// What a conversion to host values may copy. Values of a run share their
// parts (forty references to one large string are one string), while the
// host form copies each reference, so a conversion is bounded by bytes too.
struct HostBudget {
  // Bytes the copies may take, charged as the run charges its values; what
  // is left after the conversion.
  int64_t bytes = 0;
};

// Inside a run (a native function converting its arguments) the copies are
// charged against what the run's allocation budget leaves, and passing it
// ends the run with "object allocation limit exceeded". Outside a run
// nothing bounds the copies; use the HostBudget form there.
HostValue ToHost(const Value& v);
// Fails with "object allocation limit exceeded" (kResourceExhausted) before
// copying past budget.bytes; on success budget.bytes is reduced by what was
// copied.
Result<HostValue> ToHost(const Value& v, HostBudget& budget);

}  // namespace pontrel::platform::tengo
