/*
 * Checks the two marshalling functions against exact output, first calling XmlMarshal directly on
 * parsed JSON and then reaching both functions through the map that NewTemplate fills. Whole
 * strings are compared, so a change in member order, escaping or line separators makes a case
 * fail. Inputs that the converter refuses are checked only for failing, not for their error text.
 */
#include "support/gateway/template_funcs.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>

namespace pontrel::support::gateway {
namespace {

TEST(XmlMarshal, ConvertsMapsAndOtherValues) {
  struct Case {
    std::string name, json, want;
  };
  // Some rows list keys out of order on purpose: "to" comes before "n" in the first input but
  // after it in the result, which shows the sorting.
  const Case cases[] = {
      {"one member is its own root", R"({"note":{"to":"Ann","n":3}})", "<note><n>3</n><to>Ann</to></note>"},
      {"several members go under doc", R"({"b":true,"a":1.5})", "<doc><a>1.5</a><b>true</b></doc>"},
      {"empty map", "{}", "<doc></doc>"},
      {"special characters are escaped", R"({"t":"a<b & 'c' \"d\" >"})",
       "<t>a&lt;b &amp; &apos;c&apos; &quot;d&quot; &gt;</t>"},
      {"null and empty object", R"({"r":{"x":null,"y":{}}})", "<r><x/><y/></r>"},
      {"array repeats the element", R"({"r":{"item":["a",2,{"k":"v"}]}})",
       "<r><item>a</item><item>2</item><item><k>v</k></item></r>"},
      {"large numbers", R"({"r":{"big":1e21,"neg":-7}})", "<r><big>1e+21</big><neg>-7</neg></r>"},
      {"a string alone", R"("a<b\n")", "<string>a&lt;b&#xA;</string>"},
      {"a number alone", "42", "<int64>42</int64>"},
      {"a float alone", "0.25", "<float64>0.25</float64>"},
      {"a boolean alone", "false", "<bool>false</bool>"},
      {"null alone", "null", ""},
      {"a list", R"(["x",1,{"k":"v"}])", "<string>x</string>\n<int64>1</int64>\n<k>v</k>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> xml = XmlMarshal(boost::json::parse(c.json));
    // The assertion ends the test at the first failed conversion, because reading *xml without a
    // value is undefined.
    ASSERT_TRUE(xml.has_value()) << xml.error().message();
    EXPECT_EQ(*xml, c.want);
  }
}

TEST(XmlMarshal, RefusesWhatTheConverterDoesNotCover) {
  // Four inputs fail the name check; [[1]] sits under valid names, so it alone reaches the
  // nested-array check.
  for (const char* json : {R"({"-attr":"x"})", R"({"r":{"#text":"x"}})", R"({"two words":1})",
                           R"({"r":{"a":[[1]]}})", R"({"1st":1})"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(XmlMarshal(boost::json::parse(json)).has_value());
  }
}

TEST(TemplateFunctions, MarshalThroughTheTemplate) {
  Template t = NewTemplate();
  ASSERT_EQ(t.funcs.size(), 2u);
  const boost::json::value v = boost::json::parse(R"({"z":1,"a":"<x>"})");
  Result<std::string> json = t.funcs.at("jsonMarshal")(v);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"a":"\u003cx\u003e","z":1})");
  Result<std::string> xml = t.funcs.at("xmlMarshal")(v);
  ASSERT_TRUE(xml.has_value());
  EXPECT_EQ(*xml, "<doc><a>&lt;x&gt;</a><z>1</z></doc>");

  // JSON text has no NaN, so this value is built directly instead of parsed.
  Result<std::string> nan = t.funcs.at("jsonMarshal")(boost::json::value(std::nan("")));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace pontrel::support::gateway
