#pragma once
// The two functions of the API gateway module's text template, over JSON
// values (the form every template argument takes here).
//
// JsonMarshal: the value as compact JSON (objects sorted by key); NaN or an
// infinity fails.
//
// XmlMarshal: an object goes through the map-to-XML converter, any other
// value through the plain XML encoder.
//
// Map-to-XML converter, and what it covers: an object becomes one element
// per member, named after the key, in key order. No root tag is given, so
// an object of exactly one member is its own root, and an object of
// several members (or none) is wrapped in <doc>...</doc>. A member's value
// becomes the element's content: a string as text; a number as its JSON
// text; true or false; null or an empty object as an empty element
// (<key/>); an object as nested elements; an array as one element per item,
// each named after the key. The five XML special characters (& < > " ') of
// text are always escaped as entities: the converter's escaping switch is
// on for every call, and nothing turns it off. Outside its scope, and
// refused with an error: keys that are not XML names (so no attribute or
// text-node conventions such as "-attr" or "#text"), and arrays directly
// inside arrays. No indentation.
//
// Plain XML encoder (any value that is not an object): a string, number or
// boolean becomes one element named after its type (<string>, <int64>,
// <uint64>, <float64>, <bool>) with the text escaped as &#34; &#39; &amp;
// &lt; &gt; &#x9; &#xA; &#xD;; null gives the empty text; an array gives its
// items in turn, one per line at the outermost level (two-space
// indentation, no prefix); an object inside an array goes through the
// converter above.

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <string>

#include "platform/base/error.h"

namespace pontrel::support::gateway {

Result<std::string> JsonMarshal(const boost::json::value& value);
Result<std::string> XmlMarshal(const boost::json::value& value);

using TemplateFunc = std::function<Result<std::string>(const boost::json::value&)>;

// The unnamed template's function map: "jsonMarshal" and "xmlMarshal".
struct Template {
  std::map<std::string, TemplateFunc, std::less<>> funcs;
};
Template NewTemplate();

}  // namespace pontrel::support::gateway
