/*
 * Renders one plugin health record as a JSON object by appending to a single string, with the
 * status enum turned into its word on the way.
 */
#include "plugins/plugin_health.h"

#include "platform/json/writer.h"

namespace pontrel::plugins {

std::string_view PluginStatusName(PluginStatus status) {
  switch (status) {
    case PluginStatus::kLoading:
      return "loading";
    case PluginStatus::kReady:
      return "ready";
    case PluginStatus::kFailed:
      return "failed";
  }
  // Reached only by a value outside the three enumerators, which then reads as still loading.
  return "loading";
}

std::string ToJson(const PluginHealthStatus& s) {
  namespace json = platform::json;
  std::string out = "{\"id\":";
  out += std::to_string(s.ID);
  out += ",\"name\":";
  json::AppendString(out, s.Name);
  out += ",\"command\":";
  json::AppendString(out, s.Command);
  out += ",\"hook_type\":";
  json::AppendString(out, s.HookType);
  out += ",\"status\":";
  json::AppendString(out, PluginStatusName(s.Status));
  out += ",\"last_attempt\":\"";
  platform::time::AppendRFC3339Nano(out, s.LastAttempt, /*utc=*/false);
  out += '"';
  // An optional field brings its own leading comma, so leaving it out keeps the object valid.
  if (!s.ErrorMessage.empty()) {
    out += ",\"error_message\":";
    json::AppendString(out, s.ErrorMessage);
  }
  out += ",\"is_oci\":";
  out += s.IsOCI ? "true" : "false";
  if (s.IsCached) out += ",\"is_cached\":true";
  if (s.LoadTime.count() != 0) {
    out += ",\"load_time\":";
    out += std::to_string(s.LoadTime.count());
  }
  out += '}';
  return out;
}

}  // namespace pontrel::plugins
