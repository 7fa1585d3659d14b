#include "proto/services/plugin_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace pontrel::proto::services {
namespace {

namespace json = boost::json;

// Decimal exponent of the shortest scientific form of `value`, with that
// form left in `out`.
int ShortestScientific(double value, std::string& out) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  out.assign(buf, end);
  std::size_t e = out.find('e');
  return e == std::string::npos ? 0 : std::atoi(out.c_str() + e + 1);
}

std::string ShortestFixed(double value) {
  char buf[400];  // the longest fixed form of a double is 300-odd digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

// Numbers nested in arrays and objects take the form JSON encoders of the
// plugin ecosystem write: plain decimal, exponent only for very small or
// very large magnitudes, and no leading zero in a negative exponent.
void AppendJSONNumber(double value, std::string& out) {
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string text;
    ShortestScientific(value, text);
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out += text;
    return;
  }
  out += ShortestFixed(value);
}

void AppendJSONString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // <, > and & are escaped so the text can sit inside HTML unharmed;
    // U+2028 and U+2029 break JavaScript string literals.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void AppendCompactJSON(const json::value& value, std::string& out) {
  switch (value.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(value.get_int64()); return;
    case json::kind::uint64: out += std::to_string(value.get_uint64()); return;
    case json::kind::double_: AppendJSONNumber(value.get_double(), out); return;
    case json::kind::string: AppendJSONString(value.get_string(), out); return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendCompactJSON(item, out);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const json::key_value_pair& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(member.key(), out);
        out += ':';
        AppendCompactJSON(member.value(), out);
      }
      out += '}';
      return;
    }
  }
}

std::string CompactJSON(const json::value& value) {
  std::string out;
  AppendCompactJSON(value, out);
  return out;
}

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
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64() || value.is_double()) {
    double number = AsDouble(value);
    // 2^63 itself is outside the signed range; -2^63 is inside.
    if (std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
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
  if (value != 0 && (exponent < -4 || exponent >= 6)) return scientific;
  return ShortestFixed(value);
}

Result<std::map<std::string, std::string>> BuildInitConfig(
    std::string_view stored_config, std::uint32_t plugin_id,
    std::optional<std::uint32_t> service_broker_id) {
  std::map<std::string, std::string> entries;
  if (!stored_config.empty()) {
    std::error_code ec;
    json::value parsed = json::parse(json::string_view(stored_config.data(), stored_config.size()), ec);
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
  entries["_plugin_id"] = std::to_string(plugin_id);
  if (service_broker_id) entries["_service_broker_id"] = std::to_string(*service_broker_id);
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
