/*
 * Checks the merge from text to text and on decoded objects. One table compares the exact output
 * of MergePluginConfigsJSON, another the prefix and the cause of its errors. Because the output is
 * compared byte for byte, the expected texts also depend on the writer's key order, escaping and
 * number format. Two smaller tests cover whole numbers beyond 2^53 and the promise that
 * MergePluginConfigs leaves its arguments unchanged.
 */
#include "pkg/config/plugin_config_merge.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::pkg::config {
namespace {

TEST(MergePluginConfigsJSON, OverrideWinsMemberByMember) {
  struct Case {
    std::string_view name, base, override, want;
  };
  // The null cases belong together: {"x":null} is kept over {"a":1}, where MergeInto runs, but
  // dropped over {}, where the override is just copied without its top-level nulls. A null one
  // level down survives either way.
  const Case cases[] = {
      {"scalars replace and add", R"({"a":1,"b":2})", R"({"b":5,"c":6})", R"({"a":1,"b":5,"c":6})"},
      {"nested objects merge", R"({"opts":{"x":1,"y":2}})", R"({"opts":{"y":3}})",
       R"({"opts":{"x":1,"y":3}})"},
      {"deep merge keeps siblings", R"({"a":1,"b":{"c":2}})", R"({"b":{"d":3}})",
       R"({"a":1,"b":{"c":2,"d":3}})"},
      {"list replaced whole", R"({"tags":["a","b"]})", R"({"tags":["c"]})", R"({"tags":["c"]})"},
      {"empty list replaces", R"({"tags":["a","b"]})", R"({"tags":[]})", R"({"tags":[]})"},
      {"false replaces true", R"({"enabled":true})", R"({"enabled":false})",
       R"({"enabled":false})"},
      {"empty text replaces", R"({"name":"x"})", R"({"name":""})", R"({"name":""})"},
      {"zero replaces", R"({"n":7})", R"({"n":0})", R"({"n":0})"},
      {"override null is kept", R"({"a":1})", R"({"x":null})", R"({"a":1,"x":null})"},
      {"override null clears a member", R"({"a":1,"b":2})", R"({"b":null})",
       R"({"a":1,"b":null})"},
      {"empty base drops top-level null", "{}", R"({"x":null})", "{}"},
      {"empty override drops base nulls", R"({"a":null,"b":1})", "{}", R"({"b":1})"},
      {"nested nulls survive a copy", R"({"o":{"n":null}})", "", R"({"o":{"n":null}})"},
      {"number over object", R"({"opts":{"x":1}})", R"({"opts":5})", R"({"opts":5})"},
      {"object over number", R"({"opts":5})", R"({"opts":{"x":1}})", R"({"opts":{"x":1}})"},
      {"object over empty object", R"({"opts":{},"k":1})", R"({"opts":{"x":1}})",
       R"({"k":1,"opts":{"x":1}})"},
      {"object over list", R"({"opts":[1],"k":1})", R"({"opts":{"x":1}})",
       R"({"k":1,"opts":{"x":1}})"},
      {"keys sorted", R"({"z":1,"a":2})", "", R"({"a":2,"z":1})"},
      {"html escaped", R"({"s":"<a&b>"})", "", R"({"s":"\u003ca\u0026b\u003e"})"},
      {"both empty", "", "", "{}"},
      {"null texts count as empty", "null", "null", "{}"},
      {"fractions kept", R"({"t":0.25})", R"({"u":1e3})", R"({"t":0.25,"u":1000})"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Result<std::string> merged = MergePluginConfigsJSON(c.base, c.override);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(*merged, c.want);
  }
}

// The empty override takes the copy path, so the change in the last digit comes from decoding and
// not from merging.
TEST(MergePluginConfigsJSON, WholeNumbersTravelAsDoubles) {
  // 2^53 + 1 has no double; it comes out as its nearest neighbour.
  Result<std::string> merged = MergePluginConfigsJSON(R"({"big":9007199254740993})", "");
  ASSERT_TRUE(merged) << merged.error().message();
  // Doubles between 2^53 and 2^54 are 2 apart. 9007199254740993 lies halfway between two of them
  // and rounds to the one with the even significand, 9007199254740992.
  EXPECT_EQ(*merged, R"({"big":9007199254740992})");
}

// Valid JSON of another kind and malformed text must fail alike, with the prefix naming the side
// at fault. In each row the other document decodes well, so the prefix can come from one side
// alone.
TEST(MergePluginConfigsJSON, RefusesDocumentsThatAreNoObjects) {
  struct Case {
    std::string_view name, base, override, prefix;
  };
  const Case cases[] = {
      {"override list", "{}", "[1,2]", "failed to unmarshal override config: "},
      {"override malformed", R"({"a":1})", "{not json", "failed to unmarshal override config: "},
      {"override text", "{}", R"("x")", "failed to unmarshal override config: "},
      {"base list", "[]", "{}", "failed to unmarshal base config: "},
      {"base malformed", "{", "{}", "failed to unmarshal base config: "},
      {"base only spaces", "  ", "{}", "failed to unmarshal base config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> merged = MergePluginConfigsJSON(c.base, c.override);
    ASSERT_FALSE(merged);
    const std::string& message = merged.error().message();
    // A search with rfind limited to position 0 finds the prefix only at the very start of the
    // message.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    ASSERT_NE(merged.error().cause(), nullptr) << "the decoding error stays attached";
    // What follows the prefix must be the cause's own message, so the wrapping neither rewords nor
    // cuts the decoding error.
    EXPECT_EQ(message.substr(c.prefix.size()), merged.error().cause()->message());
  }
}

// The base holds a nested object and a top-level null on purpose. A merge that worked on the
// caller's object would add c to a or remove n, and either would show in the comparison with the
// copies taken before the call.
TEST(MergePluginConfigs, LeavesItsInputsAlone) {
  auto base = platform::json::Parse(R"({"a":{"b":1},"n":null})").value().get_object();
  auto override = platform::json::Parse(R"({"a":{"c":2}})").value().get_object();
  const boost::json::object base_before = base, override_before = override;
  Result<boost::json::object> merged = MergePluginConfigs(base, override);
  ASSERT_TRUE(merged);
  EXPECT_EQ(platform::json::Write(*merged), R"({"a":{"b":1,"c":2}})");
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(override, override_before);
}

}  // namespace
}  // namespace pontrel::pkg::config
