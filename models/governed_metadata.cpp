/*
 * Copies an LLM's governed metadata into a plugin context, first as raw text and then as one flat
 * entry per top-level key. Each value goes through AppendFlat, which recurses into arrays but
 * hands objects to the JSON writer after NumbersAsDoubles has evened out their numbers.
 */
#include "models/governed_metadata.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strconv.h"

namespace pontrel::models {
namespace {

constexpr std::string_view kRawKey = "governed_metadata";
constexpr std::string_view kKeyPrefix = "governed_metadata.";

// Decoded metadata holds every number as a double (what a client sees after
// a round trip), so integers beyond 2^53 and unsigned values are rounded the
// same way wherever they appear.
double AsDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

std::string FlattenNumber(double d) {
  // 2^63 bounds the int64 range; comparing in double avoids undefined casts.
  constexpr double kTwo63 = 9223372036854775808.0;
  // 9223372036854775807 becomes 2^63 as a double, misses the upper bound and is written as
  // 9.223372036854776e+18.
  if (d >= -kTwo63 && d < kTwo63) {
    const auto i = static_cast<int64_t>(d);
    // True for whole numbers: 2.0 gives "2", and -0.0 equals 0 and gives "0". 0.5 is cut to 0,
    // differs and goes on to FormatFloat.
    if (static_cast<double>(i) == d) return std::to_string(i);
  }
  return platform::text::FormatFloat(d, 'g', -1, 64);
}

// Builds a converted copy, so integers inside objects are rounded like those outside. Other kinds
// are copied as they are.
boost::json::value NumbersAsDoubles(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return boost::json::value(AsDouble(v));
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(NumbersAsDoubles(e));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      for (const auto& [k, e] : v.get_object()) out[k] = NumbersAsDoubles(e);
      return out;
    }
    default:
      return v;
  }
}

void AppendFlat(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += FlattenNumber(AsDouble(v));
      return;
    case boost::json::kind::string:
      out += v.get_string();
      return;
    case boost::json::kind::array: {
      bool first = true;
      for (const auto& e : v.get_array()) {
        // The comma depends on position, not on content: [[],1] gives ",1", as the empty array
        // adds no text.
        if (!first) out += ',';
        first = false;
        AppendFlat(out, e);
      }
      return;
    }
    case boost::json::kind::object: {
      // If writing fails, the object adds nothing.
      auto text = platform::json::TryWrite(NumbersAsDoubles(v));
      if (text) out += *text;
      return;
    }
    case boost::json::kind::null:
      out += "null";
      return;
  }
}

}  // namespace

std::string FlattenGovernedValue(const boost::json::value& value) {
  std::string out;
  AppendFlat(out, value);
  return out;
}

void AddGovernedMetadataToContext(boost::json::object* metadata,
                                  std::string_view governed_metadata) {
  if (metadata == nullptr || governed_metadata.empty()) return;
  (*metadata)[kRawKey] = governed_metadata;
  // The raw entry is already stored, so text that does not parse still reaches the plugins.
  auto parsed = platform::json::Parse(governed_metadata);
  // Only an object yields flat entries; null is an object without keys.
  if (!parsed || !parsed->is_object()) return;
  std::string key;
  for (const auto& [k, v] : parsed->get_object()) {
    // Resets the reused buffer to the bare prefix, dropping the previous key.
    key.assign(kKeyPrefix);
    key += k;
    (*metadata)[key] = FlattenGovernedValue(v);
  }
}

}  // namespace pontrel::models
