/*
 * Turns two JSON configuration texts into one. Each text is decoded into an object whose numbers
 * are doubles, the base first, and a failure on either side ends the call before any merging. The
 * base is then copied without its top-level nulls, and the override is laid over that copy member
 * by member. The merge reads its two inputs and changes just the copy, which is what the caller
 * gets back, as an object or as written text.
 */
#include "pkg/config/plugin_config_merge.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace pontrel::pkg::config {
namespace {

namespace json = boost::json;

// Configurations travel through the plugin runtime as doubles; turning
// every number into one here makes the merged text the same whichever way
// a number was written.
void NumbersToDoubles(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case json::kind::array:
      for (json::value& e : v.get_array()) NumbersToDoubles(e);
      break;
    case json::kind::object:
      for (auto& member : v.get_object()) NumbersToDoubles(member.value());
      break;
    default:
      break;
  }
}

Result<json::object> DecodeConfig(std::string_view text) {
  // Zero-length text is settled here, before the parser sees it. Text made of spaces goes on to
  // the parser and is refused.
  if (text.empty()) return json::object{};
  Result<json::value> parsed = platform::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return json::object{};
  if (!parsed->is_object()) {
    return Fail(platform::text::Sprintf("cannot unmarshal %s into value of type object",
                                        platform::json::KindName(*parsed)),
                ErrorKind::kInvalidArgument);
  }
  NumbersToDoubles(*parsed);
  return std::move(parsed->get_object());
}

json::object CopyWithoutTopLevelNulls(const json::object& from) {
  json::object out;
  out.reserve(from.size());
  for (const auto& member : from) {
    if (!member.value().is_null()) out.emplace(member.key(), member.value());
  }
  return out;
}

void MergeInto(json::object& target, const json::object& override) {
  for (const auto& member : override) {
    const json::value& value = member.value();
    if (value.is_object()) {
      auto it = target.find(member.key());
      if (it != target.end() && it->value().is_object() && !it->value().get_object().empty()) {
        // With {"x":1,"y":2} in the target and {"y":3} in the override, the recursion changes y in
        // place and x stays. Replacing the member here would lose x.
        MergeInto(it->value().get_object(), value.get_object());
        continue;
      }
    }
    // Nulls, lists, scalars and objects over anything but a non-empty
    // object replace the member whole.
    target[member.key()] = value;
  }
}

}  // namespace

Result<json::object> MergePluginConfigs(const json::object& base, const json::object& override) {
  if (override.empty()) return CopyWithoutTopLevelNulls(base);
  if (base.empty()) return CopyWithoutTopLevelNulls(override);
  // The copy drops the base's top-level nulls, while MergeInto keeps those of the override:
  // {"a":null,"b":1} under {"c":null} gives {"b":1,"c":null}.
  json::object merged = CopyWithoutTopLevelNulls(base);
  MergeInto(merged, override);
  return merged;
}

Result<std::string> MergePluginConfigsJSON(std::string_view base, std::string_view override) {
  Result<json::object> base_config = DecodeConfig(base);
  if (!base_config) {
    // Wrapping with %w keeps the decoding error attached as the cause, behind a prefix that tells
    // which document failed.
    return Fail(platform::text::Errorf("failed to unmarshal base config: %w", base_config.error()));
  }
  Result<json::object> override_config = DecodeConfig(override);
  if (!override_config) {
    return Fail(
        platform::text::Errorf("failed to unmarshal override config: %w", override_config.error()));
  }
  Result<json::object> merged = MergePluginConfigs(*base_config, *override_config);
  if (!merged) return std::unexpected(merged.error());
  return platform::json::Write(*merged);
}

}  // namespace pontrel::pkg::config
