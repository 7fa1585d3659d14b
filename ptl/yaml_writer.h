#pragma once
// The YAML form of ptl's output: one block-style document indented by four
// spaces (a list under a key is indented too; the members of a map inside a
// list item line up after its "- "), object keys in ascending byte order,
// numbers in PlainNumber form, null as "null". A string stays plain unless
// YAML would read it as something else (a number, a boolean, a null, a
// time) or its characters forbid it: then it is single-quoted, or
// double-quoted where escapes are needed; a string with line breaks becomes
// a literal block. Non-ASCII text is written unchanged.

#include <boost/json/fwd.hpp>
#include <string>

namespace pontrel::ptl {

std::string WriteYaml(const boost::json::value& v);

}  // namespace pontrel::ptl
