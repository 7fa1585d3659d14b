#pragma once
// JSON pieces the HTTP stores share.

#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"

namespace pontrel::quillet::vectorstores {

// Appends the vector as a JSON array of 32-bit floats in their shortest
// round-trip form.
void AppendVector(std::string& out, const std::vector<float>& v);
// A JSON array of numbers read as 32-bit floats; an error for anything else.
Result<std::vector<float>> ReadVector(const boost::json::value& v);
// A number of any JSON kind as a double; nullopt-like false when not one.
bool AsDouble(const boost::json::value& v, double& out);

}  // namespace pontrel::quillet::vectorstores
