/*
 * Turns JSON values into the text entries that plugins receive. The two stored-text builders parse
 * first and then convert member by member, each through its own helper, because the rules differ:
 * null is "null" in an init config but empty in app metadata, and 1000000 is "1e+06" in the one
 * but "1000000" in the other. Unreadable text is an error for BuildInitConfig and simply no
 * entries for AppMetadataEntries. GlobalPluginInitConfig starts from a parsed object and leaves
 * numbers to the JSON writer.
 */
#include "proto/services/plugin_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/json/writer.h"

namespace pontrel::proto::services {
namespace {

namespace json = boost::json;

// Decimal exponent of the shortest scientific form of `value`, with that
// form left in `out`.
int ShortestScientific(double value, std::string& out) {
  char buf[64];
  // Without a precision argument, to_chars picks the fewest digits that read back as the same
  // double; 1234567 gives "1.234567e+06", and atoi then reads "+06" as 6.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  out.assign(buf, end);
  std::size_t e = out.find('e');
  // "inf" and "nan" have no 'e', so they count as exponent 0 and the caller takes the fixed form.
  return e == std::string::npos ? 0 : std::atoi(out.c_str() + e + 1);
}

std::string ShortestFixed(double value) {
  char buf[400];  // the longest fixed form of a double is 300-odd digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

// Arrays and objects go out as the system's one JSON writer writes them
// (compact, keys sorted), so the same stored value always gives the same text.
std::string CompactJSON(const json::value& value) { return platform::json::Write(value); }

// Call only when IsNumber holds, since the default branch takes the value to be a double. Integers
// beyond 2^53 may be rounded.
double AsDouble(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64: return static_cast<double>(value.get_int64());
    case json::kind::uint64: return static_cast<double>(value.get_uint64());
    default: return value.get_double();
  }
}

bool IsNumber(const json::value& value) {
  return value.is_int64() || value.is_uint64() || value.is_double();
}

// Integers pass through double as well, so they follow the same exponent rule as fractions. Null
// has no branch of its own and comes out of CompactJSON as "null".
std::string InitConfigValue(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  if (IsNumber(value)) return FormatShortestNumber(AsDouble(value));
  return CompactJSON(value);
}

std::string AppMetadataValue(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  if (value.is_null()) return "";
  // Signed integers are printed directly: 9223372036854775807 would round up to 2^63 as a double
  // and lose its plain form.
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64() || value.is_double()) {
    double number = AsDouble(value);
    // 2^63 itself is outside the signed range; -2^63 is inside.
    if (std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      // The cast is defined only because of the range check above; -42.0 becomes "-42".
      return std::to_string(static_cast<std::int64_t>(number));
    }
    return FormatShortestNumber(number);
  }
  return CompactJSON(value);
}

}  // namespace

std::string FormatShortestNumber(double value) {
  std::string scientific;
  int exponent = ShortestScientific(value, scientific);
  // 999999 has exponent 5 and stays fixed, while 1000000 has 6 and is returned in scientific form.
  if (value != 0 && (exponent < -4 || exponent >= 6)) return scientific;
  return ShortestFixed(value);
}

Result<std::map<std::string, std::string>> BuildInitConfig(
    std::string_view stored_config, std::uint32_t plugin_id,
    std::optional<std::uint32_t> service_broker_id) {
  std::map<std::string, std::string> entries;
  if (!stored_config.empty()) {
    std::error_code ec;
    json::value parsed =
        json::parse(json::string_view(stored_config.data(), stored_config.size()), ec);
    if (ec) return Fail("failed to parse plugin config: " + ec.message());
    // A stored "null" holds no settings, like an empty configuration.
    if (!parsed.is_null()) {
      if (!parsed.is_object()) {
        return Fail("failed to parse plugin config: plugin config is not a JSON object");
      }
      for (const json::key_value_pair& member : parsed.get_object()) {
        entries[std::string(member.key())] = InitConfigValue(member.value());
      }
    }
  }
  // Set after the stored members are copied, so that the real id wins over a stored one.
  entries["_plugin_id"] = std::to_string(plugin_id);
  if (service_broker_id) entries["_service_broker_id"] = std::to_string(*service_broker_id);
  return entries;
}

std::map<std::string, std::string> GlobalPluginInitConfig(const boost::json::object& settings) {
  std::map<std::string, std::string> entries;
  for (const json::key_value_pair& member : settings) {
    if (member.value().is_string()) {
      // The writer would put quotes around a string, so strings bypass it.
      entries[std::string(member.key())] = std::string(member.value().get_string());
      continue;
    }
    // One NaN or infinity deep inside an array or object makes the whole member drop out, not just
    // that element.
    Result<std::string> text = platform::json::TryWrite(member.value());
    if (text) entries[std::string(member.key())] = std::move(*text);
  }
  return entries;
}

std::map<std::string, std::string> AppMetadataEntries(std::string_view stored_metadata) {
  std::map<std::string, std::string> entries;
  if (stored_metadata.empty()) return entries;
  std::error_code ec;
  json::value parsed =
      json::parse(json::string_view(stored_metadata.data(), stored_metadata.size()), ec);
  if (ec || !parsed.is_object()) return entries;
  for (const json::key_value_pair& member : parsed.get_object()) {
    entries[std::string(member.key())] = AppMetadataValue(member.value());
  }
  return entries;
}

}  // namespace pontrel::proto::services
