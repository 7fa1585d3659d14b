#pragma once
// How one operation of a tool becomes an MCP tool, and how an MCP call's
// flat arguments become the operation's parameters and body again.
//
// MCP clients see flat arguments: a parameter of type "object" with
// properties of its own is not offered itself; each of its members is,
// named "<parent>_<member>" (and so on downward), so the JSON body, the
// property "body", shows up as "body_<member>". Kinds: "number" for the
// schema types number and integer, "boolean" for boolean, "string" for
// everything else (arrays and untyped properties included).
//
// Arguments may come as JSON texts, numbers or booleans (clients send
// what the kinds announce); a number or boolean is read as its JSON text.
// A missing or non-scalar argument is left out: the operation or the
// filters decide. Pure functions; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"
#include "platform/mcp/server.h"
#include "services/service_interface.h"

namespace pontrel::proxy::mcp_tools {

// One flattened property: its schema type (as written, may be empty) and
// description.
struct FlatProperty {
  std::string type;
  std::string description;
};

struct FlatSchema {
  std::map<std::string, FlatProperty> properties;
  std::vector<std::string> required;
};

// The required names of a schema's "required": the texts of its list
// (other members skipped); none when it is no list.
std::vector<std::string> RequiredNames(const boost::json::value* required);

// Flattens a "properties" object; members whose value is not an object
// are skipped. `prefix` is empty at the top.
FlatSchema FlattenSchemaProperties(const boost::json::object& properties,
                                   const std::vector<std::string>& required,
                                   std::string_view prefix);

// The kind an MCP client is told for a schema type.
std::string_view KindOfType(std::string_view type);

// The input schema of the MCP tool for an operation's parameters schema
// ({"type":"object","properties":...,"required":[...]}) as compact JSON:
// "type" "object", one property per flattened parameter with its kind and
// (when not empty) description, and "required" when any is.
std::string McpInputSchema(const boost::json::value& parameters);

// Annotations by HTTP method (any case).
platform::mcp::ToolAnnotations AnnotationsForMethod(std::string_view method);

// A boolean text: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBoolText(std::string_view text);

// Applies the operation's "x-mcp-read-only", "x-mcp-destructive",
// "x-mcp-idempotent" and "x-mcp-open-world" extensions (keys in lower
// case, values as text); a value that is no boolean text leaves the hint
// and logs a warning.
void ApplyAnnotationOverrides(platform::mcp::ToolAnnotations& annotations,
                              const std::map<std::string, std::string>& extensions);

// An argument as text when it is a JSON text, number or boolean.
std::optional<std::string> ArgumentText(const boost::json::value* argument);

// "not a valid number: <text>" unless `text` is a whole number that fits
// 64 bits (an integer) or a number a double reads (a double).
Result<boost::json::value> ParseNumber(std::string_view text);

// A body member's value from its argument text, by its schema type.
boost::json::value ConvertParameterValue(std::string_view text, std::string_view type);

// The object rebuilt from the flat arguments for an object schema; empty
// when its "properties" is no object.
boost::json::object ReconstructNestedObject(const boost::json::object& arguments,
                                            std::string_view prefix,
                                            const boost::json::object& schema);

// An MCP call's arguments as the operation takes them: the rebuilt "body"
// object as the payload, other object parameters as their JSON text, and
// every other parameter present as a one-text list.
struct OperationArguments {
  services::ValuesMap parameters;
  services::PayloadMap payload;
};
OperationArguments ArgumentsForOperation(const boost::json::value& parameters_schema,
                                         const boost::json::object& arguments);

}  // namespace pontrel::proxy::mcp_tools
