#pragma once
// PrintOutput renders the data member of an answer in one of ptl's output
// formats: "json", "yaml" or "table" (exact, case-sensitive). The table form
// recognises the gateway's resources by the keys of the (first) object and
// gives each kind a fixed column set; anything else becomes a generic table
// or a key/value listing. Widths count code points.

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "ptl/error.h"

namespace pontrel::ptl {

// Strings, numbers and booleans as the table cells show them (null as the
// empty text); a nested object or list shows its size: "{2 keys}",
// "[3 items]".
std::string PlainForm(const boost::json::value& v);

// Appends the rendering to `out`; "unsupported format: %s" for any other
// format, with nothing appended.
Result<void> PrintOutput(const boost::json::value& data, std::string_view format,
                         std::string& out);

}  // namespace pontrel::ptl
