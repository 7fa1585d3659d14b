/*
 * Builds, prints, compares and frees the script's values, and keeps part of the bookkeeping of the
 * run that makes them. A thread-local heap pointer tells whether a run is active: while it is set,
 * Make charges new objects to that heap and tracks those that can refer to other values, so that
 * DropAll can break cycles. Printing and comparing walk nested values recursively, under limits on
 * depth and on bytes or steps. Container destructors pass last references to a per-thread queue
 * that frees them in a loop. The factories pair a kind with its object type, and the accessors
 * cast on the strength of that pairing.
 */
#include "platform/tengo/value.h"

#include <cmath>
#include <utility>

#include "platform/tengo/heap.h"
#include "platform/tengo/module_util.h"
#include "platform/tengo/stdlib.h"
#include "platform/text/strconv.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::tengo {

namespace detail {

// Returns a reference so that the caller can set the thread's heap as well as read it; null means
// no run is active on this thread.
Heap*& CurrentHeap() {
  thread_local Heap* heap = nullptr;
  return heap;
}

// Holds weak references, so tracking keeps no object alive. Expired entries are swept only when
// the list reaches the threshold, which then becomes twice the survivors but at least 4096: 5000
// survivors give 10000, 1000 give 4096. Doubling keeps the average cost of a sweep per tracked
// object constant.
void Heap::Track(const std::shared_ptr<Object>& obj) {
  if (objects_.size() >= compact_at_) {
    std::erase_if(objects_, [](const std::weak_ptr<Object>& w) { return w.expired(); });
    compact_at_ = std::max<size_t>(4096, objects_.size() * 2);
  }
  objects_.push_back(obj);
}

void Heap::DropAll() {
  // Strong references to all survivors are taken before the first Clear, because clearing one
  // object can release the last other reference to the next. An array that contains itself never
  // reaches a count of zero until its items are dropped here.
  std::vector<std::shared_ptr<Object>> alive;
  alive.reserve(objects_.size());
  for (const auto& w : objects_) {
    if (auto p = w.lock()) alive.push_back(std::move(p));
  }
  objects_.clear();
  for (const auto& p : alive) p->Clear();
}

struct Reaper {
  std::vector<std::shared_ptr<Object>> pending;
  bool draining = false;

  static Reaper& Get() {
    thread_local Reaper reaper;
    return reaper;
  }
  void Bury(Value& v) {
    // Takes only a last reference. An object with other owners stays in its Value, and its count
    // drops when the container's storage goes. A buried Value keeps its kind but loses its object,
    // so this suits only values about to be destroyed.
    if (v.obj_ && v.obj_.use_count() == 1) pending.push_back(std::move(v.obj_));
  }
  // Runs at the end of a container's destructor: the outermost one frees
  // everything buried meanwhile, one object at a time.
  void Drain() {
    // For a chain a, b, c, the destructor of a buries b and starts the loop. Freeing b buries c
    // and calls Drain again, which returns here, and the outer loop then frees c.
    if (draining) return;
    draining = true;
    while (!pending.empty()) {
      // The reference leaves the vector before it is released, since that release can push to
      // pending and reallocate it.
      std::shared_ptr<Object> p = std::move(pending.back());
      pending.pop_back();
      p.reset();
    }
    draining = false;
  }
};

void BuryValues(std::vector<Value>& values) {
  Reaper& r = Reaper::Get();
  for (Value& v : values) r.Bury(v);
  r.Drain();
}

}  // namespace detail

ArrayObject::~ArrayObject() { detail::BuryValues(items); }
MapObject::~MapObject() {
  detail::Reaper& r = detail::Reaper::Get();
  for (auto& [k, v] : members) r.Bury(v);
  r.Drain();
}
ErrorObject::~ErrorObject() {
  detail::Reaper& r = detail::Reaper::Get();
  r.Bury(payload);
  r.Drain();
}

