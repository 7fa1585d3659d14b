#pragma once
// Merging a plugin's own configuration with the override that an LLM's link
// to the plugin carries.
//
// Configurations are JSON objects. The override wins member by member:
// nested objects merge recursively into non-empty objects of the base;
// lists, texts, numbers and booleans replace whatever the base holds (an
// empty list, "", 0 and false included); an override member that is null
// sets the member to null. Members the override does not name stay. When one
// side is empty the result is a copy of the other in which top-level nulls
// are dropped (nested nulls stay).
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"

namespace pontrel::pkg::config {

// Decodes both documents (empty bytes and the text null count as {}),
// merges them and writes the result compactly with every object's members
// in ascending byte order of their keys and <, >, & escaped. Numbers are
// carried as doubles, so a whole number beyond 2^53 loses precision.
// Errors: "failed to unmarshal base config: %w",
// "failed to unmarshal override config: %w" (a document that is no object,
// or malformed text).
Result<std::string> MergePluginConfigsJSON(std::string_view base, std::string_view override);

// The merge itself, on decoded objects. With decoded JSON it cannot fail;
// the Result leaves room for the copy and merge errors
// ("failed to copy base config: %w", "failed to copy override config: %w",
// "failed to merge config override: %w").
Result<boost::json::object> MergePluginConfigs(const boost::json::object& base,
                                               const boost::json::object& override);

}  // namespace pontrel::pkg::config
