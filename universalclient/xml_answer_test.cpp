/*
 * Checks XmlToValue by its written JSON and its errors. A table covers the mapping rules and
 * malformed input, and a second test feeds input whose expansion or nesting must be refused.
 */
#include "universalclient/xml_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/writer.h"

namespace pontrel::universalclient {
namespace {

TEST(XmlToValue, MapsElementsAttributesAndText) {
  struct Case {
    const char* name;
    std::string xml;
    bool as_list;
    std::string want;  // JSON, or the start of the error after "error: "
  };
  const Case cases[] = {
      {"leaf root", "<greeting>hi</greeting>", false, R"({"#text":"hi"})"},
      {"children and a repeated name", "<p><a>1</a><b>2</b><a>3</a></p>", false,
       R"({"a":["1","3"],"b":"2"})"},
      {"attributes and mixed text", "<p id=\"7\"> note <c/></p>", false,
       R"({"#text":"note","@id":"7","c":""})"},
      {"leaf text kept as it stands", "<p><a>  x  </a></p>", false, R"({"a":"  x  "})"},
      {"entities and CDATA", "<p><a>&lt;&amp;&gt;</a><b><![CDATA[<raw>]]></b></p>", false,
       R"({"a":"\u003c\u0026\u003e","b":"\u003craw\u003e"})"},
      {"a list of the root's children", "<l><i>a</i><i><n>b</n></i></l>", true,
       R"(["a",{"n":"b"}])"},
      {"not closed", "<p><a>1</p>", false, "error: mismatched tag"},
      {"no element", "just text", false, "error: syntax error"},
      {"external entity is not read",
       "<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><p><a>&e;</a></p>", false,
       R"({"a":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = XmlToValue(c.xml, c.as_list);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().message().starts_with(c.want.substr(7))) << v.error().message();
    } else {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(platform::json::Write(*v), c.want);
    }
  }
}

TEST(XmlToValue, RefusesWhatWouldExpandOrNestWithoutEnd) {
  // Entities of entities: a few hundred bytes that would expand to
  // gigabytes.
  std::string laughs = "<!DOCTYPE l [<!ENTITY l0 \"lol\">";
  // Each level refers ten times to the one below, so l9 stands for 10^9 copies of the three bytes
  // in l0.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><l>&l9;</l>";
  EXPECT_FALSE(XmlToValue(laughs, false));

  std::string deep;
  // 300 levels pass the limit of 256, and the document is otherwise well formed, so depth is the
  // only ground for refusing it.
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  auto v = XmlToValue(deep, false);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "elements nested too deeply");
}

}  // namespace
}  // namespace pontrel::universalclient
