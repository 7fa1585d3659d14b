/*
 * Supplies the non-template half of the JSON column conversions: picking text out of a database
 * value, wording the two read errors, and the special handling of maps and failover settings.
 * Reads go through JSONScan, which calls the detail helpers here; writes end in the JSON writer.
 * Maps and failover differ in how they treat NULL.
 */
#include "models/json_column.h"

#include <chrono>

#include "platform/text/strconv.h"
#include "platform/time/time.h"

namespace pontrel::models {
namespace detail {

namespace sql = platform::sql;

Error NotJsonColumnError(const sql::Value& column) {
  // The value in Go's %v form, as operators know it from other services.
  struct Printer {
    std::string operator()(sql::Null) const { return "<nil>"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return platform::text::FormatFloat(v, 'g', -1, 64); }
    std::string operator()(std::string_view v) const { return std::string(v); }
    std::string operator()(sql::Blob v) const { return std::string(v.bytes); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(sql::Time v) const {
      return platform::time::FormatRFC3339Nano(platform::time::Time(v.time_since_epoch()));
    }
  };
  return Error("failed to unmarshal JSON value: " + std::visit(Printer{}, column));
}

// Keeps the decoder error's kind, so callers can still branch on it after the message is prefixed.
Error UndecodableJsonError(const Error& decoder_error) {
  return Error("failed to unmarshal JSON value: " + decoder_error.message(), decoder_error.kind());
}

// The result points into column or at storage, so both must outlive its use.
const std::string_view* JsonColumnText(const sql::Value& column, std::string_view& storage) {
  if (const auto* text = std::get_if<std::string_view>(&column)) return text;
  if (const auto* blob = std::get_if<sql::Blob>(&column)) {
    storage = blob->bytes;
    return &storage;
  }
  return nullptr;
}

}  // namespace detail

Result<std::string> JSONMapValue(const JSONMap& map) {
  if (!map) return std::string("null");
  return platform::json::TryToJson(*map);
}

Status ScanJSONMap(const platform::sql::Value& column, JSONMap& map) {
  return JSONScan(column, map);
}

Result<std::optional<std::string>> FailoverValue(const LLMFailover& failover) {
  if (!failover.Enabled()) return std::optional<std::string>();
  return JSONValue(failover);
}

Status ScanFailover(const platform::sql::Value& column, LLMFailover& failover) {
  // NULL must be caught before JSONScan, which rejects it as a non-text value.
  if (std::holds_alternative<platform::sql::Null>(column)) {
    failover = LLMFailover{};
    return {};
  }
  return JSONScan(column, failover);
}

}  // namespace pontrel::models
