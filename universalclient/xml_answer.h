#pragma once
// XmlToValue: an XML answer of a tool operation as a JSON value, so that
// callers can pass it on like a decoded JSON answer.
//
// The root element becomes an object of its content: each attribute as a
// member "@name", each child element under its name (a name that repeats
// gives a list of the children's values, in order), and the element's own
// text, when it has children or attributes and the text is not only white
// space, as "#text" (trimmed). An element with neither attributes nor
// children is its text, as it stands. A root with only text gives
// {"#text": text}. With `as_list` (the operation's answer schema is an
// array) the value is the list of the root's children's values instead.
//
// No external entity or DTD is loaded; nesting deeper than 256 elements is
// refused. Errors name the reader's complaint and its line.

#include <string_view>

#include <boost/json/value.hpp>

#include "platform/base/error.h"

namespace pontrel::universalclient {

Result<boost::json::value> XmlToValue(std::string_view body, bool as_list);

}  // namespace pontrel::universalclient
