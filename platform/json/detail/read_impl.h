/*
 * Converts a parsed JSON value into a C++ value chosen by type. FromJson parses the text and
 * DecodeInto starts an empty path; ReadAny then picks a branch at compile time and calls itself
 * for nested values. For a record, ReadRecord looks up each key in the type's ReadTable and calls
 * the entry's ReadMember, which goes back to ReadAny with the member. The first failure ends the
 * decode, and what was written before it stays in the output.
 */
#pragma once
// Template half of reader.h. Not part of the interface.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/detail/fields_impl.h"
#include "platform/time/time.h"

namespace pontrel::platform::json::detail {

// Where decoding is, for error texts: the keys from the top value down.
struct Source {
  // Views, not copies: they point at field keys or at map keys inside the value being read, which
  // has to outlive the decode. List positions are not recorded.
  std::vector<std::string_view> path;
};

// "cannot unmarshal <kind> into field <path> of type <type>".
Error TypeError(const Source& src, const boost::json::value& v, std::string_view type_name,
                bool show_number = false);
Error AsStringError(const Source& src, const boost::json::value& v, std::string_view type_name);
bool AsciiEqualFold(std::string_view a, std::string_view b);
Status ReadBytes(const Source& src, const boost::json::value& v, Bytes& out);
Status ReadTime(const Source& src, const boost::json::value& v, time::Time& out);
Result<boost::json::value> ParseQuoted(const boost::json::string& s);

// A type opts in by having a PontrelReadJson overload that returns Status. ReadAny tries it before
// its own rules, so the hook also receives null.
template <class T>
concept HasReadHook =
    requires(const boost::json::value& v, T& out) { { PontrelReadJson(v, out) } -> std::same_as<Status>; };

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    std::string name = std::is_signed_v<T> ? "int" : "uint";
    // Four-byte integers carry no width: int32_t gives "int", int64_t "int64" and uint8_t "uint8".
    if constexpr (sizeof(T) != 4) name += std::to_string(sizeof(T) * 8);
    return name;
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "[]uint8";
  } else if constexpr (std::is_same_v<T, time::Time>) {
    return "time.Time";
  } else if constexpr (IsDuration<T>::value) {
    return "time.Duration";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    return "array";
  } else {
    return "object";
  }
}

template <class T>
Status ReadAny(Source& src, const boost::json::value& v, T& out);

// Accepts the three ways a number can be stored, provided that it fits T exactly, and writes `out`
// only on success. An error for a number of the wrong size or with a fraction shows the number;
// one for another kind does not.
template <class T>
Status ReadInteger(Source& src, const boost::json::value& v, T& out) {
  using Limits = std::numeric_limits<T>;
  if (v.is_int64()) {
    int64_t i = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<int64_t>(Limits::min()) && i <= static_cast<int64_t>(Limits::max())) {
        out = static_cast<T>(i);
        return {};
      }
    } else {
      // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
      if (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(Limits::max())) {
        out = static_cast<T>(i);
        return {};
      }
    }
    return Fail(TypeError(src, v, TypeName<T>(), true));
  }
  if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    // The parser uses this kind for integers above the int64 range, so 9223372036854775808 fails
    // for int64_t and fits uint64_t.
    if (u <= static_cast<uint64_t>(Limits::max())) {
      out = static_cast<T>(u);
      return {};
    }
    return Fail(TypeError(src, v, TypeName<T>(), true));
  }
  if (v.is_double()) {
    double d = v.get_double();
    // 2^63 and 2^64 are exact doubles; the upper bounds are exclusive.
    constexpr double lo = static_cast<double>(Limits::min());
    // For unsigned types this builds max + 1 from half the maximum: for uint8_t, 2 * (127 + 1) =
    // 256, so 255.0 passes and 256.0 does not. Signed types use the negated minimum, a power of
    // two that a double holds exactly.
    constexpr double hi = std::is_signed_v<T> ? -lo : 2.0 * (static_cast<double>(Limits::max() / 2) + 1.0);
    // 5.0 is taken as 5 and 1.5 is refused. The range has to be checked before the cast, because
    // converting an out-of-range double to an integer is undefined.
    if (std::trunc(d) == d && d >= lo && d < hi) {
      out = static_cast<T>(d);
      return {};
    }
    return Fail(TypeError(src, v, TypeName<T>(), true));
  }
  return Fail(TypeError(src, v, TypeName<T>()));
}

template <class T>
Status ReadFloat(Source& src, const boost::json::value& v, T& out) {
  if (!v.is_number()) return Fail(TypeError(src, v, TypeName<T>()));
  double d = v.to_number<double>();
  if constexpr (std::is_same_v<T, float>) {
    // Checked before narrowing, so that 1e39 is reported as an error and is not forced into a
    // float.
    if (std::abs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      return Fail(TypeError(src, v, TypeName<T>(), true));
    }
  }
  out = static_cast<T>(d);
  return {};
}

