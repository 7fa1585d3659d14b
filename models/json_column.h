#pragma once
// Conversions between records' JSON-valued members and database column
// values: a column holds a member's JSON text.
//
// Reading accepts a text or blob column; anything else (NULL included) and
// JSON that does not decode into the target fail with
// "failed to unmarshal JSON value: %v". A failed read leaves the target as
// it was.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "models/failover.h"
#include "models/json_map.h"
#include "platform/base/error.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/sql/database.h"

namespace pontrel::models {

namespace detail {
// "failed to unmarshal JSON value: <v>" for a column value that holds no text.
Error NotJsonColumnError(const platform::sql::Value& column);
Error UndecodableJsonError(const Error& decoder_error);
// The text of a text or blob column, or null.
const std::string_view* JsonColumnText(const platform::sql::Value& column,
                                       std::string_view& storage);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Decodes the JSON text of `column` into `target`.
template <class T>
Status JSONScan(const platform::sql::Value& column, T& target) {
  std::string_view storage;
  const std::string_view* text = detail::JsonColumnText(column, storage);
  if (text == nullptr) return Fail(detail::NotJsonColumnError(column));
  T decoded{};
  if (auto st = platform::json::FromJsonInto(*text, decoded); !st) {
    return Fail(detail::UndecodableJsonError(st.error()));
  }
  target = std::move(decoded);
  return {};
}

// The column value for `value`: nullopt (SQL NULL) for an empty optional,
// else its JSON text. Fails only for a number JSON cannot carry (NaN).
template <class T>
Result<std::optional<std::string>> JSONValue(const T& value) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!value) return std::optional<std::string>();
  }
  auto text = platform::json::TryToJson(value);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A JSONMap's column text: "null" for an absent map, "{}" for an empty one.
Result<std::string> JSONMapValue(const JSONMap& map);
// Fills `map` from its column; NULL fails like any non-text value.
Status ScanJSONMap(const platform::sql::Value& column, JSONMap& map);

// The failover column: NULL when no target is listed (triggers alone are not
// kept), else the settings' JSON text.
Result<std::optional<std::string>> FailoverValue(const LLMFailover& failover);
// NULL clears the settings; anything else is read as JSON text.
Status ScanFailover(const platform::sql::Value& column, LLMFailover& failover);

}  // namespace pontrel::models
