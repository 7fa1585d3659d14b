#pragma once
// JsonDocument: a free JSON value carried as its text (a tool's input, an
// input schema, extra model fields). Written into a record as the text
// stands, read from a record as the compact text of the value found.

#include <string>

#include "platform/base/error.h"

namespace boost::json {
class value;
}

namespace pontrel::platform::aws {

struct JsonDocument {
  // Must hold one JSON value; "{}" unless set.
  std::string json = "{}";
  friend bool operator==(const JsonDocument&, const JsonDocument&) = default;
};

void PontrelWriteJson(std::string& out, const JsonDocument& doc);
Status PontrelReadJson(const boost::json::value& v, JsonDocument& out);

}  // namespace pontrel::platform::aws