// One way to reach a member of T from an object key; inline records add
// their members' entries to the outer table.
template <class T>
struct ReadEntry {
  std::string_view key;
  // A plain function pointer can't capture anything, so the position needed for an inline record
  // travels beside it as `inner` and is handed back on the call.
  Status (*read)(Source&, const boost::json::value&, T&, size_t inner);
  size_t inner;  // index into the inline record's table
};

template <class T>
const std::vector<ReadEntry<T>>& ReadTable();

// True when one of T's own members (not skipped, not inline) has `key`.
template <class T>
bool OwnKey(std::string_view key) {
  bool found = false;
  boost::mp11::mp_for_each<MembersOf<T>>([&](auto d) {
    constexpr unsigned flags = FlagsOf<T, decltype(d)>();
    if constexpr ((flags & (kSkip | kInline)) == 0) {
      if (KeyOf<T, decltype(d)>() == key) found = true;
    }
  });
  return found;
}

// Reads a value that is itself written inside a JSON string, as "5" for the number 5. Numbers,
// bools, strings and optionals of them are treated this way; other types are read as usual. An
// outer null resets an optional and leaves the rest unchanged.
template <class T>
Status ReadQuoted(Source& src, const boost::json::value& v, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return ReadQuoted(src, v, *out);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return Fail(AsStringError(src, v, TypeName<T>()));
    Result<boost::json::value> inner = ParseQuoted(v.get_string());
    if (!inner) return Fail(AsStringError(src, v, TypeName<T>()));
    if constexpr (std::is_same_v<T, std::string>) {
      // A string member needs a second pair of quotes within the text: "\"abc\"" gives abc, while
      // "abc" is refused.
      if (!inner->is_string()) return Fail(AsStringError(src, v, TypeName<T>()));
    } else {
      // An inner null has to be refused here, since ReadAny would accept it and leave the member
      // unchanged without an error.
      if (inner->is_string() || inner->is_null()) return Fail(AsStringError(src, v, TypeName<T>()));
    }
    return ReadAny(src, *inner, out);
  } else {
    return ReadAny(src, v, out);
  }
}

template <class T, class D>
Status ReadMember(Source& src, const boost::json::value& v, T& out, size_t inner) {
  constexpr unsigned flags = FlagsOf<T, D>();
  auto& member = out.*D::pointer;
  using M = std::remove_cvref_t<decltype(member)>;
  if constexpr ((flags & kInline) != 0) {
    const auto& table = ReadTable<M>();
    // Adds nothing to the path, because an inline record has no key of its own in the JSON. The
    // inner entry adds the key that was found.
    return table[inner].read(src, v, member, table[inner].inner);
  } else {
    src.path.push_back(KeyOf<T, D>());
    Status status;
    if constexpr ((flags & kAsString) != 0) {
      status = ReadQuoted(src, v, member);
    } else {
      status = ReadAny(src, v, member);
    }
    // The path shrinks on success alone. After a failure the whole decode stops, so the leftover
    // key is not used again.
    if (status) src.path.pop_back();
    return status;
  }
}

template <class T>
const std::vector<ReadEntry<T>>& ReadTable() {
  static_assert(TableNamesOnlyMembers<T>(),
                "a PONTREL_JSON_FIELDS entry names a member the description does not list");
  // Built once for each T at the first call and constant from then on; the language makes that
  // initialization safe across threads.
  static const std::vector<ReadEntry<T>> table = [] {
    std::vector<ReadEntry<T>> t;
    boost::mp11::mp_for_each<MembersOf<T>>([&](auto d) {
      using D = decltype(d);
      constexpr unsigned flags = FlagsOf<T, D>();
      if constexpr ((flags & kSkip) != 0) {
        return;
      } else if constexpr ((flags & kInline) != 0) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
        static_assert(Described<M>, "kInline needs a described record member");
        const auto& inner = ReadTable<M>();
        for (size_t i = 0; i < inner.size(); ++i) {
          if (OwnKey<T>(inner[i].key)) continue;  // hidden by the outer member
          // Keeps the index and not the entry, since the inner reader takes an M and not a T. The
          // index stays valid because the inner table is complete and does not change.
          t.push_back({inner[i].key, &ReadMember<T, D>, i});
        }
      } else {
        t.push_back({KeyOf<T, D>(), &ReadMember<T, D>, 0});
      }
    });
    return t;
  }();
  return table;
}

template <class T>
Status ReadRecord(Source& src, const boost::json::value& v, T& out) {
  if (!v.is_object()) return Fail(TypeError(src, v, TypeName<T>()));
  const auto& table = ReadTable<T>();
  // Follows the order of the JSON, not of the fields. A field without a key in the object keeps
  // the value it had before the call.
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    const ReadEntry<T>* entry = nullptr;
    for (const auto& e : table) {
      if (e.key == key) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) {
      // Runs only after the exact search has failed, so "Model" reaches `model` unless some field
      // has exactly that key. If several fields match, the first in table order is taken.
      for (const auto& e : table) {
        if (AsciiEqualFold(e.key, key)) {
          entry = &e;
          break;
        }
      }
    }
    // Unknown keys are skipped without an error and their values are not looked at.
    if (entry == nullptr) continue;
    if (Status s = entry->read(src, kv.value(), out, entry->inner); !s) return s;
  }
  return {};
}

