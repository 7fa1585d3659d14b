#pragma once
// Sprintf and Errorf: formatting with Go's fmt verbs, so that the system's
// texts ("LLM with name '%s' already exists", "failed to create base service
// container: %w") are written once, as they stand, and print as they do in
// Go.
//
// Verbs: %v %+v %d %s %q %t %x %X %o %b %c %U %f %F %e %E %g %G %p %w %%,
// with width, precision (also as '*' taken from an int argument) and the
// flags '-', '0', '+', ' ' and '#'. What %v prints:
//   bool                  true / false
//   integers              decimal
//   double, float         FormatFloatG: shortest round-trip digits, the
//                         exponent form when the exponent is below -4 or
//                         from 6 on ("1e+06", "1e-05", "123456", "100")
//   strings, const char*  the text
//   pontrel::Error        its message ("%q" quotes it)
//   std::vector, array    "[a b]", each element formatted with the verb
//   std::map, unordered   "map[k:v k2:v2]", keys in ascending order
//   std::optional         the value, or "<nil>"
//   nullptr               "<nil>"
//   std::chrono durations Go's Duration.String() ("1h30m0s"); %d gives the
//                         count of nanoseconds
//   other types           whatever a FormatValue(std::string& out,
//                         const T& value) found by argument-dependent lookup
//                         appends; that text then takes %v %s %q %x %X.
// Enumerations without a FormatValue print as their number.
//
// Mistakes never crash, throw or read out of bounds; they print Go's
// markers: "%!d(string=hi)" for a verb that does not fit, "%!s(MISSING)"
// for a missing argument, "%!(EXTRA int=3)" for arguments left over,
// "%!(NOVERB)" for a lone '%' at the end. A type that cannot be formatted
// at all is a compile error.
//
// All functions are thread-safe; arguments are only read during the call.

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::text {

// Go's %v of a float64: strconv.FormatFloat(v, 'g', -1, 64).
std::string FormatFloatG(double v);

namespace format_internal {

// One parsed directive, handed to formatters of composite values.
struct Spec {
  char verb = 'v';
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
};

enum class Kind : unsigned char {
  kBool,
  kInt,
  kUint,
  kFloat64,
  kFloat32,
  kString,
  kError,
  kNil,
  kPointer,
  kDuration,   // i holds nanoseconds
  kStringer,   // to_text appends the value's text
  kComposite,  // format appends the whole value for a spec
};

// A type-erased view of one argument; valid while the argument lives.
struct Arg {
  Kind kind;
  const char* type_name;  // Go's spelling, for the markers
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    struct {
      const char* data;
      std::size_t size;
    } s;
    const Error* error;
    const void* obj;
  };
  union {
    void (*to_text)(std::string& out, const void* obj);
    void (*format)(std::string& out, const void* obj, const Spec& spec);
  };
};

// Formats `format` with `args` into out. With `wrapped` non-null, %w takes
// an Error and the first such Error is stored there; otherwise %w prints
// like %v.
void AppendFormat(std::string& out, std::string_view format, const Arg* args,
                  std::size_t count, const Error** wrapped);
// Formats one value for a directive (used for the elements of composites).
void AppendArg(std::string& out, const Arg& arg, const Spec& spec);

Error MakeFormattedError(std::string message, const Error* wrapped);

// Hides FormatValue functions of enclosing namespaces, so that only the
// ones found by argument-dependent lookup count.
void FormatValue() = delete;

template <class T>
concept HasFormatValue = requires(std::string& out, const T& value) { FormatValue(out, value); };

template <class T>
struct IsVectorLike : std::false_type {};
template <class T, class A>
struct IsVectorLike<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsVectorLike<std::array<T, N>> : std::true_type {};

template <class T>
struct IsMapLike : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapLike<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMapLike<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsUnorderedMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsUnorderedMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, signed char>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
  }
}

template <class T>
Arg MakeArg(const T& value);

template <class V>
void FormatSequence(std::string& out, const void* obj, const Spec& spec) {
  const V& seq = *static_cast<const V*>(obj);
  out.push_back('[');
  bool first = true;
  for (const auto& element : seq) {
    if (!first) out.push_back(' ');
    first = false;
    // The cast turns std::vector<bool>'s proxy into a bool.
    AppendArg(out, MakeArg(static_cast<const typename V::value_type&>(element)), spec);
  }
  out.push_back(']');
}

template <class M>
void FormatMap(std::string& out, const void* obj, const Spec& spec) {
  const M& map = *static_cast<const M*>(obj);
  std::vector<const typename M::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  if constexpr (IsUnorderedMap<M>::value) {
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  out.append("map[");
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) out.push_back(' ');
    first = false;
    AppendArg(out, MakeArg(entry->first), spec);
    out.push_back(':');
    AppendArg(out, MakeArg(entry->second), spec);
  }
  out.push_back(']');
}

