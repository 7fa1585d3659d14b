#pragma once
// JSONMap: a free-form JSON object kept in a record (metadata, plugin config).
// An absent map (std::nullopt) is written as JSON null and stored as the text
// "null"; an empty one as {}.

#include <optional>

#include <boost/json/object.hpp>

namespace pontrel::models {

using JSONMap = std::optional<boost::json::object>;

}  // namespace pontrel::models
