#include "platform/tengo/host_value.h"

namespace pontrel::platform::tengo {

namespace {

Value ToValueDepth(const HostValue& h, int depth) {
  if (depth > kMaxConvertDepth) return Value();
  struct Visitor {
    int depth;
    Value operator()(std::monostate) const { return Value(); }
    Value operator()(bool b) const { return Value::Bool(b); }
    Value operator()(int64_t i) const { return Value::Int(i); }
    Value operator()(double f) const { return Value::Float(f); }
    Value operator()(const std::string& s) const { return Value::String(s); }
    Value operator()(const HostBytes& b) const { return Value::Bytes(b.data); }
    Value operator()(const HostList& l) const {
      ValueArray items;
      items.reserve(l.size());
      for (const HostValue& x : l) items.push_back(ToValueDepth(x, depth + 1));
      return Value::Array(std::move(items));
    }
    Value operator()(const HostMap& m) const {
      ValueMap out;
      for (const auto& [k, x] : m) out.emplace(k, ToValueDepth(x, depth + 1));
      return Value::Map(std::move(out));
    }
  };
  return std::visit(Visitor{depth}, h.v);
}

// Values that share parts could expand without end; conversion stops
// after this many nodes.
constexpr int64_t kMaxConvertNodes = 1 << 18;

HostValue ToHostDepth(const Value& v, int depth, int64_t& nodes) {
  if (depth > kMaxConvertDepth || ++nodes > kMaxConvertNodes) return HostValue();
  switch (v.kind()) {
    case Kind::kUndefined:
    case Kind::kFunction:
    case Kind::kNative: return HostValue();
    case Kind::kBool: return HostValue(v.AsBool());
    case Kind::kInt: return HostValue(v.AsInt());
    case Kind::kChar: return HostValue(int64_t{v.AsChar()});
    case Kind::kTime: return HostValue(v.AsTime());
    case Kind::kFloat: return HostValue(v.AsFloat());
    case Kind::kString: return HostValue(v.Str());
    case Kind::kBytes: return HostValue(HostBytes{v.Str()});
    case Kind::kError: return ToHostDepth(v.ErrorPayload(), depth + 1, nodes);
    case Kind::kArray:
    case Kind::kImmutableArray: {
      HostList l;
      l.reserve(v.Items().size());
      for (const Value& x : v.Items()) l.push_back(ToHostDepth(x, depth + 1, nodes));
      return HostValue(std::move(l));
    }
    case Kind::kMap:
    case Kind::kImmutableMap: {
      HostMap m;
      for (const auto& [k, x] : v.Members()) m.emplace(k, ToHostDepth(x, depth + 1, nodes));
      return HostValue(std::move(m));
    }
  }
  return HostValue();
}

}  // namespace

Value ToValue(const HostValue& v) { return ToValueDepth(v, 0); }
HostValue ToHost(const Value& v) {
  int64_t nodes = 0;
  return ToHostDepth(v, 0, nodes);
}

}  // namespace pontrel::platform::tengo
