/*
 * Copies a document's text into a record, with null for an empty text so that a value is still
 * written, and reads any value back as text.
 */
#include "platform/aws/json_document.h"

#include <boost/json/value.hpp>

#include "platform/json/writer.h"

namespace pontrel::platform::aws {

void PontrelWriteJson(std::string& out, const JsonDocument& doc) {
  out += doc.json.empty() ? std::string_view("null") : std::string_view(doc.json);
}

Status PontrelReadJson(const boost::json::value& v, JsonDocument& out) {
  out.json = json::WriteOrdered(v);
  return {};
}

}  // namespace pontrel::platform::aws
