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
HostValue ToHost(const Value& v);

}  // namespace pontrel::platform::tengo
