/*
 * Turns a C++ value into JSON text: WriteAny picks one branch for the type at compile time and
 * recurses into elements, map values and described members. Text is appended to the string a Sink
 * refers to, and the same Sink travels down the recursion, so one unsupported value anywhere can
 * be noted for the whole call. Records go through WriteMembers, which takes its keys from per-type
 * tables built on first use. TryToJson turns the note into an error, while AppendJson and ToJson
 * return without looking at it; ToValue parses the text that ToJson made.
 */
#pragma once
// Template half of writer.h. Not part of the interface.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/detail/fields_impl.h"
#include "platform/time/time.h"

namespace pontrel::platform::json::detail {

// Output buffer plus the first value that could not be written.
struct Sink {
  // Held by reference, so the caller's string must outlive the Sink. The code here only appends,
  // so text already in it stays.
  std::string& out;
  // A view without ownership: it is read after WriteAny has returned, so it must point at text
  // that still lives then, such as a literal.
  std::string_view unsupported;  // "NaN", "+Inf" or "-Inf"; empty while all is well
};

void WriteDouble(Sink& s, double d);
void WriteFloat(Sink& s, float f);
// Takes the string and not the Sink, as WriteJsonString does, so neither can report an unsupported
// value.
void WriteBytes(std::string& out, const Bytes& b);
void WriteJsonValue(Sink& s, const boost::json::value& v, KeyOrder order);
void WriteJsonObject(Sink& s, const boost::json::object& o, KeyOrder order);
void WriteJsonArray(Sink& s, const boost::json::array& a, KeyOrder order);
void WriteJsonString(std::string& out, const boost::json::string& str);
bool IsEmptyJson(const boost::json::value& v);
bool IsEmptyJson(const boost::json::object& o);
bool IsEmptyJson(const boost::json::array& a);
bool IsEmptyJson(const boost::json::string& s);
boost::json::value ParseOwnOutput(std::string_view text);
Error UnsupportedValueError(std::string_view what);

// A type opts in by declaring PontrelWriteJson in its own namespace, where argument-dependent
// lookup finds it. Declare it before the type is first written: a concept's answer for a type must
// not change within a program.
template <class T>
concept HasWriteHook =
    requires(std::string& out, const T& v) { PontrelWriteJson(out, v); };

// Declared ahead because the helpers below call it and it calls them, which is how nested
// containers and records are handled.
template <class T>
void WriteAny(Sink& s, const T& v);

template <class T>
struct MemberPrefixes {
  // "\"key\":" per member, escaped once per process.
  static const std::array<std::string, kMemberCount<T>>& Get() {
    // The first call builds the table; C++ makes concurrent first callers wait until it is
    // complete.
    static const std::array<std::string, kMemberCount<T>> table = [] {
      std::array<std::string, kMemberCount<T>> t;
      size_t i = 0;
      boost::mp11::mp_for_each<MembersOf<T>>([&](auto d) {
        // Skipped and inline members take a slot too, so that positions match the member order
        // WriteMembers walks.
        std::string& p = t[i++];
        AppendString(p, KeyOf<T, decltype(d)>());
        p.push_back(':');
      });
      return t;
    }();
    return table;
  }
};

// Keys of T's own members (not skipped, not inline): an inline record's
// member with one of these keys is hidden by the outer one.
template <class T>
const std::vector<std::string_view>& DirectKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    boost::mp11::mp_for_each<MembersOf<T>>([&](auto d) {
      constexpr unsigned flags = FlagsOf<T, decltype(d)>();
      // A skipped member is not listed and so hides nothing: an inline member with the same key is
      // still written.
      if constexpr ((flags & (kSkip | kInline)) == 0) k.push_back(KeyOf<T, decltype(d)>());
    });
    return k;
  }();
  return keys;
}

template <class T>
bool IsEmptyMember(const T& v) {
  // Tested first so that only an absent optional counts as empty. One that holds 0 or "" is still
  // written.
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    // Negative zero equals zero and is left out; NaN equals nothing, so it is kept and reaches the
    // number writer.
    return v == T{};
  } else if constexpr (IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, boost::json::value> ||
                       std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array> ||
                       std::is_same_v<T, boost::json::string>) {
    return IsEmptyJson(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records and times are never empty
  }
}

template <class T>
void WriteQuotedScalar(Sink& s, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      // An absent value stays a bare null, without quotes.
      s.out.append("null");
    } else {
      WriteQuotedScalar(s, *v);
    }
  } else if constexpr (std::is_arithmetic_v<T>) {
    s.out.push_back('"');
    WriteAny(s, v);
    s.out.push_back('"');
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Encoded twice, so the JSON string holds a JSON string: the text ab becomes "ab" with its
    // quotes in inner, and then "\"ab\"" in the output.
    std::string inner;
    AppendString(inner, std::string_view(v));
    AppendString(s.out, inner);
  } else {
    WriteAny(s, v);  // the flag means nothing for other types
  }
}

