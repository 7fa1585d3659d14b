/*
 * Parses a plugin's JSON configuration once and gives each top-level member a text form chosen by
 * its JSON kind. Only the top level is split up: a nested object or array stays one entry, written
 * back as JSON. Failures, whether from the parser or from a wrong top-level kind, return through
 * Result before any member is converted.
 */
#include "plugins/plugin_config.h"

#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strconv.h"

namespace pontrel::plugins {

Result<std::map<std::string, std::string>> FlattenPluginConfig(std::string_view config) {
  std::map<std::string, std::string> flat;
  // Empty text is not valid JSON, so it must return before the parser sees it; "null" does parse
  // and is caught after.
  if (config.empty()) return flat;
  Result<boost::json::value> parsed = platform::json::Parse(config);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return flat;
  if (!parsed->is_object()) {
    return Fail(platform::text::Errorf("plugin config must be a JSON object, got %s",
                                       std::string(platform::json::KindName(*parsed))));
  }
  for (const auto& member : parsed->as_object()) {
    const boost::json::value& v = member.value();
    std::string text;
    switch (v.kind()) {
      case boost::json::kind::string:
        // Copied without quotes, so the string "30" and the number 30 give the same text.
        text = std::string(v.get_string());
        break;
      case boost::json::kind::bool_:
        text = v.get_bool() ? "true" : "false";
        break;
      // JSON numbers are read as 64-bit floating point, so every number
      // takes the shortest form that reads back the same (1e+06 from a
      // million).
      case boost::json::kind::int64:
        text = platform::text::FormatFloat(static_cast<double>(v.get_int64()), 'g', -1, 64);
        break;
      case boost::json::kind::uint64:
        text = platform::text::FormatFloat(static_cast<double>(v.get_uint64()), 'g', -1, 64);
        break;
      case boost::json::kind::double_:
        text = platform::text::FormatFloat(v.get_double(), 'g', -1, 64);
        break;
      default:
        text = platform::json::Write(v);
        break;
    }
    flat[std::string(member.key())] = std::move(text);
  }
  return flat;
}

}  // namespace pontrel::plugins