namespace {

// Outside a run the object is neither charged nor tracked. The charge is given back by the Object
// destructor.
template <typename T>
Value Make(Kind kind, std::shared_ptr<T> obj, int64_t cost) {
  if (detail::Heap* heap = detail::CurrentHeap()) {
    heap->Adopt(*obj, cost);
    // Strings hold no values, so they cannot be part of a cycle and need no tracking.
    if constexpr (!std::is_same_v<T, StringObject>) heap->Track(obj);
  }
  return Value::FromObject(kind, std::move(obj));
}

// The outermost value has depth 0, so 201 levels are written before "..." appears. This also ends
// the printing of an array that contains itself.
constexpr int kMaxReprDepth = 200;
// 4 MiB, tested before an element is written rather than during it, so the result can run past it.
// Needed beside the depth limit because an array holding itself twice doubles its text at each
// level.
constexpr size_t kMaxReprBytes = 4 << 20;

void AppendRepr(std::string& out, const Value& v, int depth);

void AppendItems(std::string& out, const Value& v, int depth) {
  out += '[';
  bool first = true;
  for (const Value& item : v.Items()) {
    if (out.size() > kMaxReprBytes) {
      out += "...";
      break;
    }
    if (!first) out += ", ";
    first = false;
    AppendRepr(out, item, depth + 1);
  }
  out += ']';
}

// Keys are written unquoted and in the map's sorted order: b = 1 and a = "x" give {a: "x", b: 1}.
void AppendMembers(std::string& out, const Value& v, int depth) {
  out += '{';
  bool first = true;
  for (const auto& [k, item] : v.Members()) {
    if (out.size() > kMaxReprBytes) {
      out += "...";
      break;
    }
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    AppendRepr(out, item, depth + 1);
  }
  out += '}';
}

void AppendRepr(std::string& out, const Value& v, int depth) {
  if (depth > kMaxReprDepth || out.size() > kMaxReprBytes) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::kUndefined: out += "<undefined>"; return;
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(v.AsInt()); return;
    case Kind::kFloat: text::AppendFloat(out, v.AsFloat(), 'f', -1, 64); return;
    case Kind::kChar: unicode::AppendRune(out, static_cast<char32_t>(v.AsChar())); return;
    case Kind::kString: {
      // Inside a run the text is checked against the budget as it grows:
      // many references to one large string would each be quoted in full.
      if (detail::Heap* heap = detail::CurrentHeap()) {
        std::string quoted = detail::QuoteBounded(v.Str());
        heap->Ensure(detail::StringCost(out.size() + quoted.size()));
        out += quoted;
        return;
      }
      text::AppendQuote(out, v.Str());
      return;
    }
    // Bytes go in raw, without quotes, even inside an array. Their length is known beforehand, so
    // the budget is checked before anything is copied.
    case Kind::kBytes:
      if (detail::Heap* heap = detail::CurrentHeap()) {
        heap->Ensure(detail::StringCost(out.size() + v.Str().size()));
      }
      out += v.Str();
      return;
    case Kind::kArray:
    case Kind::kImmutableArray: AppendItems(out, v, depth); return;
    case Kind::kMap:
    case Kind::kImmutableMap: AppendMembers(out, v, depth); return;
    case Kind::kError:
      out += "error: ";
      AppendRepr(out, v.ErrorPayload(), depth + 1);
      return;
    case Kind::kTime: out += detail::TimeString(v.AsTime()); return;
    case Kind::kFunction: out += "<compiled-function>"; return;
    case Kind::kNative: out += "<builtin-function>"; return;
  }
}

// Values that share parts can make a comparison exponential; a run gives up
// after this many steps, and a comparison outside any run answers false.
constexpr int64_t kMaxEqualsSteps = 1 << 20;