template <class T>
Status ReadAny(Source& src, const boost::json::value& v, T& out) {
  // The order of these branches matters: a hook and a plain JSON value must see null themselves,
  // so both come before the null rule. That rule empties optionals and containers and leaves
  // scalars, strings and records as they were.
  if constexpr (HasReadHook<T>) {
    return PontrelReadJson(v, out);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return {};
  } else if (v.is_null()) {
    if constexpr (IsOptional<T>::value) {
      out.reset();
    } else if constexpr (IsVector<T>::value || IsStringMap<T>::value || std::is_same_v<T, Bytes> ||
                         std::is_same_v<T, boost::json::object> ||
                         std::is_same_v<T, boost::json::array>) {
      out.clear();
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return Fail(TypeError(src, v, TypeName<T>()));
    out = v.get_bool();
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (Status s = ReadInteger(src, v, raw); !s) return s;
    out = static_cast<T>(raw);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return ReadInteger(src, v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return ReadFloat(src, v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(TypeError(src, v, TypeName<T>()));
    const boost::json::string& s = v.get_string();
    out.assign(s.data(), s.size());
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return ReadBytes(src, v, out);
  } else if constexpr (std::is_same_v<T, time::Time>) {
    return ReadTime(src, v, out);
  } else if constexpr (IsDuration<T>::value) {
    int64_t ns = 0;
    // Builds the error anew so that it names time.Duration; the one from ReadInteger would say
    // int64.
    if (Status s = ReadInteger(src, v, ns); !s) return Fail(TypeError(src, v, TypeName<T>(), v.is_number()));
    // The JSON number counts nanoseconds, and a coarser T drops the remainder: 1500000000 read
    // into seconds gives 1.
    out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(ns));
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (!v.is_object()) return Fail(TypeError(src, v, TypeName<T>()));
    out = v.get_object();
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    if (!v.is_array()) return Fail(TypeError(src, v, TypeName<T>()));
    out = v.get_array();
    return {};
  } else if constexpr (IsOptional<T>::value) {
    // An optional that already holds a value is read in place, so record fields absent from the
    // JSON keep their contents.
    if (!out) out.emplace();
    return ReadAny(src, v, *out);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Fail(TypeError(src, v, TypeName<T>()));
    const boost::json::array& a = v.get_array();
    // A list replaces the old elements. If one element fails, those read before it remain in
    // `out`.
    out.clear();
    out.reserve(a.size());
    for (const boost::json::value& element : a) {
      // Starts from a default item, which is also what a null element leaves for a scalar or
      // record: [null] into a vector of int64_t gives one 0.
      typename T::value_type item{};
      if (Status s = ReadAny(src, element, item); !s) return s;
      out.push_back(std::move(item));
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return Fail(TypeError(src, v, TypeName<T>()));
    for (const auto& kv : v.get_object()) {
      typename T::mapped_type item{};
      src.path.push_back(kv.key());
      if (Status s = ReadAny(src, kv.value(), item); !s) return s;
      src.path.pop_back();
      // Unlike a list, a map is merged: keys missing from the JSON keep their old entries. A key
      // that is present gets a fresh item, not one merged with the old value.
      out.insert_or_assign(std::string(kv.key()), std::move(item));
    }
    return {};
  } else if constexpr (Described<T>) {
    return ReadRecord(src, v, out);
  } else {
    // The condition depends on T, so it fails to compile only when this branch is chosen for a
    // type; a plain false could be rejected for the template itself.
    static_assert(sizeof(T) == 0, "type not supported by the JSON reader");
  }
}

}  // namespace pontrel::platform::json::detail

namespace pontrel::platform::json {

// Fills an existing object, so its current values act as defaults for whatever the JSON leaves
// out. After an error it may be partly written.
template <class T>
Status DecodeInto(const boost::json::value& v, T& out) {
  detail::Source src;
  return detail::ReadAny(src, v, out);
}

template <class T>
Result<T> Decode(const boost::json::value& v) {
  // Value-initialized, so scalars that the JSON leaves out are zero unless the type sets another
  // default.
  T out{};
  if (Status s = DecodeInto(v, out); !s) return Fail(s.error());
  return out;
}

template <class T>
Status FromJsonInto(std::string_view text, T& out) {
  Result<boost::json::value> v = Parse(text);
  // A text that does not parse leaves `out` untouched, whereas an error in decoding may come after
  // some fields were written.
  if (!v) return Fail(v.error());
  return DecodeInto(*v, out);
}

template <class T>
Result<T> FromJson(std::string_view text) {
  T out{};
  if (Status s = FromJsonInto(text, out); !s) return Fail(s.error());
  return out;
}

}  // namespace pontrel::platform::json