template <class O>
void FormatOptional(std::string& out, const void* obj, const Spec& spec) {
  const O& opt = *static_cast<const O*>(obj);
  if (opt.has_value()) {
    AppendArg(out, MakeArg(*opt), spec);
  } else {
    out.append("<nil>");
  }
}

template <class T>
void StringerText(std::string& out, const void* obj) {
  FormatValue(out, *static_cast<const T*>(obj));
}

template <class T>
Arg MakeArg(const T& value) {
  Arg arg{};
  arg.to_text = nullptr;
  if constexpr (HasFormatValue<T>) {
    arg.kind = Kind::kStringer;
    arg.type_name = "value";
    arg.obj = &value;
    arg.to_text = &StringerText<T>;
  } else if constexpr (std::is_same_v<T, bool>) {
    arg.kind = Kind::kBool;
    arg.type_name = "bool";
    arg.b = value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    arg.kind = Kind::kNil;
    arg.type_name = "<nil>";
    arg.obj = nullptr;
  } else if constexpr (std::is_same_v<T, Error>) {
    arg.kind = Kind::kError;
    arg.type_name = "error";
    arg.error = &value;
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    return MakeArg(static_cast<std::conditional_t<std::is_signed_v<U>, int64_t, uint64_t>>(
        static_cast<U>(value)));
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, char32_t>) {
    if constexpr (std::is_signed_v<T> || std::is_same_v<T, char32_t> ||
                  std::is_same_v<T, char>) {
      arg.kind = Kind::kInt;
      arg.i = static_cast<int64_t>(value);
      if constexpr (std::is_same_v<T, char>) arg.i = static_cast<unsigned char>(value);
    } else {
      arg.kind = Kind::kUint;
      arg.u = static_cast<uint64_t>(value);
    }
    arg.type_name = IntTypeName<T>();
  } else if constexpr (std::is_same_v<T, float>) {
    arg.kind = Kind::kFloat32;
    arg.type_name = "float32";
    arg.f = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    arg.kind = Kind::kFloat64;
    arg.type_name = "float64";
    arg.f = static_cast<double>(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) {
        arg.kind = Kind::kNil;
        arg.type_name = "<nil>";
        arg.obj = nullptr;
        return arg;
      }
    }
    arg.kind = Kind::kString;
    arg.type_name = "string";
    const std::string_view view(value);
    arg.s.data = view.data();
    arg.s.size = view.size();
  } else if constexpr (IsDuration<T>::value) {
    arg.kind = Kind::kDuration;
    arg.type_name = "time.Duration";
    arg.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
  } else if constexpr (IsVectorLike<T>::value) {
    arg.kind = Kind::kComposite;
    arg.type_name = "slice";
    arg.obj = &value;
    arg.format = &FormatSequence<T>;
  } else if constexpr (IsMapLike<T>::value) {
    arg.kind = Kind::kComposite;
    arg.type_name = "map";
    arg.obj = &value;
    arg.format = &FormatMap<T>;
  } else if constexpr (IsOptional<T>::value) {
    arg.kind = Kind::kComposite;
    arg.type_name = "optional";
    arg.obj = &value;
    arg.format = &FormatOptional<T>;
  } else if constexpr (std::is_pointer_v<T>) {
    arg.kind = value == nullptr ? Kind::kNil : Kind::kPointer;
    arg.type_name = "pointer";
    arg.obj = static_cast<const void*>(value);
  } else {
    static_assert(sizeof(T) == 0,
                  "Sprintf cannot format this type: give it a FormatValue(std::string&, const T&)");
  }
  return arg;
}

}  // namespace format_internal

// Appends the formatted text to out (the fast path: no temporary string).
template <class... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    format_internal::AppendFormat(out, format, nullptr, 0, nullptr);
  } else {
    const format_internal::Arg list[] = {format_internal::MakeArg(args)...};
    format_internal::AppendFormat(out, format, list, sizeof...(Args), nullptr);
  }
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(Args));
  Appendf(out, format, args...);
  return out;
}

// An Error whose message is the formatted text. When a %w directive takes
// an Error, that Error becomes the cause (the first one, when several
// are given) and the result has its kind, so Is(kind) sees through it;
// without one the result is a plain kOther error.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(Args));
  const Error* wrapped = nullptr;
  if constexpr (sizeof...(Args) == 0) {
    format_internal::AppendFormat(out, format, nullptr, 0, &wrapped);
  } else {
    const format_internal::Arg list[] = {format_internal::MakeArg(args)...};
    format_internal::AppendFormat(out, format, list, sizeof...(Args), &wrapped);
  }
  return format_internal::MakeFormattedError(std::move(out), wrapped);
}

}  // namespace pontrel::platform::text