// The steps counter is shared by the whole recursion. Two separately built towers of arrays, each
// level holding the one below twice, need 2,097,151 steps at 20 levels, which is over the limit of
// 1,048,576.
bool EqualsDepth(const Value& a, const Value& b, int depth, int64_t& steps) {
  if (depth > kMaxReprDepth) return a.object() == b.object();
  if (++steps > kMaxEqualsSteps) {
    if (detail::CurrentHeap()) throw detail::ScriptError{"comparison too complex"};
    return false;
  }
  // Scalars are not converted: int 1 and float 1.0 differ, and so do a string and bytes with the
  // same content.
  if (a.kind() != b.kind()) {
    // Mutable and immutable forms of arrays and maps compare by content.
    if (a.IsArray() && b.IsArray()) {
    } else if (a.IsMap() && b.IsMap()) {
    } else {
      return false;
    }
  }
  switch (a.kind()) {
    case Kind::kUndefined: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt: return a.AsInt() == b.AsInt();
    case Kind::kFloat: return a.AsFloat() == b.AsFloat();
    case Kind::kChar: return a.AsChar() == b.AsChar();
    case Kind::kTime: return a.AsTime() == b.AsTime();
    case Kind::kString:
    case Kind::kBytes: return a.Str() == b.Str();
    case Kind::kArray:
    case Kind::kImmutableArray: {
      // The same object is equal without a look at its items. This ends the comparison of a cyclic
      // array with itself, and makes an array holding NaN equal to itself although NaN alone is
      // not.
      if (a.object() == b.object()) return true;
      const ValueArray& x = a.Items();
      const ValueArray& y = b.Items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!EqualsDepth(x[i], y[i], depth + 1, steps)) return false;
      }
      return true;
    }
    case Kind::kMap:
    case Kind::kImmutableMap: {
      if (a.object() == b.object()) return true;
      const ValueMap& x = a.Members();
      const ValueMap& y = b.Members();
      // With equal sizes, finding each key of x in y proves that the key sets are the same.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !EqualsDepth(v, it->second, depth + 1, steps)) return false;
      }
      return true;
    }
    case Kind::kError: return EqualsDepth(a.ErrorPayload(), b.ErrorPayload(), depth + 1, steps);
    case Kind::kFunction:
    case Kind::kNative: return a.object() == b.object();
  }
  return false;
}

}  // namespace

// The kind must match the concrete type of obj, because the accessors cast without checking.
// Nothing is charged or tracked here.
Value Value::FromObject(Kind kind, std::shared_ptr<Object> obj) {
  Value v;
  v.kind_ = kind;
  v.obj_ = std::move(obj);
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.u_.b = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.u_.i = i;
  return v;
}
Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.u_.f = f;
  return v;
}
Value Value::Char(int32_t c) {
  Value v;
  v.kind_ = Kind::kChar;
  v.u_.c = c;
  return v;
}
Value Value::Time(int64_t unix_nanos) {
  Value v;
  v.kind_ = Kind::kTime;
  v.u_.i = unix_nanos;
  return v;
}
Value Value::String(std::string s) {
  // The size is read in its own statement because the string is moved from in the next one.
  int64_t cost = detail::StringCost(s.size());
  return Make(Kind::kString, std::make_shared<StringObject>(std::move(s)), cost);
}
Value Value::Bytes(std::string b) {
  int64_t cost = detail::StringCost(b.size());
  return Make(Kind::kBytes, std::make_shared<StringObject>(std::move(b)), cost);
}
// Immutability lives only in the kind. Both forms share ArrayObject, and Items() gives a writable
// reference to either, so code that writes must check the kind first. The extra one in the cost
// makes an empty array count too: 3 items cost 4 times kValueCost.
Value Value::Array(ValueArray items, bool immutable) {
  int64_t cost = detail::kValueCost * static_cast<int64_t>(items.size() + 1);
  return Make(immutable ? Kind::kImmutableArray : Kind::kArray,
              std::make_shared<ArrayObject>(std::move(items)), cost);
}
Value Value::Map(ValueMap items, bool immutable) {
  // An entry counts as three values, so 3 entries cost 12 times kValueCost.
  int64_t cost = 3 * detail::kValueCost * static_cast<int64_t>(items.size() + 1);
  return Make(immutable ? Kind::kImmutableMap : Kind::kMap,
              std::make_shared<MapObject>(std::move(items)), cost);
}
Value Value::Error(Value payload) {
  return Make(Kind::kError, std::make_shared<ErrorObject>(std::move(payload)),
              detail::kValueCost);
}
Value Value::Native(std::string name, NativeFn fn) {
  // Goes around Make, so a native function is neither charged to the run nor tracked by it.
  return FromObject(Kind::kNative, std::make_shared<NativeObject>(std::move(name), std::move(fn)));
}

