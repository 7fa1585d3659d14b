#pragma once
// Reading JSON: parsing into Boost.JSON values, and typed decoding into
// records and the other types the writer supports (see writer.h and
// fields.h; the same field tables apply).
//
// Parsing accepts nesting up to 10000 levels and text that is not valid
// UTF-8: each invalid byte inside a string becomes U+FFFD, and so does a
// \u escape of a lone surrogate. Valid input is parsed as it stands.
//
// Decoding follows the rules clients are used to:
//   - an object member goes to the record member with exactly that key, or
//     else to one whose key matches ignoring ASCII case; unknown members are
//     ignored; when a key appears twice the last one wins;
//   - null leaves a member as it was, except that it empties an optional,
//     a vector, a map, Bytes and a free JSON value;
//   - a number goes into an integer only when it is whole and in range; a
//     float takes integers too;
//   - Bytes read standard base64 text; time::Time reads RFC 3339 text;
//     durations read integer nanoseconds;
//   - a map merges into what the member already holds; a vector is replaced.
// A wrong kind fails (kInvalidArgument) naming the member path, the JSON kind
// and the wanted type: "cannot unmarshal string into field stream of type
// bool", "cannot unmarshal number 1.5 into field options.n of type int",
// "cannot unmarshal array into value of type string" (no member involved).
// Kinds are "string", "number", "bool", "array", "object".
//
// Members decoded before an error keep their new values (DecodeInto).
// A type of its own can take part by declaring, in its namespace,
//   Status PontrelReadJson(const boost::json::value& v, T& out);

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace pontrel::platform::json {

inline constexpr size_t kMaxDepth = 10000;

// The value of `text`, which must hold exactly one JSON value (whitespace
// around it is fine). Errors (kInvalidArgument): "unexpected end of JSON
// input" for cut-off text, "cannot unmarshal number 1e400 into value of type
// float64" for a number beyond the range of a double, else "invalid JSON:
// <reason> at offset <n>".
Result<boost::json::value> Parse(std::string_view text);

template <class T>
Status DecodeInto(const boost::json::value& v, T& out);
template <class T>
Result<T> Decode(const boost::json::value& v);
template <class T>
Result<T> FromJson(std::string_view text);
template <class T>
Status FromJsonInto(std::string_view text, T& out);

// "string", "number", "bool", "array", "object" or "null".
std::string_view KindName(const boost::json::value& v);

// Lookups for hand-written handlers. A missing member or null gives the
// fallback; a member of another kind fails with the decoding error text
// ("cannot unmarshal string into field stream of type bool"). Keys match
// exactly.
Result<std::string> GetString(const boost::json::object& o, std::string_view key,
                              std::string_view fallback = {});
Result<int64_t> GetInt(const boost::json::object& o, std::string_view key, int64_t fallback = 0);
Result<double> GetDouble(const boost::json::object& o, std::string_view key,
                         double fallback = 0);
Result<bool> GetBool(const boost::json::object& o, std::string_view key, bool fallback = false);
// The member as an object or array; null when missing or null.
Result<const boost::json::object*> GetObject(const boost::json::object& o, std::string_view key);
Result<const boost::json::array*> GetArray(const boost::json::object& o, std::string_view key);

}  // namespace pontrel::platform::json

#include "platform/json/detail/read_impl.h"
