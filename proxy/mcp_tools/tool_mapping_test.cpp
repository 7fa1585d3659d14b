/*
 * Checks the mapping in both directions, then number and boolean texts, then the annotation hints.
 * The first two tests share one schema, so a member added there changes what the flattening test
 * expects and what the rebuilding test can address. Many results are compared as JSON text; the
 * expected strings therefore depend on the writer's number format and list object members in name
 * order.
 */
#include "proxy/mcp_tools/tool_mapping.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "logger/captured_log.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::proxy::mcp_tools {
namespace {

namespace bj = boost::json;

bj::value J(std::string_view text) {
  auto v = platform::json::Parse(text);
  // EXPECT is used because ASSERT cannot leave a function that returns a value. A bad literal
  // fails the test and reads on as JSON null.
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// An operation with an integer query parameter "limit" and a required JSON
// body whose required "name" is a string and whose optional "address" is
// an object holding a string "city".
constexpr std::string_view kParameters = R"({"type":"object","properties":{
  "limit":{"type":"integer","description":"How many"},
  "body":{"type":"object","required":["name"],"properties":{
    "name":{"type":"string"},
    "address":{"type":"object","properties":{"city":{"type":"string"}}},
    "count":{"type":"integer"},"ratio":{"type":"number"},"on":{"type":"boolean"},
    "tags":{"type":"array"}}}},
  "required":["body",7]})";

