#pragma once
// The configuration file of `ptl plugin create`: a YAML document whose top
// level is a mapping, carried over as a JSON object (mappings as objects,
// sequences as lists, plain scalars resolved to null, booleans, numbers or
// strings, quoted scalars as strings). An empty document is the empty
// object.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "ptl/error.h"

namespace pontrel::ptl {

// "failed to read config file: %w" or "failed to parse config file as
// YAML: %w".
Result<boost::json::object> LoadPluginConfig(const std::string& path);

// The document in `text`; fails with the parser's text, or when the top
// level is not a mapping.
Result<boost::json::object> ParsePluginConfig(std::string_view text);

}  // namespace pontrel::ptl
