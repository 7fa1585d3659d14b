#pragma once
// The one JSON writer for everything the system sends or stores. Its output
// is byte for byte what clients and stored files expect:
//
//   numbers   integers as integers; a double that is whole and below 1e21 in
//             magnitude without a fraction ("100", not "1E2"); otherwise the
//             shortest text that reads back to the same double, with an
//             exponent only below 1e-6 or from 1e21 on ("1e-7", "1e+21").
//             NaN and infinities cannot be written (see Try* below).
//   strings   \" \\ \n \r \t; other characters below 0x20 as \u00XX; < > &
//             as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029;
//             each byte that is not valid UTF-8 as \ufffd.
//   objects   Boost.JSON objects (free maps) sorted by key, byte order; a
//             record's members in declared order; std::map keys sorted.
//   records   see fields.h for keys and omit-empty; Bytes as standard base64;
//             time::Time as RFC 3339 in UTC with the fraction's trailing
//             zeros dropped (Time{} as "0001-01-01T00:00:00Z");
//             std::chrono durations as integer nanoseconds.
//   output    compact: no spaces, no final line break.
//
// Supported member types: bool, every integer type, float, double,
// std::string, std::string_view, const char*, std::optional<T> (null when
// empty), std::vector<T>, std::map / std::unordered_map with string keys
// (sorted), described records, boost::json::value / object / array, Bytes,
// time::Time, std::chrono::duration, and enums (as their integer value). An
// empty vector or map is written as [] or {}: a member that must be able to
// say null is a std::optional. A type of its own can take part by
// declaring, in its namespace,
//   void PontrelWriteJson(std::string& out, const T& v);  // appends JSON text
//
// Writers append into one std::string; no intermediate values are built.
// Everything here is thread-compatible (no shared state besides per-type
// constant tables built once).
//
// ToValue needs <boost/json/value.hpp> at the call site; this header itself
// only forward-declares Boost.JSON.

#include <boost/describe/members.hpp>
#include <boost/describe/bases.hpp>
#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace pontrel::platform::json {

enum class KeyOrder {
  kSorted,    // members of every object by key, byte order
  kAsStored,  // members in the order the object holds them
};

// Writes `v` compactly, objects sorted by key. NaN or an infinity is written
// as null; use TryWrite where a value may hold one and that must be refused.
std::string Write(const boost::json::value& v);
void WriteTo(std::string& out, const boost::json::value& v, KeyOrder order = KeyOrder::kSorted);
// Keeps every object's member order (records whose order is fixed).
std::string WriteOrdered(const boost::json::value& v);
// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) instead.
Result<std::string> TryWrite(const boost::json::value& v, KeyOrder order = KeyOrder::kSorted);
// The same for an object held on its own (no copy into a value).
std::string Write(const boost::json::object& o);
void WriteTo(std::string& out, const boost::json::object& o, KeyOrder order = KeyOrder::kSorted);
std::string WriteOrdered(const boost::json::object& o);
Result<std::string> TryWrite(const boost::json::object& o, KeyOrder order = KeyOrder::kSorted);

// Re-formats compact JSON (as written here) with one member or element per
// line, each line starting with `prefix` and one `indent` per level; empty
// objects and arrays stay "{}" and "[]"; no final line break.
std::string Indent(std::string_view compact, std::string_view prefix = {},
                   std::string_view indent = "  ");
// The size of what Indent would return, found without building it (for
// callers that must bound what they make); SIZE_MAX when it passes that.
size_t IndentedSize(std::string_view compact, std::string_view prefix = {},
                    std::string_view indent = "  ");

// Appends valid JSON text without the white space between its tokens,
// with <, >, & and U+2028/U+2029 inside strings escaped as this writer
// escapes them; members keep their order, numbers their spelling and
// escapes their form. The caller has checked that `valid` is JSON.
void AppendCompact(std::string& out, std::string_view valid);
inline std::string Compact(std::string_view valid) {
  std::string out;
  AppendCompact(out, valid);
  return out;
}

// Pieces for hand-written writers (PontrelWriteJson).
// Appends `s` quoted and escaped.
void AppendString(std::string& out, std::string_view s);
// Appends `d` in the number form above; returns false (and appends "null")
// for NaN or an infinity.
bool AppendDouble(std::string& out, double d);
// Float members: the shortest text that reads back to the same float.
bool AppendFloat(std::string& out, float f);
void AppendInt(std::string& out, int64_t i);
void AppendUint(std::string& out, uint64_t u);
// `s` quoted and escaped, as a new string.
std::string Quote(std::string_view s);
// The size of Quote(s), found without building it.
size_t QuotedSize(std::string_view s);

// Records and the other supported types.
template <class T>
std::string ToJson(const T& v);
template <class T>
void AppendJson(std::string& out, const T& v);
// Fails with "json: unsupported value: NaN" when a double is NaN or infinite.
template <class T>
Result<std::string> TryToJson(const T& v);
// The value the JSON text of `v` reads back as (numbers without a fraction
// become integers).
template <class T, class Value = boost::json::value>
Value ToValue(const T& v);

}  // namespace pontrel::platform::json

#include "platform/json/detail/write_impl.h"
