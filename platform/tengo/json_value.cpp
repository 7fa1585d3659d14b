/*
 * Converts in both directions between script values and Boost.JSON trees by recursive descent,
 * with nesting depth counted from 0 at the root. The two directions treat limits differently.
 * Decoding replaces whatever lies too deep with undefined and charges strings, arrays and objects
 * to the run's allocation budget. Encoding gives up as a whole, and one node counter is shared by
 * the entire walk.
 */
#include "platform/tengo/json_value.h"

#include <boost/json.hpp>

#include "platform/tengo/heap.h"
#include "platform/tengo/host_value.h"
#include "platform/tengo/module_util.h"
#include "platform/tengo/stdlib.h"

namespace pontrel::platform::tengo {

namespace {

Value FromJsonDepth(const boost::json::value& v, bool as_ints, int depth) {
  // A value at exactly kMaxConvertDepth is still converted; one level further down becomes
  // undefined while its container is kept, so the caller sees no failure.
  if (depth > kMaxConvertDepth) return Value();
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value::Bool(v.get_bool());
    case boost::json::kind::int64:
      return as_ints ? Value::Int(v.get_int64()) : Value::Float(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      // An unsigned value above INT64_MAX has no int form, so 9223372036854775808 becomes a float
      // even with as_ints set.
      if (as_ints && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
        return Value::Int(static_cast<int64_t>(v.get_uint64()));
      return Value::Float(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return Value::Float(v.get_double());
    // Inside a run each value is checked against the budget before it is
    // made, so decoding a large text stops at the budget, not after it.
    case boost::json::kind::string:
      detail::EnsureBytes(detail::StringCost(v.get_string().size()));
      return Value::String(std::string(v.get_string()));
    case boost::json::kind::array: {
      // The extra one pays for the array itself, so an empty array is still charged. This must run
      // before the reserve, which allocates for all elements at once.
      detail::EnsureBytes(detail::kValueCost * static_cast<int64_t>(v.get_array().size() + 1));
      ValueArray items;
      items.reserve(v.get_array().size());
      for (const auto& x : v.get_array()) items.push_back(FromJsonDepth(x, as_ints, depth + 1));
      return Value::Array(std::move(items));
    }
    case boost::json::kind::object: {
      // Two members are charged 3 * 3 = 9 value costs, before any key is copied.
      detail::EnsureBytes(3 * detail::kValueCost *
                          static_cast<int64_t>(v.get_object().size() + 1));
      ValueMap m;
      for (const auto& kv : v.get_object())
        m[std::string(kv.key())] = FromJsonDepth(kv.value(), as_ints, depth + 1);
      return Value::Map(std::move(m));
    }
  }
  return Value();
}

// 262144 nodes. Shared parts are counted at every visit, since the JSON tree holds a separate copy
// for each.
constexpr int64_t kMaxConvertNodes = 1 << 18;

bool ToJsonDepth(const Value& v, boost::json::value& out, int depth, int64_t& nodes) {
  if (depth > kMaxConvertDepth || ++nodes > kMaxConvertNodes) return false;
  switch (v.kind()) {
    case Kind::kUndefined:
    case Kind::kFunction:
    case Kind::kNative: out = nullptr; return true;
    case Kind::kBool: out = v.AsBool(); return true;
    case Kind::kInt: out = v.AsInt(); return true;
    case Kind::kChar: out = static_cast<int64_t>(v.AsChar()); return true;
    case Kind::kFloat: out = v.AsFloat(); return true;
    case Kind::kString:
    case Kind::kBytes: out = boost::json::string(v.Str()); return true;
    case Kind::kTime: out = boost::json::string(detail::TimeString(v.AsTime())); return true;
    // The error and its payload each take a node and a level, so nested errors meet the same
    // limits as arrays.
    case Kind::kError: return ToJsonDepth(v.ErrorPayload(), out, depth + 1, nodes);
    case Kind::kArray:
    case Kind::kImmutableArray: {
      boost::json::array arr;
      arr.reserve(v.Items().size());
      for (const Value& x : v.Items()) {
        boost::json::value item;
        // A failure below abandons the whole conversion; out is assigned only once the container
        // is complete.
        if (!ToJsonDepth(x, item, depth + 1, nodes)) return false;
        arr.push_back(std::move(item));
      }
      out = std::move(arr);
      return true;
    }
    case Kind::kMap:
    case Kind::kImmutableMap: {
      boost::json::object obj;
      for (const auto& [k, x] : v.Members()) {
        boost::json::value item;
        if (!ToJsonDepth(x, item, depth + 1, nodes)) return false;
        obj[k] = std::move(item);
      }
      out = std::move(obj);
      return true;
    }
  }
  return false;
}

}  // namespace

Value FromJson(const boost::json::value& v, bool as_ints) { return FromJsonDepth(v, as_ints, 0); }

Result<boost::json::value> ToJson(const Value& v) {
  boost::json::value out;
  int64_t nodes = 0;
  if (!ToJsonDepth(v, out, 0, nodes)) return Fail("value too deeply nested or too large for JSON");
  return out;
}

}  // namespace pontrel::platform::tengo
