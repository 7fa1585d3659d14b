/*
 * Writes and reads float vectors as JSON for the stores that speak HTTP.
 */
#include "quillet/vectorstores/json_util.h"

#include <boost/json/value.hpp>

#include "platform/json/writer.h"

namespace pontrel::quillet::vectorstores {

// An empty vector gives "[]".
void AppendVector(std::string& out, const std::vector<float>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    platform::json::AppendFloat(out, v[i]);
  }
  out.push_back(']');
}

// When the value is no number, `out` keeps its old content.
bool AsDouble(const boost::json::value& v, double& out) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    // Integers beyond 2^53 may be rounded.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return false;
  }
  return true;
}

Result<std::vector<float>> ReadVector(const boost::json::value& v) {
  if (!v.is_array()) return Fail("expected an array of numbers");
  std::vector<float> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    double d = 0;
    // One wrong element fails the whole vector, so positions never shift.
    if (!AsDouble(e, d)) return Fail("expected an array of numbers");
    out.push_back(static_cast<float>(d));
  }
  return out;
}

}  // namespace pontrel::quillet::vectorstores
