/*
 * Works out at compile time which members a described record has and which key and flags belong to
 * each. Boost.Describe gives the member list, an optional PontrelJsonFields overload gives the
 * table, and FlagsOf and KeyOf join the two by member name. The traits at the end let callers
 * branch on optionals, containers and durations.
 */
#pragma once
// Field tables of described records, shared by the writer and the reader.
// Not part of the interface.

#include <boost/describe/bases.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/json/fields.h"

namespace pontrel::platform::json::detail {

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

// Includes inherited members, so one pass over the list covers the bases too.
template <class T>
using MembersOf =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
template <class T>
using BasesOf = boost::describe::describe_bases<T, boost::describe::mod_public>;

// The null pointer serves for its type alone: overload lookup finds the table without an object of
// T.
template <class T>
concept HasFieldTable = requires { PontrelJsonFields(static_cast<const T*>(nullptr)); };

template <class T>
constexpr auto FieldTableOf() {
  if constexpr (HasFieldTable<T>) {
    return PontrelJsonFields(static_cast<const T*>(nullptr));
  } else {
    return std::array<Field, 0>{};
  }
}

// The table entry for member `name` of T: T's own table first, then those of
// its described bases (a record may re-declare how an inherited member is
// treated).
template <class T>
constexpr std::optional<Field> FindField(std::string_view name) {
  for (const Field& f : FieldTableOf<T>()) {
    if (f.member == name) return f;
  }
  std::optional<Field> found;
  // Bases are tried in their described order and the first hit wins; the recursion reaches their
  // own bases as well.
  boost::mp11::mp_for_each<BasesOf<T>>([&](auto base) {
    if (!found) found = FindField<typename decltype(base)::type>(name);
  });
  return found;
}

// Catches a misspelt member name, which FindField would silently pass over; ReadTable asserts it.
template <class T>
constexpr bool TableNamesOnlyMembers() {
  for (const Field& f : FieldTableOf<T>()) {
    bool listed = false;
    boost::mp11::mp_for_each<MembersOf<T>>([&](auto d) {
      if (std::string_view(decltype(d)::name) == f.member) listed = true;
    });
    if (!listed) return false;
  }
  return true;
}

template <class T, class D>
constexpr unsigned FlagsOf() {
  constexpr std::optional<Field> f = FindField<T>(D::name);
  return f ? f->flags : 0u;
}

template <class T, class D>
constexpr std::string_view KeyOf() {
  constexpr std::optional<Field> f = FindField<T>(D::name);
  // An entry with an empty key sets flags only, and the member's name remains the key.
  return f && !f->key.empty() ? f->key : std::string_view(D::name);
}

template <class T>
constexpr size_t kMemberCount = boost::mp11::mp_size<MembersOf<T>>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace pontrel::platform::json::detail
