#pragma once
// The JSON form of ptl's output: two-space indentation, object members in
// ascending byte order of their keys, numbers in their shortest form (see
// JsonNumber), "<", ">" and "&" (and U+2028, U+2029) escaped as \u sequences,
// one line break at the end. Boost.JSON's serializer gives none of these.

#include <boost/json/fwd.hpp>
#include <string>

namespace pontrel::ptl {

std::string WriteJson(const boost::json::value& v);

// One JSON string literal, quotes included, with the escapes above; a byte
// that is not part of well-formed UTF-8 becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace pontrel::ptl
