#pragma once
// Value: one value of the Tengo scripting language as the interpreter and
// its host see it. Scalars (undefined, bool, int, float, char, time) are held
// inline; strings, bytes, arrays, maps, errors and functions live in shared
// objects, so copying a Value is cheap and two copies of an array or a map
// are the same array or map, as in the language.
//
// Values made during a run belong to that run: they stay valid while the
// run's result (RunResult) lives, after which their contents are dropped to
// break reference cycles. Convert to HostValue to keep anything longer.
// A Value is not thread-safe; one run uses its values on one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::tengo {

enum class Kind : uint8_t {
  kUndefined,
  kBool,
  kInt,
  kFloat,
  kChar,
  kString,
  kBytes,
  kArray,
  kImmutableArray,
  kMap,
  kImmutableMap,
  kError,
  kTime,
  kFunction,  // a script function (closure)
  kNative,    // a function of the host or of a builtin module
};

class Value;
using ValueArray = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

namespace detail {
// Bytes held by the live objects of one run.
struct Budget {
  int64_t live = 0;
};
}  // namespace detail

struct Object {
  virtual ~Object() {
    if (budget) budget->live -= charged;
  }
  // Drops references to other values (end of a run).
  virtual void Clear() {}
  // The run that made the object, and what it was charged; given back when
  // the object goes, so the budget bounds live memory.
  std::shared_ptr<detail::Budget> budget;
  int64_t charged = 0;
};

struct StringObject;
struct ArrayObject;
struct MapObject;
struct ErrorObject;
struct NativeObject;
struct CallEnv;
namespace detail {
struct Reaper;
}  // namespace detail

// A function of the host. It gets the arguments and the run's environment,
// and returns a value, or an error that ends the run with its message.
using NativeFn = std::function<Result<Value>(std::span<const Value> args, const CallEnv& env)>;

class Value {
 public:
  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value Char(int32_t c);
  static Value String(std::string s);
  static Value Bytes(std::string b);
  static Value Array(ValueArray items, bool immutable = false);
  static Value Map(ValueMap items, bool immutable = false);
  static Value Error(Value payload);
  static Value Time(int64_t unix_nanos);
  static Value Native(std::string name, NativeFn fn);
  static Value FromObject(Kind kind, std::shared_ptr<Object> obj);

  Kind kind() const { return kind_; }
  bool IsUndefined() const { return kind_ == Kind::kUndefined; }
  bool IsArray() const { return kind_ == Kind::kArray || kind_ == Kind::kImmutableArray; }
  bool IsMap() const { return kind_ == Kind::kMap || kind_ == Kind::kImmutableMap; }
  bool IsStringLike() const { return kind_ == Kind::kString || kind_ == Kind::kBytes; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  double AsFloat() const { return u_.f; }
  int32_t AsChar() const { return u_.c; }
  int64_t AsTime() const { return u_.i; }
  // Text of a string or bytes value.
  const std::string& Str() const;
  ValueArray& Items() const;  // array or immutable array
  ValueMap& Members() const;  // map or immutable map
  const Value& ErrorPayload() const;
  const NativeObject& AsNative() const;
  const std::shared_ptr<Object>& object() const { return obj_; }

  // The language's truthiness: 0, 0.0 (NaN), '\0', "", empty bytes, arrays
  // and maps, undefined, false, every error and the zero time are falsy.
  bool IsFalsy() const;
  // "int", "immutable-map", "builtin-function:len", ...
  std::string TypeName() const;
  // The value's literal-like text: strings quoted, undefined "<undefined>".
  std::string Repr() const;
  // Tengo's ToString: strings and bytes as their text, undefined as "",
  // everything else as Repr().
  std::string Text() const;
  // Deep equality as the language's == operator defines it.
  bool Equals(const Value& other) const;

 private:
  friend struct detail::Reaper;
  Kind kind_ = Kind::kUndefined;
  union {
    bool b;
    int64_t i;
    double f;
    int32_t c;
  } u_{.i = 0};
  std::shared_ptr<Object> obj_;
};

struct StringObject final : Object {
  explicit StringObject(std::string s) : text(std::move(s)) {}
  ~StringObject() override { delete runes.load(std::memory_order_acquire); }
  // The text's runes, decoded on first use; strings are shared between
  // runs (constants of modules), so the cache is published atomically.
  const std::vector<int32_t>& Runes() const;
  std::string text;

 private:
  mutable std::atomic<const std::vector<int32_t>*> runes{nullptr};
};
// Containers take their contents apart without recursion when they go, so
// a long chain of nested values cannot exhaust the stack.
struct ArrayObject final : Object {
  explicit ArrayObject(ValueArray v) : items(std::move(v)) {}
  ~ArrayObject() override;
  void Clear() override { ValueArray().swap(items); }
  ValueArray items;
};
struct MapObject final : Object {
  explicit MapObject(ValueMap m) : members(std::move(m)) {}
  ~MapObject() override;
  void Clear() override { ValueMap().swap(members); }
  ValueMap members;
};
struct ErrorObject final : Object {
  explicit ErrorObject(Value v) : payload(std::move(v)) {}
  ~ErrorObject() override;
  void Clear() override { payload = Value(); }
  Value payload;
};
struct NativeObject final : Object {
  NativeObject(std::string n, NativeFn f) : name(std::move(n)), fn(std::move(f)) {}
  std::string name;
  NativeFn fn;
};

// The interpreter's own error texts, for native functions that check their
// arguments the way the builtins do:
//   "wrong number of arguments"
//   "invalid type for argument 'first': expected map, found int"
Error WrongNumArgumentsError();
Error InvalidArgumentTypeError(std::string_view name, std::string_view expected,
                               const Value& found);

// What a native function may know of the run that calls it: blocking work
// should end by the deadline or when stop is requested.
struct CallEnv {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
  // Where the run's printing goes (fmt.print and friends).
  const std::function<void(std::string_view)>* print = nullptr;
};

}  // namespace pontrel::platform::tengo
