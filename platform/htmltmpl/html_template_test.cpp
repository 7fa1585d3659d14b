/*
 * Runs small templates through Parse and Execute against JSON data and compares exact strings. One
 * test checks the rendered text; the other checks whole error messages, first those Parse gives,
 * then those that appear only once a parsed template is executed. Upper() supplies the one
 * function both tests call from templates.
 */
#include "platform/htmltmpl/html_template.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace pontrel::platform::htmltmpl {
namespace {

FuncMap Upper() {
  return {{"upper", [](const boost::json::value& v) -> Result<std::string> {
             // This text ends up as the tail of the execution error expected for a numeric Count
             // below.
             if (!v.is_string()) return Fail("not a string");
             std::string s(v.as_string());
             // std::toupper is undefined for negative char values, hence the cast to unsigned char
             // first.
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
           }}};
}

TEST(HtmlTemplate, InsertsEscapedValues) {
  const boost::json::value data = boost::json::parse(
      R"({"Name": "<b>Ann & \"Bo\"</b>", "Count": 3, "Ok": true, "User": {"Email": "a'b@x"},
          "Nothing": null, "List": [1, 2]})");
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Function results are escaped after the call: a'b@x becomes A'B@X, then A&#39;B@X.
  const Case cases[] = {
      {"plain text stays", "<p>Hi</p>", "<p>Hi</p>"},
      {"member escaped", "Hi {{.Name}}!", "Hi &lt;b&gt;Ann &amp; &#34;Bo&#34;&lt;/b&gt;!"},
      {"nested path", "{{ .User.Email }}", "a&#39;b@x"},
      {"number and bool", "{{.Count}}/{{.Ok}}", "3/true"},
      {"missing and null insert nothing", "[{{.Missing}}{{.Nothing}}{{.Missing.Deeper}}]", "[]"},
      {"array as JSON", "{{.List}}", "[1,2]"},
      {"function call", "{{upper .User.Email}}", "A&#39;B@X"},
      {"pipe", "{{.User.Email | upper}}", "A&#39;B@X"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trim markers", "a  \n {{- .Count -}} \n  b", "a3b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = HtmlTemplate::Parse("t.tmpl", c.text, Upper());
    // ASSERT leaves the test at the first failure, so t is not dereferenced without a template.
    ASSERT_TRUE(t) << t.error().message();
    auto out = t->Execute(data);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(HtmlTemplate, ParseAndExecutionErrorsNameTheTemplateAndLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case parse_cases[] = {
      {"line one\n{{.Name", "template: mail.tmpl:2: unclosed action"},
      {"{{nope .Name}}", "template: mail.tmpl:1: function \"nope\" not defined"},
      {"{{.Name | nope}}", "template: mail.tmpl:1: function \"nope\" not defined"},
      {"{{}}", "template: mail.tmpl:1: missing value for command"},
      {"\n\n{{if .Name}}x{{end}}", "template: mail.tmpl:3: unsupported action if .Name"},
  };
  for (const Case& c : parse_cases) {
    SCOPED_TRACE(c.text);
    auto t = HtmlTemplate::Parse("mail.tmpl", c.text, Upper());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
  // Parsing succeeds because upper is defined; the number is rejected only when the function runs.
  auto t = HtmlTemplate::Parse("mail.tmpl", "a\n{{upper .Count}}", Upper());
  ASSERT_TRUE(t);
  auto out = t->Execute(boost::json::parse(R"({"Count": 1})"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "template: mail.tmpl:2: error calling upper: not a string");
  // Count exists but is a number, so going deeper fails, while .Missing.Deeper above inserts
  // nothing.
  auto field = HtmlTemplate::Parse("mail.tmpl", "{{.Count.Deeper}}");
  ASSERT_TRUE(field);
  auto bad = field->Execute(boost::json::parse(R"({"Count": 1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "template: mail.tmpl:1: can't evaluate field Deeper");
}

}  // namespace
}  // namespace pontrel::platform::htmltmpl
