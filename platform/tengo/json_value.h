#pragma once
// Conversion between script values and Boost.JSON values. Kept apart from
// script.h so that only callers that use Boost.JSON pay for its headers.

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"
#include "platform/tengo/value.h"

namespace pontrel::platform::tengo {

// Objects become maps, arrays arrays, numbers floats (as the language's
// json.decode gives them) unless as_ints is set, in which case integral
// JSON numbers become ints; null becomes undefined.
Value FromJson(const boost::json::value& v, bool as_ints = false);
// Maps to objects, arrays to arrays, bytes to their text, char to an
// integer, time to RFC 3339 text, undefined and functions to null, errors
// to their payload. Fails on nesting beyond kMaxConvertDepth or on more than
// about 260 thousand nodes (values that share parts many times over).
Result<boost::json::value> ToJson(const Value& v);

}  // namespace pontrel::platform::tengo