// The returned reference lives as long as the string object, as a published cache is not replaced.
// The text must not change after the first call, or the runes would no longer match it.
const std::vector<int32_t>& StringObject::Runes() const {
  if (const auto* r = runes.load(std::memory_order_acquire)) return *r;
  auto fresh = std::make_unique<std::vector<int32_t>>();
  std::string_view s = text;
  while (!s.empty()) {
    unicode::DecodedRune r = unicode::DecodeRune(s);
    fresh->push_back(static_cast<int32_t>(r.rune));
    s.remove_prefix(r.size);
  }
  const std::vector<int32_t>* expected = nullptr;
  // Threads may decode at the same time, but one pointer wins. The winner hands ownership to the
  // object, whose destructor deletes it; a loser gets the winning pointer in expected, and its own
  // copy is freed on return.
  if (runes.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *expected;
}

const std::string& Value::Str() const { return static_cast<StringObject*>(obj_.get())->text; }
ValueArray& Value::Items() const { return static_cast<ArrayObject*>(obj_.get())->items; }
ValueMap& Value::Members() const { return static_cast<MapObject*>(obj_.get())->members; }
const Value& Value::ErrorPayload() const {
  return static_cast<ErrorObject*>(obj_.get())->payload;
}
const NativeObject& Value::AsNative() const { return *static_cast<NativeObject*>(obj_.get()); }

bool Value::IsFalsy() const {
  switch (kind_) {
    case Kind::kUndefined: return true;
    case Kind::kBool: return !u_.b;
    case Kind::kInt: return u_.i == 0;
    // Only NaN is falsy among floats; 0.0 is truthy, unlike the int 0.
    case Kind::kFloat: return std::isnan(u_.f);
    case Kind::kChar: return u_.c == 0;
    case Kind::kString:
    case Kind::kBytes: return Str().empty();
    case Kind::kArray:
    case Kind::kImmutableArray: return Items().empty();
    case Kind::kMap:
    case Kind::kImmutableMap: return Members().empty();
    case Kind::kError: return true;
    case Kind::kTime: return u_.i == detail::kZeroTime;
    case Kind::kFunction:
    case Kind::kNative: return false;
  }
  return true;
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kUndefined: return "undefined";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kChar: return "char";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kArray: return "array";
    case Kind::kImmutableArray: return "immutable-array";
    case Kind::kMap: return "map";
    case Kind::kImmutableMap: return "immutable-map";
    case Kind::kError: return "error";
    case Kind::kTime: return "time";
    case Kind::kFunction: return "compiled-function";
    case Kind::kNative: return "builtin-function:" + AsNative().name;
  }
  return "undefined";
}

std::string Value::Repr() const {
  std::string out;
  AppendRepr(out, *this, 0);
  return out;
}

// The plain form applies to the outermost value only: the string a gives a, but an array holding
// it gives ["a"], and an undefined item inside an array still shows as <undefined>.
std::string Value::Text() const {
  if (kind_ == Kind::kString || kind_ == Kind::kBytes) return Str();
  if (kind_ == Kind::kUndefined) return "";
  return Repr();
}

Error WrongNumArgumentsError() { return Error("wrong number of arguments", ErrorKind::kInvalidArgument); }

Error InvalidArgumentTypeError(std::string_view name, std::string_view expected,
                               const Value& found) {
  return Error("invalid type for argument '" + std::string(name) + "': expected " +
                   std::string(expected) + ", found " + found.TypeName(),
               ErrorKind::kInvalidArgument);
}

// Each call starts with a fresh step count. Inside a run, passing the limit throws ScriptError
// instead of returning, so callers must allow for that.
bool Value::Equals(const Value& other) const {
  int64_t steps = 0;
  return EqualsDepth(*this, other, 0, steps);
}

}  // namespace pontrel::platform::tengo
