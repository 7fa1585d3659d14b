#pragma once
// How a plugin's stored configuration reaches the plugin: a JSON object
// flattened into a map of strings, one entry per top-level key.

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::plugins {

// Parses `config` (empty or "null" give an empty map) and flattens each
// member: a string as it stands; a number or boolean in its default text
// form (30, 1.5, 1e+06, 1e-05, true); null, objects and arrays as compact
// JSON with sorted keys and <, > and & escaped. Anything but a JSON object
// fails ("plugin config must be a JSON object, got array", or the
// parser's text).
Result<std::map<std::string, std::string>> FlattenPluginConfig(std::string_view config);

}  // namespace pontrel::plugins
