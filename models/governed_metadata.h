#pragma once
// Governed metadata for plugins: facts operators attach to an LLM (data
// classification, region, owner, ...), stored as a JSON object in the LLM
// row's "governed_metadata" column, handed to the authentication hooks'
// plugin context in two forms:
//   "governed_metadata"        the column's JSON text, unchanged;
//   "governed_metadata.<key>"  per top-level key, the value as flat text
//                              (see FlattenGovernedValue).
// The flat entries are added only when the text is a JSON object (the text
// null counts as an object without keys); they overwrite entries of the same
// name.

#include <string>
#include <string_view>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace pontrel::models {

// Adds the entries above to `metadata`. Does nothing when `metadata` is null
// or `governed_metadata` is empty. Never fails.
void AddGovernedMetadataToContext(boost::json::object* metadata,
                                  std::string_view governed_metadata);

// The same for an LLM row, read from its governed_metadata member (a text,
// or a JSON column holding its text in `.text`); does nothing when `llm` is
// null.
template <class Row>
void AddGovernedMetadataToContext(boost::json::object* metadata, const Row* llm) {
  if (llm == nullptr) return;
  if constexpr (requires { llm->governed_metadata.text; }) {
    AddGovernedMetadataToContext(metadata, std::string_view(llm->governed_metadata.text));
  } else {
    AddGovernedMetadataToContext(metadata, std::string_view(llm->governed_metadata));
  }
}

// One decoded JSON value as flat text:
//   true/false           "true" / "false"
//   whole number         in decimal, no fraction (2.0 gives "2", -0 "0"),
//                        when it fits a signed 64-bit integer
//   other number         shortest round-trip decimal; exponent form below
//                        1e-4 or from 1e6 on ("1e-05", "2.5000005e+06")
//   string               unquoted
//   array                elements flattened and joined by "," (nested arrays
//                        too); [] gives ""
//   object               compact JSON, keys sorted, <>& escaped
//   null                 "null"
std::string FlattenGovernedValue(const boost::json::value& value);

}  // namespace pontrel::models
