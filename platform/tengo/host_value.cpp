/*
 * Converts between script values and host values by walking the nested structure recursively in
 * both directions. ToValue visits the host variant and builds script values; both forms of ToHost
 * hand the walk to one HostConverter, which counts nodes and bytes and charges a copy before
 * making it. When the bytes run out it throws OverBudget, an exception that stays inside these
 * functions: one form turns it into a ScriptError that ends the run, the other into a failed
 * Result. Depth and node limits raise no error; what lies past them becomes an empty value.
 */
#include "platform/tengo/host_value.h"

#include <cstdint>

#include "platform/tengo/heap.h"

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

// What a host list element and a host map member cost besides their
// contents (the variant, the tree node).
constexpr int64_t kHostNodeCost = 64;

struct OverBudget {};

class HostConverter {
 public:
  explicit HostConverter(int64_t budget) : left_(budget) {}

  HostValue Convert(const Value& v, int depth) {
    // Depth is tested first, so a node cut off by depth is not counted. The array or map around a
    // cut node keeps its place for it, holding an empty value.
    if (depth > kMaxConvertDepth || ++nodes_ > kMaxConvertNodes) return HostValue();
    switch (v.kind()) {
      case Kind::kUndefined:
      case Kind::kFunction:
      case Kind::kNative: return HostValue();
      case Kind::kBool: return HostValue(v.AsBool());
      case Kind::kInt: return HostValue(v.AsInt());
      case Kind::kChar: return HostValue(int64_t{v.AsChar()});
      case Kind::kTime: return HostValue(v.AsTime());
      case Kind::kFloat: return HostValue(v.AsFloat());
      case Kind::kString: Charge(detail::StringCost(v.Str().size())); return HostValue(v.Str());
      case Kind::kBytes:
        Charge(detail::StringCost(v.Str().size()));
        return HostValue(HostBytes{v.Str()});
      case Kind::kError: return Convert(v.ErrorPayload(), depth + 1);
      case Kind::kArray:
      case Kind::kImmutableArray: {
        // Charged before reserve, so a huge array is refused before memory is taken. An array
        // holding just "ab" costs 64 * (1 + 1) = 128 here, then 2 + 32 = 34 for the string: 162 in
        // all.
        Charge(kHostNodeCost * (static_cast<int64_t>(v.Items().size()) + 1));
        HostList l;
        l.reserve(v.Items().size());
        for (const Value& x : v.Items()) l.push_back(Convert(x, depth + 1));
        return HostValue(std::move(l));
      }
      case Kind::kMap:
      case Kind::kImmutableMap: {
        HostMap m;
        for (const auto& [k, x] : v.Members()) {
          Charge(2 * kHostNodeCost + detail::StringCost(k.size()));
          m.emplace(k, Convert(x, depth + 1));
        }
        return HostValue(std::move(m));
      }
    }
    return HostValue();
  }

  int64_t left() const { return left_; }

 private:
  void Charge(int64_t bytes) {
    if (bytes > left_) throw OverBudget{};
    left_ -= bytes;
  }

  int64_t left_;
  int64_t nodes_ = 0;
};

}  // namespace

Value ToValue(const HostValue& v) { return ToValueDepth(v, 0); }

HostValue ToHost(const Value& v) {
  detail::Heap* heap = detail::CurrentHeap();
  HostConverter converter(heap != nullptr ? heap->left() : INT64_MAX);
  try {
    return converter.Convert(v, 0);
  } catch (const OverBudget&) {
    throw detail::ScriptError{"object allocation limit exceeded"};
  }
}

Result<HostValue> ToHost(const Value& v, HostBudget& budget) {
  HostConverter converter(budget.bytes);
  try {
    HostValue out = converter.Convert(v, 0);
    // Reached after a full conversion, so a failed one leaves budget.bytes as it was. Calls that
    // pass the same HostBudget share one allowance.
    budget.bytes = converter.left();
    return out;
  } catch (const OverBudget&) {
    return Fail("object allocation limit exceeded", ErrorKind::kResourceExhausted);
  }
}

}  // namespace pontrel::platform::tengo