TEST(McpToolMapping, FlattensParametersIntoKindsAndRequiredNames) {
  bj::value schema = J(McpInputSchema(J(kParameters)));
  const bj::object& props = schema.at("properties").as_object();
  struct Case {
    std::string_view name, kind, description;
  };
  const Case cases[] = {{"limit", "number", "How many"}, {"body_name", "string", ""},
                        {"body_address_city", "string", ""}, {"body_count", "number", ""},
                        {"body_ratio", "number", ""},  {"body_on", "boolean", ""},
                        {"body_tags", "string", ""}};
  // Makes the table complete: an extra flat property fails here, although the loop looks only at
  // the listed names.
  EXPECT_EQ(props.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test before the lookup below would throw on a missing name.
    ASSERT_TRUE(props.contains(c.name));
    const bj::object& p = props.at(c.name).as_object();
    EXPECT_EQ(p.at("type").as_string(), c.kind);
    if (c.description.empty()) {
      // An empty description must leave the member out altogether, not write it as an empty text.
      EXPECT_FALSE(p.contains("description"));
    } else {
      EXPECT_EQ(p.at("description").as_string(), c.description);
    }
  }
  EXPECT_FALSE(props.contains("body")) << "an object with properties is listed by its members";
  EXPECT_FALSE(props.contains("body_address"));
  // "body" is required, so its required member "name" is too. The 7 in the outer list is skipped
  // because it is no text, and "body" itself is not listed since clients never see it.
  EXPECT_EQ(platform::json::Write(schema.at("required")), R"(["body_name"])");
  EXPECT_EQ(schema.at("type").as_string(), "object");

  // Members of a required object are required only when the object is,
  // and an object without properties adds nothing.
  bj::value optional_body = J(McpInputSchema(J(
      R"({"properties":{"body":{"type":"object","required":["a"],"properties":{"a":{}}},
          "free":{"type":"object"},"skip":"not a schema"}})")));
  // The schema has no outer "required", so "a" is optional although the body demands it, and the
  // whole list is left out. "a" has no type and is announced as a string, while "free" and "skip"
  // leave no trace.
  EXPECT_EQ(platform::json::Write(optional_body),
            R"({"properties":{"body_a":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(McpInputSchema(J("[]")), R"({"type":"object","properties":{}})");
}

TEST(McpToolMapping, RebuildsParametersAndBodyFromFlatArguments) {
  struct Case {
    std::string_view name, arguments, want_parameters, want_payload;
  };
  // The payload column shows the effect of the schema type: false becomes the text "false" for the
  // string "name", and "10" becomes the number 10 for "count". The "limit" parameter stays a list
  // of one text whichever way it was sent. In the last case the only argument for "address" is an
  // object, so no empty "address" is left behind either.
  const Case cases[] = {
      {"texts", R"({"limit":"10","body_name":"x","body_address_city":"y"})", R"({"limit":["10"]})",
       R"({"address":{"city":"y"},"name":"x"})"},
      {"numbers and booleans as clients send them",
       R"({"limit":10,"body_count":7,"body_ratio":0.5,"body_on":true,"body_name":false})",
       R"({"limit":["10"]})", R"({"count":7,"name":"false","on":true,"ratio":0.5})"},
      {"converted by type from text", R"({"body_count":"10","body_ratio":"1.5","body_on":"F"})", "{}",
       R"({"count":10,"on":false,"ratio":1.5})"},
      {"unconvertible texts stay texts", R"({"body_count":"ten","body_on":"yes","body_ratio":"1e999x"})",
       "{}", R"({"count":"ten","on":"yes","ratio":"1e999x"})"},
      {"a fraction where an integer is wanted", R"({"body_count":"1.5"})", "{}", R"({"count":1.5})"},
      {"missing and non-scalar arguments are left out",
       R"({"limit":[1],"body_address_city":{"a":1},"other":"z"})", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationArguments got = ArgumentsForOperation(J(kParameters), J(c.arguments).as_object());
    EXPECT_EQ(platform::json::ToJson(got.parameters), c.want_parameters);
    EXPECT_EQ(platform::json::ToJson(got.payload), c.want_payload);
  }
  // An object parameter other than the body travels as its JSON text.
  OperationArguments filter = ArgumentsForOperation(
      J(R"({"properties":{"filter":{"type":"object","properties":{"q":{"type":"string"}}}}})"),
      J(R"({"filter_q":"a b"})").as_object());
  // The quotes are escaped because the rebuilt object is a JSON text held as a string inside the
  // parameter's list.
  EXPECT_EQ(platform::json::ToJson(filter.parameters), R"({"filter":["{\"q\":\"a b\"}"]})");
}

TEST(McpToolMapping, ParsesNumbersAndBooleanTexts) {
  struct Case {
    std::string_view text, want;  // JSON of the value, or the error
  };
  // The second row is the smallest 64-bit integer and still exact. The third is one above the
  // largest, so it is read as a double and written with the shortest digits that identify it,
  // ending in 6000. "1e3" is no integer text and takes the same way, yet prints as 1000.
  const Case cases[] = {{"10", "10"},
                        {"-9223372036854775808", "-9223372036854775808"},
                        {"9223372036854775808", "9223372036854776000"},
                        {"+3", "3"},
                        {"1.5", "1.5"},
                        {"1e3", "1000"},
                        {"ten", "not a valid number: ten"},
                        {"", "not a valid number: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<bj::value> got = ParseNumber(c.text);
    EXPECT_EQ(got ? platform::json::Write(*got) : got.error().message(), c.want);
  }
  // The printed text cannot prove this, because a whole double is written without a fraction too.
  EXPECT_TRUE(ParseNumber("10")->is_int64());
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolText(f), false) << f;
  // Near misses: the match is exact, with no trimming and no mixed case beyond the listed
  // spellings.
  for (std::string_view n : {"yes", "tRUE", "", " true"}) EXPECT_EQ(ParseBoolText(n), std::nullopt) << n;
}

TEST(McpToolMapping, AnnotationsFollowTheMethodAndTheExtensions) {
  struct Case {
    std::string_view name, method;
    std::map<std::string, std::string> extensions;
    bool read_only, destructive, idempotent, open_world;
  };
  // The four booleans are read-only, destructive, idempotent and open-world, in that order. The
  // DELETE row with one extension shows that the other three hints keep the method's values.
  const Case cases[] = {
      {"GET", "GET", {}, true, false, true, true},
      {"head in lower case", "head", {}, true, false, true, true},
      {"OPTIONS", "OPTIONS", {}, true, false, true, true},
      {"POST", "POST", {}, false, true, false, true},
      {"PATCH", "PATCH", {}, false, true, false, true},
      {"unresolved binding", "", {}, false, true, false, true},
      {"PUT", "PUT", {}, false, true, true, true},
      {"DELETE not destructive", "DELETE", {{"x-mcp-destructive", "false"}}, false, false, true, true},
      {"all four overridden", "POST",
       {{"x-mcp-read-only", "1"}, {"x-mcp-destructive", "F"}, {"x-mcp-idempotent", "True"},
        {"x-mcp-open-world", "0"}},
       true, false, true, false},
      {"not a boolean is ignored", "DELETE", {{"x-mcp-destructive", "yes"}}, false, true, true, true},
  };
  // Captures across the whole loop, so the counts below cover all cases together.
  logger::CapturedLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::mcp::ToolAnnotations a = AnnotationsForMethod(c.method);
    ApplyAnnotationOverrides(a, c.extensions);
    EXPECT_EQ(a.readOnlyHint, c.read_only);
    EXPECT_EQ(a.destructiveHint, c.destructive);
    EXPECT_EQ(a.idempotentHint, c.idempotent);
    EXPECT_EQ(a.openWorldHint, c.open_world);
  }
  // Exactly one line over all cases also shows that the valid overrides log nothing.
  EXPECT_EQ(log.Lines("is not a boolean").size(), 1u);
  // The captured line may hold the quotes escaped or plain, so both spellings are searched and
  // their counts added.
  EXPECT_EQ(log.Lines(R"(MCP annotation x-mcp-destructive: \"yes\" is not a boolean, ignoring)").size() +
                log.Lines(R"(MCP annotation x-mcp-destructive: "yes" is not a boolean, ignoring)").size(),
            1u);
}

}  // namespace
}  // namespace pontrel::proxy::mcp_tools
