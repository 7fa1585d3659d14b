/*
 * Turns YAML text into a JSON object through yaml-cpp's node tree. LoadPluginConfig reads the
 * whole file and hands the text to ParsePluginConfig, which checks the top level and lets ToJson
 * walk the tree recursively. Plain scalars are tried as null, boolean, integer and float in that
 * order, and what fits none stays a string. YAML exceptions from loading or conversion end in
 * ParsePluginConfig, where they become failed results.
 */
#include "ptl/plugin_config.h"

#include <yaml-cpp/yaml.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

bool OneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (s == o) return true;
  }
  return false;
}

// A plain integer: decimal with an optional sign, or 0x / 0o prefixed.
std::optional<json::value> Integer(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16, digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8, digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Without one valid digit from_chars returns its start pointer, and digits is not empty here, so
  // this test rejects both "abc" and "12ab".
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;  // read as a float below
  if (!negative) {
    // Values up to INT64_MAX take the signed kind; only larger ones become uint64.
    if (magnitude <= static_cast<uint64_t>(INT64_MAX)) return json::value(static_cast<int64_t>(magnitude));
    return json::value(magnitude);
  }
  if (magnitude <= static_cast<uint64_t>(INT64_MAX)) return json::value(-static_cast<int64_t>(magnitude));
  // 9223372036854775808 does not fit in int64_t, so it cannot be cast and then negated like
  // smaller magnitudes.
  if (magnitude == static_cast<uint64_t>(INT64_MAX) + 1) return json::value(INT64_MIN);
  return std::nullopt;
}

std::optional<double> Float(std::string_view s) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return std::numeric_limits<double>::infinity();
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  std::string_view digits = s;
  // from_chars accepts a leading minus but no plus.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Only forms with a digit: "inf", "nan" and hex floats stay strings.
  if (digits.empty() || digits.find_first_of("0123456789") == std::string_view::npos ||
      digits.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
    return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // "2024-01-02" passes the character filter but parsing stops at the first dash, so it stays a
  // string; "1e999" is out of range and does too.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

json::value PlainScalar(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (OneOf(s, {"true", "True", "TRUE"})) return true;
  if (OneOf(s, {"false", "False", "FALSE"})) return false;
  // Integer goes before Float, which would also accept "5" and lose the integer kind.
  if (auto i = Integer(s)) return *i;
  if (auto f = Float(s)) {
    // JSON has no infinity or NaN; such a value stays the text it was.
    if (std::isfinite(*f)) return *f;
  }
  return json::value(s);
}

json::value ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "!" marks a quoted scalar; "?" a plain one whose type is resolved.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::value(node.Scalar());
      return PlainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      json::array list;
      for (const YAML::Node& item : node) list.push_back(ToJson(item));
      return list;
    }
    case YAML::NodeType::Map: {
      json::object object;
      // Keys become their text, so 1 and "1" name the same member and the later one wins. A list
      // or mapping as key makes as() throw, which ParsePluginConfig reports.
      for (const auto& member : node) object[member.first.as<std::string>()] = ToJson(member.second);
      return object;
    }
  }
  return nullptr;
}

}  // namespace

Result<json::object> ParsePluginConfig(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return json::object();
    if (!root.IsMap()) return Fail("the top level of the document is not a mapping");
    // The root is a map here, so ToJson returned an object and as_object cannot throw.
    return std::move(ToJson(root).as_object());
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

Result<json::object> LoadPluginConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("failed to read config file: open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  // Inserting nothing sets a fail bit on text, not on file, so an empty file goes on as empty text
  // and yields the empty object.
  text << file.rdbuf();
  if (file.bad()) return Fail("failed to read config file: read " + path);
  auto config = ParsePluginConfig(text.str());
  if (!config) return std::unexpected(Wrap("failed to parse config file as YAML", config.error()));
  return config;
}

}  // namespace pontrel::ptl