template <class T>
void WriteMembers(Sink& s, const T& v, bool& first,
                  const std::vector<std::string_view>* hidden = nullptr) {
  static_assert(TableNamesOnlyMembers<T>(),
                "a PONTREL_JSON_FIELDS entry names a member the description does not list");
  const auto& prefixes = MemberPrefixes<T>::Get();
  size_t index = 0;
  boost::mp11::mp_for_each<MembersOf<T>>([&](auto d) {
    using D = decltype(d);
    constexpr unsigned flags = FlagsOf<T, D>();
    // The index must advance before any branch below can return, or later members would get the
    // wrong key.
    const std::string& prefix = prefixes[index++];
    const auto& member = v.*D::pointer;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr ((flags & kSkip) != 0) {
      // Leaves only the lambda for this member; the walk goes on with the next one.
      return;
    } else if constexpr ((flags & kInline) != 0) {
      static_assert(Described<M>, "kInline needs a described record member");
      // Passing the same first keeps the commas right whether the inline record writes no member
      // or several.
      WriteMembers(s, member, first, &DirectKeys<T>());
    } else {
      // Hiding goes by key and flags, not by value: an outer member left out as empty still hides
      // the inline one, and then neither is written.
      if (hidden != nullptr &&
          std::find(hidden->begin(), hidden->end(), KeyOf<T, D>()) != hidden->end()) {
        return;
      }
      if constexpr ((flags & kOmitEmpty) != 0) {
        if (IsEmptyMember(member)) return;
      }
      // The comma comes only after the checks for hidden and empty members, so a member left out
      // leaves no stray comma.
      if (!first) s.out.push_back(',');
      first = false;
      s.out.append(prefix);
      if constexpr ((flags & kAsString) != 0) {
        WriteQuotedScalar(s, member);
      } else {
        WriteAny(s, member);
      }
    }
  });
}

template <class Map>
void WriteStringMap(Sink& s, const Map& m) {
  s.out.push_back('{');
  auto write_entry = [&](const std::string& key, const auto& value, bool first) {
    if (!first) s.out.push_back(',');
    AppendString(s.out, key);
    s.out.push_back(':');
    WriteAny(s, value);
  };
  if constexpr (requires { typename Map::key_compare; }) {
    // std::map<std::string, ...> with the default order already iterates in
    // byte order; a custom comparator might not.
    if constexpr (std::is_same_v<typename Map::key_compare, std::less<std::string>> ||
                  std::is_same_v<typename Map::key_compare, std::less<>>) {
      bool first = true;
      for (const auto& [key, value] : m) {
        write_entry(key, value, first);
        first = false;
      }
      s.out.push_back('}');
      return;
    }
  }
  // Unordered maps and custom comparators end up here. Sorting pointers avoids copying entries,
  // and makes the text independent of hash order.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& entry : m) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  bool first = true;
  for (const auto* entry : entries) {
    write_entry(entry->first, entry->second, first);
    first = false;
  }
  s.out.push_back('}');
}

// The first matching branch wins, so their order matters: a hook overrides the built-in form of
// its type, and bool must precede the integers because it is an integral type itself.
template <class T>
void WriteAny(Sink& s, const T& v) {
  if constexpr (HasWriteHook<T>) {
    // The hook must append one complete JSON value. It gets no Sink, so it cannot report an
    // unsupported value to TryToJson.
    PontrelWriteJson(s.out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    s.out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    // Goes round again as the underlying integer, so an enumerator with value 2 is written as 2,
    // not by name.
    WriteAny(s, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInt(s.out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendUint(s.out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    WriteFloat(s, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteDouble(s, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    WriteBytes(s.out, v);
  } else if constexpr (std::is_same_v<T, time::Time>) {
    s.out.push_back('"');
    time::AppendRFC3339Nano(s.out, v);
    s.out.push_back('"');
  } else if constexpr (IsDuration<T>::value) {
    // Written as a whole number of nanoseconds: 1500 ms gives 1500000000. Finer fractions are cut
    // toward zero, and the count must fit 64 bits, about 292 years.
    AppendInt(s.out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    WriteJsonValue(s, v, KeyOrder::kSorted);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    WriteJsonObject(s, v, KeyOrder::kSorted);
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    WriteJsonArray(s, v, KeyOrder::kSorted);
  } else if constexpr (std::is_same_v<T, boost::json::string>) {
    WriteJsonString(s.out, v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    // A null pointer is written as an empty string, not as null.
    AppendString(s.out, v == nullptr ? std::string_view() : std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendString(s.out, std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      s.out.append("null");
    } else {
      WriteAny(s, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    s.out.push_back('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) s.out.push_back(',');
      first = false;
      // Iterating std::vector<bool> may yield a proxy object; the cast gives WriteAny a real bool
      // to choose its branch by.
      WriteAny(s, static_cast<const typename T::value_type&>(element));
    }
    s.out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    WriteStringMap(s, v);
  } else if constexpr (Described<T>) {
    s.out.push_back('{');
    bool first = true;
    WriteMembers(s, v, first);
    s.out.push_back('}');
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
}

}  // namespace pontrel::platform::json::detail

namespace pontrel::platform::json {

template <class T>
void AppendJson(std::string& out, const T& v) {
  detail::Sink s{out, {}};
  detail::WriteAny(s, v);
}

template <class T>
std::string ToJson(const T& v) {
  std::string out;
  out.reserve(128);
  AppendJson(out, v);
  return out;
}

template <class T>
Result<std::string> TryToJson(const T& v) {
  std::string out;
  out.reserve(128);
  detail::Sink s{out, {}};
  detail::WriteAny(s, v);
  // On failure the partial text is dropped and the caller gets only the error.
  if (!s.unsupported.empty()) return Fail(detail::UnsupportedValueError(s.unsupported));
  return out;
}

template <class T, class Value>
Value ToValue(const T& v) {
  // Going through the text makes the tree follow the same keys, flags and hooks as ToJson, at the
  // cost of a write and a parse.
  return detail::ParseOwnOutput(ToJson(v));
}

}  // namespace pontrel::platform::json
