/*
 * Translates between an operation's nested parameter schema and the flat names an MCP client uses,
 * in both directions. McpInputSchema flattens the schema by recursion and writes it as JSON. For a
 * call, ArgumentsForOperation walks the same kind of schema again and looks each flat name up
 * among the arguments, so both walks must join names in the same way or an argument is lost.
 * Scalars pass through text on the way back, and only body and other nested members are converted
 * by type. Apart from that, the annotation hints start from the HTTP method and are then
 * overridden one by one by extensions.
 */
#include "proxy/mcp_tools/tool_mapping.h"

#include <algorithm>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strconv.h"

namespace pontrel::proxy::mcp_tools {
namespace {

namespace bj = boost::json;

// A missing member and one that is not a string both read as empty text. The view points into `o`,
// so it must not outlive the object.
std::string_view TextMember(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const bj::object* PropertiesOf(const bj::object& schema) {
  const bj::value* p = schema.if_contains("properties");
  return p != nullptr && p->is_object() ? &p->get_object() : nullptr;
}

}  // namespace

std::vector<std::string> RequiredNames(const bj::value* required) {
  std::vector<std::string> out;
  if (required == nullptr || !required->is_array()) return out;
  for (const bj::value& v : required->get_array()) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

// With an empty prefix, "body" holding "address" holding "city" is visited as "body", then
// "body_address", and is stored as "body_address_city".
FlatSchema FlattenSchemaProperties(const bj::object& properties,
                                   const std::vector<std::string>& required,
                                   std::string_view prefix) {
  FlatSchema out;
  for (const auto& member : properties) {
    if (!member.value().is_object()) continue;
    const bj::object& schema = member.value().get_object();
    const std::string_view key = member.key();
    const std::string_view type = TextMember(schema, "type");
    const std::string name =
        prefix.empty() ? std::string(key) : std::string(prefix) + "_" + std::string(key);
    if (type == "object") {
      const bj::object* nested = PropertiesOf(schema);
      // An object without usable properties has no members to offer, so it vanishes from the flat
      // schema, even when it is required.
      if (nested == nullptr) continue;
      FlatSchema inner = FlattenSchemaProperties(*nested, RequiredNames(schema.if_contains("required")),
                                                 name);
      // The map is keyed by flat name, so when a plain "a_b" meets member "b" of object "a", the
      // one visited later replaces the other.
      for (auto& [n, p] : inner.properties) out.properties[n] = std::move(p);
      // Inner required names survive only if the object itself is required. Applied at each level,
      // this makes a deep member required only when every object above it is too.
      if (Contains(required, key)) {
        for (std::string& n : inner.required) out.required.push_back(std::move(n));
      }
      continue;
    }
    out.properties[name] =
        FlatProperty{std::string(type), std::string(TextMember(schema, "description"))};
    // The schema's list uses its own short names, so the test is on `key`, while the flat name is
    // what gets recorded.
    if (Contains(required, key)) out.required.push_back(name);
  }
  return out;
}

std::string_view KindOfType(std::string_view type) {
  if (type == "number" || type == "integer") return "number";
  if (type == "boolean") return "boolean";
  return "string";
}

std::string McpInputSchema(const bj::value& parameters) {
  // The text is left inside the open "properties" object. Anything that is no object, or has no
  // properties, simply closes it again and yields an empty list of properties.
  std::string out = R"({"type":"object","properties":{)";
  FlatSchema flat;
  if (parameters.is_object()) {
    const bj::object& p = parameters.get_object();
    if (const bj::object* properties = PropertiesOf(p)) {
      flat = FlattenSchemaProperties(*properties, RequiredNames(p.if_contains("required")), "");
    }
  }
  bool first = true;
  // The map iterates in name order, so the order of members in the source schema does not affect
  // this part. The required list below keeps schema order.
  for (const auto& [name, property] : flat.properties) {
    if (!first) out += ',';
    first = false;
    platform::json::AppendString(out, name);
    out += R"(:{"type":)";
    platform::json::AppendString(out, KindOfType(property.type));
    if (!property.description.empty()) {
      out += R"(,"description":)";
      platform::json::AppendString(out, property.description);
    }
    out += '}';
  }
  out += '}';
  if (!flat.required.empty()) {
    out += R"(,"required":[)";
    for (size_t i = 0; i < flat.required.size(); ++i) {
      if (i > 0) out += ',';
      platform::json::AppendString(out, flat.required[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

platform::mcp::ToolAnnotations AnnotationsForMethod(std::string_view method) {
  std::string upper(method);
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "GET" || upper == "HEAD" || upper == "OPTIONS") {
    return {.readOnlyHint = true, .destructiveHint = false, .idempotentHint = true,
            .openWorldHint = true};
  }
  if (upper == "PUT" || upper == "DELETE") {
    return {.readOnlyHint = false, .destructiveHint = true, .idempotentHint = true,
            .openWorldHint = true};
  }
  // Everything else lands here, including POST, PATCH and an empty or unknown method: the hints
  // assume that a call changes something and cannot be repeated freely.
  return {.readOnlyHint = false, .destructiveHint = true, .idempotentHint = false,
          .openWorldHint = true};
}

std::optional<bool> ParseBoolText(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

void ApplyAnnotationOverrides(platform::mcp::ToolAnnotations& annotations,
                              const std::map<std::string, std::string>& extensions) {
  // Each extension sets its own hint and no other. A POST marked read-only with "true" therefore
  // still has the destructive hint, unless that is overridden as well.
  const std::pair<std::string_view, bool platform::mcp::ToolAnnotations::*> overrides[] = {
      {"x-mcp-read-only", &platform::mcp::ToolAnnotations::readOnlyHint},
      {"x-mcp-destructive", &platform::mcp::ToolAnnotations::destructiveHint},
      {"x-mcp-idempotent", &platform::mcp::ToolAnnotations::idempotentHint},
      {"x-mcp-open-world", &platform::mcp::ToolAnnotations::openWorldHint}};
  for (const auto& [key, hint] : overrides) {
    auto it = extensions.find(std::string(key));
    if (it == extensions.end()) continue;
    if (std::optional<bool> b = ParseBoolText(it->second)) {
      annotations.*hint = *b;
    } else {
      logger::Warnf("MCP annotation %s: %q is not a boolean, ignoring", key, it->second);
    }
  }
}

// A null pointer means that the argument was not sent. JSON null, arrays and objects are treated
// the same way.
std::optional<std::string> ArgumentText(const bj::value* argument) {
  if (argument == nullptr) return std::nullopt;
  if (argument->is_string()) return std::string(argument->get_string());
  if (argument->is_number() || argument->is_bool()) return platform::json::Write(*argument);
  return std::nullopt;
}

Result<bj::value> ParseNumber(std::string_view text) {
  // Whole numbers are tried first so that "10" becomes an integer and not a double. A text such as
  // "9223372036854775808", one above the largest 64-bit integer, falls through to the double.
  if (Result<int64_t> i = platform::text::ParseInt(text, 10, 64)) return bj::value(*i);
  if (Result<double> d = platform::text::ParseFloat(text, 64)) return bj::value(*d);
  return Fail(platform::text::Sprintf("not a valid number: %s", text));
}

// Never fails: a text that does not fit its type is passed on as a string, so "ten" for an integer
// reaches the operation as "ten". Integer and number are treated alike, so "1.5" becomes 1.5 for
// either.
bj::value ConvertParameterValue(std::string_view text, std::string_view type) {
  if (type == "boolean") {
    if (std::optional<bool> b = ParseBoolText(text)) return bj::value(*b);
    return bj::value(bj::string_view(text.data(), text.size()));
  }
  if (type == "integer" || type == "number") {
    if (Result<bj::value> n = ParseNumber(text)) return *n;
  }
  return bj::value(bj::string_view(text.data(), text.size()));
}

// Walks the schema, not the arguments, so an argument the schema does not name is ignored.
// `prefix` is the full flat name of this object: under "body_address", member "city" is looked up
// as "body_address_city".
bj::object ReconstructNestedObject(const bj::object& arguments, std::string_view prefix,
                                   const bj::object& schema) {
  bj::object out;
  const bj::object* properties = PropertiesOf(schema);
  if (properties == nullptr) return out;
  for (const auto& member : *properties) {
    if (!member.value().is_object()) continue;
    const bj::object& child = member.value().get_object();
    const std::string name = std::string(prefix) + "_" + std::string(member.key());
    const std::string_view type = TextMember(child, "type");
    if (type == "object") {
      bj::object nested = ReconstructNestedObject(arguments, name, child);
      // Leaving out empty objects keeps an optional object absent when none of its members was
      // sent, rather than adding an empty one.
      if (!nested.empty()) out[member.key()] = std::move(nested);
      continue;
    }
    if (std::optional<std::string> text = ArgumentText(arguments.if_contains(name))) {
      out[member.key()] = ConvertParameterValue(*text, type);
    }
  }
  return out;
}

OperationArguments ArgumentsForOperation(const bj::value& parameters_schema,
                                         const bj::object& arguments) {
  OperationArguments out;
  if (!parameters_schema.is_object()) return out;
  const bj::object* properties = PropertiesOf(parameters_schema.get_object());
  if (properties == nullptr) return out;
  for (const auto& member : *properties) {
    if (!member.value().is_object()) continue;
    const bj::object& schema = member.value().get_object();
    const std::string key(member.key());
    if (TextMember(schema, "type") == "object") {
      bj::object rebuilt = ReconstructNestedObject(arguments, key, schema);
      if (rebuilt.empty()) continue;
      // The members go straight into the payload, without a "body" level around them. This applies
      // only to a body of type object; one of a scalar type becomes an ordinary parameter below.
      if (key == "body") {
        for (auto& m : rebuilt) out.payload[std::string(m.key())] = std::move(m.value());
      } else {
        // An object-valued parameter: operations take parameters as texts,
        // so it travels as its JSON text.
        out.parameters[key] = {platform::json::Write(rebuilt)};
      }
      continue;
    }
    // The type is not consulted here: 10 and "10" both become the one-text list "10", and "ten"
    // for an integer passes through unchanged.
    if (std::optional<std::string> text = ArgumentText(arguments.if_contains(key))) {
      out.parameters[key] = {std::move(*text)};
    }
  }
  return out;
}

}  // namespace pontrel::proxy::mcp_tools
